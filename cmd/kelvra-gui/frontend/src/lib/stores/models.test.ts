import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../bridge', () => import('../testing').then((m) => m.tableBridge));
const { answers, calls, refusal } = await import('../testing');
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
