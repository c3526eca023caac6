// The generation form's fields as typed, their checks, and their copy in local storage.
import { ASPECTS, BASES, type Aspect } from './generate';
import { LABELS, type LayoutDraft, type LayoutItem } from './layout';
import type { KeyStore } from './i18n';

export const MAX_STEPS = 150;

/** A whole number as typed (blanks around it allowed, "−" read as a minus); null otherwise. */
function wholeNumberText(text: string): number | null {
  const s = text.trim().replace(/^−/, '-');
  if (!/^-?\d+$/.test(s)) return null;
  const n = Number(s);
  return Number.isSafeInteger(n) ? n : null;
}

export type Checked = { ok: true; value: number } | { ok: false; key: string };

/** Steps: whole numbers from 0 (the model's default) to 150; an empty field is 0. */
export function checkSteps(text: string): Checked {
  if (text.trim() === '') return { ok: true, value: 0 };
  const n = wholeNumberText(text);
  if (n === null || n < 0 || n > MAX_STEPS) return { ok: false, key: 'gen.err.steps' };
  return { ok: true, value: n };
}

/** Seeds: whole numbers up to the largest exact one; 0 and −1 ask for a new seed each run. */
export function checkSeed(text: string): Checked {
  if (text.trim() === '') return { ok: true, value: 0 };
  const n = wholeNumberText(text);
  if (n === null || n < -1) return { ok: false, key: 'gen.err.seed' };
  return { ok: true, value: n };
}

export const FORM_KEY = 'kelvra.form';

export interface SavedForm {
  prompt: string;
  negative: string;
  mode: 'prompt' | 'layout';
  draft: LayoutDraft | null;
  base: number;
  aspect: Aspect;
  steps: string;
  seed: string;
  /** The further controls; forms of older versions lack them. */
  guidance?: string;
  sampler?: string;
  customSize?: boolean;
  customWidth?: string;
  customHeight?: string;
  batch?: string;
  /** The running model when the form was last saved: its default steps are in it already. */
  modelId: string;
  /** When this browser last asked for an image (ms since the epoch). */
  lastRunAt: number;
}

const str = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);

function asItem(raw: unknown): LayoutItem | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const box = r.bbox;
  if (!Array.isArray(box) || box.length !== 4 || !box.every((n) => typeof n === 'number' && Number.isFinite(n))) return null;
  if (!LABELS.includes(r.label as LayoutItem['label'])) return null;
  const item: LayoutItem = { label: r.label as LayoutItem['label'], caption: str(r.caption) ?? '', bbox: box as LayoutItem['bbox'] };
  if (typeof r.text === 'string') item.text = r.text;
  return item;
}

function asDraft(raw: unknown): LayoutDraft | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as { summary?: { caption?: unknown }; items?: unknown };
  const items = Array.isArray(r.items) ? r.items.map(asItem) : [];
  if (items.some((i) => i === null)) return null;
  return { summary: { caption: str(r.summary?.caption) ?? '' }, items: items as LayoutItem[] };
}

/** What a previous visit left; anything unreadable is left out, never guessed. */
export function readForm(store: KeyStore | null): Partial<SavedForm> {
  let raw: unknown;
  try {
    raw = JSON.parse(store?.getItem(FORM_KEY) ?? 'null');
  } catch {
    return {};
  }
  if (!raw || typeof raw !== 'object') return {};
  const r = raw as Record<string, unknown>;
  const out: Partial<SavedForm> = {};
  if (str(r.prompt) !== undefined) out.prompt = r.prompt as string;
  if (str(r.negative) !== undefined) out.negative = r.negative as string;
  if (r.mode === 'prompt' || r.mode === 'layout') out.mode = r.mode;
  if (BASES.includes(r.base as (typeof BASES)[number])) out.base = r.base as number;
  if (ASPECTS.includes(r.aspect as Aspect)) out.aspect = r.aspect as Aspect;
  if (str(r.steps) !== undefined) out.steps = r.steps as string;
  if (str(r.seed) !== undefined) out.seed = r.seed as string;
  for (const k of ['guidance', 'sampler', 'customWidth', 'customHeight', 'batch'] as const) {
    if (str(r[k]) !== undefined) out[k] = r[k] as string;
  }
  if (typeof r.customSize === 'boolean') out.customSize = r.customSize;
  if (str(r.modelId) !== undefined) out.modelId = r.modelId as string;
  if (typeof r.lastRunAt === 'number' && Number.isFinite(r.lastRunAt)) out.lastRunAt = r.lastRunAt;
  const draft = asDraft(r.draft);
  if (draft) out.draft = draft;
  return out;
}

export function writeForm(store: KeyStore | null, form: SavedForm): void {
  try {
    store?.setItem(FORM_KEY, JSON.stringify(form));
  } catch {
    // A full storage only costs the copy; the form itself is untouched.
  }
}
