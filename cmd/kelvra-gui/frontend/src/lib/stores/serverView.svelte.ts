// State and actions of the server view's form and log; the status itself is the server store's.
import { api, EVENTS, listen, type StartServerRequest } from '../api';
import { failure, type Failure } from '../errors';
import { appendLog, canStart, hexKey, initialModel, initialProfile, isStatusPoll, type ClientURL, type LogLine } from '../serverview';
import { catalogue } from './catalogue.svelte';
import { profiles } from './profiles.svelte';
import { server } from './server.svelte';
import { settings } from './settings.svelte';

export const COPIED_MS = 1500;
export const DEFAULT_PORT = 18081;


/** A new access key: 24 random bytes as hex. */
function newKey(): string {
  return hexKey(crypto.getRandomValues(new Uint8Array(24)));
}

export class ServerViewStore {
  modelId = $state('');
  profileId = $state('');
  port = $state<number>(DEFAULT_PORT);
  /** Whole network: off until the user ticks it. */
  bindAll = $state(false);
  /** The user confirmed serving the network without an access key. */
  lanWithoutKey = $state(false);
  keepAlive = $state('5m');
  unloading = $state(false);
  keyField = $state('');
  savedKey = $state('');
  urls = $state<ClientURL[]>([]);
  copied = $state('');
  log = $state<LogLine[]>([]);
  /** The panel's own status polls are hidden unless asked for. */
  showPolls = $state(false);
  error = $state<Failure | null>(null);
  /** The last start was refused here: the port field holds no usable port. */
  portRefused = $state(false);

  private copiedTimer: ReturnType<typeof setTimeout> | undefined;
  private loaded: Promise<void> | null = null;

  get status() {
    return server.status;
  }
  get busy(): boolean {
    return server.busy;
  }
  get canStart(): boolean {
    return canStart(catalogue.models, this.modelId);
  }
  get anyDownloaded(): boolean {
    return catalogue.models.some((m) => m.downloaded);
  }
  get shownLog(): LogLine[] {
    return this.showPolls ? this.log : this.log.filter((l) => !isStatusPoll(l.line));
  }

  /** The form's stored choices: model, profile, port, network, key, keep-alive. */
  load(): Promise<void> {
    this.loaded ??= (async () => {
      await Promise.all([catalogue.load(), profiles.load()]);
      const s = await settings.load().catch(() => null);
      if (!this.modelId) this.modelId = initialModel(catalogue.models, s?.active_model);
      if (!this.profileId) this.profileId = initialProfile(profiles.list, s?.active_profile);
      if (!s) return;
      if ((s.server_port ?? 0) > 0) this.port = s.server_port as number;
      // A stored choice, false included, comes back; a missing key keeps the initial choice.
      if (typeof s.server_bind_all === 'boolean') this.bindAll = s.server_bind_all;
      this.keyField = s.server_api_key ?? '';
      this.savedKey = this.keyField;
      if (s.server_keep_alive) this.keepAlive = s.server_keep_alive;
      this.lanWithoutKey = s.server_lan_without_key === true;
    })();
    return this.loaded;
  }

  async loadURLs(port: number, bindAll: boolean): Promise<void> {
    try {
      this.urls = await api.getClientURLs(port || 0, bindAll);
    } catch {
      this.urls = [];
    }
  }

  /** Start-up: the log's recent lines first, then every new line. */
  start(): () => void {
    const early: LogLine[] = [];
    let tailDone = false;
    const off = listen(EVENTS.serverLog, (data) => {
      const line = { channel: String((data as LogLine | null)?.channel ?? ''), line: String((data as LogLine | null)?.line ?? '') };
      if (tailDone) this.log = appendLog(this.log, line);
      else early.push(line);
    });
    void api
      .serverLogTail()
      .catch(() => [] as LogLine[])
      .then((tail) => {
        // Lines that arrived while the tail was on its way may be in it already.
        const last = tail[tail.length - 1];
        const cut = last ? early.findIndex((l) => l.line === last.line && l.channel === last.channel) : -1;
        let log: LogLine[] = [];
        for (const l of [...tail, ...early.slice(cut + 1)]) log = appendLog(log, l);
        this.log = log;
        tailDone = true;
      });
    // A model that arrives (a download finished) becomes the choice when there was none.
    const offModels = $effect.root(() => {
      $effect(() => {
        const models = catalogue.models;
        if (server.status.running || canStart(models, this.modelId)) return;
        const next = initialModel(models, settings.current?.active_model);
        if (next) this.modelId = next;
      });
    });
    const offStatus = server.onStatus((st) => {
      if (!st.running) return;
      // The form shows what the running server uses.
      if (st.modelId) this.modelId = st.modelId;
      if (st.profileId) this.profileId = st.profileId;
      if (st.port) this.port = st.port;
      this.bindAll = st.bindAll;
    });
    return () => {
      clearTimeout(this.copiedTimer);
      off();
      offStatus();
      offModels();
    };
  }

