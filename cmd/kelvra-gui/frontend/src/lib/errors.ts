// Failures for people: the one place that turns a failed call into what the panel shows.
// The back end sends a code and its arguments beside its message; the panel's text for the
// code comes first, in the interface language, and the back end's message stays below it for
// reports. A failure without a known code shows its message as it is.
import { fill, type Lang } from './i18n';
import { errorTexts } from './texts/errors';

/** A failed call: the back end's code (errcodes.h) and arguments, and its own message. */
export interface Failure {
  code: string;
  args: string[];
  message: string;
}

/** The code of a failure the back end did not code, or of a text the panel made itself. */
export const GENERIC = 'generic';

function isFailure(v: unknown): v is Failure {
  if (!v || typeof v !== 'object') return false;
  const f = v as Partial<Failure>;
  return typeof f.code === 'string' && Array.isArray(f.args) && typeof f.message === 'string';
}

/** The failure anything a call rejected with stands for (a plain Error or text is generic). */
export function failure(err: unknown): Failure {
  if (isFailure(err)) return { code: err.code, args: err.args.map(String), message: err.message };
  return { code: GENERIC, args: [], message: err instanceof Error ? err.message : String(err) };
}

/** The failure an event reports: `{error: message, code?, args?}`. */
export function failureOfEvent(data: unknown): Failure {
  const d = (data ?? {}) as { error?: unknown; code?: unknown; args?: unknown };
  return {
    code: typeof d.code === 'string' && d.code ? d.code : GENERIC,
    args: Array.isArray(d.args) ? d.args.map(String) : [],
    message: String(d.error ?? ''),
  };
}

/** Whether the operation was stopped on request: a note, not a failure. */
export function isCancelled(f: Failure | null): boolean {
  return f?.code === 'cancelled';
}

/**
 * The key of the text for a failure: its code; an argument the panel checks itself (a number
 * too large for the seed or the steps) has its own text.
 */
function textKey(f: Failure): string {
  if (f.code === 'json.type' && f.args[0] === 'number' && (f.args[1] === 'seed' || f.args[1] === 'steps')) {
    return `json.type.${f.args[1]}`;
  }
  return f.code;
}

/** The panel's text for a failure in a language; null when its code has none. */
export function failureText(f: Failure, lang: Lang): string | null {
  const text = errorTexts[lang][textKey(f)];
  return text === undefined ? null : fill(text, f.args);
}

/** The one line a small place shows for a failure: the panel's text, or else the message. */
export function failureLine(f: Failure, lang: Lang): string {
  return describe(f, lang).lead ?? f.message;
}

/**
 * What to show for a failure: a lead line (null when the message says it in these words) and
 * the back end's message, which stays visible for reports.
 */
export function describe(f: Failure, lang: Lang): { lead: string | null; detail: string } {
  const lead = failureText(f, lang);
  if (lead === null || lead === f.message) return { lead: null, detail: f.message };
  return { lead, detail: f.message };
}
