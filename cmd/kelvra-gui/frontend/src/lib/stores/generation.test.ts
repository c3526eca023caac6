import { beforeEach, describe, expect, it, vi } from 'vitest';

// The store talks to the back end only through the bridge; here the bridge is a table.
vi.mock('../bridge', () => import('../testing').then((m) => m.tableBridge));
const { answers, calls, handlers, MemoryQueueStore, MemoryStore } = await import('../testing');
const { readQueue, tabLock, writeQueue, TAB_KEY } = await import('../queue');

const { generation: g } = await import('./generation.svelte');
const { catalogue } = await import('./catalogue.svelte');

const models = [
  { id: 'turbo', name: 'Turbo', downloaded: true, defaultArgs: ['--cfg-scale', '1', '--steps', '4'] },
  { id: 'guided', name: 'Guided', downloaded: true, defaultArgs: ['--cfg-scale', '4.5'], layout: true },
];

beforeEach(async () => {
  answers.clear();
  calls.length = 0;
  answers.set('ListModels', () => models);
  await catalogue.reload();
  calls.length = 0;
  g.chosenModelId = '';
  g.setRunningModel('');
  g.prompt = 'a fox';
  g.negative = '  blurry  ';
  g.mode = 'prompt';
  g.seed = '0';
  g.steps = '8';
  g.last = null;
  g.error = null;
  g.cancelledMs = null;
  g.setSize(1024, '1:1');
});

const sent = () => calls.find((c) => c.method === 'GenerateImage')?.args[0] as Record<string, unknown>;

describe('model choice', () => {
  it('another model while the server runs: its defaults, and the request names it', async () => {
    answers.set('GenerateImage', () => ({ b64: 'QUJD', elapsedMs: 1, bytes: 4, seed: 1, savedPath: '/out/a.png', model: 'guided' }));
    g.setRunningModel('turbo');
    await g.generate('en');
    expect(sent().model).toBeUndefined(); // the server's default model

    g.chooseModel('guided');
    expect(g.modelId).toBe('guided');
    expect(g.layoutAvailable).toBe(true);
    calls.length = 0;
    await g.generate('en');
    expect(sent().model).toBe('guided');

    // Back to the running model: nothing named, the server's default again.
    g.chooseModel('turbo');
    expect(g.chosenModelId).toBe('');
    expect(g.steps).toBe('4');
  });

  it('a chosen model that is no longer downloaded falls back to the default', async () => {
    g.setRunningModel('turbo');
    g.chooseModel('guided');
    answers.set('ListModels', () => [models[0], { ...models[1], downloaded: false }]);
    await catalogue.reload();
    g.setRunningModel('turbo');
    expect(g.modelId).toBe('turbo');
  });
});

describe('running model', () => {
  it('takes the default steps when the model arrives; a later change by the user stays', async () => {
    g.setRunningModel('turbo');
    expect(g.steps).toBe('4');
    expect(g.negativeUsed).toBe(false);
    expect(g.layoutAvailable).toBe(false);
    g.steps = '12';
    g.setRunningModel('turbo');
    expect(g.steps).toBe('12');
    g.setRunningModel('');
    expect(g.model).toBeNull();
  });

  it('sends the negative prompt only when the guidance scale is above 1', async () => {
    answers.set('GenerateImage', () => ({ b64: 'QUJD', elapsedMs: 1200, bytes: 4, seed: 99, savedPath: '/out/a.png' }));
    g.setRunningModel('turbo');
    await g.generate('en');
    expect(sent().negativePrompt).toBe('');

    calls.length = 0;
    g.setRunningModel('guided');
    g.setSize(512, '3:4');
    await g.generate('de');
    expect(sent()).toEqual({
      prompt: 'a fox',
      steps: 4,
      seed: 0,
      width: 512,
      height: 704,
      negativePrompt: 'blurry',
      layout: null,
      lang: 'de',
      callId: expect.stringMatching(/^[0-9a-f]{24}$/),
    });
    expect(g.last).toMatchObject({ width: 512, height: 704, seed: 99, savedPath: '/out/a.png', saveError: '' });
  });
});

