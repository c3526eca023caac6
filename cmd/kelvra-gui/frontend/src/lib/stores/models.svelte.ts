// State and actions of the models view; the component only lays them out.
import { call, on } from '../bridge';
import { asList } from '../records';
import { asModelRow, asProgress, hiddenCount, isCancelled, visibleModels, type ModelRow, type Progress } from '../modelList';
import { loadSettings, saveSettingsPatch } from './settings.svelte';

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

export class ModelsStore {
  models = $state<ModelRow[]>([]);
  error = $state('');
  /** The id of a download the user cancelled: a note, not a failure. */
  cancelledId = $state('');
  busy = $state(false);
  showAll = $state(false);
  progress = $state<Record<string, Progress>>({});

  get visible(): ModelRow[] {
    return visibleModels(this.models, this.showAll);
  }
  get hidden(): number {
    return hiddenCount(this.models);
  }
  isDownloading(m: ModelRow): boolean {
    return m.downloading || m.id in this.progress;
  }

  async reload(): Promise<void> {
    try {
      this.models = asList(await call('ListModels'), asModelRow);
    } catch (err) {
      this.error = message(err);
    }
  }

  private drop(id: string): void {
    const { [id]: _gone, ...rest } = this.progress;
    this.progress = rest;
  }

  /** Start of the view: list, then the stored show-all choice, then the events. */
  async start(): Promise<() => void> {
    await this.reload();
    try {
      this.showAll = (await loadSettings()).show_all_models === true;
    } catch {
      // the default stays
    }
    const offs = [
      on('model:download:progress', (data) => {
        const { id, ...p } = asProgress(data);
        this.progress = { ...this.progress, [id]: p };
      }),
      on('model:download:done', (data) => {
        this.drop(asProgress(data).id);
        void this.reload();
      }),
      on('model:download:error', (data) => {
        const { id } = asProgress(data);
        const error = String((data as { error?: unknown } | null)?.error ?? '');
        if (isCancelled(error)) {
          this.cancelledId = id;
        } else {
          // The message is German in both languages, like the back end's.
          this.error = `Download ${id} fehlgeschlagen: ${error}`;
        }
        this.drop(id);
        void this.reload();
      }),
    ];
    return () => offs.forEach((off) => off());
  }

  async toggleShowAll(): Promise<void> {
    this.showAll = !this.showAll;
    await saveSettingsPatch({ show_all_models: this.showAll }).catch(() => {});
  }

  async cancel(id: string): Promise<void> {
    try {
      await call('CancelDownload', id);
    } catch (err) {
      this.error = message(err);
    }
  }

  private async run(op: string, id: string): Promise<void> {
    this.error = '';
    this.cancelledId = '';
    this.busy = true;
    try {
      await call(op, id);
    } catch (err) {
      this.error = message(err);
    }
    this.busy = false;
    await this.reload();
  }

  download(id: string): Promise<void> {
    return this.run('StartDownload', id);
  }

  /** Deletes after the user said yes in the confirmation. */
  remove(id: string): Promise<void> {
    return this.run('DeleteModelFiles', id);
  }
}

export const models = new ModelsStore();
