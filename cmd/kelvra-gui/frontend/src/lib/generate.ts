// The generation view's derived values: image size, model defaults, seeds and progress.
import { formatNumberIn, type Lang } from './i18n';

export type Aspect = '1:1' | '4:3' | '3:4' | '16:9' | '9:16';

export const BASES = [512, 768, 1024] as const;
export const ASPECTS: readonly Aspect[] = ['1:1', '4:3', '3:4', '16:9', '9:16'];

/** A length on the 64-pixel grid (halves up), never below 64. */
export function onGrid(x: number): number {
  return Math.max(64, Math.floor(x / 64 + 0.5) * 64);
}

/** Width and height for the short edge `base` and an aspect; portrait aspects swap the long edge. */
export function sizeFor(base: number, aspect: Aspect): { width: number; height: number } {
  switch (aspect) {
    case '4:3':
      return { width: onGrid((base * 4) / 3), height: base };
    case '3:4':
      return { width: base, height: onGrid((base * 4) / 3) };
    case '16:9':
      return { width: onGrid((base * 16) / 9), height: base };
    case '9:16':
      return { width: base, height: onGrid((base * 16) / 9) };
    default:
      return { width: base, height: base };
  }
}

/** The element after the flag's first occurrence in a model's default arguments. */
export function defaultArg(args: readonly string[] | null | undefined, flag: string): string | undefined {
  if (!args) return undefined;
  const i = args.indexOf(flag);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : undefined;
}

/** A negative prompt only matters when the model's guidance scale is above 1. */
export function negativePromptUsed(args: readonly string[] | null | undefined): boolean {
  const v = defaultArg(args, '--cfg-scale');
  return Number(v ?? 1) > 1;
}

/** The model's default step count, when it names a positive number. */
export function defaultSteps(args: readonly string[] | null | undefined): number | undefined {
  const n = Number(defaultArg(args, '--steps'));
  return Number.isFinite(n) && n > 0 ? n : undefined;
}

export const MAX_SEED = 2147483647;

/** A uniform seed from 1 to MAX_SEED; `rand` returns values in [0, 1). */
export function diceSeed(rand: () => number = Math.random): number {
  return 1 + Math.floor(rand() * MAX_SEED);
}

/** The progress bar's fill in per cent: rounded, at most 100, 0 without a step count. */
export function progressPercent(step: number, steps: number): number {
  if (!(steps > 0)) return 0;
  return Math.min(100, Math.round((step / steps) * 100));
}

/** Seconds with one decimal, in the language's number format. */
export function secondsText(ms: number, lang: Lang = 'en'): string {
  return formatNumberIn(lang, ms / 1000, 1);
}

/** Whole seconds, for the cancel note. */
export function wholeSeconds(ms: number): string {
  return (ms / 1000).toFixed(0);
}

/** The size of the file behind a Base64 text (what the last-run line reports). */
export function pngBytes(b64: string): number {
  const clean = b64.replace(/\s/g, '');
  if (!clean) return 0;
  const pad = clean.endsWith('==') ? 2 : clean.endsWith('=') ? 1 : 0;
  return Math.floor((clean.length * 3) / 4) - pad;
}

/** Width and height from a PNG's header (in the first 24 bytes); 0 × 0 for anything else. */
export function pngSize(b64: string): { width: number; height: number } {
  let head: string;
  try {
    head = atob(b64.slice(0, 32));
  } catch {
    return { width: 0, height: 0 };
  }
  if (head.length < 24 || head.slice(1, 4) !== 'PNG') return { width: 0, height: 0 };
  const u32 = (i: number) => ((head.charCodeAt(i) << 24) | (head.charCodeAt(i + 1) << 16) | (head.charCodeAt(i + 2) << 8) | head.charCodeAt(i + 3)) >>> 0;
  return { width: u32(16), height: u32(20) };
}

/** Kilobytes without decimals. */
export function kilobytes(bytes: number): string {
  return (bytes / 1024).toFixed(0);
}

/** Engine progress as the back end sends it. */
export interface Progress {
  kind: string;
  step: number;
  steps: number;
  speed: string;
}

export function asProgress(raw: unknown): Progress | null {
  if (!raw || typeof raw !== 'object') return null;
  const p = raw as Partial<Progress>;
  return {
    kind: typeof p.kind === 'string' ? p.kind : '',
    step: typeof p.step === 'number' ? p.step : 0,
    steps: typeof p.steps === 'number' ? p.steps : 0,
    speed: typeof p.speed === 'string' ? p.speed : '',
  };
}

/** What GenerateImage and GenerateWithPhotoMaker answer; missing keys read as zero values. */
export interface GenerateResult {
  b64: string;
  elapsedMs: number;
  bytes: number;
  cancelled: boolean;
  seed: number;
  savedPath: string;
  saveError: string;
}

export function asGenerateResult(raw: unknown): GenerateResult {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Partial<GenerateResult>;
  return {
    b64: typeof r.b64 === 'string' ? r.b64 : '',
    elapsedMs: typeof r.elapsedMs === 'number' ? r.elapsedMs : 0,
    bytes: typeof r.bytes === 'number' ? r.bytes : 0,
    cancelled: r.cancelled === true,
    seed: typeof r.seed === 'number' ? r.seed : 0,
    savedPath: typeof r.savedPath === 'string' ? r.savedPath : '',
    saveError: typeof r.saveError === 'string' ? r.saveError : '',
  };
}

/** A bounded log: appending beyond `max` lines drops the oldest. */
export function appendBounded<T>(lines: readonly T[], line: T, max: number): T[] {
  const next = [...lines, line];
  return next.length > max ? next.slice(next.length - max) : next;
}

/**
 * Seconds the sampling still takes, from the engine's rate ("1.52it/s" or "3.40s/it") and the
 * steps left, rounded up; null for a loading rate, an unreadable one, or nothing left.
 */
export function secondsLeft(step: number, steps: number, speed: string): number | null {
  const m = /^([0-9]*\.?[0-9]+)(it\/s|s\/it)$/.exec(speed.trim());
  const left = steps - step;
  if (!m || !(left > 0)) return null;
  const v = Number(m[1]);
  if (!(v > 0)) return null;
  const perStep = m[2] === 'it/s' ? 1 / v : v;
  return Math.ceil(left * perStep);
}