describe('generate', () => {
  it('in layout mode sends the draft and an empty prompt, and only a valid draft', async () => {
    g.setRunningModel('guided');
    g.mode = 'layout';
    g.draft = { summary: { caption: '' }, items: [] };
    expect(g.canGenerate).toBe(false);
    expect(g.layoutErrors.map((e) => e.key)).toEqual(['layout.err.scene', 'layout.err.items']);
    await g.generate('de');
    expect(sent()).toBeUndefined();

    answers.set('GenerateImage', () => ({ b64: 'QUJD', elapsedMs: 1, bytes: 4, seed: 1, savedPath: '' }));
    g.loadExample();
    expect(g.canGenerate).toBe(true);
    await g.generate('de');
    expect(sent().prompt).toBe('');
    expect((sent().layout as { items: unknown[] }).items).toHaveLength(3);
  });

  it('a cancelled run adds its note and keeps the previous picture; progress of a job not ours is kept apart', async () => {
    g.setRunningModel('turbo');
    answers.set('GenerateImage', () => ({ b64: 'QUJD', elapsedMs: 5, bytes: 4, seed: 3, savedPath: '/a.png' }));
    await g.generate('de');
    expect(g.last).not.toBeNull();

    const stop = g.start();
    handlers.get('engine:progress')?.({ kind: 'sampling', step: 1, steps: 4, speed: '1it/s' });
    expect(g.progress).toBeNull();
    expect(g.otherProgress).toMatchObject({ step: 1, steps: 4 });
    const before = g.last;
    let release: (v: unknown) => void = () => {};
    answers.set('GenerateImage', () => new Promise((r) => (release = r)));
    const running = g.generate('de');
    expect(g.busy).toBe(true);
    expect(g.last).toEqual(before);
    expect(g.otherProgress).toBeNull();
    handlers.get('engine:progress')?.({ kind: 'sampling', step: 2, steps: 4, speed: '1it/s' });
    expect(g.progress).toMatchObject({ step: 2, steps: 4 });
    release({ cancelled: true, elapsedMs: 12600 });
    await running;
    stop();
    expect(g.cancelledMs).toBe(12600);
    expect(g.last).toEqual(before);
    expect(g.busy).toBe(false);
    expect(g.progress).toBeNull();
  });

  it('a failed call shows its message unchanged; a blank prompt sends nothing', async () => {
    g.setRunningModel('turbo');
    answers.set('GenerateImage', () => {
      throw new Error('Server laeuft nicht -- bitte erst im Server-Tab starten');
    });
    await g.generate('de');
    expect(g.error?.message).toBe('Server laeuft nicht -- bitte erst im Server-Tab starten');
    calls.length = 0;
    g.prompt = '   ';
    await g.generate('de');
    expect(sent()).toBeUndefined();
  });
});

