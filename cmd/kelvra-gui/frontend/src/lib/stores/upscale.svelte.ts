// Upscaling an image of the history (or the last result) through the server: one run at a
// time from this page; the copy is saved as a new image with the original's settings.
import { api } from '../api';
import { failure, type Failure } from '../errors';
import type { GenerateResult } from '../generate';

function newCallId(): string {
  return Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, '0')).join('');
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
  private callId = '';

  get busy(): boolean {
    return this.running !== null;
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
