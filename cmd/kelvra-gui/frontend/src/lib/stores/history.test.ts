import { beforeEach, describe, expect, it, vi } from 'vitest';

// The store talks to the back end only through the bridge; here the bridge is a folder list.
let folder: string[] = [];
const calls: { method: string; args: unknown[] }[] = [];
const handlers = new Map<string, (data: unknown) => void>();
vi.mock('../bridge', () => ({
  call: vi.fn(async (method: string, ...args: unknown[]) => {
    calls.push({ method, args });
    if (method === 'ListImages') {
      const [offset, limit] = args as [number, number];
      return { items: folder.slice(offset, offset + limit).map((path) => ({ path, name: path })), total: folder.length, offset };
    }
    if (method === 'DeleteImage') {
      if (args[0] === '/o/locked.png') throw new Error('Bild konnte nicht gelöscht werden: permission denied');
      folder = folder.filter((p) => p !== args[0]);
      return null;
    }
    if (method === 'ListModels') return [];
    throw new Error(`no answer for ${method}`);
  }),
  on: vi.fn((event: string, h: (data: unknown) => void) => {
    handlers.set(event, h);
    return () => handlers.delete(event);
  }),
}));

const { history: h, IMAGE_SAVED_EVENT, PAGE_SIZE } = await import('./history.svelte');
const { generation: g } = await import('./generation.svelte');
const { frame } = await import('./frame.svelte');

const paths = () => h.items.map((e) => e.path);
const names = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `/o/${String(from + i).padStart(4, '0')}.png`);

beforeEach(async () => {
  calls.length = 0;
  folder = names(PAGE_SIZE + 5);
  await h.refresh();
});

describe('history store', () => {
  it('pages through the folder and stops at its end', async () => {
    expect(paths()).toEqual(folder.slice(0, PAGE_SIZE));
    expect(h.hasMore).toBe(true);
    await h.more();
    expect(paths()).toEqual(folder);
    expect(h.hasMore).toBe(false);
    await h.more();
    expect(calls.filter((c) => c.method === 'ListImages').length).toBe(2);
  });

  it('puts a saved image on top once, and the next page skips what moved down', async () => {
    h.start(); // loads the first page again
    await vi.waitFor(() => expect(h.loading).toBe(false));
    const saved = '/o/new.png';
    folder = [saved, ...folder];
    const event = { path: saved, name: 'new.png', record: { prompt: 'a fox', seed: 3 } };
    handlers.get(IMAGE_SAVED_EVENT)!(event);
    handlers.get(IMAGE_SAVED_EVENT)!(event); // a second window's event, say
    expect(paths()[0]).toBe(saved);
    expect(paths().filter((p) => p === saved).length).toBe(1);
    expect(h.items[0].record?.prompt).toBe('a fox');
    expect(h.total).toBe(folder.length);
    await h.more();
    expect(paths()).toEqual(folder);
  });

  it('an empty next page (files deleted elsewhere) ends the list', async () => {
    folder = folder.slice(0, 10);
    await h.more();
    expect(h.hasMore).toBe(false);
    expect(h.error).toBeNull();
  });

  it('delete removes the entry after the back end did; a failure keeps it and shows why', async () => {
    const first = h.items[0];
    h.select(first);
    h.askDelete(first);
    await h.confirmDelete();
    expect(paths()).not.toContain(first.path);
    expect(h.selected).toBeNull();
    expect(h.total).toBe(PAGE_SIZE + 4);

    folder = ['/o/locked.png', ...folder];
    await h.refresh();
    h.askDelete(h.items[0]);
    await h.confirmDelete();
    expect(paths()[0]).toBe('/o/locked.png');
    expect(h.error?.message).toBe('Bild konnte nicht gelöscht werden: permission denied');
  });

  it('use again fills the form (prompt or layout draft) and opens the generation view', () => {
    frame.show('history');
    h.reuse({
      path: '/o/a.png', name: 'a.png', modifiedMs: 0, bytes: 0, width: 0, height: 0, recordError: '',
      record: {
        prompt: 'a fox\nin snow', negativePrompt: 'blurry', model: 'm', profile: '', width: 1792, height: 1024,
        steps: 6, seed: 42, elapsedMs: 0, created: '', version: '', layout: '', lang: 'en',
        guidance: 0, sampler: '', loras: [], strength: 0, source: 'kelvra',
      },
    });
    expect([g.prompt, g.negative, g.steps, g.seed, g.base, g.aspect, g.mode]).toEqual(['a fox\nin snow', 'blurry', '6', '42', 1024, '16:9', 'prompt']);
    expect(frame.view).toBe('generate');

    const draft = { summary: { caption: 'a quay' }, items: [{ label: 'object', caption: 'boat', bbox: [0, 0, 100, 100] }] };
    h.reuse({
      path: '/o/b.png', name: 'b.png', modifiedMs: 0, bytes: 0, width: 512, height: 512, recordError: '',
      record: {
        prompt: 'a quay', negativePrompt: '', model: 'm', profile: '', width: 512, height: 512,
        steps: 0, seed: 7, elapsedMs: 0, created: '', version: '', layout: JSON.stringify(draft), lang: 'de',
        guidance: 0, sampler: '', loras: [], strength: 0, source: 'markdown',
      },
    });
    expect(g.mode).toBe('layout');
    expect(JSON.parse(JSON.stringify(g.draft))).toEqual(draft);
    expect([g.base, g.aspect, g.steps, g.seed]).toEqual([512, '1:1', '0', '7']);
  });
});
