// Image to image: which source pictures the panel takes, and the image size a source proposes.
import { onGrid } from './generate';

export const SOURCE_TYPES = ['image/png', 'image/jpeg', 'image/webp'] as const;
export const MAX_SOURCE_BYTES = 50 * 1024 * 1024;
export const MAX_SOURCE_SIDE = 4096;
export const MIN_STRENGTH = 0.05;
export const MAX_STRENGTH = 1;
export const DEFAULT_STRENGTH = 0.6;

/** The text key of why a file cannot be a source, or null when it can (its size is checked once decoded). */
export function refuseFile(type: string, bytes: number): string | null {
  if (!(SOURCE_TYPES as readonly string[]).includes(type)) return 'src.err.type';
  if (bytes > MAX_SOURCE_BYTES) return 'src.err.bytes';
  return null;
}

export function refuseSize(width: number, height: number): string | null {
  if (width < 1 || height < 1) return 'src.err.type';
  if (width > MAX_SOURCE_SIDE || height > MAX_SOURCE_SIDE) return 'src.err.side';
  return null;
}

/** The source's size on the engine's 64-pixel grid, no side above the largest the server takes. */
export function proposedSize(width: number, height: number): { width: number; height: number } {
  const fit = (x: number) => Math.min(MAX_SOURCE_SIDE, onGrid(x));
  return { width: fit(width), height: fit(height) };
}

export const clampStrength = (v: number): number =>
  Number.isFinite(v) ? Math.min(MAX_STRENGTH, Math.max(MIN_STRENGTH, Math.round(v * 100) / 100)) : DEFAULT_STRENGTH;

/** Hex of a digest. */
export const hex = (buf: ArrayBuffer): string =>
  Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('');
