// Stand-ins for the tests beside the modules: a storage in memory and a bridge that answers
// from a table. Nothing in the page imports this module.
import type { KeyStore } from './i18n';
import type { QueueStore } from './queue';

export class MemoryStore implements KeyStore {
  data = new Map<string, string>();
  getItem(key: string) {
    return this.data.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.data.set(key, value);
  }
}

/** A storage in memory; `limit` makes it refuse values longer than that, like a full one. */
export class MemoryQueueStore implements QueueStore {
  data = new Map<string, string>();
  constructor(public limit = Infinity) {}
  getItem(key: string) {
    return this.data.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (value.length > this.limit) throw new DOMException('full', 'QuotaExceededError');
    this.data.set(key, value);
  }
  removeItem(key: string) {
    this.data.delete(key);
  }
  key(i: number) {
    return [...this.data.keys()][i] ?? null;
  }
  get length() {
    return this.data.size;
  }
}

/** A refusal as the bridge hands it on: the back end's code and arguments beside its message. */
export function refusal(code: string, args: string[], message: string): Error {
  return Object.assign(new Error(message), { code, args });
}

/** What each operation answers; a missing entry fails the call like an unknown operation. */
export const answers = new Map<string, (...args: unknown[]) => unknown>();
/** Every call made, in order. */
export const calls: { method: string; args: unknown[] }[] = [];
/** The one handler per event the code under test subscribed. */
export const handlers = new Map<string, (data: unknown) => void>();

/** The bridge's surface, for `vi.mock('../bridge', () => import('../testing').then((m) => m.tableBridge))`. */
export const tableBridge = {
  call: async (method: string, ...args: unknown[]) => {
    calls.push({ method, args });
    const answer = answers.get(method);
    if (!answer) throw new Error(`no answer for ${method}`);
    return answer(...args);
  },
  on: (event: string, h: (data: unknown) => void) => {
    handlers.set(event, h);
    return () => handlers.delete(event);
  },
  onRefused: () => () => {},
  /** A test's error with `unanswered: true` stands for a call that broke off. */
  unanswered: (err: unknown) => (err as { unanswered?: unknown } | null)?.unanswered === true,
  imageURL: (kind: string, path: string, modifiedMs = 0) => `/${kind}?path=${encodeURIComponent(path)}&v=${modifiedMs}`,
  /** Noted as a call whose answer nobody reads. */
  callOnUnload: (method: string, ...args: unknown[]) => {
    calls.push({ method, args });
  },
};
