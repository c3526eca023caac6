// Pure logic of the first-run download card: which model it offers, the planned time, the
// smoothed speed and the time left.
import { formatNumberIn, type Lang } from './i18n';
import { withZeroValues } from './records';

export const RECOMMENDED_MODEL = 'z-image-turbo';
const GiB = 1024 ** 3;
const MiB = 1024 ** 2;

export interface DownloadPlan {
  modelId: string;
  name: string;
  missingBytes: number;
  freeBytes: number;
  enough: boolean;
  modelsDir: string;
}

export const asPlan = (raw: unknown): DownloadPlan =>
  withZeroValues(raw, { modelId: '', name: '', missingBytes: 0, freeBytes: 0, enough: false, modelsDir: '' });

/** The recommended model, else the first enabled one, else none. */
export function pickCardModel<T extends { id: string; enabled: boolean }>(models: readonly T[]): T | undefined {
  return models.find((m) => m.id === RECOMMENDED_MODEL) ?? models.find((m) => m.enabled);
}

/** The time at 50 Mbit/s, rounded to 5 minutes and at least 5; 0 when nothing is missing. */
export function plannedMinutes(missingBytes: number): number {
  if (!(missingBytes > 0)) return 0;
  return Math.max(5, Math.round(missingBytes / 6_250_000 / 60 / 5) * 5);
}

export function overallPercent(overall: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, (overall / total) * 100);
}

/** Whole minutes left, rounded up; 0 without a speed or without bytes left. */
export function minutesLeft(overall: number, total: number, speed: number | null): number {
  const remaining = total - overall;
  if (!speed || speed <= 0 || remaining <= 0) return 0;
  return Math.ceil(remaining / speed / 60);
}

/** Name shown on the start button: without a trailing part in parentheses. */
export function shortName(name: string): string {
  return name.replace(/\s*\([^()]*\)\s*$/, '');
}

/** Bytes in GB with exactly one decimal, in the language's format. */
export function gb(bytes: number, lang: Lang): string {
  return formatNumberIn(lang, bytes / GiB, 1);
}

/** Bytes per second in MB/s with at most one decimal. */
export function mbPerSecond(speed: number, lang: Lang): string {
  return new Intl.NumberFormat(lang === 'de' ? 'de-DE' : 'en-US', { maximumFractionDigits: 1 }).format(speed / MiB);
}

/** What a start with this plan needs, free space included (one GiB of headroom). */
export function neededBytes(plan: DownloadPlan): number {
  return plan.missingBytes + GiB;
}

/** The card says "not enough room" only when the free space is known. */
export function lacksSpace(plan: DownloadPlan | null): boolean {
  return !!plan && !plan.enough && plan.freeBytes >= 0;
}

/**
 * Speed from the overall byte count: a new rate at most once per second, blended 70/30 into
 * the previous speed so that the figure does not jump with every event.
 */
export class SpeedMeter {
  speed: number | null = null;
  private sample: { at: number; bytes: number } | null = null;

  reset(): void {
    this.speed = null;
    this.sample = null;
  }

  add(bytes: number, at: number): number | null {
    if (!this.sample) {
      this.sample = { at, bytes };
      return this.speed;
    }
    const dt = at - this.sample.at;
    if (dt < 1000) return this.speed;
    const rate = (bytes - this.sample.bytes) / (dt / 1000);
    if (rate >= 0) this.speed = this.speed === null ? rate : 0.7 * this.speed + 0.3 * rate;
    this.sample = { at, bytes };
    return this.speed;
  }
}
