import { call, on } from '../bridge';
import { asCloseInfo, asList, asModelInfo, type CloseInfo } from '../records';
import { hasPhotoMaker } from '../models';
import { server } from './server.svelte';

export type ViewId = 'generate' | 'history' | 'photomaker' | 'server' | 'models' | 'profiles' | 'settings';

export const STATUS_INTERVAL_MS = 3000;

class FrameStore {
  view = $state<ViewId>('generate');
  advancedOpen = $state(false);
  needsModel = $state(false);
  photoMaker = $state(false);
  version = $state('…');
  closeRequest = $state<CloseInfo | null>(null);

  show(view: ViewId): void {
    this.view = view;
  }

  /** The generation view's way to send a first-time user to the model list. */
  openModels(): void {
    this.advancedOpen = true;
    this.view = 'models';
  }

  async refreshStatus(): Promise<void> {
    const st = await server.refresh();
    if (st?.ready) this.needsModel = false;
  }

  async checkPhotoMaker(): Promise<void> {
    let models;
    try {
      models = asList(await call('ListModels'), asModelInfo);
    } catch {
      return;
    }
    this.photoMaker = hasPhotoMaker(models);
    if (!this.photoMaker && this.view === 'photomaker') this.view = 'generate';
  }

  /** Start-up of the frame; the returned function drops timer and subscriptions. */
  start(): () => void {
    call<string>('Version').then(
      (v) => (this.version = String(v)),
      () => (this.version = '?'),
    );
    void this.refreshStatus();
    void this.checkPhotoMaker();
    const offs = [
      on('server:status', () => void this.refreshStatus()),
      on('models:changed', () => {
        this.needsModel = false;
        void this.checkPhotoMaker();
      }),
      on('server:needsModel', () => (this.needsModel = true)),
      on('app:confirmClose', (data) => (this.closeRequest = asCloseInfo(data))),
    ];
    const timer = setInterval(() => void this.refreshStatus(), STATUS_INTERVAL_MS);
    return () => {
      clearInterval(timer);
      offs.forEach((off) => off());
    };
  }

  /** The user's answer to the close question; "keep open" sends nothing at all. */
  answerClose(quit: boolean, dontAsk: boolean): void {
    this.closeRequest = null;
    if (quit) void call('ConfirmClose', dontAsk).catch(() => {});
  }
}

export const frame = new FrameStore();
