import { onConnection, onRefused } from '../bridge';
import { api, EVENTS, listen } from '../api';
import { failure, type Failure } from '../errors';
import { asCloseInfo, type CloseInfo } from '../records';
import { hasPhotoMaker } from '../models';
import { catalogue } from './catalogue.svelte';
import { server } from './server.svelte';

export type ViewId = 'generate' | 'history' | 'photomaker' | 'server' | 'models' | 'profiles' | 'settings';

class FrameStore {
  view = $state<ViewId>('generate');
  /** Views shown at least once: the ones that are costly to fill load on their first showing. */
  seen = $state<Record<string, boolean>>({ generate: true });
  advancedOpen = $state(false);
  /** The back end said it has no model to start the server with (the automatic start). */
  needsModelEvent = $state(false);
  version = $state('…');
  closeRequest = $state<CloseInfo | null>(null);
  closeError = $state<Failure | null>(null);
  /** The bridge refused this page: its address has no valid token. */
  refused = $state(false);
  /** The back end does not answer (its process ended, say); the page asks again until it does. */
  offline = $state(false);

  /**
   * The first-run card shows: on the back end's word, and also whenever the catalogue has no
   * downloaded model and no server runs — a second tab or a reload does not get that word again.
   */
  get needsModel(): boolean {
    if (this.needsModelEvent) return true;
    return catalogue.loaded && !catalogue.models.some((m) => m.downloaded) && !server.status.running;
  }

  get photoMaker(): boolean {
    return hasPhotoMaker(catalogue.models);
  }

  show(view: ViewId): void {
    this.view = view;
    this.seen[view] = true;
    if (view === 'server' || view === 'models' || view === 'profiles' || view === 'settings') this.advancedOpen = true;
  }

  /** The generation view's way to send a first-time user to the model list. */
  openModels(): void {
    this.show('models');
  }

  /** Start-up of the frame; the returned function drops timer and subscriptions. */
  start(): () => void {
    const offs = [
      onRefused(() => (this.refused = true)),
      onConnection((up) => this.connection(up)),
      catalogue.start(),
      server.watch(),
      server.onStatus((st) => {
        if (st.ready) this.needsModelEvent = false;
      }),
      listen(EVENTS.modelsChanged, () => (this.needsModelEvent = false)),
      listen(EVENTS.serverNeedsModel, () => (this.needsModelEvent = true)),
      listen(EVENTS.confirmClose, (data) => {
        this.closeError = null;
        this.closeRequest = asCloseInfo(data);
      }),
    ];
    api.version().then(
      (v) => (this.version = v),
      () => (this.version = '?'),
    );
    return () => {
      offs.forEach((off) => off());
    };
  }

  /** The server's status poll keeps asking while the back end is gone, and so finds it again. */
  private connection(up: boolean): void {
    const back = up && this.offline;
    this.offline = !up;
    // What changed while the page was cut off.
    if (back) void catalogue.reload().catch(() => {});
  }

  /** The user's answer to the close question; "keep open" sends nothing at all. */
  answerClose(quit: boolean, dontAsk: boolean): void {
    this.closeRequest = null;
    if (quit) void api.confirmClose(dontAsk).catch((err) => (this.closeError = failure(err)));
  }
}

export const frame = new FrameStore();

// The photomaker view disappears with the last PhotoMaker model.
$effect.root(() => {
  $effect(() => {
    if (!frame.photoMaker && frame.view === 'photomaker') frame.view = 'generate';
  });
});
