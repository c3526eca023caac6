// The only module that knows how the page reaches the back end: operation calls go to
// POST /api/call with the per-run token; events arrive through an EventSource in a
// browser, or through window.__kelvraEvent in the desktop window.

const TOKEN_KEY = 'kelvra.token';

type Handler = (data: unknown) => void;

declare global {
  interface Window {
    __kelvraEvent?: (name: string, data: unknown) => void;
  }
}

const handlers = new Map<string, Set<Handler>>();
const refusedListeners = new Set<() => void>();
let refused = false;

/** The bridge turned the page away (no token, or the token of an earlier run). */
export class RefusedError extends Error {
  constructor(public status: number, text: string) {
    super(text);
    this.name = 'RefusedError';
  }
}

/** A call the back end refused: its code and arguments pick the panel's text; the message is its own. */
export class BackendError extends Error {
  constructor(
    public code: string,
    public args: string[],
    message: string,
  ) {
    super(message);
    this.name = 'BackendError';
  }
}

/** Calls `cb` once the bridge refuses this page; at once when it already has. */
export function onRefused(cb: () => void): () => void {
  if (refused) cb();
  refusedListeners.add(cb);
  return () => refusedListeners.delete(cb);
}

function markRefused(): void {
  if (refused) return;
  refused = true;
  for (const cb of refusedListeners) cb();
}
let token = '';
let connected = false;

// Whether the back end answers: a call that finds nobody, or the event stream breaking, says no;
// the next answer or the stream's reopening says yes.
const connectionListeners = new Set<(up: boolean) => void>();
let reachable = true;

function setReachable(up: boolean): void {
  if (reachable === up) return;
  reachable = up;
  for (const cb of connectionListeners) cb(up);
}

/** Calls `cb(up)` whenever the back end stops or starts answering. */
export function onConnection(cb: (up: boolean) => void): () => void {
  connectionListeners.add(cb);
  return () => connectionListeners.delete(cb);
}

function readSession(): string {
  try {
    return sessionStorage.getItem(TOKEN_KEY) ?? '';
  } catch {
    return '';
  }
}

function writeSession(value: string): void {
  try {
    sessionStorage.setItem(TOKEN_KEY, value);
  } catch {
    // Without session storage a reload needs the address with the token again.
  }
}

/**
 * Takes the token from "#token=…" once and hides it from the address bar; a reload then
 * finds it in session storage.
 */
function takeToken(): string {
  const hash = new URLSearchParams(location.hash.replace(/^#/, ''));
  const fromHash = hash.get('token');
  if (fromHash) {
    writeSession(fromHash);
    history.replaceState(null, '', location.pathname + location.search);
    return fromHash;
  }
  return readSession();
}

function ensureToken(): string {
  if (!token) token = takeToken();
  return token;
}

function dispatch(name: string, data: unknown): void {
  for (const h of handlers.get(name) ?? []) {
    try {
      h(data);
    } catch (err) {
      console.error(`event ${name}:`, err);
    }
  }
}

function connectEvents(): void {
  if (connected) return;
  connected = true;
  const tok = ensureToken();
  if (!tok) {
    // Without a token every request is refused; say so instead of waiting for answers.
    markRefused();
    return;
  }
  if (location.protocol === 'kelvra:') {
    window.__kelvraEvent = (name, data) => dispatch(name, data ?? null);
    // The window delivers its backlog and every later event once we say we are listening.
    void fetch('/api/attach', { method: 'POST', headers: { 'X-Kelvra-Token': tok } }).catch((err) =>
      console.error('attach:', err),
    );
    return;
  }
  const source = new EventSource(`/api/events?token=${encodeURIComponent(tok)}`);
  source.onopen = () => setReachable(true);
  source.onerror = () => setReachable(false);
  source.onmessage = (msg) => {
    let parsed: unknown;
    try {
      parsed = JSON.parse(msg.data);
    } catch {
      return;
    }
    if (parsed && typeof parsed === 'object' && typeof (parsed as { name?: unknown }).name === 'string') {
      const ev = parsed as { name: string; data?: unknown };
      dispatch(ev.name, ev.data ?? null);
    }
  };
}

/**
 * Calls a back-end operation by name. Resolves with its result (null for operations
 * without one); rejects with a BackendError (code, arguments and the back end's text, unchanged
 * as its message) or, for refusals of the bridge itself, an Error.
 */
const unansweredErrors = new WeakSet<object>();

/** The call broke off before any answer came (the page going, the back end gone): its outcome is not known. */
export function unanswered(err: unknown): boolean {
  return typeof err === 'object' && err !== null && unansweredErrors.has(err);
}

export async function call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  let res: Response;
  let body: string;
  try {
    res = await fetch('/api/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Kelvra-Token': ensureToken() },
      body: JSON.stringify({ method, args }),
    });
    body = await res.text();
  } catch (err) {
    setReachable(false);
    if (typeof err === 'object' && err !== null) unansweredErrors.add(err);
    throw err;
  }
  setReachable(true);
  if (res.status === 401 || res.status === 403) {
    markRefused();
    throw new RefusedError(res.status, body.trim() || `${res.status} ${res.statusText}`);
  }
  let answer: unknown;
  try {
    answer = JSON.parse(body);
  } catch {
    // Refusals of the bridge itself are short plain texts.
    throw new Error(body.trim() || `${res.status} ${res.statusText}`);
  }
  if (answer && typeof answer === 'object') {
    const a = answer as { result?: unknown; error?: unknown };
    if (a.error && typeof a.error === 'object') {
      const e = a.error as { code?: unknown; args?: unknown; message?: unknown };
      throw new BackendError(
        typeof e.code === 'string' ? e.code : 'generic',
        Array.isArray(e.args) ? e.args.map(String) : [],
        String(e.message ?? ''),
      );
    }
    if (typeof a.error === 'string') throw new Error(a.error);
    if ('result' in a) return (a.result ?? null) as T;
  }
  throw new Error(body.trim() || `${res.status} ${res.statusText}`);
}

/** Subscribes to a back-end event; the returned function ends the subscription. */
export function on<T = unknown>(event: string, handler: (data: T) => void): () => void {
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  const h = handler as Handler;
  set.add(h);
  connectEvents();
  return () => {
    set.delete(h);
  };
}

/** Reads the token early, so the address bar loses it before anything else runs. */
export function initBridge(): void {
  ensureToken();
}

/**
 * The address of an image in the output folder, or of its thumbnail, for an image element
 * (which cannot send the token as a header). `version` changes the address when the file does.
 */
export function imageURL(kind: 'image' | 'thumb', path: string, version = 0): string {
  const q = new URLSearchParams({ path, token: ensureToken() });
  if (version) q.set('v', String(version));
  return `/api/${kind}?${q.toString()}`;
}

/**
 * Sends a call while the page unloads: the request outlives the page (keepalive) and its answer
 * is not waited for.
 */
export function callOnUnload(method: string, ...args: unknown[]): void {
  const tok = ensureToken();
  if (!tok) return;
  void fetch('/api/call', {
    method: 'POST',
    keepalive: true,
    headers: { 'Content-Type': 'application/json', 'X-Kelvra-Token': tok },
    body: JSON.stringify({ method, args }),
  }).catch(() => {});
}
