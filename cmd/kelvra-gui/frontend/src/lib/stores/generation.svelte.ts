// The generation view's state: prompt or layout, size, steps and seed, the running call and
// the last picture. The view only binds to it.
import { call, on } from '../bridge';
import {
  asGenerateResult,
  asProgress,
  defaultSteps,
  diceSeed,
  negativePromptUsed,
  sizeFor,
  type Aspect,
  type Progress,
} from '../generate';
import { emptyDraft, exampleDraft, plainDraft, scaleItems, validateDraft, type LayoutDraft } from '../layout';
import { asList, asModelInfo, type ModelInfo } from '../records';

export const DEFAULT_PROMPT =
  'A majestic red panda with velvety black fur rests contentedly upon a verdant bamboo stalk, its gaze fixed upon a vibrant clump of ripe bamboo shoots. The watercolor brushstrokes capture the warm glow of the setting sun, casting a warm, earthy hue upon the panda and its surroundings.';

export interface LastImage {
  b64: string;
  bytes: number;
  elapsedMs: number;
  width: number;
  height: number;
  seed: number;
  savedPath: string;
  saveError: string;
}

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

function stringList(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

/** A number field's value as a whole number (an emptied field reads as 0). */
export function wholeNumber(v: unknown): number {
  const n = Number(v);
  return Number.isFinite(n) ? Math.trunc(n) : 0;
}

class GenerationStore {
  prompt = $state(DEFAULT_PROMPT);
  steps = $state(8);
  seed = $state(0);
  negative = $state('');
  model = $state<ModelInfo | null>(null);
  mode = $state<'prompt' | 'layout'>('prompt');
  draft = $state<LayoutDraft>(emptyDraft());
  base = $state(1024);
  aspect = $state<Aspect>('1:1');
  busy = $state(false);
  error = $state('');
  /** Elapsed milliseconds of a cancelled run; null when there is no cancel note. */
  cancelledMs = $state<number | null>(null);
  last = $state<LastImage | null>(null);
  progress = $state<Progress | null>(null);

  private runningModelId: string | null = null;

  get defaultArgs(): string[] {
    return stringList(this.model?.defaultArgs);
  }
  get layoutAvailable(): boolean {
    return this.model?.layout === true;
  }
  get layoutMode(): boolean {
    return this.mode === 'layout' && this.layoutAvailable;
  }
  get negativeUsed(): boolean {
    return negativePromptUsed(this.defaultArgs);
  }
  get size(): { width: number; height: number } {
    return sizeFor(this.base, this.aspect);
  }
  /** Text keys and arguments of what keeps the layout from being sent. */
  get layoutErrors(): { key: string; args: number[] }[] {
    return this.layoutMode ? validateDraft(this.draft) : [];
  }
  get canGenerate(): boolean {
    return this.layoutMode ? this.layoutErrors.length === 0 : this.prompt.trim() !== '';
  }

  /** Boxes follow a change of the image size. */
  setSize(base: number, aspect: Aspect): void {
    const before = this.size;
    this.base = base;
    this.aspect = aspect;
    const after = this.size;
    if (before.width !== after.width || before.height !== after.height) {
      scaleItems(this.draft.items, before.width, before.height, after.width, after.height);
    }
  }

  loadExample(): void {
    this.draft = exampleDraft(this.size.width, this.size.height);
  }

  /** The frame's running model changed: take its catalogue entry and its default steps. */
  async setRunningModel(id: string): Promise<void> {
    if (id === this.runningModelId) return;
    this.runningModelId = id;
    if (!id) {
      this.model = null;
      return;
    }
    try {
      const models = asList(await call('ListModels'), asModelInfo);
      if (this.runningModelId !== id) return; // a newer change won
      this.model = models.find((m) => m.id === id) ?? null;
      const steps = defaultSteps(this.defaultArgs);
      if (steps !== undefined) this.steps = steps;
    } catch {
      // The form keeps working without the model's details.
    }
  }

  /** Listens for engine progress; the returned function stops listening. */
  start(): () => void {
    return on('engine:progress', (data) => {
      if (this.busy) this.progress = asProgress(data);
    });
  }

  async generate(lang: string): Promise<void> {
    if (!this.canGenerate || this.busy) return;
    this.error = '';
    this.cancelledMs = null;
    this.busy = true;
    this.last = null;
    this.progress = null;
    const { width, height } = this.size;
    try {
      const res = asGenerateResult(
        await call('GenerateImage', {
          prompt: this.layoutMode ? '' : this.prompt,
          steps: wholeNumber(this.steps),
          seed: wholeNumber(this.seed),
          width,
          height,
          negativePrompt: this.negativeUsed ? this.negative.trim() : '',
          layout: this.layoutMode ? plainDraft(this.draft) : null,
          lang,
        }),
      );
      if (res.cancelled) {
        this.cancelledMs = res.elapsedMs;
      } else {
        this.last = {
          b64: res.b64,
          bytes: res.bytes,
          elapsedMs: res.elapsedMs,
          width,
          height,
          seed: res.seed,
          savedPath: res.savedPath,
          saveError: res.saveError,
        };
      }
    } catch (err) {
      this.error = message(err);
    } finally {
      this.busy = false;
      this.progress = null;
    }
  }

  cancel(): void {
    void call('CancelGenerate').catch(() => {});
  }

  dice(): void {
    this.seed = diceSeed();
  }

  keepSeed(): void {
    if (this.last) this.seed = this.last.seed;
  }

  reveal(): void {
    if (!this.last?.savedPath) return;
    call('RevealFile', this.last.savedPath).catch((err) => (this.error = message(err)));
  }
}

export const generation = new GenerationStore();
