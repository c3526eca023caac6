// Texts and numbers in the panel's two languages.
import { createSubscriber } from 'svelte/reactivity';
import type { TextTable } from './texts/types';

export type Lang = 'de' | 'en';

/** The one local-storage key the panel owns. */
export const LANG_KEY = 'kelvra.lang';

/** Minimal slice of the Storage interface, so tests can hand in their own. */
export interface KeyStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/**
 * Every file in ./texts contributes its `texts` table; a later view adds its own file
 * without touching this module.
 */
function collectTables(): TextTable {
  const modules = import.meta.glob<{ texts?: TextTable }>('./texts/*.ts', { eager: true });
  const merged: TextTable = {};
  for (const mod of Object.values(modules)) Object.assign(merged, mod.texts ?? {});
  return merged;
}

export const table: TextTable = collectTables();

/**
 * Looks a key up; a missing key is its own text. Argument i replaces only the first "{i}",
 * so a text that names the same argument twice keeps the second placeholder.
 */
export function lookup(tbl: TextTable, lang: Lang, key: string, args: readonly unknown[]): string {
  return fill(tbl[key]?.[lang] ?? key, args);
}

/** Puts argument i in place of the first "{i}" of a text. */
export function fill(text: string, args: readonly unknown[]): string {
  args.forEach((arg, i) => {
    text = text.replace(`{${i}}`, () => String(arg));
  });
  return text;
}

/** Only exactly "de" or "en" counts; anything else, including nothing, is German. */
export function parseLang(value: unknown): Lang {
  return value === 'en' || value === 'de' ? value : 'de';
}

export function readLang(store: KeyStore | null): Lang {
  try {
    return parseLang(store?.getItem(LANG_KEY));
  } catch {
    return 'de';
  }
}

export function writeLang(store: KeyStore | null, lang: Lang): void {
  try {
    store?.setItem(LANG_KEY, lang);
  } catch {
    // A full or locked storage only costs the choice at the next start.
  }
}

export function otherLang(lang: Lang): Lang {
  return lang === 'de' ? 'en' : 'de';
}

const LOCALES: Record<Lang, string> = { de: 'de-DE', en: 'en-US' };

/**
 * A number in the language's convention (decimal comma and dot grouping in German).
 * With `fractionDigits` the fraction is fixed, else up to two digits are shown.
 */
export function formatNumberIn(lang: Lang, value: number, fractionDigits?: number): string {
  const opts: Intl.NumberFormatOptions =
    fractionDigits === undefined
      ? { maximumFractionDigits: 2 }
      : { minimumFractionDigits: fractionDigits, maximumFractionDigits: fractionDigits };
  return new Intl.NumberFormat(LOCALES[lang], opts).format(value);
}

/**
 * A date and time as the panel shows it everywhere, one form per language: German
 * "31.01.2025 14:25", English "2025-01-31 14:25" (24 hours, no seconds). A number is a moment
 * (Unix ms) shown in local time; a string is a record's local wall-clock time
 * ("2025-01-31 14:25:01", a "T" also taken), kept as written; a string of another form is
 * shown unchanged, and 0 or '' is ''.
 */
export function formatDateTime(lang: Lang, when: number | string): string {
  let f: [string, string, string, string, string];
  if (typeof when === 'string') {
    const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})/.exec(when);
    if (!m) return when;
    f = [m[1], m[2], m[3], m[4], m[5]];
  } else {
    if (!when || !Number.isFinite(when)) return '';
    const d = new Date(when);
    const two = (n: number) => String(n).padStart(2, '0');
    f = [String(d.getFullYear()).padStart(4, '0'), two(d.getMonth() + 1), two(d.getDate()), two(d.getHours()), two(d.getMinutes())];
  }
  const [y, mo, day, h, mi] = f;
  return lang === 'de' ? `${day}.${mo}.${y} ${h}:${mi}` : `${y}-${mo}-${day} ${h}:${mi}`;
}

function browserStorage(): KeyStore | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// The current language is plain module state; readers inside components and effects
// subscribe through createSubscriber so every text changes at once on a switch.
let current: Lang = readLang(browserStorage());
let notify: (() => void) | null = null;
const track = createSubscriber((update) => {
  notify = update;
  return () => {
    notify = null;
  };
});

export function lang(): Lang {
  track();
  return current;
}

export function setLang(next: Lang): void {
  current = next;
  writeLang(browserStorage(), next);
  notify?.();
}

export function toggleLang(): void {
  setLang(otherLang(current));
}

export function t(key: string, ...args: unknown[]): string {
  track();
  return lookup(table, current, key, args);
}

export function formatNumber(value: number, fractionDigits?: number): string {
  track();
  return formatNumberIn(current, value, fractionDigits);
}
