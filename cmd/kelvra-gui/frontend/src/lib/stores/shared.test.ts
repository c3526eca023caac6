import { beforeEach, describe, expect, it, vi } from 'vitest';

// The shared stores against a bridge that is a table; each answer can be held back.
vi.mock('../bridge', () => import('../testing').then((m) => m.tableBridge));
const { answers, calls } = await import('../testing');

const { catalogue } = await import('./catalogue.svelte');
const { settings } = await import('./settings.svelte');
const { serverPhase } = await import('./server.svelte');
const { asServerStatus } = await import('../records');

const count = (m: string) => calls.filter((c) => c.method === m).length;

function held<T>(value: T) {
  let release: () => void = () => {};
  const gate = new Promise<void>((r) => (release = r));
  return { answer: () => gate.then(() => value), release: () => release() };
}

beforeEach(() => {
  answers.clear();
  calls.length = 0;
});

describe('catalogue', () => {
  it('asks once for any number of first loads, and once more for reloads asked during a load', async () => {
    const first = held([{ id: 'a', downloaded: true }]);
    answers.set('ListModels', first.answer);
    const loads = [catalogue.load(), catalogue.load(), catalogue.load()];
    first.release();
    await Promise.all(loads);
    expect(count('ListModels')).toBe(1);
    expect(catalogue.models.map((m) => m.id)).toEqual(['a']);

    const second = held([{ id: 'b' }]);
    answers.set('ListModels', second.answer);
    const r1 = catalogue.reload();
    const r2 = catalogue.reload();
    const r3 = catalogue.reload();
    second.release();
    await Promise.all([r1, r2, r3]);
    // the one running, then exactly one for the three asked while it ran
    expect(count('ListModels')).toBe(3);
    expect(catalogue.models[0].downloaded).toBe(false); // one decoder: missing keys are zero values
  });
});

describe('settings', () => {
  it('a start waits for a save the user set off just before it', async () => {
    answers.set('GetSettings', () => ({ server_api_key: '' }));
    const save = held(null);
    answers.set('SaveSettings', save.answer);
    void settings.savePatch({ server_api_key: 'k1' });
    let settled = false;
    const waiting = settings.settled().then(() => (settled = true));
    await new Promise((r) => setTimeout(r, 10));
    expect(settled).toBe(false);
    save.release();
    await waiting;
    expect(settled).toBe(true);
    expect(calls.find((c) => c.method === 'SaveSettings')?.args[0]).toMatchObject({ server_api_key: 'k1' });
    expect(settings.current?.server_api_key).toBe('k1');
  });

  it('a reload while a save is on its way writes the change at once, on top of the last read settings', async () => {
    answers.set('GetSettings', () => ({ server_keep_alive: '10m', server_bind_all: true }));
    answers.set('SaveSettings', () => null);
    await settings.savePatch({ log_level: 'info' });
    const read = held({ server_keep_alive: '10m', server_bind_all: true });
    answers.set('GetSettings', read.answer);
    const pending = settings.savePatch({ server_bind_all: false });
    calls.length = 0;
    settings.flushOnUnload();
    read.release();
    expect(calls.map((c) => c.method)).toEqual(['SaveSettings']);
    expect(calls[0].args[0]).toMatchObject({ server_keep_alive: '10m', server_bind_all: false, log_level: 'info' });
    await pending;
    calls.length = 0;
    settings.flushOnUnload(); // nothing left to write
    expect(calls).toEqual([]);
  });

  it('a reload before the settings were first read still writes the change, alone', async () => {
    settings.current = null;
    const read = held({ server_keep_alive: '10m', show_all_models: false });
    answers.set('GetSettings', read.answer);
    answers.set('SaveSettings', () => null);
    const pending = settings.savePatch({ show_all_models: true });
    calls.length = 0;
    settings.flushOnUnload();
    expect(calls.map((c) => c.method)).toEqual(['SaveSettings']);
    expect(calls[0].args[0]).toEqual({ show_all_models: true });
    read.release();
    await pending;
  });

  it('a failed save does not keep a start waiting', async () => {
    answers.set('GetSettings', () => ({}));
    answers.set('SaveSettings', () => {
      throw new Error('disk full');
    });
    await expect(settings.savePatch({ log_level: 'debug' })).rejects.toThrow('disk full');
    await settings.settled();
  });
});

describe('server phase', () => {
  it.each([
    [{ running: true, ready: true }, 'ready'],
    [{ running: true, ready: false }, 'starting'],
    [{ running: false, starting: true }, 'starting'],
    [{ running: false, lastError: 'boom' }, 'stopped'],
    [{}, 'stopped'],
    [{ ready: true, foreign: true }, 'ready'],
  ])('%j → %s', (st, want) => {
    expect(serverPhase(asServerStatus(st))).toBe(want);
  });
});

describe('settings saved one after another', () => {
  it('two changes made at once both reach the file', async () => {
    let onDisk: Record<string, unknown> = {};
    answers.set('GetSettings', async () => {
      await new Promise((r) => setTimeout(r, 5));
      return { ...onDisk };
    });
    // As the back end does: the keys given are laid over the stored ones.
    answers.set('SaveSettings', async (s: unknown) => {
      await new Promise((r) => setTimeout(r, 5));
      onDisk = { ...onDisk, ...(s as Record<string, unknown>) };
      return null;
    });
    await Promise.all([settings.savePatch({ server_api_key: 'k' }), settings.savePatch({ server_bind_all: false })]);
    expect(onDisk).toMatchObject({ server_api_key: 'k', server_bind_all: false });
  });
});
