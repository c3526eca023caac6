// The generation view's state: prompt or layout, size, steps and seed, the running call and
// the last picture. The view only binds to it. The form is kept per browser across reloads.
import { api, asSavedImage, EVENTS, listen } from '../api';
import { imageURL } from '../bridge';
import { asImageEntry, type ImageEntry } from '../history';
import { errorText } from '../errors';
import { checkSeed, checkSteps, readForm, writeForm, type Checked, type SavedForm } from '../form';
import { asProgress, defaultSteps, type GenerateResult, diceSeed, negativePromptUsed, pngBytes, pngSize, sizeFor, type Aspect, type Progress } from '../generate';
import type { KeyStore } from '../i18n';
import { DraftHistory, emptyDraft, exampleDraft, plainDraft, scaleItems, validateDraft, type LayoutDraft } from '../layout';
import type { ModelRow } from '../modelList';
import { catalogue } from './catalogue.svelte';
import { creativePart, creativeProblems, creativeSize } from './creative';

export const DEFAULT_PROMPT =
  'A majestic red panda with velvety black fur rests contentedly upon a verdant bamboo stalk, its gaze fixed upon a vibrant clump of ripe bamboo shoots. The watercolor brushstrokes capture the warm glow of the setting sun, casting a warm, earthy hue upon the panda and its surroundings.';

export interface LastImage {
  /** What an image element shows: the PNG itself, or the saved file's address. */
  src: string;
  bytes: number;
  elapsedMs: number;
  width: number;
  height: number;
  seed: number;
  savedPath: string;
  saveError: string;
}

/** A reason the Generate button is disabled: a text key and its arguments. */
export interface Why {
  key: string;
  args: unknown[];
}

function browserStorage(): KeyStore | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function newCallId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** A generation's answer as the shown result, at the size it was made. */
function lastOf(res: Omit<GenerateResult, 'cancelled'>, size: { width: number; height: number }): LastImage {
  return {
    src: `data:image/png;base64,${res.b64}`,
    bytes: pngBytes(res.b64),
    elapsedMs: res.elapsedMs,
    ...size,
    seed: res.seed,
    savedPath: res.savedPath,
    saveError: res.saveError,
  };
}

/** Seconds or milliseconds since the epoch, as milliseconds. */
const asMs = (t: number) => (t > 0 && t < 1e12 ? t * 1000 : t);

class GenerationStore {
  prompt = $state(DEFAULT_PROMPT);
  steps = $state('8');
  seed = $state('0');
  negative = $state('');
  mode = $state<'prompt' | 'layout'>('prompt');
  draft = $state<LayoutDraft>(emptyDraft());
  /** Every settled change of the layout, for undo and redo. */
  private layoutSteps = new DraftHistory(JSON.stringify(emptyDraft()));
  canUndo = $state(false);
  canRedo = $state(false);
  /** A drag on the canvas is under way: its in-between states are not steps of their own. */
  dragging = false;
  base = $state(1024);
  aspect = $state<Aspect>('1:1');
  busy = $state(false);
  error = $state('');
  /** Elapsed milliseconds of a cancelled run; null when there is no cancel note. */
  cancelledMs = $state<number | null>(null);
  last = $state<LastImage | null>(null);
  progress = $state<Progress | null>(null);
  /** The panel had no last image to show: the newest of the history stands in for it. */
  noSavedImage = $state(false);
  /** Counts the runs of this page that ended in a picture (a view announces each). */
  finishedRuns = $state(0);
  /** Progress of a job this page did not start (one started before a reload, say). */
  otherProgress = $state<Progress | null>(null);
  runningModelId = $state('');
  /** The model chosen in the view; '' is the server's default model (the one it started with). */
  chosenModelId = $state('');

  private appliedModelId: string | null = null;
  /** The model the restored form was made with: its stored steps win over its defaults once. */
  private restoredModelId: string | null = null;
  private lastRunAt = 0;
  private callId = '';
  private storage: KeyStore | null = null;

