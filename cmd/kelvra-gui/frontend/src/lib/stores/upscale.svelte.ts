// Upscaling an image of the history (or the last result) through the server: one run at a
// time from this page; the copy is saved as a new image with the original's settings. When the
// model's upscaler file is missing and the catalogue says where it comes from, the panel asks
// first, fetches it with the verified download, and then runs the upscale that was asked for.
import { api, EVENTS, listen } from '../api';
import { failure, failureOfEvent, isCancelled, type Failure } from '../errors';
import type { GenerateResult } from '../generate';
import { needsDownload, type UpscalerInfo } from '../upscaler';

function newCallId(): string {
  return Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, '0')).join('');
}

/** An upscale that was asked for: the image, the factor and the language of its record. */
interface Wanted {
  path: string;
  scale: 2 | 4;
  lang: string;
}

/** The upscaler on its way for an upscale: how far it is (total -1: not announced). */
export interface Fetching {
  path: string;
  model: string;
  file: string;
  downloaded: number;
  total: number;
}

class UpscaleStore {
  /** The image being upscaled and by how much; null when none is. */
  running = $state<{ path: string; scale: 2 | 4; startedAt: number } | null>(null);
  error = $state<Failure | null>(null);
  /** The image the error and the done note are about. */
  about = $state('');
  /** The saved path of the last copy made. */
  donePath = $state('');
  cancelled = $state(false);
  /** The question before a download, and which buttons asked it (so one dialog shows). */
  asking = $state<{ owner: string; path: string; info: UpscalerInfo } | null>(null);
  fetching = $state<Fetching | null>(null);
  /** The upscaler's failed download; `retry` fetches it again and then upscales. */
  fetchError = $state<Failure | null>(null);
  fetchCancelled = $state(false);
  /** The image whose upscaler is being looked at after a click ("" when none). */
  checking = $state('');
  private callId = '';
  private answer: ((yes: boolean) => void) | null = null;
  private failed: { wanted: Wanted; info: UpscalerInfo } | null = null;

  get busy(): boolean {
    return this.running !== null || this.asking !== null || this.fetching !== null || this.checking !== '';
  }

  private begin(path: string): void {
    this.error = null;
    this.fetchError = null;
    this.fetchCancelled = false;
    this.failed = null;
    this.donePath = '';
    this.cancelled = false;
    this.about = path;
  }

  /**
   * An upscale as a click asks for it: when the upscaler must be fetched first, the question,
   * then the download, then the upscale. The copy's result, or null when nothing was made.
   */
  async request(path: string, scale: 2 | 4, lang: string, owner = ''): Promise<GenerateResult | null> {
    if (this.busy || !path) return null;
    this.begin(path);
    this.checking = path;
    // Without an answer the upscale goes on: the server's refusal then tells what is wrong.
    const info = await api.upscalerStatus(path).catch(() => null);
    this.checking = '';
    if (!needsDownload(info)) return this.upscale(path, scale, lang);
    const yes = await new Promise<boolean>((resolve) => {
      this.answer = resolve;
      this.asking = { owner, path, info };
    });
    if (!yes) return null;
    return this.fetchThenUpscale({ path, scale, lang }, info);
  }

  /** The question's answer: yes fetches the upscaler, no leaves everything as it was. */
  reply(yes: boolean): void {
    const answer = this.answer;
    this.answer = null;
    this.asking = null;
    answer?.(yes);
  }

  /** After a failed download: the same download and upscale again. */
  async retry(): Promise<GenerateResult | null> {
    const failed = this.failed;
    if (!failed || this.busy) return null;
    this.begin(failed.wanted.path);
    return this.fetchThenUpscale(failed.wanted, failed.info);
  }

  private async fetchThenUpscale(wanted: Wanted, info: UpscalerInfo): Promise<GenerateResult | null> {
    const outcome = await this.fetch(wanted.path, info);
    if (outcome === true) return this.upscale(wanted.path, wanted.scale, wanted.lang);
    if (isCancelled(outcome)) {
      this.fetchCancelled = true;
    } else {
      this.fetchError = outcome;
      this.failed = { wanted, info };
    }
    return null;
  }

  /** Fetches the upscaler; true once it is in place, else the download's failure. */
  private fetch(path: string, info: UpscalerInfo): Promise<true | Failure> {
    this.fetching = { path, model: info.model, file: info.file, downloaded: 0, total: info.bytes };
    return new Promise((resolve) => {
      let ended = false;
      const mine = (data: unknown): Record<string, unknown> | null => {
        const d = data as Record<string, unknown> | null;
        return d && d.id === info.model ? d : null;
      };
      const end = (outcome: true | Failure) => {
        if (ended) return;
        ended = true;
        offs.forEach((off) => off());
        this.fetching = null;
        resolve(outcome);
      };
      // Listening before the start: a download that fails at once tells so by its event.
      const offs = [
        listen(EVENTS.upscalerProgress, (data) => {
          const d = mine(data);
          if (!d || !this.fetching || d.waiting === true) return;
          const downloaded = typeof d.downloaded === 'number' ? d.downloaded : this.fetching.downloaded;
          const total = typeof d.total === 'number' && d.total > 0 ? d.total : this.fetching.total;
          this.fetching = { ...this.fetching, downloaded, total };
        }),
        listen(EVENTS.upscalerDone, (data) => {
          if (mine(data)) end(true);
        }),
        listen(EVENTS.upscalerError, (data) => {
          const d = mine(data);
          if (d) end(failureOfEvent(d));
        }),
      ];
      // A download already on its way (started before a reload of the page) is followed, not refused.
      api.downloadUpscaler(info.model).catch((err) => {
        const f = failure(err);
        if (f.code !== 'download.running') end(f);
      });
    });
  }

  cancelFetch(): void {
    if (this.fetching) void api.cancelUpscalerDownload(this.fetching.model).catch(() => {});
  }

  /** The copy's result, or null when it failed or was cancelled (the store says which). */
  async upscale(path: string, scale: 2 | 4, lang: string): Promise<GenerateResult | null> {
    if (this.running || !path) return null;
    this.error = null;
    this.donePath = '';
    this.cancelled = false;
    this.about = path;
    this.callId = newCallId();
    this.running = { path, scale, startedAt: Date.now() };
    try {
      const res = await api.upscaleImage({ path, scale, lang, callId: this.callId });
      if (res.cancelled) {
        this.cancelled = true;
        return null;
      }
      this.donePath = res.savedPath;
      return res;
    } catch (err) {
      this.error = failure(err);
      return null;
    } finally {
      this.running = null;
      this.callId = '';
    }
  }

  cancel(): void {
    if (this.callId) void api.cancelGenerate(this.callId).catch(() => {});
  }
}

export const upscale = new UpscaleStore();
