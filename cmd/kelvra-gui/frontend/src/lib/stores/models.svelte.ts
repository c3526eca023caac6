// State and actions of the models view; the list itself is the catalogue's.
import { api, EVENTS, listen } from '../api';
import { failure, failureOfEvent, isCancelled, type Failure } from '../errors';
import { asProgress, hiddenCount, mergeProgress, visibleModels, type ModelProgress, type ModelRow } from '../modelList';
import { catalogue } from './catalogue.svelte';
import { minutesLeft, SpeedMeter } from '../firstRun';
import { settings } from './settings.svelte';

/** A failed download: which model, and the back end's failure. */
export interface DownloadFailure {
  id: string;
  error: Failure;
}

export class ModelsStore {
  error = $state<Failure | null>(null);
  failure = $state<DownloadFailure | null>(null);
  /** The id of a download the user cancelled: a note, not a failure. */
  cancelledId = $state('');
  busy = $state(false);
  showAll = $state(false);
  progress = $state<Record<string, ModelProgress>>({});
  /** Per running download: its smoothed speed (bytes per second) and whole minutes left. */
  left = $state<Record<string, { speed: number | null; minutes: number }>>({});
  private meters = new Map<string, SpeedMeter>();
  /** After a delete: the files that stayed because other models need them. */
  kept = $state<{ id: string; files: { file: string; users: string[] }[] } | null>(null);
  /** Downloads asked for whose answer has not come yet: a second click is ignored. */
  private starting = new Set<string>();

  get models(): ModelRow[] {
    return catalogue.models;
  }
  get visible(): ModelRow[] {
    return visibleModels(this.models, this.showAll);
  }
  get hidden(): number {
    return hiddenCount(this.models);
  }
  isDownloading(m: ModelRow): boolean {
    return m.downloading || m.id in this.progress;
  }

  reload(): Promise<void> {
    return catalogue.reload();
  }

  private drop(id: string): void {
    const { [id]: _gone, ...rest } = this.progress;
    this.progress = rest;
    const { [id]: _left, ...others } = this.left;
    this.left = others;
    this.meters.delete(id);
  }

  /** Start of the view: the stored show-all choice, then the events. */
  start(): () => void {
    void settings.load().then(
      (s) => (this.showAll = s.show_all_models === true),
      () => {},
    );
    const offs = [
      listen(EVENTS.downloadProgress, (data) => {
        const { id, ...p } = asProgress(data);
        this.progress = { ...this.progress, [id]: mergeProgress(this.progress[id], p) };
        this.noteSpeed(id, data, this.progress[id]);
      }),
      listen(EVENTS.downloadDone, (data) => {
        this.drop(asProgress(data).id);
        void this.reload();
      }),
      listen(EVENTS.downloadError, (data) => {
        const { id } = asProgress(data);
        const error = failureOfEvent(data);
        if (isCancelled(error)) this.cancelledId = id;
        else this.failure = { id, error };
        this.drop(id);
        void this.reload();
      }),
    ];
    return () => offs.forEach((off) => off());
  }

  /**
   * The time left of a model's download: from the whole model's counts when the event has them,
   * else from the files on the way.
   */
  private noteSpeed(id: string, data: unknown, files: ModelProgress): void {
    const d = (data ?? {}) as { overall?: unknown; overallTotal?: unknown };
    const whole = typeof d.overall === 'number' && typeof d.overallTotal === 'number' && d.overallTotal > 0;
    const done = whole ? (d.overall as number) : files.downloaded;
    const total = whole ? (d.overallTotal as number) : files.total;
    if (files.waiting || !(total > 0)) return;
    let meter = this.meters.get(id);
    if (!meter) this.meters.set(id, (meter = new SpeedMeter()));
    const speed = meter.add(done, Date.now());
    this.left = { ...this.left, [id]: { speed, minutes: minutesLeft(done, total, speed) } };
  }

  /** A show-all save on its way: the control waits for it, so what it shows is what is stored. */
  savingShowAll = $state(false);

  async toggleShowAll(): Promise<void> {
    if (this.savingShowAll) return;
    const next = !this.showAll;
    this.savingShowAll = true;
    this.error = null;
    try {
      await settings.savePatch({ show_all_models: next });
      this.showAll = next;
    } catch (err) {
      this.error = failure(err);
    } finally {
      this.savingShowAll = false;
    }
  }

  async cancel(id: string): Promise<void> {
    try {
      await api.cancelDownload(id);
    } catch (err) {
      this.error = failure(err);
    }
  }

  private clearNotes(): void {
    this.error = null;
    this.failure = null;
    this.cancelledId = '';
    this.kept = null;
  }

  async download(id: string): Promise<void> {
    if (this.starting.has(id)) return;
    this.starting.add(id);
    this.clearNotes();
    try {
      await api.startDownload(id);
    } catch (err) {
      // A second click while it runs: the download goes on, nothing failed.
      if (failure(err).code !== 'download.running') this.error = failure(err);
    } finally {
      this.starting.delete(id);
    }
    await this.reload();
  }

  /** Deletes after the user said yes in the confirmation. */
  async remove(id: string, shared: { file: string; users: string[] }[] = []): Promise<void> {
    this.clearNotes();
    this.busy = true;
    try {
      await api.deleteModelFiles(id);
      if (shared.length > 0) this.kept = { id, files: shared };
    } catch (err) {
      this.error = failure(err);
    }
    this.busy = false;
    await this.reload();
  }
}

export const models = new ModelsStore();
