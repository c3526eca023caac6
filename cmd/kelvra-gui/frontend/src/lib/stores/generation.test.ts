import { beforeEach, describe, expect, it, vi } from 'vitest';

// The store talks to the back end only through the bridge; here the bridge is a table.
vi.mock('../bridge', () => import('../testing').then((m) => m.tableBridge));
const { answers, calls, handlers } = await import('../testing');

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
