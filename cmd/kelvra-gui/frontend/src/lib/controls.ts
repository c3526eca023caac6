// The generation form's further controls: guidance, sampler, a free size, the batch count and
// the note on a prompt longer than the model reads. Pure logic; the store keeps the typed text.
import { defaultArg } from './generate';
import type { Checked } from './form';

/** The samplers the engine knows, by the names its request takes, with the names people know. */
export const SAMPLERS: readonly { id: string; label: string }[] = [
  { id: 'euler', label: 'Euler' },
  { id: 'euler_a', label: 'Euler A' },
  { id: 'heun', label: 'Heun' },
  { id: 'dpm2', label: 'DPM2' },
  { id: 'dpm++2s_a', label: 'DPM++ 2S a' },
  { id: 'dpm++2m', label: 'DPM++ 2M' },
  { id: 'dpm++2mv2', label: 'DPM++ 2M v2' },
  { id: 'dpm++2m_sde', label: 'DPM++ 2M SDE' },
  { id: 'dpm++2m_sde_bt', label: 'DPM++ 2M SDE BT' },
  { id: 'ipndm', label: 'iPNDM' },
  { id: 'ipndm_v', label: 'iPNDM v' },
  { id: 'lcm', label: 'LCM' },
  { id: 'ddim_trailing', label: 'DDIM trailing' },
  { id: 'tcd', label: 'TCD' },
  { id: 'res_multistep', label: 'Res Multistep' },
  { id: 'res_2s', label: 'Res 2s' },
  { id: 'er_sde', label: 'ER-SDE' },
  { id: 'euler_cfg_pp', label: 'Euler CFG++' },
  { id: 'euler_a_cfg_pp', label: 'Euler A CFG++' },
  { id: 'euler_ge', label: 'Euler GE' },
  { id: 'lms', label: 'LMS' },
];

/** The engine takes its own default sampler when the model names none. */
export const ENGINE_SAMPLER = 'euler_a';
/** The engine's guidance when neither the request nor the model gives one. */
export const ENGINE_GUIDANCE = 7;

export const MAX_GUIDANCE = 30;

/** The model's guidance scale and sampler, as its default arguments name them. */
export function modelDefaults(args: readonly string[] | null | undefined): { guidance: number; sampler: string } {
  const g = Number(defaultArg(args, '--cfg-scale'));
  const s = defaultArg(args, '--sampling-method') ?? '';
  return { guidance: Number.isFinite(g) && g > 0 ? g : ENGINE_GUIDANCE, sampler: s || ENGINE_SAMPLER };
}

/** A decimal number as typed, with a point or a comma. */
function decimalText(text: string): number | null {
  const s = text.trim().replace(',', '.');
  if (!/^\d+(\.\d+)?$|^\.\d+$/.test(s)) return null;
  const n = Number(s);
  return Number.isFinite(n) ? n : null;
}

/** Guidance: empty is the model's default (sent as 0); otherwise above 0 up to MAX_GUIDANCE. */
export function checkGuidance(text: string): Checked {
  if (text.trim() === '') return { ok: true, value: 0 };
  const n = decimalText(text);
  if (n === null || n <= 0 || n > MAX_GUIDANCE) return { ok: false, key: 'gen.err.guidance' };
  return { ok: true, value: n };
}

export const MIN_SIDE = 64;
export const MAX_SIDE = 4096;

/** A side as the engine takes it: the nearest multiple (halves up), within MIN_SIDE..MAX_SIDE. */
export function roundSide(x: number, multiple: number): number {
  const m = multiple > 0 ? multiple : 64;
  const r = Math.floor(x / m + 0.5) * m;
  const lo = Math.ceil(MIN_SIDE / m) * m;
  const hi = Math.floor(MAX_SIDE / m) * m;
  return Math.min(hi, Math.max(lo, r));
}

export type SideChecked = { ok: true; value: number; rounded: boolean } | { ok: false; key: string };

/** A typed width or height: whole pixels from MIN_SIDE to MAX_SIDE, rounded to the model's multiple. */
export function checkSide(text: string, multiple: number): SideChecked {
  const s = text.trim();
  if (!/^\d+$/.test(s)) return { ok: false, key: 'gen.err.side' };
  const n = Number(s);
  if (n < MIN_SIDE || n > MAX_SIDE) return { ok: false, key: 'gen.err.side' };
  const value = roundSide(n, multiple);
  return { ok: true, value, rounded: value !== n };
}

export const MAX_BATCH = 16;

/** How many images one click makes: 1 to MAX_BATCH; empty is one. */
export function checkBatch(text: string): Checked {
  const s = text.trim();
  if (s === '') return { ok: true, value: 1 };
  if (!/^\d+$/.test(s)) return { ok: false, key: 'gen.err.batch' };
  const n = Number(s);
  if (n < 1 || n > MAX_BATCH) return { ok: false, key: 'gen.err.batch' };
  return { ok: true, value: n };
}

/** The seeds of a batch: a fixed seed counts up from itself; 0 and −1 (a new one each run) stay. */
export function batchSeeds(seed: number, count: number): number[] {
  return Array.from({ length: count }, (_, i) => (seed > 0 ? seed + i : seed));
}

/** How many tokens a model's text encoder reads of a prompt. */
export const ENCODER_TOKENS: Record<string, number> = { clip: 75, t5: 512, llm: 2048 };

/**
 * About how many tokens a prompt is: the CLIP-style tokenizers make one of each short word and
 * each punctuation mark, and several of a long or rare word (about one per six letters).
 */
export function estimateTokens(prompt: string): number {
  let n = 0;
  for (const m of prompt.matchAll(/[\p{L}\p{N}]+|[^\s\p{L}\p{N}]/gu)) {
    const w = m[0];
    n += w.length <= 7 ? 1 : Math.ceil(w.length / 6);
  }
  return n;
}

/** The note on a long prompt: its estimated tokens and what the encoder reads; null when it fits. */
export function promptLength(prompt: string, encoder: string): { tokens: number; reads: number } | null {
  const reads = ENCODER_TOKENS[encoder] ?? ENCODER_TOKENS.clip;
  const tokens = estimateTokens(prompt);
  return tokens > reads ? { tokens, reads } : null;
}
