// The first-run download card: one model's plan, start, progress, cancel and end.
import { call, on } from '../bridge';
import { asList } from '../records';
import { asPlan, minutesLeft, overallPercent, pickCardModel, SpeedMeter, type DownloadPlan } from '../firstRun';
import { asModelRow, isCancelled, type ModelRow } from '../modelList';

export type CardState = 'loading' | 'idle' | 'downloading' | 'done' | 'error';

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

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

  async load(noCatalog: () => string): Promise<void> {
    this.state = 'loading';
    try {
      const list = asList(await call('ListModels'), asModelRow);
      this.model = pickCardModel(list) ?? null;
      if (!this.model) return this.fail(noCatalog());
      if (this.model.downloading) this.state = 'downloading';
      this.plan = asPlan(await call('GetDownloadPlan', this.model.id));
      if (this.state === 'loading') this.state = 'idle';
    } catch (err) {
      this.fail(message(err));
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
    try {
      await call('StartDownload', this.model.id);
      this.state = 'downloading';
    } catch (err) {
      this.fail(message(err));
    }
  }

  cancel(): void {
    if (this.model) void call('CancelDownload', this.model.id).catch(() => {});
  }

  private mine(data: unknown): Record<string, unknown> | null {
    const d = data as Record<string, unknown> | null;
    return d && this.model && d.id === this.model.id ? d : null;
  }

  /** Subscribes to the download events of the card's model; returns the unsubscribe. */
  listen(noCatalog: () => string, now: () => number = () => Date.now()): () => void {
    const offs = [
      on('model:download:progress', (data) => {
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
      on('model:download:done', (data) => {
        if (this.mine(data)) this.state = 'done';
      }),
      on('model:download:error', (data) => {
        const d = this.mine(data);
        if (!d) return;
        const text = String(d.error ?? '');
        if (isCancelled(text)) {
          this.cancelled = true;
          this.state = 'idle';
          void this.load(noCatalog);
        } else {
          this.fail(text);
        }
      }),
    ];
    return () => offs.forEach((off) => off());
  }
}

export const firstRun = new FirstRunStore();
