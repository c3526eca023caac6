// The settings as stored: read once at start and shared; every change goes through here, so
// a start can wait for the saves the user set off just before it.
import { api } from '../api';
import { callOnUnload } from '../bridge';
import type { Paths, Settings } from '../records';

class SettingsStore {
  current = $state<Settings | null>(null);
  private first: Promise<Settings> | null = null;
  /** The saves run one after another, so that none merges over a state another is changing. */
  private chain: Promise<unknown> = Promise.resolve();
  /** Changes asked for whose save has not ended yet, oldest first. */
  private unsaved: { patch: Partial<Settings> }[] = [];

  /** The settings read at start, shared by the views. */
  load(): Promise<Settings> {
    if (this.current) return Promise.resolve(this.current);
    this.first ??= api.getSettings().then(
      (s) => (this.current = s),
      (err) => {
        this.first = null; // the next caller tries again
        throw err;
      },
    );
    return this.first;
  }

  /**
   * Saves a change on top of the settings as they are now on disk, so that keys another
   * view changed in the meantime (keep-alive, active model…) survive: the back end lays the
   * keys it is given over the stored ones. The change leaves at once, before the settings are
   * read back, so a reload right after the click finds it stored.
   */
  savePatch(patch: Partial<Settings>): Promise<Settings> {
    const entry = { patch };
    this.unsaved.push(entry);
    const run = this.chain.then(async () => {
      try {
        await api.saveSettings(patch as Settings);
        const merged = { ...(await api.getSettings()), ...patch };
        this.current = merged;
        return merged;
      } finally {
        this.unsaved.splice(this.unsaved.indexOf(entry), 1);
      }
    });
    this.chain = run.catch(() => {});
    return run;
  }

  /**
   * The page is going away (a reload, the tab closed) with saves still on their way: they are
   * written at once, on top of the settings as last read, in a request that outlives the page,
   * so a choice made just before is not lost. Before the settings were first read (a click
   * quicker than the page's first GetSettings) the changes go alone: the back end lays the keys
   * it is given over the stored ones.
   */
  flushOnUnload(): void {
    if (this.unsaved.length === 0) return;
    const merged = Object.assign({ ...(this.current ?? {}) }, ...this.unsaved.map((u) => u.patch));
    callOnUnload('SaveSettings', merged);
  }

  /** Resolves when every save started so far has ended (failed ones included). */
  async settled(): Promise<void> {
    let seen;
    do {
      seen = this.chain;
      await seen;
    } while (seen !== this.chain);
  }
}

export const settings = new SettingsStore();
if (typeof window !== 'undefined') window.addEventListener('pagehide', () => settings.flushOnUnload());

// Kept for the views that read or save settings directly.
export const loadSettings = (): Promise<Settings> => settings.load();
export const saveSettingsPatch = (patch: Partial<Settings>): Promise<Settings> => settings.savePatch(patch);
export const loadPaths = (): Promise<Paths> => api.getPaths();
