// The first-run download card: one model's plan, start, progress, cancel and end.
import { api, EVENTS, listen } from '../api';
import { failure, failureOfEvent, isCancelled, type Failure } from '../errors';
import { minutesLeft, overallPercent, pickCardModel, SpeedMeter, type DownloadPlan } from '../firstRun';
import type { ModelRow } from '../modelList';
import { catalogue } from './catalogue.svelte';

export type CardState = 'loading' | 'idle' | 'downloading' | 'done' | 'error';

/** The last failed attempt of the card's download, kept per browser so a reload still tells it. */
const FAILED_KEY = 'kelvra.firstRun.failed';

// A model's last failure is kept as the failure itself; an entry of an earlier version is its text.
function readFailed(id: string): Failure | null {
  try {
    const all = JSON.parse(globalThis.localStorage?.getItem(FAILED_KEY) ?? '{}') as Record<string, unknown>;
    const kept = all[id];
    if (!kept) return null;
    const f = failure(kept);
    return f.message ? f : null;
  } catch {
    return null;
  }
}

function writeFailed(id: string, f: Failure | null): void {
  try {
    const all = JSON.parse(globalThis.localStorage?.getItem(FAILED_KEY) ?? '{}') as Record<string, unknown>;
    if (f) all[id] = f;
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
  error = $state<Failure | null>(null);
  cancelled = $state(false);
  file = $state('');
  private files: string[] = [];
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

  private fail(f: Failure): void {
    this.state = 'error';
    this.error = f;
  }

  /** A download's own failure: shown, and kept for the next visit as the last attempt's outcome. */
  private failDownload(f: Failure): void {
    this.fail(f);
    if (this.model) writeFailed(this.model.id, f);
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
      if (!this.model) return this.fail(failure(noCatalog()));
      if (this.model.downloading && !quiet) this.state = 'downloading';
      this.plan = await api.getDownloadPlan(this.model.id);
      if (this.state === 'loading') {
        const failed = this.model.downloading ? null : readFailed(this.model.id);
        if (failed) this.fail(failed);
        else this.state = 'idle';
      }
    } catch (err) {
      this.fail(failure(err));
    }
  }

  async startDownload(): Promise<void> {
    if (!this.model) return;
    this.error = null;
    this.cancelled = false;
    this.overall = 0;
    this.files = [];
    this.overallTotal = this.plan?.missingBytes ?? 0;
    this.meter.reset();
    this.speed = null;
    writeFailed(this.model.id, null);
    this.state = 'downloading';
    try {
      // A download that fails at once has told so by its event before this call returns.
      await api.startDownload(this.model.id);
    } catch (err) {
      this.failDownload(failure(err));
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
        // The files of a model come side by side: the card names every one on the way.
        const file = String(d.file ?? '');
        if (!this.files.includes(file)) this.files = [...this.files, file];
        this.file = this.files.join(' · ');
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
        if (this.model) writeFailed(this.model.id, null);
      }),
      listen(EVENTS.downloadError, (data) => {
        const d = this.mine(data);
        if (!d) return;
        const f = failureOfEvent(d);
        if (isCancelled(f)) {
          this.cancelled = true;
          this.state = 'idle';
          void this.load(noCatalog, true);
        } else {
          this.failDownload(f);
        }
      }),
    ];
    return () => offs.forEach((off) => off());
  }
}

export const firstRun = new FirstRunStore();
