import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../bridge', () => import('../testing').then((m) => m.tableBridge));
const { answers, calls, handlers, refusal } = await import('../testing');
const { models } = await import('./models.svelte');

beforeEach(() => {
  answers.clear();
  calls.length = 0;
  models.error = null;
  answers.set('ListModels', () => [{ id: 'a', enabled: true }]);
});

describe('download clicks', () => {
  it('a second click while the first is on its way asks nothing', async () => {
    let release: () => void = () => {};
    answers.set('StartDownload', () => new Promise<null>((r) => (release = () => r(null))));
    const first = models.download('a');
    const second = models.download('a');
    release();
    await Promise.all([first, second]);
    expect(calls.filter((c) => c.method === 'StartDownload')).toHaveLength(1);
    expect(models.error).toBeNull();
  });

  it('"already running" is no failure; any other refusal is shown', async () => {
    answers.set('StartDownload', () => {
      throw refusal('download.running', [], 'Download laeuft bereits');
    });
    await models.download('a');
    expect(models.error).toBeNull();
    answers.set('StartDownload', () => {
      throw refusal('model.notInCatalogue', ['a'], 'Modell a nicht in models.json');
    });
    await models.download('a');
    expect(models.error?.message).toBe('Modell a nicht in models.json');
  });
});

describe('show all', () => {
  it('shows the other models once the choice is stored; a failed save is shown and changes nothing', async () => {
    answers.set('GetSettings', () => ({}));
    let release: () => void = () => {};
    answers.set('SaveSettings', () => new Promise<null>((r) => (release = () => r(null))));
    models.showAll = false;
    const saving = models.toggleShowAll();
    await vi.waitFor(() => expect(calls.some((c) => c.method === 'SaveSettings')).toBe(true));
    expect(models.showAll).toBe(false);
    expect(models.savingShowAll).toBe(true);
    release();
    await saving;
    expect(models.showAll).toBe(true);
    expect(models.savingShowAll).toBe(false);

    answers.set('SaveSettings', () => {
      throw new Error('settings.json: permission denied');
    });
    await models.toggleShowAll();
    expect(models.showAll).toBe(true);
    expect(models.error?.message).toBe('settings.json: permission denied');
  });
});

describe('time left of a download', () => {
  it('comes from the whole model’s counts once a second has passed, and goes with the download', () => {
    answers.set('GetSettings', () => ({}));
    const stop = models.start();
    const progress = handlers.get('model:download:progress')!;
    const MiB = 1024 * 1024;
    vi.useFakeTimers();
    try {
      vi.setSystemTime(0);
      progress({ id: 'a', file: 'a.gguf', downloaded: 0, total: 40 * MiB, overall: 0, overallTotal: 100 * MiB });
      expect(models.left.a?.speed ?? null).toBeNull();
      vi.setSystemTime(2000);
      progress({ id: 'a', file: 'a.gguf', downloaded: 2 * MiB, total: 40 * MiB, overall: 2 * MiB, overallTotal: 100 * MiB });
      // 1 MiB/s, 98 MiB to go: two minutes, rounded up
      expect(models.left.a).toEqual({ speed: MiB, minutes: 2 });
      // Without the model's counts the files on the way count.
      vi.setSystemTime(0);
      progress({ id: 'b', file: 'b.gguf', downloaded: 0, total: 10 * MiB });
      vi.setSystemTime(1000);
      progress({ id: 'b', file: 'b.gguf', downloaded: MiB, total: 10 * MiB });
      expect(models.left.b).toEqual({ speed: MiB, minutes: 1 });
      handlers.get('model:download:done')!({ id: 'a' });
      expect(models.left.a).toBeUndefined();
    } finally {
      vi.useRealTimers();
      stop();
    }
  });
});
