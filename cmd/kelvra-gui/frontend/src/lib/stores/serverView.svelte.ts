// State and actions of the server view; the component only lays them out.
import { call, on } from '../bridge';
import { asList, asModelInfo, asProfile, asServerStatus, type ModelInfo, type Profile, type ServerStatus } from '../records';
import {
  appendLog,
  asClientURL,
  asEngineStatus,
  canStart,
  hexKey,
  initialModel,
  initialProfile,
  type ClientURL,
  type EngineStatus,
  type LogLine,
} from '../serverview';
import { loadSettings, saveSettingsPatch } from './settings.svelte';

export const VIEW_STATUS_INTERVAL_MS = 2000;
export const COPIED_MS = 1500;
export const DEFAULT_PORT = 18081;

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

export class ServerViewStore {
  status = $state<ServerStatus>(asServerStatus(null));
  models = $state<ModelInfo[]>([]);
  profiles = $state<Profile[]>([]);
  modelId = $state('');
  profileId = $state('');
  port = $state<number>(DEFAULT_PORT);
  bindAll = $state(true);
  keepAlive = $state('5m');
  engine = $state<EngineStatus | null>(null);
  unloading = $state(false);
  keyField = $state('');
  savedKey = $state('');
  urls = $state<ClientURL[]>([]);
  copied = $state('');
  log = $state<LogLine[]>([]);
  busy = $state(false);
  error = $state('');

  private copiedTimer: ReturnType<typeof setTimeout> | undefined;

  get canStart(): boolean {
    return canStart(this.models, this.modelId);
  }

  get anyDownloaded(): boolean {
    return this.models.some((m) => m.downloaded);
  }

  async load(): Promise<void> {
    try {
      this.models = asList(await call('ListModels'), asModelInfo);
      this.profiles = asList(await call('ListProfiles'), asProfile);
    } catch (err) {
      this.error = message(err);
    }
    const s = await loadSettings().catch(() => null);
    if (!this.modelId && this.models.length > 0) this.modelId = initialModel(this.models, s?.active_model);
    if (!this.profileId && this.profiles.length > 0) this.profileId = initialProfile(this.profiles, s?.active_profile);
    if (!s) return;
    if ((s.server_port ?? 0) > 0) this.port = s.server_port as number;
    // A stored choice, false included, comes back; a missing key keeps the initial choice.
    if (typeof s.server_bind_all === 'boolean') this.bindAll = s.server_bind_all;
    this.keyField = s.server_api_key ?? '';
    this.savedKey = this.keyField;
    if (s.server_keep_alive) this.keepAlive = s.server_keep_alive;
  }

  async reloadModels(): Promise<void> {
    try {
      this.models = asList(await call('ListModels'), asModelInfo);
    } catch {
      // the list stays as it was
    }
  }

  async refresh(): Promise<void> {
    let st: ServerStatus;
    try {
      st = asServerStatus(await call('ServerStatus'));
    } catch {
      return;
    }
    this.status = st;
    if (st.running) {
      // The form shows what the running server uses.
      if (st.modelId) this.modelId = st.modelId;
      if (st.profileId) this.profileId = st.profileId;
      if (st.port) this.port = st.port;
      this.bindAll = st.bindAll;
    }
    if (st.running && st.ready) {
      this.engine = await call('GetEngineStatus').then(asEngineStatus, () => null);
    } else {
      this.engine = null;
    }
  }

  async loadURLs(port: number, bindAll: boolean): Promise<void> {
    try {
      this.urls = asList(await call('GetClientURLs', port || 0, bindAll), asClientURL);
    } catch {
      this.urls = [];
    }
  }

  /** Start-up of the view; the returned function drops timer and subscriptions. */
  start(): () => void {
    void this.load().then(() => this.refresh());
    const offs = [
      on<LogLine>('server:log', (data) => {
        const d = (data ?? {}) as Partial<LogLine>;
        this.log = appendLog(this.log, { channel: String(d.channel ?? ''), line: String(d.line ?? '') });
      }),
      on('server:status', () => void this.refresh()),
      on('models:changed', () => void this.reloadModels()),
    ];
    const timer = setInterval(() => void this.refresh(), VIEW_STATUS_INTERVAL_MS);
    return () => {
      clearInterval(timer);
      clearTimeout(this.copiedTimer);
      offs.forEach((off) => off());
    };
  }

  private async run(action: () => Promise<unknown>): Promise<void> {
    this.error = '';
    this.busy = true;
    try {
      await action();
    } catch (err) {
      this.error = message(err);
    } finally {
      this.busy = false;
      await this.refresh();
    }
  }

  startServer(): Promise<void> {
    return this.run(() =>
      call('StartServer', {
        modelId: this.modelId,
        profileId: this.profileId,
        port: Number(this.port) || 0,
        bindAll: this.bindAll,
      }),
    );
  }

  stopServer(): Promise<void> {
    return this.run(() => call('StopServer'));
  }

  /** Asks first; declining calls nothing. */
  async reset(confirm: (text: string) => boolean, question: string): Promise<void> {
    if (!confirm(question)) return;
    await this.run(() => call('ResetServerState'));
  }

  async unload(): Promise<void> {
    this.unloading = true;
    try {
      await call('UnloadModel');
      this.engine = asEngineStatus(await call('GetEngineStatus'));
    } catch (err) {
      this.error = message(err);
    } finally {
      this.unloading = false;
    }
  }

  private async save(patch: Parameters<typeof saveSettingsPatch>[0]): Promise<boolean> {
    try {
      await saveSettingsPatch(patch);
      return true;
    } catch (err) {
      this.error = message(err);
      return false;
    }
  }

  async saveKeepAlive(choice: string): Promise<void> {
    this.keepAlive = choice;
    await this.save({ server_keep_alive: choice });
  }

  async saveBindAll(value: boolean): Promise<void> {
    this.bindAll = value;
    await this.save({ server_bind_all: value });
  }

  /** Saves the key field, trimmed, when it differs from the last saved key. */
  async saveKey(): Promise<void> {
    const key = this.keyField.trim();
    if (key === this.savedKey) return;
    if (await this.save({ server_api_key: key })) this.savedKey = key;
  }

  async generateKey(): Promise<void> {
    this.keyField = hexKey(crypto.getRandomValues(new Uint8Array(24)));
    await this.saveKey();
  }

  async copy(text: string): Promise<void> {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    this.copied = text;
    clearTimeout(this.copiedTimer);
    this.copiedTimer = setTimeout(() => (this.copied = ''), COPIED_MS);
  }

  clearLog(): void {
    this.log = [];
  }
}

export const serverView = new ServerViewStore();
