// Restoring the settings an image carries into the generation form: what the back end read
// from the image, and the plan of what the form takes and what it cannot.
import { draftOf, formFor, zeroDetails, type ImageDetails } from './history';
import { checkSteps } from './form';
import { checkGuidance, checkSide, MAX_GUIDANCE, modelDefaults, SAMPLERS } from './controls';
import { sizeFor, type Aspect } from './generate';
import { MAX_STRENGTH, MIN_STRENGTH } from './source';
import type { LayoutDraft } from './layout';
import { withZeroValues } from './records';

/** The back end's ImageSettings. */
export interface ImageSettings {
  found: boolean;
  settings: ImageDetails;
  /** The catalogue ID the settings' model names; "" when none does. */
  catalogueModel: string;
}

export function asImageSettings(raw: unknown): ImageSettings {
  const r = withZeroValues(raw, { found: false, settings: zeroDetails(), catalogueModel: '' });
  const settings = withZeroValues(r.settings, zeroDetails());
  return { found: r.found === true, settings: { ...settings, loras: Array.isArray(settings.loras) ? settings.loras : [] }, catalogueModel: String(r.catalogueModel) };
}

/** A text key and its arguments. */
export interface Note {
  key: string;
  args: (string | number)[];
}

/** What the form can take. */
export interface FormAbility {
  runningModelId: string;
  layoutAvailable: boolean;
  negativeUsed: boolean;
  /** The running model's default arguments: a guidance or sampler it uses anyway is no loss. */
  defaultArgs?: readonly string[];
  /** The multiple the running model's sides must be (64 when not known). */
  sizeMultiple?: number;
}

/** The form's new values (absent: unchanged) and what could not be applied. */
export interface RestorePlan {
  prompt?: string;
  negative?: string;
  seed?: string;
  steps?: string;
  /** '' is the model's own guidance or sampler. */
  guidance?: string;
  sampler?: string;
  /** The image-to-image strength, for the source image chosen again. */
  strength?: number;
  size?: { base: number; aspect: Aspect };
  /** A size no base and aspect make, as the form's own width and height. */
  customSize?: { width: number; height: number };
  draft?: LayoutDraft;
  mode?: 'prompt' | 'layout';
  notApplied: Note[];
}

const number = (v: number) => String(Math.round(v * 100) / 100);

export function planRestore(s: ImageSettings, form: FormAbility): RestorePlan {
  const r = s.settings;
  const plan: RestorePlan = { notApplied: [] };
  const skip = (key: string, ...args: (string | number)[]) => plan.notApplied.push({ key, args });

  if (r.model && !s.catalogueModel) skip('restore.modelMissing', r.model);
  else if (s.catalogueModel && s.catalogueModel !== form.runningModelId) skip('restore.modelOther', s.catalogueModel);

  // A draft is kept even for a model without layouts, for when one runs; the scene caption
  // is the prompt meanwhile.
  const draft = draftOf(r);
  if (draft) {
    plan.draft = draft;
    plan.mode = 'layout';
    if (!form.layoutAvailable) {
      skip('restore.layout');
      plan.prompt = r.prompt;
    }
  } else {
    plan.prompt = r.prompt;
    plan.mode = 'prompt';
  }
  // Kept in the form even when the running model sends none, for a model that does.
  plan.negative = r.negativePrompt;
  if (r.negativePrompt && !form.negativeUsed) skip('restore.negative', r.negativePrompt);
  plan.seed = String(r.seed);
  if (checkSteps(String(r.steps)).ok) plan.steps = String(r.steps);
  else skip('restore.steps', r.steps);

  if (r.width > 0 && r.height > 0) {
    const f = formFor(r.width, r.height);
    const made = sizeFor(f.base, f.aspect);
    const multiple = form.sizeMultiple ?? 64;
    const side = (n: number) => checkSide(String(n), multiple);
    const w = side(r.width);
    const h = side(r.height);
    if (made.width === r.width && made.height === r.height) plan.size = f;
    else if (w.ok && h.ok && !w.rounded && !h.rounded) plan.customSize = { width: r.width, height: r.height };
    else skip('restore.size', r.width, r.height, multiple);
  }
  // A guidance or sampler that is the running model's own stays the form's default ('').
  const own = modelDefaults(form.defaultArgs);
  if (r.guidance > 0) {
    if (r.guidance === own.guidance) plan.guidance = '';
    else if (checkGuidance(number(r.guidance)).ok) plan.guidance = number(r.guidance);
    else skip('restore.guidance', number(r.guidance), MAX_GUIDANCE);
  }
  if (r.sampler) {
    if (r.sampler === own.sampler) plan.sampler = '';
    else if (SAMPLERS.some((x) => x.id === r.sampler)) plan.sampler = r.sampler;
    else skip('restore.sampler', r.sampler);
  }
  for (const l of r.loras) skip('restore.lora', l.name, number(l.weight));
  // The source picture is not inside the image: its strength is kept for it, and the note
  // names the file to choose again (and that the mask was painted).
  if (r.strength > 0) {
    if (r.strength >= MIN_STRENGTH && r.strength <= MAX_STRENGTH) plan.strength = r.strength;
    else skip('restore.strength', number(r.strength));
  }
  if (r.sourceImage) skip(r.mask ? 'restore.sourceMask' : 'restore.source', r.sourceImage);
  return plan;
}

/** Dropped files beyond this are not read (the back end refuses them as well). */
export const MAX_DROPPED_BYTES = 48 * 1024 * 1024;

/** True for a drag that carries files (not text or a link dragged around the page). */
export function carriesFiles(types: readonly string[] | DOMStringList | undefined): boolean {
  if (!types) return false;
  return Array.from(types as ArrayLike<string>).includes('Files');
}