describe('the further controls and the queue', () => {
  const generated = () => calls.filter((c) => c.method === 'GenerateImage').map((c) => c.args[0] as Record<string, unknown>);
  const reset = () => {
    g.batch = '1';
    g.guidance = '';
    g.sampler = '';
    g.setCustomSize(false, '1024', '1024');
    g.queue = [];
  };
  beforeEach(reset);

  it('a batch makes its images one after another, each with its seed, guidance and sampler', async () => {
    let n = 0;
    answers.set('GenerateImage', (req) => ({ b64: 'QUJD', elapsedMs: 1, bytes: 4, seed: (req as { seed: number }).seed, savedPath: `/out/${++n}.png` }));
    g.setRunningModel('turbo');
    g.batch = '3';
    g.seed = '7';
    g.guidance = '4,5';
    g.sampler = 'dpm++2m';
    await g.generate('en');
    const reqs = generated();
    expect(reqs.map((r) => r.seed)).toEqual([7, 8, 9]);
    expect(new Set(reqs.map((r) => r.callId)).size).toBe(3);
    expect(reqs.every((r) => r.guidance === 4.5 && r.sampler === 'dpm++2m')).toBe(true);
    expect(g.queue.map((j) => j.state)).toEqual(['done', 'done', 'done']);
    expect(g.last?.savedPath).toBe('/out/3.png');
    // Guidance above 1 takes the negative prompt, even on a model made for 1.
    expect(reqs[0].negativePrompt).toBe('blurry');
    reset();
  });

  it('the model’s defaults are not sent; a free size goes out rounded', async () => {
    answers.set('GenerateImage', () => ({ b64: 'QUJD', elapsedMs: 1, bytes: 4, seed: 1, savedPath: '/out/a.png' }));
    g.setRunningModel('turbo');
    g.setCustomSize(true, '1000', '700');
    await g.generate('en');
    const [req] = generated();
    expect(req).not.toHaveProperty('guidance');
    expect(req).not.toHaveProperty('sampler');
    expect(req.negativePrompt).toBe('');
    expect([req.width, req.height]).toEqual([1024, 704]);
    reset();
  });

  it('cancelling a waiting image skips it; the running one is cancelled by its call id', async () => {
    const pending: ((v: unknown) => void)[] = [];
    answers.set('GenerateImage', () => new Promise((resolve) => pending.push(resolve)));
    answers.set('CancelGenerate', () => null);
    g.batch = '3';
    const run = g.generate('en');
    await vi.waitFor(() => expect(pending.length).toBe(1));
    const [first, second] = g.queue;
    g.cancelJob(second.id);
    g.cancelJob(first.id);
    expect(calls.find((c) => c.method === 'CancelGenerate')?.args[0]).toBe(generated()[0].callId);
    pending[0]({ cancelled: true, elapsedMs: 1500 });
    await vi.waitFor(() => expect(pending.length).toBe(2));
    pending[1]({ b64: 'QUJD', elapsedMs: 1, bytes: 4, seed: 3, savedPath: '/out/c.png' });
    await run;
    expect(g.queue.map((j) => j.state)).toEqual(['cancelled', 'cancelled', 'done']);
    expect(generated()).toHaveLength(2);
    expect(g.busy).toBe(false);
    reset();
  });

  it('an image waits until the back end gives it its turn; progress before that is another’s', async () => {
    const pending: ((v: unknown) => void)[] = [];
    answers.set('GenerateImage', () => new Promise((resolve) => pending.push(resolve)));
    g.batch = '2';
    const stop = g.start();
    const run = g.generate('en');
    await vi.waitFor(() => expect(pending.length).toBe(1));
    const progress = handlers.get('engine:progress')!;
    const turn = handlers.get('generate:turn')!;
    // Another tab's image has the turn: ours waits, and that one's progress is not ours.
    turn({ callId: 'someone-else' });
    expect(g.queue[0].state).toBe('waiting');
    progress({ kind: 'sampling', step: 3, steps: 4, speed: '1.0it/s' });
    expect(g.queue[0].progress).toBeNull();
    expect(g.otherProgress?.step).toBe(3);
    turn({ callId: generated()[0].callId });
    expect(g.queue[0].state).toBe('running');
    progress({ kind: 'sampling', step: 1, steps: 8, speed: '1.0it/s' });
    expect(g.queue[0].progress?.step).toBe(1);
    expect(g.progress?.steps).toBe(8);
    pending[0]({ b64: 'QUJD', elapsedMs: 1, bytes: 4, seed: 1, savedPath: '/out/a.png' });
    await vi.waitFor(() => expect(pending.length).toBe(2));
    expect(g.queue.map((j) => j.state)).toEqual(['done', 'waiting']);
    pending[1]({ b64: 'QUJD', elapsedMs: 1, bytes: 4, seed: 2, savedPath: '/out/b.png' });
    await run;
    stop();
    reset();
  });

  it('an error ends the batch: the images after it are not asked for', async () => {
    answers.set('GenerateImage', () => {
      throw new Error('engine crashed');
    });
    g.batch = '3';
    await g.generate('en');
    expect(generated()).toHaveLength(1);
    expect(g.queue.map((j) => j.state)).toEqual(['failed', 'cancelled', 'cancelled']);
    expect(g.error?.message).toContain('engine crashed');
    reset();
  });

  it.each([
    ['batch', '0', 'gen.why.controls'],
    ['guidance', '99', 'gen.why.controls'],
  ] as const)('a wrong %s keeps Generate disabled with a reason', (field, value, key) => {
    g[field] = value;
    expect(g.canGenerate).toBe(false);
    expect(g.formProblems.map((w) => w.key)).toContain(key);
    reset();
  });

  it('a wrong free size keeps Generate disabled', () => {
    g.setCustomSize(true, '20', '512');
    expect(g.formProblems.map((w) => w.key)).toContain('gen.why.size');
    reset();
  });
});

