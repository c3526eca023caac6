// What image to image and LoRAs add to a generation request, and why they may keep it from
// being sent.
import type { GenerateRequest } from '../api';
import type { Why } from './generation.svelte';
import { loras } from './loras.svelte';
import { source } from './source.svelte';

export interface CreativePart {
  fields: Partial<GenerateRequest>;
  /** The image size when a source sets it. */
  size: { width: number; height: number } | null;
}

/** Without a source the part is there at once: a plain generation starts without a wait. */
export function creativePart(layoutMode: boolean): CreativePart | Promise<CreativePart> {
  const fields: Partial<GenerateRequest> = {};
  if (loras.chosen.length > 0) fields.loras = loras.chosen;
  if (!source.active || layoutMode) return { fields, size: null };
  return source.fields().then((src) => {
    if (!src) return { fields, size: null };
    const { width, height, ...rest } = src;
    return { fields: { ...fields, ...rest }, size: { width, height } };
  });
}

export function creativeProblems(layoutMode: boolean): Why[] {
  const out: Why[] = [];
  if (source.active && layoutMode) out.push({ key: 'src.why.layout', args: [] });
  if (loras.invalid.length > 0) out.push({ key: 'lora.why', args: [] });
  return out;
}

/** The size of the next image: the source's when there is one. */
export const creativeSize = (layoutMode: boolean): { width: number; height: number } | null =>
  !layoutMode ? source.size : null;
