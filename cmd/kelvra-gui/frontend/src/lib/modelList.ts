// Pure logic of the models view: the full model record, sizes, per cent, the visible rows and
// the summary of a model's default engine arguments.
import type { Lang } from './i18n';
import { asList, withZeroValues } from './records';

export interface ModelRow {
  id: string;
  name: string;
  note: string;
  sizeGB: number;
  files: string[];
  haveFiles: string[];
  missingFiles: string[];
  downloaded: boolean;
  enabled: boolean;
  downloading: boolean;
  downloadedBytes: number;
  totalBytes: number;
  requiresToken: boolean;
  defaultArgs: string[];
  layout: boolean;
  /** The terms the model comes under; '' when the catalogue names none. */
  license: string;
  /** Width and height the engine takes without enlarging the image. */
  sizeMultiple: number;
  /** "clip", "t5" or "llm": how much of a prompt the model reads. */
  textEncoder: string;
  /** English variants; older catalogues do not have them. */
  name_en?: string;
  note_en?: string;
  /** "lora" for a LoRA file (it goes into the LoRA folder), absent for a model. */
  kind?: string;
  /** A LoRA's model families. */
  families?: string[];
}

/** A catalogue or profile text in the reader's language: the English variant when there is one. */
export function inLang(lang: Lang, de: string, en: string | undefined): string {
  return lang === 'en' && en ? en : de;
}

export function asModelRow(raw: unknown): ModelRow {
  const m = withZeroValues(raw, {
    id: '',
    name: '',
    note: '',
    sizeGB: 0,
    files: [] as string[],
    haveFiles: [] as string[],
    missingFiles: [] as string[],
    downloaded: false,
    enabled: false,
    downloading: false,
    downloadedBytes: 0,
    totalBytes: 0,
    requiresToken: false,
    defaultArgs: [] as string[],
    layout: false,
    license: '',
    sizeMultiple: 64,
    textEncoder: 'clip',
  });
  return {
    ...m,
    sizeMultiple: Number(m.sizeMultiple) > 0 ? Number(m.sizeMultiple) : 64,
    files: asList(m.files, String),
    haveFiles: asList(m.haveFiles, String),
    missingFiles: asList(m.missingFiles, String),
    defaultArgs: asList(m.defaultArgs, String),
    ...loraFields(raw),
  };
}

function loraFields(raw: unknown): Pick<ModelRow, 'kind' | 'families'> {
  const r = (raw && typeof raw === 'object' ? raw : {}) as { kind?: unknown; families?: unknown };
  return r.kind === 'lora' ? { kind: 'lora', families: asList(r.families, String) } : {};
}

/** One model's download as the progress events tell it. */
export interface Progress {
  file: string;
  downloaded: number;
  total: number;
  waiting: boolean;
  /** Bytes of the file that an earlier attempt left and this one continues from; 0 for a fresh start. */
  resumedAt: number;
}

export function asProgress(raw: unknown): Progress & { id: string } {
  const p = withZeroValues(raw, { id: '', file: '', downloaded: 0, total: 0, waiting: false, resumedAt: 0 });
  return {
    id: String(p.id),
    file: String(p.file),
    downloaded: Number(p.downloaded),
    total: Number(p.total),
    waiting: p.waiting === true,
    resumedAt: Number(p.resumedAt),
  };
}

/** A model's download: its files side by side, and as one line their names and summed counts. */
export interface ModelProgress extends Progress {
  files: Record<string, { downloaded: number; total: number }>;
}

/**
 * The model's progress after one more event. Each file keeps its own last counts; the line shows
 * every file's name and the sums (a total of -1 when one file has no size). While only one file
 * is on the way that is exactly its event.
 */
