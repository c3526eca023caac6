// Records received from the back end. A key missing from a record (or sent as null)
// reads as its zero value, so views never meet undefined.

export interface ProfileMemory {
  vram_gb: number;
  ram_gb: number;
  offload_to_cpu: boolean;
  vae_on_cpu: boolean;
}

export interface Profile {
  id: string;
  name: string;
  /** The English name; older profile files do not have it. */
  name_en?: string;
  backend: string;
  build_flags: string[];
  runtime_args: string[];
  memory: ProfileMemory;
  /** What programs that know only true and false read; see `vae_tiling_auto`. */
  vae_tiling: boolean;
  /** Tiling chosen at each engine start by the free memory (absent: false). */
  vae_tiling_auto?: boolean;
  max_model_size_gb: number;
  preferred_quantization: string;
  threads: number;
  /** From the list only: the profile comes with the installation, and the user changed it. */
  shipped?: boolean;
  changed?: boolean;
}

export interface Settings {
  output_dir: string;
  log_level: string;
  models_dir: string;
  sd_binary_path: string;
  hf_token: string;
  active_profile: string;
  default_mode: string;
  server_url: string;
  active_model?: string;
  server_port?: number;
  server_bind_all?: boolean;
  show_all_models?: boolean;
  server_api_key?: string;
  server_lan_without_key?: boolean;
  skip_close_confirm?: boolean;
  server_keep_alive?: string;
}

export interface Paths {
  install: string;
  models: string;
  output: string;
  settings: string;
  logs: string;
}

export interface ServerStatus {
  running: boolean;
  ready: boolean;
  pid: number;
  modelId: string;
  profileId: string;
  port: number;
  bindAll: boolean;
  startedAt: number;
  uptime: number;
  foreign: boolean;
  /** A start is under way (automatic or by hand); older back ends leave it out. */
  starting?: boolean;
  /** Why the last start failed; empty after a good start. */
  lastError?: string;
  /** The code of the last failed start and its arguments (see lib/errors.ts). */
  lastErrorCode?: string;
  lastErrorArgs?: string[];
}

export interface CloseInfo {
  remoteClients: string[];
}

type Plain = Record<string, unknown>;

function isPlain(v: unknown): v is Plain {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/**
 * Lays `raw` over `zero`: keys that `zero` names and `raw` lacks (or holds as null) take
 * the zero value; nested records are treated the same way. Keys only `raw` knows are kept,
 * so a record sent back whole loses nothing.
 */
export function withZeroValues<T extends object>(raw: unknown, zero: T): T {
  const src = isPlain(raw) ? raw : {};
  const out: Plain = { ...src };
  for (const [key, zeroValue] of Object.entries(zero)) {
    const v = src[key];
    if (v === undefined || v === null) {
      out[key] = structuredClone(zeroValue);
    } else if (isPlain(zeroValue)) {
      out[key] = withZeroValues(v, zeroValue);
    }
  }
  return out as T;
}

export function zeroProfile(): Profile {
  return {
    id: '',
    name: '',
    backend: '',
    build_flags: [],
    runtime_args: [],
    memory: { vram_gb: 0, ram_gb: 0, offload_to_cpu: false, vae_on_cpu: false },
    vae_tiling: false,
    max_model_size_gb: 0,
    preferred_quantization: '',
    threads: 0,
  };
}

/** The editor's starting point for "+ New". */
export function newProfile(lang: 'de' | 'en' = 'de'): Profile {
  return {
    id: 'new-profile',
    name: lang === 'en' ? 'New profile' : 'Neues Profil',
    backend: 'cuda',
    build_flags: ['-DSD_CUBLAS=ON'],
    runtime_args: [],
    memory: { vram_gb: 12, ram_gb: 16, offload_to_cpu: false, vae_on_cpu: false },
    vae_tiling: true,
    vae_tiling_auto: true,
    max_model_size_gb: 14,
    preferred_quantization: 'Q4_K',
    threads: 8,
  };
}

/** "new-profile", or the first "new-profile-N" that no profile has yet. */
export function freshProfileId(taken: readonly string[]): string {
  const used = new Set(taken);
  if (!used.has('new-profile')) return 'new-profile';
  let n = 2;
  while (used.has(`new-profile-${n}`)) n++;
  return `new-profile-${n}`;
}

export const asProfile = (raw: unknown): Profile => withZeroValues(raw, zeroProfile());

/** A list that arrives as null (or not as a list) is empty. */
export function asList<T>(raw: unknown, item: (v: unknown) => T): T[] {
  return Array.isArray(raw) ? raw.map(item) : [];
}

// Only the eight always-written settings keys get zero values; the optional ones stay
// absent so that saving does not invent them.
export const asSettings = (raw: unknown): Settings =>
  withZeroValues(raw, {
    output_dir: '',
    log_level: '',
    models_dir: '',
    sd_binary_path: '',
    hf_token: '',
    active_profile: '',
    default_mode: '',
    server_url: '',
  });

export const asPaths = (raw: unknown): Paths =>
  withZeroValues(raw, { install: '', models: '', output: '', settings: '', logs: '' });

export const asServerStatus = (raw: unknown): ServerStatus =>
  withZeroValues(raw, {
    running: false,
    ready: false,
    pid: 0,
    modelId: '',
    profileId: '',
    port: 0,
    bindAll: false,
    startedAt: 0,
    uptime: 0,
    foreign: false,
  });

export const asCloseInfo = (raw: unknown): CloseInfo => {
  const info = withZeroValues(raw, { remoteClients: [] as string[] });
  return { ...info, remoteClients: asList(info.remoteClients, String) };
};

/** The profile editor's tiling choice over the two keys of the file. */
export type TilingChoice = 'auto' | 'always' | 'never';
export const TILING_CHOICES: readonly TilingChoice[] = ['auto', 'always', 'never'];

export const tilingOf = (p: Profile): TilingChoice => (p.vae_tiling_auto ? 'auto' : p.vae_tiling ? 'always' : 'never');

/** "auto" keeps `vae_tiling` true, so a program that knows only the boolean tiles (the safe side). */
export function setTiling(p: Profile, choice: TilingChoice): void {
  p.vae_tiling_auto = choice === 'auto';
  p.vae_tiling = choice !== 'never';
}