describe('a batch kept across a reload', () => {
  type Kept = import('../queue').KeptQueue;
  const request = { prompt: 'a fox', steps: 8, width: 512, height: 768, negativePrompt: '', layout: null, lang: 'de', sampler: 'euler', loras: [{ name: 'ink', weight: 0.5 }] };
  const batch = (states: Kept['jobs'][number]['state'][], sent = 'c1', extra: Partial<Kept> = {}): Kept => ({
    request,
    needsSource: false,
    jobs: states.map((state, i) => ({ index: i + 1, of: states.length, seed: 40 + i, state, callId: i === 0 ? sent : '' })),
    savedAt: 1,
    ...extra,
  });
  /** The tab's storages with its queue, and a lock list in which `live` tabs hold theirs. */
  const tab = (id: string, kept: Record<string, Kept>, live: string[] = []) => {
    const local = new MemoryQueueStore();
    for (const [t, q] of Object.entries(kept)) writeQueue(local, t, q);
    const session = new MemoryStore();
    if (id) session.setItem(TAB_KEY, id);
    const requested: string[] = [];
    const locks = {
      request: (name: string, ...rest: unknown[]) => {
        requested.push(name);
        const cb = rest[rest.length - 1] as (lock: unknown) => unknown;
        return Promise.resolve(live.includes(name) ? cb(null) : cb({ name }));
      },
      query: async () => ({ held: live.map((name) => ({ name })), pending: [] }),
    } as unknown as LockManager;
    return { local, session, locks, requested };
  };
  const generated = () => calls.filter((c) => c.method === 'GenerateImage').map((c) => c.args[0] as Record<string, unknown>);
  const answered = (req: unknown) => ({ b64: 'QUJD', elapsedMs: 1, bytes: 4, seed: (req as { seed: number }).seed, savedPath: `/out/${(req as { seed: number }).seed}.png` });
  beforeEach(() => {
    g.queue = [];
    g.busy = false;
    answers.set('GenerateImage', answered);
    answers.set('CancelGenerate', () => null);
  });

  it('the image being made is followed to its end and the waiting ones are sent at once, with the same request', async () => {
    answers.set('GenerateCallState', (id) => ({ state: 'line', callId: id }));
    const pending: ((v: unknown) => void)[] = [];
    answers.set('GenerateImage', (req) => new Promise((resolve) => pending.push(() => resolve(answered(req)))));
    const stop = g.start();
    const places = tab('A', { A: batch(['running', 'waiting', 'waiting']) });
    const run = g.resumeQueue(places);
    await vi.waitFor(() => expect(generated()).toHaveLength(1));
    expect(g.busy).toBe(true);
    expect(g.queue.map((j) => j.state)).toEqual(['running', 'waiting', 'waiting']);
    const [second] = generated();
    expect(second).toMatchObject({ ...request, seed: 41 });
    expect(second.callId).not.toBe('c1');
    expect(g.waitingTurn).toBe(false);
    // The image sent before the reload ends; the page shows it.
    handlers.get('generate:end')!({ state: 'done', callId: 'c1', savedPath: '/out/40.png', seed: 40, elapsedMs: 900, bytes: 3 });
    expect(g.queue[0].state).toBe('done');
    expect(g.last).toMatchObject({ savedPath: '/out/40.png', seed: 40, bytes: 3, width: 512, height: 768 });
    handlers.get('generate:turn')!({ callId: second.callId });
    expect(g.queue[1].state).toBe('running');
    expect(readQueue(places.local, 'A')?.jobs.map((j) => j.state)).toEqual(['done', 'running', 'waiting']);
    pending[0](null);
    await vi.waitFor(() => expect(generated()).toHaveLength(2));
    pending[1](null);
    await run;
    expect(g.queue.map((j) => j.state)).toEqual(['done', 'done', 'done']);
    expect(generated().map((r) => r.seed)).toEqual([41, 42]);
    expect(g.busy).toBe(false);
    expect(places.local.data.size).toBe(0);
    expect(places.requested).toContain(tabLock('A'));
    stop();
  });

  it('a call that breaks off (the page reloading) leaves the kept queue as it was for the next page', async () => {
    const places = tab('A', {});
    await g.resumeQueue(places);
    g.batch = '3';
    g.seed = '40';
    answers.set('GenerateImage', () => {
      throw Object.assign(new TypeError('Failed to fetch'), { unanswered: true });
    });
    await g.generate('de');
    expect(g.queue.map((j) => j.state)).toEqual(['failed', 'cancelled', 'cancelled']);
    const kept = readQueue(places.local, 'A');
    // The first as sent (being made, or waiting for its turn), the others not yet sent.
    expect(kept?.jobs.map((j) => [j.seed, j.state === 'running' ? 'waiting' : j.state, j.callId !== ''])).toEqual([
      [40, 'waiting', true],
      [41, 'waiting', false],
      [42, 'waiting', false],
    ]);
    expect(kept?.request).toMatchObject({ prompt: 'a fox', steps: 8, width: 1024, height: 1024, lang: 'de' });

    // The panel shutting down stops the images not made yet, kept for Continue.
    answers.set('GenerateImage', () => {
      throw Object.assign(new Error('the panel is shutting down'), { code: 'panel.closing', args: [] });
    });
    await g.generate('de');
    expect(g.queue.map((j) => j.state)).toEqual(['stopped', 'stopped', 'stopped']);
    expect(g.error).toBeNull();
    expect(readQueue(places.local, 'A')?.jobs.map((j) => [j.state, j.callId])).toEqual([['stopped', ''], ['stopped', ''], ['stopped', '']]);

    // An answer of the back end is an outcome: a refused image ends the kept queue too.
    answers.set('GenerateImage', () => {
      throw new Error('engine crashed');
    });
    await g.generate('de');
    expect(readQueue(places.local, 'A')).toBeNull();
    g.batch = '1';
    g.seed = '0';
  });

  it('an end that passed during the reload is asked after; a cancelled image stays cancelled', async () => {
    answers.set('GenerateCallState', (id) => ({ state: 'cancelled', callId: id }));
    await g.resumeQueue(tab('A', { A: batch(['running', 'waiting']) }));
    expect(g.queue.map((j) => j.state)).toEqual(['cancelled', 'done']);
    expect(generated().map((r) => r.seed)).toEqual([41]);
  });

  it('after a restart of the panel nothing is sent until Continue; then every image is made', async () => {
    answers.set('GenerateCallState', (id) => ({ state: 'unknown', callId: id }));
    const places = tab('A', { A: batch(['running', 'waiting', 'waiting']) });
    await g.resumeQueue(places);
    expect(g.queue.map((j) => j.state)).toEqual(['stopped', 'stopped', 'stopped']);
    expect(generated()).toHaveLength(0);
    expect(g.busy).toBe(false);
    expect(g.canContinue).toBe(true);
    expect(readQueue(places.local, 'A')?.jobs.map((j) => j.state)).toEqual(['stopped', 'stopped', 'stopped']);
    g.cancelJob(g.queue[1].id);
    await g.continueQueue();
    expect(generated().map((r) => r.seed)).toEqual([40, 42]);
    expect(g.queue.map((j) => j.state)).toEqual(['done', 'cancelled', 'done']);
  });

  it('another tab keeps its queue while it lives; a tab that is gone leaves its queue, stopped, to the next page', async () => {
    answers.set('GenerateCallState', (id) => ({ state: 'line', callId: id }));
    await g.resumeQueue(tab('B', { A: batch(['running', 'waiting']) }, [tabLock('A')]));
    expect(g.queue).toEqual([]);
    expect(calls.some((c) => c.method === 'GenerateCallState')).toBe(false);

    const places = tab('', { A: batch(['running', 'waiting']) });
    const run = g.resumeQueue(places);
    // Its image being made goes on; the one waiting waits for Continue.
    await vi.waitFor(() => expect(g.queue.map((j) => j.state)).toEqual(['running', 'stopped']));
    const own = places.session.getItem(TAB_KEY)!;
    expect(own).toBeTruthy();
    expect(readQueue(places.local, 'A')).toBeNull();
    expect(readQueue(places.local, own)?.jobs).toHaveLength(2);
    const stop = g.start();
    handlers.get('generate:end')!({ state: 'failed', callId: 'c1', error: 'engine gone' });
    await run;
    stop();
    g.discardStopped();
    expect(g.queue.map((j) => j.state)).toEqual(['failed', 'cancelled']);
    expect(generated()).toHaveLength(0);
  });

  it('a queue whose source was too big to keep waits for the source to be loaded again', async () => {
    answers.set('GenerateCallState', (id) => ({ state: 'done', callId: id, savedPath: '/out/40.png' }));
    await g.resumeQueue(tab('A', { A: batch(['running', 'waiting'], 'c1', { needsSource: true, request: { ...request, sourceName: 'cat.png' } }) }));
    expect(g.queue.map((j) => j.state)).toEqual(['done', 'stopped']);
    expect(g.queueNeedsSource).toBe(true);
    expect(g.queueSourceName).toBe('cat.png');
    expect(g.canContinue).toBe(false);
    await g.continueQueue();
    expect(generated()).toHaveLength(0);
  });

  it('Cancel after a reload reaches the image sent before it and every waiting one', async () => {
    answers.set('GenerateCallState', (id) => ({ state: 'line', callId: id }));
    const pending: ((v: unknown) => void)[] = [];
    answers.set('GenerateImage', (req) => new Promise((resolve) => pending.push(() => resolve({ ...answered(req), cancelled: true }))));
    const stop = g.start();
    const run = g.resumeQueue(tab('A', { A: batch(['running', 'waiting', 'waiting']) }));
    await vi.waitFor(() => expect(generated()).toHaveLength(1));
    g.cancel();
    const cancelled = calls.filter((c) => c.method === 'CancelGenerate').map((c) => c.args[0]);
    expect(cancelled).toEqual(expect.arrayContaining(['c1', generated()[0].callId]));
    pending[0](null);
    handlers.get('generate:end')!({ state: 'cancelled', callId: 'c1' });
    await run;
    expect(g.queue.map((j) => j.state)).toEqual(['cancelled', 'cancelled', 'cancelled']);
    expect(generated()).toHaveLength(1);
    stop();
  });
});