export function mergeProgress(prev: ModelProgress | undefined, ev: Progress): ModelProgress {
  const before = prev?.files ?? {};
  if (ev.waiting && Object.keys(before).length > 0) return prev as ModelProgress;
  if (ev.waiting) return { ...ev, files: {} };
  const files = { ...before, [ev.file]: { downloaded: ev.downloaded, total: ev.total } };
  const lines = Object.values(files);
  if (lines.length === 1) return { ...ev, files };
  const sizeless = lines.some((f) => f.total < 0);
  return {
    file: Object.keys(files).join(' · '),
    downloaded: lines.reduce((n, f) => n + f.downloaded, 0),
    total: sizeless ? -1 : lines.reduce((n, f) => n + f.total, 0),
    waiting: false,
    resumedAt: 0,
    files,
  };
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** 1536 → "1.5 KB" ("1,5 KB" in German), 10 GiB → "10 GB", 0 → "0"; an unknown (negative) size is "?". */
export function formatSize(bytes: number | null | undefined, lang: Lang = 'en'): string {
  if (!bytes) return '0';
  if (bytes < 0) return '?';
  let v = bytes;
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  // No grouping: "1.023 KB" would read as a fraction in German.
  const digits = v < 10 && unit > 0 ? 1 : 0;
  const text = new Intl.NumberFormat(lang === 'de' ? 'de-DE' : 'en-US', {
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
    useGrouping: false,
  }).format(digits ? v : Math.round(v));
  return `${text} ${UNITS[unit]}`;
}

/** Per cent of a file's progress, rounded, at most 100; 0 without a progress or a total. */
export function percentOf(p: Pick<Progress, 'downloaded' | 'total'> | undefined): number {
  if (!p || !(p.total > 0)) return 0;
  return Math.min(100, Math.round((p.downloaded / p.total) * 100));
}

export function visibleModels<T extends { enabled: boolean }>(models: readonly T[], showAll: boolean): T[] {
  return showAll ? [...models] : models.filter((m) => m.enabled);
}

export function hiddenCount(models: readonly { enabled: boolean }[]): number {
  return models.filter((m) => !m.enabled).length;
}

/** A part of the summary: a text key with arguments, or a literal text. */
export type ArgPart = { key: string; args: string[] } | { text: string };

type Translate = (key: string, ...args: unknown[]) => string;

/** A text that reads as a finite number in the language's format, else unchanged. */
export function numberForm(text: string, lang: Lang): string {
  const trimmed = text.trim();
  const n = Number(trimmed);
  if (trimmed === '' || !Number.isFinite(n)) return text;
  const minFraction = text.includes('.') ? 1 : 0;
  return new Intl.NumberFormat(lang === 'de' ? 'de-DE' : 'en-US', {
    minimumFractionDigits: minFraction,
    maximumFractionDigits: 2,
  }).format(n);
}

const VALUE_KEYS: Record<string, { key: string; number?: boolean }> = {
  '--steps': { key: 'args.steps' },
  '--cfg-scale': { key: 'args.cfg', number: true },
  '--sampling-method': { key: 'args.sampler' },
  '--scheduler': { key: 'args.scheduler' },
  '--eta': { key: 'args.eta', number: true },
  '--flow-shift': { key: 'args.flowShift', number: true },
  '--pm-style-strength': { key: 'args.pmStyle' },
};

const SWITCH_KEYS: Record<string, string> = {
  '--vae-on-cpu': 'args.vaeOnCpu',
  '--clip-on-cpu': 'args.clipOnCpu',
  '--vae-tiling': 'args.vaeTiling',
};

/** The parts of the default-argument summary, left to right. */
export function summarizeArgs(args: readonly string[], lang: Lang): ArgPart[] {
  const parts: ArgPart[] = [];
  let width: string | undefined;
  let height: string | undefined;
  let flash = false;
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    const next = args[i + 1];
    const hasValue = next !== undefined;
    if (a in VALUE_KEYS && hasValue) {
      const { key, number } = VALUE_KEYS[a];
      parts.push({ key, args: [number ? numberForm(next, lang) : next] });
      i++;
    } else if ((a === '-W' || a === '--width') && hasValue) {
      width = next;
      i++;
    } else if ((a === '-H' || a === '--height') && hasValue) {
      height = next;
      i++;
    } else if (a === '--cache-mode' && hasValue) {
      parts.push(next === 'easycache' ? { text: 'EasyCache' } : { key: 'args.cache', args: [next] });
      i++;
    } else if (a === '--diffusion-fa' || a === '--fa') {
      if (!flash) parts.push({ text: 'Flash-Attention' });
      flash = true;
    } else if (a in SWITCH_KEYS) {
      parts.push({ key: SWITCH_KEYS[a], args: [] });
    } else if (hasValue && !next.startsWith('-')) {
      parts.push({ text: `${a} ${next}` });
      i++;
    } else {
      parts.push({ text: a });
    }
  }
  if (width !== undefined || height !== undefined) parts.push({ text: `${width ?? '?'} × ${height ?? '?'}` });
  return parts;
}

export function summaryText(parts: readonly ArgPart[], t: Translate): string {
  return parts.map((p) => ('key' in p ? t(p.key, ...p.args) : p.text)).join(' · ');
}


/** The files of a model that other catalogue models need too, each with those models' names. */
export function sharedFiles(m: ModelRow, all: readonly ModelRow[], lang: Lang): { file: string; users: string[] }[] {
  const out: { file: string; users: string[] }[] = [];
  for (const file of m.haveFiles) {
    const users = all.filter((o) => o.id !== m.id && o.files.includes(file)).map((o) => inLang(lang, o.name, o.name_en));
    if (users.length > 0) out.push({ file, users });
  }
  return out;
}
