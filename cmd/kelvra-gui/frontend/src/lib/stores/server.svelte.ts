// The image server as every view sees it: one status, one poll, the engine's state.
import { api, EVENTS, listen, type StartServerRequest } from '../api';
import { failure, type Failure } from '../errors';
import { asServerStatus, type ServerStatus } from '../records';
import type { EngineStatus } from '../serverview';

export const STATUS_INTERVAL_MS = 2000;
/** How long after the first status the replayed events of earlier runs are still arriving. */
const BACKLOG_MS = 500;

export type ServerPhase = 'ready' | 'starting' | 'stopped';

/** Where the server stands: a running child that does not answer yet is still starting. */
export function serverPhase(st: ServerStatus): ServerPhase {
  if (st.ready) return 'ready';
  if (st.starting === true || st.running) return 'starting';
  return 'stopped';
}

class ServerStore {
  status = $state<ServerStatus>(asServerStatus(null));
  /** Set once the first answer arrived, so nothing says "stopped" before we know. */
  known = $state(false);
  engine = $state<EngineStatus | null>(null);
  /** The server view is open: only then the engine's state is asked for on every poll. */
  wantEngine = $state(false);
  /** A start or stop from this page is running. */
  busy = $state(false);
  /** A start from this page is running (until its call returns). */
  startingHere = $state(false);
  error = $state<Failure | null>(null);

  private listeners = new Set<(st: ServerStatus) => void>();

  get ready(): boolean {
    return this.status.ready;
  }
  get modelId(): string {
    return this.status.modelId;
  }
  get phase(): ServerPhase {
    if (this.startingHere && !this.status.ready) return 'starting';
    return serverPhase(this.status);
  }
  /** The last failed start's message, from the back end or from our own call. */
  get startError(): Failure | null {
    if (this.error) return this.error;
    const s = this.status;
    return s.lastError ? failure({ code: s.lastErrorCode || 'generic', args: s.lastErrorArgs ?? [], message: s.lastError }) : null;
  }

  /** Called with every new status. */
  onStatus(cb: (st: ServerStatus) => void): () => void {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  }

  private inFlight: Promise<ServerStatus | null> | null = null;

  /** Asks for the status; callers while a request runs share its answer. */
  refresh(): Promise<ServerStatus | null> {
    this.inFlight ??= this.ask().finally(() => (this.inFlight = null));
    return this.inFlight;
  }

  private async ask(): Promise<ServerStatus | null> {
    let st: ServerStatus;
    try {
      st = await api.serverStatus();
    } catch {
      return null; // a failed refresh keeps the last state
    }
    this.status = st;
    this.known = true;
    for (const cb of this.listeners) cb(st);
    if (st.running && st.ready && this.wantEngine) {
      await this.refreshEngine();
    } else if (!st.ready) {
      this.engine = null;
    }
    return st;
  }

  async refreshEngine(): Promise<void> {
    this.engine = await api.getEngineStatus().catch(() => null);
  }

  private async run(action: () => Promise<unknown>, starts = false): Promise<void> {
    this.error = null;
    this.busy = true;
    this.startingHere = starts;
    try {
      await action();
    } catch (err) {
      this.error = failure(err);
    } finally {
      // A fresh answer: a poll that left before the action would tell the old state.
      await this.ask();
      this.busy = false;
      this.startingHere = false;
    }
  }

  start(req: StartServerRequest): Promise<void> {
    return this.run(() => api.startServer(req), true);
  }

  stop(): Promise<void> {
    return this.run(() => api.stopServer());
  }

  restart(req: StartServerRequest): Promise<void> {
    return this.run(async () => {
      await api.stopServer();
      await api.startServer(req);
    }, true);
  }

  reset(): Promise<void> {
    return this.run(() => api.resetServerState());
  }

  /** Start-up: the first status, the poll and the status event. */
  watch(): () => void {
    // A new page first receives the events sent while no page listened; the first answer
    // already tells what they announce, so they ask nothing more (the poll catches the rest).
    let settledAt = Infinity;
    void this.refresh().finally(() => (settledAt = Date.now()));
    const off = listen(EVENTS.serverStatus, () => {
      if (Date.now() - settledAt > BACKLOG_MS) void this.refresh();
    });
    const timer = setInterval(() => void this.refresh(), STATUS_INTERVAL_MS);
    return () => {
      clearInterval(timer);
      off();
    };
  }
}

export const server = new ServerStore();
