// LoRAs picked for a generation: at most five, each with a weight from -2 to 2.
export const MAX_LORAS = 5;
export const MIN_WEIGHT = -2;
export const MAX_WEIGHT = 2;
export const DEFAULT_WEIGHT = 1;

export interface LoraFile {
  name: string;
  bytes: number;
  catalogueId: string;
  families: string[];
}

export interface LoraPick {
  name: string;
  weight: number;
}

export function asLoraFile(raw: unknown): LoraFile {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  return {
    name: String(r.name ?? ''),
    bytes: Number(r.bytes ?? 0) || 0,
    catalogueId: String(r.catalogueId ?? ''),
    families: Array.isArray(r.families) ? r.families.map(String) : [],
  };
}

/** The weight a field's text gives, or null when it is no number in range. */
export function parseWeight(text: string): number | null {
  const v = Number(text.trim().replace(',', '.'));
  if (text.trim() === '' || !Number.isFinite(v) || v < MIN_WEIGHT || v > MAX_WEIGHT) return null;
  return Math.round(v * 100) / 100;
}
