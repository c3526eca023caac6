// The generation view's state: prompt or layout, size, steps and seed, the running call and
// the last picture. The view only binds to it. The form is kept per browser across reloads.
import { api, asCallState, asSavedImage, EVENTS, listen, type CallState, type GenerateRequest } from '../api';
import { imageURL, unanswered } from '../bridge';
import { asImageEntry, type ImageEntry } from '../history';
import { failure, type Failure } from '../errors';
import { checkSeed, checkSteps, readForm, writeForm, type Checked, type SavedForm } from '../form';
import { asProgress, defaultSteps, type GenerateResult, diceSeed, negativePromptUsed, pngBytes, pngSize, sizeFor, type Aspect, type Progress } from '../generate';
import type { KeyStore } from '../i18n';
import { DraftHistory, emptyDraft, exampleDraft, plainDraft, scaleItems, validateDraft, type LayoutDraft } from '../layout';
import type { ModelRow } from '../modelList';
import { catalogue } from './catalogue.svelte';
import { batchSeeds, checkBatch, checkGuidance, checkSide, modelDefaults, promptLength, type SideChecked } from '../controls';
import { creativePart, creativeProblems, creativeSize } from './creative';
import { orphanTab, readQueue, removeQueue, TAB_KEY, tabLock, unfinished, writeQueue, type JobState, type KeptQueue, type QueueStore } from '../queue';
import { source } from './source.svelte';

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

/** Where a tab keeps its queue, its own ID, and how it learns which tabs are alive. */
export interface QueuePlaces {
  local: QueueStore | null;
  session: KeyStore | null;
  locks: Pick<LockManager, 'request' | 'query'> | null;
}

function browserPlaces(): QueuePlaces {
  const get = <T>(f: () => T): T | null => {
    try {
      return f() ?? null;
    } catch {
      return null;
    }
  };
  return { local: get(() => globalThis.localStorage), session: get(() => globalThis.sessionStorage), locks: get(() => globalThis.navigator?.locks) };
}

function newCallId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** One image of this page's queue: waiting for its turn, being made, or over. */
export interface QueuedJob {
  id: number;
  /** Its place in the click that made it, from 1, and the click's count. */
  index: number;
  of: number;
  seed: number;
  /** "stopped": kept from before the panel started again, made only on Continue. */
  state: JobState;
  callId: string;
  error: string;
  progress: Progress | null;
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

/** How often a page asks after an image sent before its reload while no end has come. */
const ASK_AGAIN_MS = 3000;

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
  /** Guidance scale as typed; '' is the model's default. */
  guidance = $state('');
  /** Engine sampler name; '' is the model's default. */
  sampler = $state('');
  /** A width and height of one's own instead of base and aspect. */
  customSize = $state(false);
  customWidth = $state('1024');
  customHeight = $state('1024');
  /** How many images one click makes. */
  batch = $state('1');
  /** This page's images of the latest clicks, in the order they are made. */
  queue = $state<QueuedJob[]>([]);
  private nextJobId = 1;
  /** The back end has named a call's turn: images wait for theirs to be named. */
  private turnsSeen = false;
  /** The call that has the turn, as the back end last named it. */
  private turnId = '';
  /** What the queue's images share (each adds its seed); null before the first click. */
  private queueRequest: KeptQueue['request'] | null = null;
  /** The kept queue lost its source image: Continue takes the one loaded now. */
  queueNeedsSource = $state(false);
  private places: QueuePlaces | null = null;
  /**
   * The kept queue stays as it is: the page is going (a reload, say), or a call broke off with
   * no answer, so what became of its image is for the next page to ask.
   */
  private keepAsIs = false;
  private tabId = '';
  /** The panel is shutting down: the images not made yet stop, to be made on Continue. */
  private halted = false;
  /** Calls sent before a reload, by ID: resolved when their end is known. */
  private adopted = new Map<string, () => void>();
  busy = $state(false);
  error = $state<Failure | null>(null);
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
  /** The model's guidance takes a negative prompt, or the guidance chosen here does. */
  get negativeUsed(): boolean {
    const g = this.guidanceCheck;
    return negativePromptUsed(this.defaultArgs) || (g.ok && g.value > 1);
  }
  get size(): { width: number; height: number } {
    if (this.customSize) {
      const w = this.widthCheck;
      const h = this.heightCheck;
      if (w.ok && h.ok) return { width: w.value, height: h.value };
    }
    return sizeFor(this.base, this.aspect);
  }
  /** Width and height the model's engine takes (64 for most models). */
  get sizeMultiple(): number {
    return this.model?.sizeMultiple ?? 64;
  }
  get widthCheck(): SideChecked {
    return checkSide(this.customWidth, this.sizeMultiple);
  }
  get heightCheck(): SideChecked {
    return checkSide(this.customHeight, this.sizeMultiple);
  }
  get guidanceCheck(): Checked {
    return checkGuidance(this.guidance);
  }
  get batchCheck(): Checked {
    return checkBatch(this.batch);
  }
  /** The model's own guidance and sampler, shown as the defaults. */
  get defaults(): { guidance: number; sampler: string } {
    return modelDefaults(this.defaultArgs);
  }
  /** A prompt longer than the model's text encoder reads: about how long, and what it reads. */
  get promptTooLong(): { tokens: number; reads: number } | null {
    if (this.layoutMode) return null;
    return promptLength(this.prompt, this.model?.textEncoder ?? 'clip');
  }
  /** This page's image has been sent and waits while another is being made. */
  get waitingTurn(): boolean {
    // Behind this page's own image (one sent before a reload) it waits for that one, not another tab's.
    return this.busy && this.queue.some((j) => j.callId !== '' && j.state === 'waiting') && !this.queue.some((j) => j.state === 'running');
  }
  /** Whether this page still has images waiting or being made. */
  get queued(): number {
    return this.queue.filter((j) => j.state === 'waiting' || j.state === 'running').length;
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
    if (!this.guidanceCheck.ok || !this.batchCheck.ok) out.push({ key: 'gen.why.controls', args: [] });
    if (this.customSize && (!this.widthCheck.ok || !this.heightCheck.ok)) out.push({ key: 'gen.why.size', args: [] });
    out.push(...creativeProblems(this.layoutMode));
    return out;
  }
  get canGenerate(): boolean {
    return this.formProblems.length === 0;
  }

