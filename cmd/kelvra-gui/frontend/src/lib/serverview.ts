// Pure rules of the server view: log colours, the live log's length, time left, the choices
// shown in the form.
import { withZeroValues } from './records';

export interface EngineStatus {
  state: string;
  keep_alive: string;
  unload_in: number;
  active: number;
  last_error?: string;
  /** One entry per model of a server that serves several; the default first. */
  engines?: EngineEntry[];
}

/** One model's engine on the server. */
export interface EngineEntry extends EngineStatus {
  model: string;
  port: number;
  default: boolean;
}

const asEngineEntry = (raw: unknown): EngineEntry =>
  withZeroValues(raw, { model: '', state: '', keep_alive: '', unload_in: 0, active: 0, port: 0, default: false });

export const asEngineStatus = (raw: unknown): EngineStatus => {
  const es = withZeroValues(raw, { state: '', keep_alive: '', unload_in: 0, active: 0 }) as EngineStatus;
  const list = (raw as { engines?: unknown } | null)?.engines;
  es.engines = Array.isArray(list) ? list.map(asEngineEntry) : [];
  return es;
};

export interface ClientURL {
  url: string;
  label: string;
}

export const asClientURL = (raw: unknown): ClientURL => withZeroValues(raw, { url: '', label: '' });

export interface LogLine {
  channel: string;
  line: string;
}

export const MAX_LOG_LINES = 500;

/** Appends a line; beyond the limit the oldest lines are dropped. */
export function appendLog(log: LogLine[], line: LogLine, max = MAX_LOG_LINES): LogLine[] {
  const next = [...log, line];
  return next.length > max ? next.slice(next.length - max) : next;
}

const ERROR_PATTERN =
  /\[error\s*\]|\berrors?\b|fehlgeschlagen|failed|fatal|panic|refused|verweigert|konnte nicht|laesst sich nicht|did not become ready|exit status/i;
const WARN_PATTERN = /\[warn\s*\]|\bwarn(ing)?\b|warnung|achtung|nicht vollstaendig/i;

// The panel asks the server for its status every few seconds; those lines drown the rest.
const STATUS_POLL = /\bGET \/kelvra\/status\b/;

export function isStatusPoll(line: string): boolean {
  return STATUS_POLL.test(line);
}

export type LogTone = 'lifecycle' | 'error' | 'warn' | 'plain';

/** How a log line is coloured: lifecycle notes always alike, then errors before warnings. */
export function logTone(channel: string, text: string): LogTone {
  if (channel === 'lifecycle') return 'lifecycle';
  if (ERROR_PATTERN.test(text)) return 'error';
  if (WARN_PATTERN.test(text)) return 'warn';
  return 'plain';
}

/** Uptime for people: seconds below a minute, then minutes, then hours and minutes. */
export function uptimeText(seconds: number): string {
  const s = Math.max(0, Math.trunc(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}

/** 245 → "4:05 min", 59 → "59 s". */
export function timeLeft(seconds: number): string {
  const s = Math.max(0, Math.trunc(seconds));
  if (s >= 60) return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')} min`;
  return `${s} s`;
}

export const KEEP_CHOICES = ['1m', '5m', '15m', '30m', '1h', '-1'] as const;

/** The time part of a keep-alive choice ("5m" → "5 min", "1h" → "1 h"); null for "never". */
export function keepAmount(choice: string): string | null {
  if (choice === '-1') return null;
  if (choice === '1h') return '1 h';
  return choice.replace('m', ' min');
}

/** The text key of an address label, or null when the label is shown as it is. */
export function addressLabelKey(label: string): string | null {
  if (label === 'hostname') return 'server.urlHost';
  if (label === 'localhost') return 'server.urlLocal';
  return null;
}

interface Choosable {
  id: string;
  downloaded: boolean;
}

/** The model chosen at load: the active one when it is downloaded, else the first downloaded. */
export function initialModel(models: readonly Choosable[], active: string | undefined): string {
  if (active && models.some((m) => m.id === active && m.downloaded)) return active;
  return models.find((m) => m.downloaded)?.id ?? '';
}

export function initialProfile(profiles: readonly { id: string }[], active: string | undefined): string {
  if (active && profiles.some((p) => p.id === active)) return active;
  return profiles[0]?.id ?? '';
}

/** Models offered in the form: enabled or downloaded ones. */
export function offeredModels<T extends Choosable & { enabled?: unknown }>(models: readonly T[]): T[] {
  return models.filter((m) => m.enabled === true || m.downloaded);
}

export function canStart(models: readonly Choosable[], chosen: string): boolean {
  return chosen !== '' && models.some((m) => m.id === chosen && m.downloaded);
}

/** An access key: the bytes as lowercase hexadecimal digits. */
export function hexKey(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export type Dot = 'green' | 'amber' | 'grey';

export function statusDot(running: boolean, ready: boolean): Dot {
  if (!running) return 'grey';
  return ready ? 'green' : 'amber';
}

export function engineDot(state: string): Dot {
  if (state === 'loaded') return 'green';
  if (state === 'unloaded') return 'grey';
  return 'amber';
}

/** The engine strip's text key and its argument. */
export function engineText(es: EngineStatus): { key: string; arg?: string } {
  switch (es.state) {
    case 'loaded':
      if (es.active > 0) return { key: 'engine.busy' };
      if (es.unload_in >= 0) return { key: 'engine.loadedUntil', arg: timeLeft(es.unload_in) };
      return { key: 'engine.loadedKeep' };
    case 'unloaded':
      return { key: 'engine.unloaded' };
    case 'loading':
      return { key: 'engine.loading' };
    default:
      return { key: 'engine.unloading' };
  }
}

// kelvra-server announces each engine start's settings in both languages on one line:
// "Engine-Einstellungen: <German> | engine settings: <English>".
const SETTINGS_LINE = /^Engine-Einstellungen: (.*) \| engine settings: (.*)$/;

/** The settings of the latest engine start in the panel's language, or '' before the first. */
export function engineSettingsText(log: readonly LogLine[], lang: 'de' | 'en'): string {
  for (let i = log.length - 1; i >= 0; i--) {
    const m = SETTINGS_LINE.exec(log[i].line.trim());
    if (m) return lang === 'de' ? m[1] : m[2];
  }
  return '';
}
