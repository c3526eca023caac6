import { describe, expect, it, vi } from 'vitest';

// The frame reads the catalogue and the server status; the bridge answers nothing else here.
vi.mock('../bridge', () => ({
  call: vi.fn(async () => {
    throw new Error('no bridge in this test');
  }),
  on: vi.fn(() => () => {}),
  onRefused: vi.fn(() => () => {}),
}));

const { frame } = await import('./frame.svelte');
const { catalogue } = await import('./catalogue.svelte');
const { server } = await import('./server.svelte');
type Row = (typeof catalogue.models)[number];

describe('the first-run card', () => {
  it('shows without the back end saying so when no model is downloaded and no server runs', () => {
    const row = (id: string, downloaded: boolean) => ({ id, name: id, downloaded }) as unknown as Row;
    const cases: { what: string; loaded: boolean; models: Row[]; running: boolean; event: boolean; shows: boolean }[] = [
      { what: 'catalogue not read yet', loaded: false, models: [], running: false, event: false, shows: false },
      { what: 'nothing downloaded', loaded: true, models: [row('a', false), row('b', false)], running: false, event: false, shows: true },
      { what: 'empty catalogue', loaded: true, models: [], running: false, event: false, shows: true },
      { what: 'one model downloaded', loaded: true, models: [row('a', false), row('b', true)], running: false, event: false, shows: false },
      { what: 'a server runs anyway', loaded: true, models: [row('a', false)], running: true, event: false, shows: false },
      { what: "the back end's word", loaded: true, models: [row('b', true)], running: false, event: true, shows: true },
    ];
    for (const c of cases) {
      catalogue.loaded = c.loaded;
      catalogue.models = c.models;
      server.status = { ...server.status, running: c.running };
      frame.needsModelEvent = c.event;
      expect(frame.needsModel, c.what).toBe(c.shows);
    }
  });
});