  /** Boxes follow a change of the image size. */
  setSize(base: number, aspect: Aspect): void {
    this.changeSize(() => {
      this.base = base;
      this.aspect = aspect;
    });
  }

  /** Width and height of one's own (or back to base and aspect); boxes follow. */
  setCustomSize(on: boolean, width = this.customWidth, height = this.customHeight): void {
    this.changeSize(() => {
      if (on && !this.customSize) {
        // A free size starts from the size chosen so far.
        const now = this.size;
        width = width === this.customWidth ? String(now.width) : width;
        height = height === this.customHeight ? String(now.height) : height;
      }
      this.customSize = on;
      this.customWidth = width;
      this.customHeight = height;
    });
  }

  private changeSize(change: () => void): void {
    const before = this.size;
    change();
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
    if (f.guidance !== undefined) this.guidance = f.guidance;
    if (f.sampler !== undefined) this.sampler = f.sampler;
    if (f.customSize !== undefined) this.customSize = f.customSize;
    if (f.customWidth !== undefined) this.customWidth = f.customWidth;
    if (f.customHeight !== undefined) this.customHeight = f.customHeight;
    if (f.batch !== undefined) this.batch = f.batch;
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
      guidance: this.guidance,
      sampler: this.sampler,
      customSize: this.customSize,
      customWidth: this.customWidth,
      customHeight: this.customHeight,
      batch: this.batch,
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
      // Progress belongs to this page's image while that has its turn; while another page's
      // (or tab's) image has it, it is that one's.
      listen(EVENTS.engineProgress, (data) => {
        const running = this.queue.find((j) => j.state === 'running' && j.callId === this.turnId) ?? this.queue.find((j) => j.state === 'running');
        if (this.busy && running) {
          this.progress = running.progress = asProgress(data);
        } else this.otherProgress = asProgress(data);
      }),
      // The back end names each call when it goes to the server: this page's one runs, any
      // other means this page's image sent is waiting behind it.
      listen(EVENTS.generateTurn, (data) => {
        const id = (data as { callId?: unknown } | null)?.callId;
        this.turnsSeen = true;
        this.turnId = typeof id === 'string' ? id : '';
        const mine = this.queue.find((j) => j.callId !== '' && j.callId === id);
        if (mine) {
          mine.state = 'running';
          this.otherProgress = null;
        } else {
          const sent = this.queue.find((j) => j.callId !== '' && j.callId === this.callId && (j.state === 'waiting' || j.state === 'running'));
          if (sent) sent.state = 'waiting';
          if (sent) sent.progress = this.progress = null;
        }
        this.keepQueue();
      }),
      // An image sent before a reload ends: the page that sent it is gone, this one shows it.
      listen(EVENTS.generateEnd, (data) => this.ended(asCallState(data))),
      // A job this page did not start (say, one running across a reload) ends in its image.
      listen(EVENTS.imageSaved, (data) => {
        if (this.busy || !this.otherProgress) return;
        const e = asImageEntry(data);
        this.otherProgress = null;
        if (e.path) this.showEntry(e);
      }),
    ];
    if (!this.places) void this.resumeQueue();
    return () => offs.forEach((off) => off());
  }

  /**
   * One click: the batch's images join this page's queue and are made one after another (the
   * server makes one at a time anyway; a waiting image costs nothing and is cancelled here).
   */
  async generate(lang: string): Promise<void> {
    const steps = this.stepsCheck;
    const seed = this.seedCheck;
    const guidance = this.guidanceCheck;
    const batch = this.batchCheck;
    if (!this.canGenerate || this.busy || !steps.ok || !seed.ok || !guidance.ok || !batch.ok) return;
    this.error = null;
    this.cancelledMs = null;
    this.busy = true;
    this.progress = null;
    this.otherProgress = null;
    this.lastRunAt = Date.now();
    this.saveForm();
    const seeds = batchSeeds(seed.value, batch.value);
    // Finished images of earlier clicks leave the list; a new click starts a new queue.
    this.keepAsIs = false;
    this.queue = seeds.map((s, i) => this.newJob({ index: i + 1, of: seeds.length, seed: s, state: 'waiting', callId: '' }));
    this.queueRequest = null;
    this.queueNeedsSource = false;
    try {
      const part = creativePart(this.layoutMode);
      const creative = part instanceof Promise ? await part : part;
      const { width, height } = creative.size ?? this.size;
      this.queueRequest = {
        ...creative.fields,
        prompt: this.layoutMode ? '' : this.prompt,
        steps: steps.value,
        width,
        height,
        negativePrompt: this.negativeUsed ? this.negative.trim() : '',
        layout: this.layoutMode ? plainDraft(this.draft) : null,
        lang,
        ...(guidance.value > 0 ? { guidance: guidance.value } : {}),
        ...(this.sampler ? { sampler: this.sampler } : {}),
        ...(this.chosenModelId ? { model: this.chosenModelId } : {}),
      };
      this.keepQueue();
      await this.runQueue(this.queueRequest);
    } catch (err) {
      // The source image could not be read: nothing was asked for.
      this.error = failure(err);
    } finally {
      this.endQueue();
    }
  }

  private newJob(j: Omit<QueuedJob, 'id' | 'error' | 'progress'>): QueuedJob {
    return { ...j, id: this.nextJobId++, error: '', progress: null };
  }

  /** Sends the queue's images not yet sent, one after another, then waits for those sent before a reload. */
  private async runQueue(req: KeptQueue['request']): Promise<void> {
    for (const job of this.queue) {
      if (job.state !== 'waiting' || job.callId !== '') continue;
      if (!(await this.runJob(job, { ...req, seed: job.seed }, req.width, req.height))) break;
    }
    await this.settleAdopted();
  }

  private endQueue(): void {
    for (const job of this.queue) {
      if (job.state !== 'waiting' || this.adopted.has(job.callId)) continue;
      job.state = this.halted ? 'stopped' : 'cancelled';
      if (this.halted) job.callId = '';
    }
    this.halted = false;
    this.busy = false;
    this.progress = null;
    this.callId = '';
    this.keepQueue();
  }

  /** Makes one image of the queue; false when the rest of the queue should not follow. */
  private async runJob(job: QueuedJob, req: GenerateRequest, width: number, height: number): Promise<boolean> {
    job.callId = this.callId = newCallId();
    // Once the back end is known to name the turns, an image waits until it names this one.
    job.state = this.turnsSeen ? 'waiting' : 'running';
    this.progress = null;
    this.keepQueue();
    try {
      const res = await api.generateImage({ ...req, callId: job.callId });
      if (res.cancelled) {
        job.state = 'cancelled';
        this.cancelledMs = res.elapsedMs;
        return true;
      }
      job.state = 'done';
      this.last = lastOf(res, { width, height });
      this.finishedRuns++;
      return true;
    } catch (err) {
      if (unanswered(err)) this.keepAsIs = true;
      if (failure(err).code === 'panel.closing') {
        job.state = 'stopped';
        job.callId = '';
        this.halted = true;
        return false;
      }
      job.state = 'failed';
      this.error = failure(err);
      job.error = this.error.message;
      // An error of the server would meet the next image alike.
      return false;
    } finally {
      job.progress = null;
      this.keepQueue();
    }
  }

  /** The queue as it is now, kept for a reload of this tab (nothing once all is made). */
  private keepQueue(): void {
    if (!this.places || !this.queueRequest || this.keepAsIs) return;
    const jobs = this.queue.map(({ index, of, seed, state, callId }) => ({ index, of, seed, state, callId }));
    writeQueue(this.places.local, this.tabId, { request: this.queueRequest, needsSource: this.queueNeedsSource, jobs, savedAt: Date.now() });
  }

  /** This tab's ID from its session storage; a tab without one gets a new one. */
  private ownTab(session: KeyStore | null): string {
    try {
      const known = session?.getItem(TAB_KEY);
      if (known) return known;
      const id = newCallId();
      session?.setItem(TAB_KEY, id);
      return id;
    } catch {
      return newCallId();
    }
  }

  /**
   * Takes up this tab's queue from before a reload: an image sent then is followed to its
   * end, the images after it are sent now. Without a queue of its own the page takes up one
   * that no live page holds (its tab was closed, or the panel's window started again); its
   * images, and those of a queue whose sent image this run of the panel does not know (the
   * panel started again), are shown stopped, to be made on Continue.
   */
  async resumeQueue(places: QueuePlaces = browserPlaces()): Promise<void> {
    this.places = places;
    this.tabId = this.ownTab(places.session);
    globalThis.addEventListener?.('pagehide', () => (this.keepAsIs = true));
    // Back from the browser's page cache, the page is the same one again.
    globalThis.addEventListener?.('pageshow', () => (this.keepAsIs = false));
    let kept = readQueue(places.local, this.tabId);
    let fromOtherTab = false;
    if (places.locks) {
      // A live page holds its tab's lock until it goes; a reload of this tab waits for the old page's.
      void places.locks.request(tabLock(this.tabId), () => new Promise<void>(() => {})).catch(() => {});
      if (!kept) {
        try {
          const state = await places.locks.query();
          const held = new Set([...(state.held ?? []), ...(state.pending ?? [])].map((l) => l.name ?? ''));
          const orphan = orphanTab(places.local, held);
          if (orphan) kept = await this.claim(places, orphan);
          fromOtherTab = kept !== null;
        } catch {
          // Without the lock list no other tab's queue is taken.
        }
      }
    }
    if (!kept || this.busy || this.queue.some((j) => j.state === 'waiting' || j.state === 'running')) return;
    this.queueRequest = kept.request;
    this.queueNeedsSource = kept.needsSource;
    this.turnsSeen = true;
    this.queue = kept.jobs.map((j) => this.newJob(j));
    const sent = this.queue.filter((j) => j.callId !== '' && (j.state === 'waiting' || j.state === 'running'));
    let restarted = false;
    for (const job of sent) {
      const st = await api.generateCallState(job.callId).catch((): CallState | null => null);
      if (st?.state === 'line') this.adopted.set(job.callId, () => {});
      else if (st && st.state !== 'unknown') this.applyEnd(job, st);
      else {
        // The panel started again (or cannot say): the image is made again on Continue.
        restarted = true;
        job.state = 'stopped';
        job.callId = '';
      }
    }
    const stop = restarted || fromOtherTab || kept.needsSource;
    for (const job of this.queue) {
      if (stop && job.state === 'waiting' && !this.adopted.has(job.callId)) {
        job.state = 'stopped';
        job.callId = '';
      }
    }
    this.keepQueue();
    if (unfinished(this.queue).length === 0) return;
    if (this.queue.some((j) => j.state === 'waiting' || j.state === 'running')) await this.proceed(false);
  }

  /** Takes a queue left by another tab as this tab's own; its tab's lock keeps a second page from taking it too. */
  private async claim(places: QueuePlaces, tab: string): Promise<KeptQueue | null> {
    if (!places.locks) return null;
    return places.locks.request(tabLock(tab), { ifAvailable: true }, async (lock) => {
      if (!lock) return null;
      const q = readQueue(places.local, tab);
      if (!q) return null;
      writeQueue(places.local, this.tabId, q);
      removeQueue(places.local, tab);
      return readQueue(places.local, this.tabId) ?? q;
    });
  }

  /** The file name of the queue's source image ('' without one). */
  get queueSourceName(): string {
    return this.queueRequest?.sourceName ?? '';
  }

  /** The stopped images are not wanted any more. */
  discardStopped(): void {
    for (const job of this.queue) if (job.state === 'stopped') job.state = 'cancelled';
    this.keepQueue();
  }

  /** Whether Continue can make the stopped images (a lost source needs one loaded again). */
  get canContinue(): boolean {
    return !this.busy && this.queue.some((j) => j.state === 'stopped') && (!this.queueNeedsSource || source.active);
  }

  /** Continue: the stopped images are made (after those still waiting). */
  continueQueue(): Promise<void> {
    return this.proceed(true);
  }

  /** Makes the kept images that wait, with the stopped ones too when `revive`. */
  private async proceed(revive: boolean): Promise<void> {
    if (this.busy || !this.queueRequest) return;
    this.keepAsIs = false;
    this.busy = true;
    this.error = null;
    this.cancelledMs = null;
    try {
      let req = this.queueRequest;
      if (revive && this.queueNeedsSource && this.queue.some((j) => j.state === 'stopped')) {
        const src = await source.fields();
        if (!src) return;
        const { width, height, ...rest } = src;
        req = this.queueRequest = { ...req, ...rest, width, height };
        this.queueNeedsSource = false;
      }
      if (revive) for (const job of this.queue) if (job.state === 'stopped') job.state = 'waiting';
      this.keepQueue();
      await this.runQueue(req);
    } catch (err) {
      this.error = failure(err);
    } finally {
      this.endQueue();
    }
  }

  /** A sent image's end, from the event or from asking after it. */
  private ended(st: CallState): void {
    // The page's own running call learns its end from its answer.
    if (!st.callId || st.callId === this.callId) return;
    const job = this.queue.find((j) => j.callId === st.callId && (j.state === 'waiting' || j.state === 'running'));
    if (job) this.applyEnd(job, st);
    this.adopted.get(st.callId)?.();
    this.adopted.delete(st.callId);
    this.keepQueue();
  }

  private applyEnd(job: QueuedJob, st: CallState): void {
    job.progress = null;
    if (st.state === 'done') {
      job.state = 'done';
      if (st.savedPath) {
        this.last = { src: imageURL('image', st.savedPath, Date.now()), bytes: st.bytes, elapsedMs: st.elapsedMs, ...this.sizeOfQueue(), seed: st.seed, savedPath: st.savedPath, saveError: '' };
        this.finishedRuns++;
      }
    } else if (st.state === 'cancelled') job.state = 'cancelled';
    else {
      job.state = 'failed';
      job.error = st.error;
    }
    this.adopted.get(st.callId)?.();
    this.adopted.delete(st.callId);
  }

  private sizeOfQueue(): { width: number; height: number } {
    return { width: this.queueRequest?.width ?? 0, height: this.queueRequest?.height ?? 0 };
  }

  /** Waits for the images sent before a reload; their end comes as an event, or is asked after. */
  private async settleAdopted(): Promise<void> {
    for (const id of [...this.adopted.keys()]) {
      const job = this.queue.find((j) => j.callId === id);
      if (!job) {
        this.adopted.delete(id);
        continue;
      }
      const done = new Promise<void>((resolve) => this.adopted.set(id, resolve));
      // Its end comes as an event; asked after now and then too, since an end that came
      // while this page was not yet listening has no event for it.
      while (this.adopted.has(id)) {
        const st = await api.generateCallState(id).catch((): CallState | null => null);
        if (st && st.state !== 'line') this.ended(st);
        if (!this.adopted.has(id)) break;
        await Promise.race([done, new Promise((resolve) => setTimeout(resolve, ASK_AGAIN_MS))]);
      }
    }
  }

  /** A picture made outside a generation of this form (an upscaled copy) as the shown result. */
  showResult(res: GenerateResult): void {
    this.last = lastOf(res, pngSize(res.b64));
  }

  /** Cancels this page's run and every image still waiting; a back end without call ids cancels the newest. */
  cancel(): void {
    for (const job of this.queue) if ((job.state === 'waiting' && job.callId === '') || job.state === 'stopped') job.state = 'cancelled';
    for (const id of this.adopted.keys()) void api.cancelGenerate(id).catch(() => {});
    const id = this.callId;
    if (id || this.adopted.size === 0) void api.cancelGenerate(id).catch(() => api.cancelGenerate().catch(() => {}));
    this.keepQueue();
  }

  /**
   * Cancels one image of the queue: one not yet sent leaves it; one sent (waiting for its turn
   * in the back end, or being made) is cancelled there by its call id.
   */
  cancelJob(id: number): void {
    const job = this.queue.find((j) => j.id === id);
    if (!job || (job.state !== 'waiting' && job.state !== 'running' && job.state !== 'stopped')) return;
    if (job.callId) void api.cancelGenerate(job.callId).catch(() => {});
    else job.state = 'cancelled';
    this.keepQueue();
  }

  dice(): void {
    this.seed = String(diceSeed());
  }

  keepSeed(): void {
    if (this.last) this.seed = String(this.last.seed);
  }

  reveal(): void {
    if (!this.last?.savedPath) return;
    api.revealFile(this.last.savedPath).catch((err) => (this.error = failure(err)));
  }
}

export const generation = new GenerationStore();
