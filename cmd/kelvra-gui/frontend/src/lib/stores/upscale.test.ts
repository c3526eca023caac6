import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../bridge', () => import('../testing').then((m) => m.tableBridge));
const { answers, calls, handlers } = await import('../testing');
const { upscale } = await import('./upscale.svelte');

const missing = { model: 'sd15', has: true, file: 'up.pth', present: false, downloadable: true, bytes: 17 * 1024 * 1024, freeBytes: 9e9, enough: true };
const copy = { b64: 'QUJD', elapsedMs: 1, bytes: 4, seed: 3, savedPath: '/out/copy.png' };
const last = () => calls[calls.length - 1];
const sent = () => calls.map((c) => c.method).filter((m) => m !== 'UpscalerStatus');

beforeEach(() => {
  answers.clear();
  calls.length = 0;
  handlers.clear();
  answers.set('UpscalerStatus', () => missing);
  answers.set('DownloadUpscaler', () => null);
  answers.set('UpscaleImage', () => copy);
});

/** Clicks Upscale 2× and waits for the question; the click's outcome comes in `result`. */
async function ask() {
  const result = upscale.request('/out/a.png', 2, 'de', 'row');
  await vi.waitFor(() => expect(upscale.asking).not.toBeNull());
  return { result };
}

const emit = (event: string, data: unknown) => handlers.get(event)?.(data);

describe('an upscale whose upscaler is missing', () => {
  it('asks first; No sends nothing and leaves the buttons free', async () => {
    const { result } = await ask();
    expect(upscale.asking).toMatchObject({ owner: 'row', path: '/out/a.png', info: { file: 'up.pth' } });
    expect(upscale.busy).toBe(true);
    upscale.reply(false);
    expect(await result).toBeNull();
    expect(sent()).toEqual([]);
    expect(upscale.busy).toBe(false);
  });

  it('Yes fetches the upscaler, shows how far it is, then runs the upscale that was asked for', async () => {
    const { result } = await ask();
    upscale.reply(true);
    await vi.waitFor(() => expect(sent()).toEqual(['DownloadUpscaler']));
    expect(last()?.args).toEqual(['sd15']);
    emit('upscaler:download:progress', { id: 'other', file: 'x', downloaded: 5, total: 10 });
    emit('upscaler:download:progress', { id: 'sd15', file: 'up.pth', downloaded: 4 * 1024 * 1024, total: 17 * 1024 * 1024 });
    expect(upscale.fetching).toMatchObject({ path: '/out/a.png', downloaded: 4 * 1024 * 1024, total: 17 * 1024 * 1024 });
    emit('upscaler:download:done', { id: 'sd15' });
    expect(await result).toMatchObject(copy);
    expect(sent()).toEqual(['DownloadUpscaler', 'UpscaleImage']);
    expect(last()?.args[0]).toMatchObject({ path: '/out/a.png', scale: 2, lang: 'de' });
    expect(upscale.fetching).toBeNull();
    expect(upscale.donePath).toBe('/out/copy.png');
  });

  it('a failed download keeps its coded failure and tries again on request; a cancelled one is a note', async () => {
    let { result } = await ask();
    upscale.reply(true);
    await vi.waitFor(() => expect(sent()).toEqual(['DownloadUpscaler']));
    emit('upscaler:download:error', { id: 'sd15', error: 'Download beschaedigt: SHA-256 aa statt bb', code: 'download.hashMismatch', args: ['aa', 'bb'] });
    expect(await result).toBeNull();
    expect(upscale.fetchError).toEqual({ code: 'download.hashMismatch', args: ['aa', 'bb'], message: 'Download beschaedigt: SHA-256 aa statt bb' });
    expect(sent()).toEqual(['DownloadUpscaler']);

    result = upscale.retry();
    expect(upscale.fetchError).toBeNull();
    await vi.waitFor(() => expect(sent()).toEqual(['DownloadUpscaler', 'DownloadUpscaler']));
    emit('upscaler:download:done', { id: 'sd15' });
    expect(await result).toMatchObject(copy);

    calls.length = 0;
    ({ result } = await ask());
    upscale.reply(true);
    await vi.waitFor(() => expect(sent()).toEqual(['DownloadUpscaler']));
    emit('upscaler:download:error', { id: 'sd15', error: 'context canceled', code: 'cancelled', args: [] });
    expect(await result).toBeNull();
    expect(upscale.fetchCancelled).toBe(true);
    expect(upscale.fetchError).toBeNull();
    expect(sent()).toEqual(['DownloadUpscaler']);
  });

  it("a refused start is the download's failure; one already on its way is followed to its end", async () => {
    const refuse = (code: string) => () => {
      throw Object.assign(new Error(code), { code, args: [] });
    };
    answers.set('DownloadUpscaler', refuse('disk.full'));
    let { result } = await ask();
    upscale.reply(true);
    expect(await result).toBeNull();
    expect(upscale.fetchError?.code).toBe('disk.full');
    expect(upscale.busy).toBe(false);

    answers.set('DownloadUpscaler', refuse('download.running'));
    ({ result } = await ask());
    upscale.reply(true);
    await vi.waitFor(() => expect(sent()).toEqual(['DownloadUpscaler', 'DownloadUpscaler']));
    // The refusal is handled in microtasks, all of which run before the next macrotask.
    await new Promise((r) => setTimeout(r, 0));
    expect(upscale.fetching).not.toBeNull();
    emit('upscaler:download:done', { id: 'sd15' });
    expect(await result).toMatchObject(copy);
  });
});

describe('an upscale that needs no download', () => {
  it.each([
    ['the file is there', { ...missing, present: true }],
    ['no source for it', { ...missing, downloadable: false }],
    ['no upscaler at all', { ...missing, has: false, file: '' }],
    ['the model is not known', { ...missing, model: '' }],
    ['the status call failed', null],
  ])('%s: goes to the server at once', async (_, info) => {
    answers.set('UpscalerStatus', () => {
      if (!info) throw new Error('boom');
      return info;
    });
    expect(await upscale.request('/out/a.png', 4, 'en')).toMatchObject(copy);
    expect(sent()).toEqual(['UpscaleImage']);
    expect(upscale.asking).toBeNull();
  });
});
