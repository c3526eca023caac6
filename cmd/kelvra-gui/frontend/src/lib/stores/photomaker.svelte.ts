// The reference-photo view's state: model, folder, prompt, the running call, its log and picture.
import { api, asLogLine, EVENTS, listen } from '../api';
import { failure, type Failure } from '../errors';
import { appendBounded, pngBytes, type GenerateResult } from '../generate';
import { cleanLogLine, photoMakerModels, pickModel } from '../photomaker';
import type { LogLine } from '../serverview';
import { catalogue } from './catalogue.svelte';

const MAX_LOG = 500;

/** A number field's value as a whole number (an emptied field reads as 0). */
const whole = (v: unknown) => Math.trunc(Number(v)) || 0;

class PhotoMakerStore {
  prompt = $state('a portrait of img man as a cyberpunk samurai, neon city, cinematic');
  chosen = $state('photomaker-v2');
  refDir = $state('');
  steps = $state(0);
  seed = $state(0);
  busy = $state(false);
  error = $state<Failure | null>(null);
  last = $state<GenerateResult | null>(null);
  log = $state<LogLine[]>([]);
  /** Without a folder dialog (the panel in a browser) the folder is typed in. */
  typeFolder = $state(false);

  get models() {
    return photoMakerModels(catalogue.models);
  }
  /** The chosen model while it is downloaded, else the first downloaded one. */
  get modelId(): string {
    return pickModel(this.models, this.chosen);
  }
  get canGenerate(): boolean {
    return !this.busy && this.prompt.trim() !== '' && this.refDir !== '';
  }

  /** Listens for the run's log; `onLine` follows every new line. */
  start(onLine: () => void): () => void {
    return listen(EVENTS.photomakerLog, (data) => {
      const line = asLogLine(data);
      line.line = cleanLogLine(line.line);
      this.log = appendBounded(this.log, line, MAX_LOG);
      onLine();
    });
  }

  async pick(): Promise<void> {
    this.error = null;
    try {
      const dir = await api.pickRefImagesDir();
      if (dir) this.refDir = dir;
    } catch (err) {
      this.error = failure(err);
      this.typeFolder = true;
    }
  }

  /** `lang` is the language of the image's record. */
  async generate(lang = 'de'): Promise<void> {
    if (!this.canGenerate) return;
    this.error = null;
    this.busy = true;
    this.last = null;
    this.log = [];
    try {
      const res = await api.generateWithPhotoMaker({
        prompt: this.prompt,
        refImagesDir: this.refDir,
        modelId: this.modelId,
        steps: whole(this.steps),
        seed: whole(this.seed),
        lang,
      });
      this.last = res.cancelled ? null : { ...res, bytes: pngBytes(res.b64) };
    } catch (err) {
      this.error = failure(err);
    } finally {
      this.busy = false;
    }
  }

  cancel(): void {
    api.cancelPhotoMaker().catch((err) => (this.error = failure(err)));
  }

  reveal(): void {
    if (!this.last?.savedPath) return;
    api.revealFile(this.last.savedPath).catch((err) => (this.error = failure(err)));
  }
}

export const photomaker = new PhotoMakerStore();