  /** The model the next image is made with: the chosen one, else the server's default. */
  get modelId(): string {
    return this.chosenModelId || this.runningModelId;
  }
  get model(): ModelRow | null {
    return this.modelId ? (catalogue.find(this.modelId) ?? null) : null;
  }
  get defaultArgs(): string[] {
    return this.model?.defaultArgs ?? [];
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
  /** The size the next image is made at: a source image's, else the form's. */
  get imageSize(): { width: number; height: number } {
    return creativeSize(this.layoutMode) ?? this.size;
  }
  get stepsCheck(): Checked {
    return checkSteps(this.steps);
  }
  get seedCheck(): Checked {
    return checkSeed(this.seed);
  }
  /** Text keys and arguments of what keeps the layout from being sent. */
  get layoutErrors(): { key: string; args: number[] }[] {
    return this.layoutMode ? validateDraft(this.draft) : [];
  }
  /** Everything in the form that keeps it from being sent, in the order of the form. */
  get formProblems(): Why[] {
    const out: Why[] = [];
    if (this.layoutMode) out.push(...this.layoutErrors);
    else if (this.prompt.trim() === '') out.push({ key: 'gen.why.prompt', args: [] });
    if (!this.stepsCheck.ok || !this.seedCheck.ok) out.push({ key: 'gen.why.fields', args: [] });
    out.push(...creativeProblems(this.layoutMode));
    return out;
  }
  get canGenerate(): boolean {
    return this.formProblems.length === 0;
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

  private replaceDraft(next: LayoutDraft): void {
    this.draft = next;
    this.noteDraft();
  }

  loadExample(): void {
    this.replaceDraft(exampleDraft(this.size.width, this.size.height));
  }

  clearDraft(): void {
    this.replaceDraft(emptyDraft());
  }

  /** The draft as it is now becomes one step (called on every change that has settled). */
  noteDraft(): void {
    if (this.dragging) return;
    this.layoutSteps.note(JSON.stringify($state.snapshot(this.draft)));
    this.syncSteps();
  }

  private syncSteps(): void {
    this.canUndo = this.layoutSteps.canUndo;
    this.canRedo = this.layoutSteps.canRedo;
  }

  undo(): void {
    const prev = this.layoutSteps.undo();
    if (prev !== null) this.draft = JSON.parse(prev) as LayoutDraft;
    this.syncSteps();
  }

  redo(): void {
    const next = this.layoutSteps.redo();
    if (next !== null) this.draft = JSON.parse(next) as LayoutDraft;
    this.syncSteps();
  }

  /**
   * The running model or its catalogue entry changed: a newly running model brings its
   * default steps; the model the stored form was made with keeps the stored steps.
   */
  setRunningModel(id: string): void {
    this.runningModelId = id;
    // A chosen model that is no longer downloaded falls back to the default.
    if (this.chosenModelId && catalogue.models.length > 0 && !catalogue.find(this.chosenModelId)?.downloaded) {
      this.chosenModelId = '';
    }
    this.applyModel(this.modelId);
  }

  /** Another model for the next image: the server loads it on demand, no restart. */
  chooseModel(id: string): void {
    this.chosenModelId = id === this.runningModelId ? '' : id;
    this.applyModel(this.modelId);
  }

  private applyModel(id: string): void {
    if (!id) {
      this.appliedModelId = null;
      return;
    }
    if (id === this.appliedModelId || !this.model) return;
    this.appliedModelId = id;
    const restored = this.restoredModelId === id;
    this.restoredModelId = null;
    if (restored) return;
    const steps = defaultSteps(this.defaultArgs);
    if (steps !== undefined) this.steps = String(steps);
  }

  /** The form from an earlier visit, and from now on every change written back. */
  restore(storage: KeyStore | null = browserStorage()): void {
    this.storage = storage;
    const f = readForm(storage);
    if (f.prompt !== undefined) this.prompt = f.prompt;
    if (f.negative !== undefined) this.negative = f.negative;
    if (f.mode) this.mode = f.mode;
    if (f.draft) {
      this.draft = f.draft;
      this.layoutSteps.reset(JSON.stringify(f.draft));
      this.syncSteps();
    }
    if (f.base) this.base = f.base;
    if (f.aspect) this.aspect = f.aspect;
    if (f.steps !== undefined) this.steps = f.steps;
    if (f.seed !== undefined) this.seed = f.seed;
    this.restoredModelId = f.modelId ?? null;
    this.lastRunAt = f.lastRunAt ?? 0;
  }

  saveForm(): void {
    const form: SavedForm = {
      prompt: this.prompt,
      negative: this.negative,
      mode: this.mode,
      draft: $state.snapshot(this.draft) as LayoutDraft,
      base: this.base,
      aspect: this.aspect,
      steps: this.steps,
      seed: this.seed,
      modelId: this.appliedModelId ?? '',
      lastRunAt: this.lastRunAt,
    };
    writeForm(this.storage, form);
  }

  /**
   * The last result stays until a new one replaces it: after a reload the panel's last image,
   * after a restart of the panel the newest image of the output folder.
   */
  async showSaved(): Promise<void> {
    let rec = null;
    try {
      rec = asSavedImage(await api.lastImage());
    } catch {
      // older back ends do not know the call
    }
    if (this.last || this.busy) return;
    if (rec?.b64) {
      this.last = lastOf(rec, pngSize(rec.b64));
      return;
    }
    // Nothing in memory (the panel started again): the view shows the history's newest instead.
    this.noSavedImage = true;
  }

  /** A saved image (from the history or the saved event) as the shown result. */
  showEntry(e: ImageEntry): void {
    this.last = {
      src: imageURL('image', e.path, e.modifiedMs),
      bytes: e.bytes,
      elapsedMs: e.record?.elapsedMs ?? 0,
      width: e.record?.width || e.width,
      height: e.record?.height || e.height,
      seed: e.record?.seed ?? 0,
      savedPath: e.path,
      saveError: '',
    };
  }

  /** Listens for engine progress; the returned function stops listening. */
  start(): () => void {
    const offs = [
      listen(EVENTS.engineProgress, (data) => {
        if (this.busy) this.progress = asProgress(data);
        else this.otherProgress = asProgress(data);
      }),
      // A job this page did not start (say, one running across a reload) ends in its image.
      listen(EVENTS.imageSaved, (data) => {
        if (this.busy || !this.otherProgress) return;
        const e = asImageEntry(data);
        this.otherProgress = null;
        if (e.path) this.showEntry(e);
      }),
    ];
    return () => offs.forEach((off) => off());
  }

  async generate(lang: string): Promise<void> {
    const steps = this.stepsCheck;
    const seed = this.seedCheck;
    if (!this.canGenerate || this.busy || !steps.ok || !seed.ok) return;
    this.error = '';
    this.cancelledMs = null;
    this.busy = true;
    this.progress = null;
    this.otherProgress = null;
    this.callId = newCallId();
    this.lastRunAt = Date.now();
    this.saveForm();
    try {
      const part = creativePart(this.layoutMode);
      const creative = part instanceof Promise ? await part : part;
      const { width, height } = creative.size ?? this.size;
      const res = await api.generateImage({
        ...creative.fields,
        prompt: this.layoutMode ? '' : this.prompt,
        steps: steps.value,
        seed: seed.value,
        width,
        height,
        negativePrompt: this.negativeUsed ? this.negative.trim() : '',
        layout: this.layoutMode ? plainDraft(this.draft) : null,
        lang,
        callId: this.callId,
        ...(this.chosenModelId ? { model: this.chosenModelId } : {}),
      });
      if (res.cancelled) {
        this.cancelledMs = res.elapsedMs;
      } else {
        this.last = lastOf(res, { width, height });
        this.finishedRuns++;
      }
    } catch (err) {
      this.error = errorText(err);
    } finally {
      this.busy = false;
      this.progress = null;
      this.callId = '';
    }
  }

  /** A picture made outside a generation of this form (an upscaled copy) as the shown result. */
  showResult(res: GenerateResult): void {
    this.last = lastOf(res, pngSize(res.b64));
  }

  /** Cancels this page's own run; a back end without call ids cancels the newest. */
  cancel(): void {
    const id = this.callId;
    void api.cancelGenerate(id).catch(() => api.cancelGenerate().catch(() => {}));
  }

  dice(): void {
    this.seed = String(diceSeed());
  }

  keepSeed(): void {
    if (this.last) this.seed = String(this.last.seed);
  }

  reveal(): void {
    if (!this.last?.savedPath) return;
    api.revealFile(this.last.savedPath).catch((err) => (this.error = errorText(err)));
  }
}

export const generation = new GenerationStore();
