// A model's upscaler as the back end reports it before an upscale, and what the panel makes of it.

export interface UpscalerInfo {
  /** The catalogue model the upscale runs with; "" when the panel does not know it. */
  model: string;
  /** The model names an upscaler file. */
  has: boolean;
  file: string;
  /** The file is in the models folder. */
  present: boolean;
  /** The catalogue says where the file comes from. */
  downloadable: boolean;
  /** The file's size; -1 when the host did not say. */
  bytes: number;
  freeBytes: number;
  /** The free space takes the file. */
  enough: boolean;
}

export function asUpscalerInfo(raw: unknown): UpscalerInfo {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : -1);
  return {
    model: typeof r.model === 'string' ? r.model : '',
    has: r.has === true,
    file: typeof r.file === 'string' ? r.file : '',
    present: r.present === true,
    downloadable: r.downloadable === true,
    bytes: num(r.bytes),
    freeBytes: num(r.freeBytes),
    enough: r.enough !== false,
  };
}

/**
 * Whether an upscale must ask to fetch the upscaler first: the model names one, it is not in the
 * models folder, and the catalogue says where it comes from. Without a source, or without any
 * upscaler, the upscale goes on and the refusal tells why.
 */
export function needsDownload(info: UpscalerInfo | null): info is UpscalerInfo {
  return info !== null && info.model !== '' && info.has && !info.present && info.downloadable;
}