  startRequest(): StartServerRequest {
    return { modelId: this.modelId, profileId: this.profileId, port: Number(this.port) || 0, bindAll: this.bindAll };
  }

  /** Saves what the user just typed before the server reads the settings. */
  private async beforeStart(): Promise<void> {
    await this.load();
    await this.saveKey();
    await settings.settled();
  }

  /** A start needs a port from 1 to 65535; an empty field or 0 is refused with its reason. */
  private portUsable(): boolean {
    const raw = this.port as unknown;
    const p = typeof raw === 'string' ? (raw.trim() === '' ? NaN : Number(raw)) : Number(raw ?? NaN);
    this.portRefused = !(Number.isInteger(p) && p >= 1 && p <= 65535);
    return !this.portRefused;
  }

  async startServer(): Promise<void> {
    if (!this.portUsable()) return;
    await this.beforeStart();
    await server.start(this.startRequest());
  }

  async restartServer(): Promise<void> {
    if (!this.portUsable()) return;
    await this.beforeStart();
    await server.restart(this.startRequest());
  }

  stopServer(): Promise<void> {
    return server.stop();
  }

  /** Asks first; declining calls nothing. */
  async reset(confirm: (text: string) => boolean, question: string): Promise<void> {
    if (!confirm(question)) return;
    await server.reset();
  }

  /** Unloads a model's engine; without a model, the default model's. */
  async unload(model?: string): Promise<void> {
    this.unloading = true;
    try {
      await api.unloadModel(model);
      await server.refreshEngine();
    } catch (err) {
      this.error = failure(err);
    } finally {
      this.unloading = false;
    }
  }

  private async save(patch: Parameters<typeof settings.savePatch>[0]): Promise<boolean> {
    try {
      await settings.savePatch(patch);
      return true;
    } catch (err) {
      this.error = failure(err);
      return false;
    }
  }

  async saveKeepAlive(choice: string): Promise<void> {
    this.keepAlive = choice;
    await this.save({ server_keep_alive: choice });
  }

  /** Ticking the network box without a key makes one (unless "without a key" was chosen
   *  before): the network is served with a key unless the user clears it and chooses
   *  "without a key" explicitly. */
  async saveBindAll(value: boolean): Promise<void> {
    this.bindAll = value;
    // The key is made in the same moment as the tick, so what the user types next replaces it
    // instead of meeting a key that arrives while they type.
    const makeKey = value && !this.keyField.trim() && !this.lanWithoutKey;
    if (makeKey) this.keyField = newKey();
    await this.save({ server_bind_all: value });
    if (makeKey) await this.saveKey();
  }

  async saveLanWithoutKey(value: boolean): Promise<void> {
    this.lanWithoutKey = value;
    await this.save({ server_lan_without_key: value });
  }

  /** Saves the key field, trimmed, when it differs from the last saved key. */
  async saveKey(): Promise<void> {
    const key = this.keyField.trim();
    if (key === this.savedKey) return;
    if (await this.save({ server_api_key: key })) this.savedKey = key;
  }

  async generateKey(): Promise<void> {
    this.keyField = newKey();
    await this.saveKey();
  }

  async copy(text: string): Promise<void> {
    const value = text.trim();
    try {
      await navigator.clipboard.writeText(value);
    } catch {
      return;
    }
    this.copied = value;
    clearTimeout(this.copiedTimer);
    this.copiedTimer = setTimeout(() => (this.copied = ''), COPIED_MS);
  }

  clearLog(): void {
    this.log = [];
  }
}

export const serverView = new ServerViewStore();
