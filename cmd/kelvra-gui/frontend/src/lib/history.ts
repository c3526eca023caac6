// The history of made images: records from ListImages, and what the view derives from them.
import { ASPECTS, BASES, sizeFor, type Aspect } from './generate';
import { formatDateTime, type Lang } from './i18n';
import type { LayoutDraft } from './layout';
import { asList, withZeroValues } from './records';

/** What an image's record says (the back end's ImageDetails). */
export interface ImageDetails {
  prompt: string;
  negativePrompt: string;
  model: string;
  profile: string;
  width: number;
  height: number;
  steps: number;
  seed: number;
  elapsedMs: number;
  created: string;
  version: string;
  layout: string;
  lang: string;
  /** 0 when not known (the model's default). */
  guidance: number;
  sampler: string;
  loras: { name: string; weight: number; sha256?: string }[];
  strength: number;
  /** Image to image and upscaled copies: the picture it was made from (absent for others). */
  sourceImage?: string;
  sourceImageSha256?: string;
  mask?: boolean;
  upscale?: number;
  modelSha256?: string;
  /** "kelvra", "parameters" or "engine" (inside the image), "markdown" (the record beside it). */
  source: string;
}

export interface ImageEntry {
  path: string;
  name: string;
  modifiedMs: number;
  bytes: number;
  width: number;
  height: number;
  /** null for images without a readable record (the server's and the generator's). */
  record: ImageDetails | null;
  recordError: string;
}

export interface ImagePage {
  items: ImageEntry[];
  total: number;
  offset: number;
}

export const zeroDetails = (): ImageDetails => ({
  prompt: '',
  negativePrompt: '',
  model: '',
  profile: '',
  width: 0,
  height: 0,
  steps: 0,
  seed: 0,
  elapsedMs: 0,
  created: '',
  version: '',
  layout: '',
  lang: '',
  guidance: 0,
  sampler: '',
  loras: [],
  strength: 0,
  source: '',
});

export function asImageEntry(raw: unknown): ImageEntry {
  const e = withZeroValues(raw, {
    path: '',
    name: '',
    modifiedMs: 0,
    bytes: 0,
    width: 0,
    height: 0,
    record: null as ImageDetails | null,
    recordError: '',
  });
  return { ...e, record: e.record ? withZeroValues(e.record, zeroDetails()) : null };
}

export function asImagePage(raw: unknown): ImagePage {
  const p = withZeroValues(raw, { items: [] as unknown[], total: 0, offset: 0 });
  return { items: asList(p.items, asImageEntry), total: p.total, offset: p.offset };
}

/** The first non-empty line of the prompt, trimmed. */
export function firstLine(text: string): string {
  return (
    text
      .split('\n')
      .map((l) => l.trim())
      .find((l) => l !== '') ?? ''
  );
}

/** The date to show: the record's own creation time, else the file's, in the one form of the language. */
export function entryDate(e: ImageEntry, lang: Lang): string {
  return formatDateTime(lang, e.record?.created || e.modifiedMs);
}

/**
 * Base and aspect of the generation form that give this size, or, for a size the form cannot
 * make, the nearest one: the aspect closest in ratio, then the base closest to the short edge.
 */
export function formFor(width: number, height: number): { base: number; aspect: Aspect } {
  for (const base of BASES) {
    for (const aspect of ASPECTS) {
      const s = sizeFor(base, aspect);
      if (s.width === width && s.height === height) return { base, aspect };
    }
  }
  if (width <= 0 || height <= 0) return { base: 1024, aspect: '1:1' };
  const ratio = Math.log(width / height);
  const ratioOf = (a: Aspect) => {
    const s = sizeFor(1024, a);
    return Math.log(s.width / s.height);
  };
  const aspect = [...ASPECTS].sort((a, b) => Math.abs(ratioOf(a) - ratio) - Math.abs(ratioOf(b) - ratio))[0];
  const short = Math.min(width, height);
  const base = [...BASES].sort((a, b) => Math.abs(a - short) - Math.abs(b - short))[0];
  return { base, aspect };
}

/** The record's layout draft, or null when it has none or it cannot be read. */
export function draftOf(d: ImageDetails): LayoutDraft | null {
  if (!d.layout) return null;
  try {
    const v = JSON.parse(d.layout) as Partial<LayoutDraft>;
    if (!v || typeof v !== 'object' || !Array.isArray(v.items) || typeof v.summary?.caption !== 'string') return null;
    return v as LayoutDraft;
  } catch {
    return null;
  }
}

/** A new image goes to the top, once. */
export function withSaved(items: readonly ImageEntry[], e: ImageEntry): ImageEntry[] {
  return [e, ...items.filter((x) => x.path !== e.path)];
}

/** A later page appended; images the list holds already (moved by new ones) are skipped. */
export function withPage(items: readonly ImageEntry[], page: readonly ImageEntry[]): ImageEntry[] {
  const seen = new Set(items.map((x) => x.path));
  return [...items, ...page.filter((x) => !seen.has(x.path))];
}

/**
 * The entries a search shows: every word of `query` in the prompt or the file name (any case),
 * and with `onlyFavourites` only the favourite paths.
 */
export function filterEntries(items: readonly ImageEntry[], query: string, favourites: ReadonlySet<string>, onlyFavourites: boolean): ImageEntry[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  return items.filter((e) => {
    if (onlyFavourites && !favourites.has(e.path)) return false;
    const hay = `${e.record?.prompt ?? ''}\n${e.name}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}
