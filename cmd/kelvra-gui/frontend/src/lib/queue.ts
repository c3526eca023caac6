// A tab's batch of images kept across a reload and a restart of the panel: the request the
// images share, and each image's seed, place and state. Each tab keeps its own under its own
// key; the tab's ID lives in the tab's session storage, which a reload keeps and another tab
// does not see.
import type { GenerateRequest } from './api';

export type JobState = 'waiting' | 'running' | 'done' | 'failed' | 'cancelled' | 'stopped';

export interface KeptJob {
  index: number;
  of: number;
  seed: number;
  state: JobState;
  /** Set once the image was sent to the back end. */
  callId: string;
}

export interface KeptQueue {
  /** Everything the images share; seed and call ID are each image's own. */
  request: Omit<GenerateRequest, 'seed' | 'callId'>;
  /** The source image (and mask) did not fit in the storage: the images need it again. */
  needsSource: boolean;
  jobs: KeptJob[];
  savedAt: number;
}

/** The slice of the Storage interface a kept queue needs (tests hand in their own). */
export interface QueueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  key(index: number): string | null;
  readonly length: number;
}

export const QUEUE_PREFIX = 'kelvra.queue.';
export const TAB_KEY = 'kelvra.tab';

/** The lock a live page holds for its tab: a queue whose tab holds none belongs to nobody. */
export const tabLock = (tab: string) => `kelvra.tab.${tab}`;

/** Jobs that are still to be made (or being made). */
export const unfinished = (jobs: readonly { state: JobState }[]) =>
  jobs.filter((j) => j.state === 'waiting' || j.state === 'running' || j.state === 'stopped');

/**
 * Images not yet sent to the back end. Only these need keeping: an image already sent is made
 * by the back end whatever becomes of the page, and a reloaded page shows it as any other
 * running job.
 */
export const unsent = (jobs: readonly KeptJob[]) => jobs.filter((j) => (j.state === 'waiting' && j.callId === '') || j.state === 'stopped');

/**
 * Writes the queue; a queue with nothing left to send is removed. A source too big for the
 * storage is left out (the images then say they need it again); a storage that takes not even
 * that keeps nothing.
 */
export function writeQueue(store: QueueStore | null, tab: string, q: KeptQueue): void {
  if (!store || !tab) return;
  const key = QUEUE_PREFIX + tab;
  try {
    if (unsent(q.jobs).length === 0) {
      store.removeItem(key);
      return;
    }
    try {
      store.setItem(key, JSON.stringify(q));
    } catch {
      const { source, mask, ...rest } = q.request;
      if (source === undefined && mask === undefined) throw new Error('the storage is full');
      store.setItem(key, JSON.stringify({ ...q, request: rest, needsSource: true }));
    }
  } catch {
    removeQueue(store, tab);
  }
}

/** Forgets the tab's kept queue. */
export function removeQueue(store: QueueStore | null, tab: string): void {
  try {
    store?.removeItem(QUEUE_PREFIX + tab);
  } catch {
    // A locked storage: the copy stays, and the lock of its tab's page decides who takes it.
  }
}

const STATES: readonly JobState[] = ['waiting', 'running', 'done', 'failed', 'cancelled', 'stopped'];

function asJob(raw: unknown): KeptJob | null {
  if (!raw || typeof raw !== 'object') return null;
  const j = raw as Record<string, unknown>;
  const n = (v: unknown) => typeof v === 'number' && Number.isFinite(v);
  if (!n(j.index) || !n(j.of) || !n(j.seed) || !STATES.includes(j.state as JobState)) return null;
  return {
    index: j.index as number,
    of: j.of as number,
    seed: j.seed as number,
    state: j.state as JobState,
    callId: typeof j.callId === 'string' ? j.callId : '',
  };
}

/** The tab's kept queue, or null when it has none or it cannot be read. */
export function readQueue(store: QueueStore | null, tab: string): KeptQueue | null {
  if (!store || !tab) return null;
  try {
    const raw = store.getItem(QUEUE_PREFIX + tab);
    if (!raw) return null;
    const v = JSON.parse(raw) as Record<string, unknown>;
    const req = v?.request as Record<string, unknown> | undefined;
    if (!req || typeof req !== 'object' || typeof req.prompt !== 'string' || !Array.isArray(v.jobs)) return null;
    const jobs = v.jobs.map(asJob);
    if (jobs.some((j) => j === null) || jobs.length === 0) return null;
    return {
      request: req as unknown as KeptQueue['request'],
      needsSource: v.needsSource === true,
      jobs: jobs as KeptJob[],
      savedAt: typeof v.savedAt === 'number' ? v.savedAt : 0,
    };
  } catch {
    return null;
  }
}

/** Tabs with a kept queue, newest first. */
export function keptTabs(store: QueueStore | null): string[] {
  if (!store) return [];
  const out: { tab: string; at: number }[] = [];
  try {
    for (let i = 0; i < store.length; i++) {
      const key = store.key(i);
      if (!key?.startsWith(QUEUE_PREFIX)) continue;
      const tab = key.slice(QUEUE_PREFIX.length);
      const q = readQueue(store, tab);
      if (q) out.push({ tab, at: q.savedAt });
    }
  } catch {
    return [];
  }
  return out.sort((a, b) => b.at - a.at).map((t) => t.tab);
}

/**
 * The newest queue that no live page holds: a tab closed, or the panel's window started
 * again. `held` names the locks of live pages (this one's included).
 */
export function orphanTab(store: QueueStore | null, held: ReadonlySet<string>): string | null {
  return keptTabs(store).find((tab) => !held.has(tabLock(tab))) ?? null;
}
