// The first-run download card: one model's plan, start, progress, cancel and end.
import { api, EVENTS, listen } from '../api';
import { errorText } from '../errors';
import { minutesLeft, overallPercent, pickCardModel, SpeedMeter, type DownloadPlan } from '../firstRun';
import { isCancelled, type ModelRow } from '../modelList';
import { catalogue } from './catalogue.svelte';

export type CardState = 'loading' | 'idle' | 'downloading' | 'done' | 'error';

/** The last failed attempt of the card's download, kept per browser so a reload still tells it. */
const FAILED_KEY = 'kelvra.firstRun.failed';

function readFailed(id: string): string {
  try {
    const all = JSON.parse(globalThis.localStorage?.getItem(FAILED_KEY) ?? '{}') as Record<string, unknown>;
    return typeof all[id] === 'string' ? all[id] : '';
  } catch {
    return '';
  }
}

function writeFailed(id: string, text: string): void {
  try {
    const all = JSON.parse(globalThis.localStorage?.getItem(FAILED_KEY) ?? '{}') as Record<string, string>;
    if (text) all[id] = text;
    else delete all[id];
    globalThis.localStorage?.setItem(FAILED_KEY, JSON.stringify(all));
  } catch {
    // without storage a reload forgets the failure
  }
}

export class FirstRunStore {
  state = $state<CardState>('loading');
  model = $state<ModelRow | null>(null);
  plan = $state<DownloadPlan | null>(null);
  error = $state('');
  cancelled = $state(false);
  file = $state('');
  waiting = $state(false);
  overall = $state(0);
  overallTotal = $state(0);
  speed = $state<number | null>(null);
  private meter = new SpeedMeter();

  get percent(): number {
    return overallPercent(this.overall, this.overallTotal);
  }
  get minutesLeft(): number {
    return minutesLeft(this.overall, this.overallTotal, this.speed);
  }

  private fail(text: string): void {
    this.state = 'error';
    this.error = text;
  }

  /** A download's own failure: shown, and kept for the next visit as the last attempt's outcome. */
  private failDownload(text: string): void {
    this.fail(text);
    if (this.model) writeFailed(this.model.id, text);
  }

  /**
   * The card's model and its plan. `quiet` keeps what the card shows while the plan is asked
   * again (after a cancel the note and the button stay).
   */
  async load(noCatalog: () => string, quiet = false): Promise<void> {
    if (!quiet) this.state = 'loading';
    try {
      await (quiet ? catalogue.reload() : catalogue.load());
      if (catalogue.error && catalogue.models.length === 0) return this.fail(catalogue.error);
      this.model = pickCardModel(catalogue.models) ?? null;
      if (!this.model) return this.fail(noCatalog());
      if (this.model.downloading && !quiet) this.state = 'downloading';
      this.plan = await api.getDownloadPlan(this.model.id);
      if (this.state === 'loading') {
        const failed = this.model.downloading ? '' : readFailed(this.model.id);
        if (failed) this.fail(failed);
        else this.state = 'idle';
      }
    } catch (err) {
      this.fail(errorText(err));
    }
  }

  async startDownload(): Promise<void> {
    if (!this.model) return;
    this.error = '';
    this.cancelled = false;
    this.overall = 0;
    this.overallTotal = this.plan?.missingBytes ?? 0;
    this.meter.reset();
    this.speed = null;
    writeFailed(this.model.id, '');
    this.state = 'downloading';
    try {
      // A download that fails at once has told so by its event before this call returns.
      await api.startDownload(this.model.id);
    } catch (err) {
      this.failDownload(errorText(err));
    }
  }

  cancel(): void {
    if (this.model) void api.cancelDownload(this.model.id).catch(() => {});
  }

  private mine(data: unknown): Record<string, unknown> | null {
    const d = data as Record<string, unknown> | null;
    return d && this.model && d.id === this.model.id ? d : null;
  }

  /** Subscribes to the download events of the card's model; returns the unsubscribe. */
  listen(noCatalog: () => string, now: () => number = () => Date.now()): () => void {
    const offs = [
      listen(EVENTS.downloadProgress, (data) => {
        const d = this.mine(data);
        if (!d) return;
        this.state = 'downloading';
        this.file = String(d.file ?? '');
        this.waiting = d.waiting === true;
        if (typeof d.overallTotal === 'number' && d.overallTotal > 0) this.overallTotal = d.overallTotal;
        if (typeof d.overall === 'number') {
          this.overall = d.overall;
          this.speed = this.meter.add(d.overall, now());
        }
      }),
      listen(EVENTS.downloadDone, (data) => {
        if (!this.mine(data)) return;
        this.state = 'done';
        if (this.model) writeFailed(this.model.id, '');
      }),
      listen(EVENTS.downloadError, (data) => {
        const d = this.mine(data);
        if (!d) return;
        const text = String(d.error ?? '');
        if (isCancelled(text)) {
          this.cancelled = true;
          this.state = 'idle';
          void this.load(noCatalog, true);
        } else {
          this.failDownload(text);
        }
      }),
    ];
    return () => offs.forEach((off) => off());
  }
}

export const firstRun = new FirstRunStore();
