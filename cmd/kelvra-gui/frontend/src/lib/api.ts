// One typed function per back-end operation, and the event names, mirroring the back end's
// single list of both. Views and stores call these, never the bridge by name; each answer is
// decoded here, once.
import { call, on } from './bridge';
import { asGenerateResult, type GenerateResult } from './generate';
import type { LayoutDraft } from './layout';
import { asModelRow, type ModelRow } from './modelList';
import { asPlan, type DownloadPlan } from './firstRun';
import { asImagePage, type ImagePage } from './history';
import { asImageSettings, type ImageSettings } from './restore';
import { asLoraFile, type LoraFile, type LoraPick } from './loras';
import { asFolderReport, asFolderRow, asMoveOutcome, type FolderKind, type FolderReport, type FolderRow, type MoveOutcome } from './folders';
import { asUpscalerInfo, type UpscalerInfo } from './upscaler';
import {
  asList,
  asPaths,
  asProfile,
  asServerStatus,
  asSettings,
  withZeroValues,
  type Paths,
  type Profile,
  type ServerStatus,
  type Settings,
} from './records';
import { asClientURL, asEngineStatus, type ClientURL, type EngineStatus, type LogLine } from './serverview';

/** The back end's events, by the names it sends them under. */
export const EVENTS = {
  serverStatus: 'server:status',
  serverLog: 'server:log',
  serverNeedsModel: 'server:needsModel',
  modelsChanged: 'models:changed',
  engineProgress: 'engine:progress',
  downloadProgress: 'model:download:progress',
  downloadDone: 'model:download:done',
  downloadError: 'model:download:error',
  upscalerProgress: 'upscaler:download:progress',
  upscalerDone: 'upscaler:download:done',
  upscalerError: 'upscaler:download:error',
  photomakerLog: 'photomaker:log',
  confirmClose: 'app:confirmClose',
  imageSaved: 'images:saved',
  generateTurn: 'generate:turn',
  folderMove: 'folders:move',
} as const;

export type EventName = (typeof EVENTS)[keyof typeof EVENTS];

export function listen<T = unknown>(event: EventName, handler: (data: T) => void): () => void {
  return on<T>(event, handler);
}

export interface GenerateRequest {
  prompt: string;
  steps: number;
  seed: number;
  width: number;
  height: number;
  negativePrompt: string;
  layout: LayoutDraft | null;
  lang: string;
  callId?: string;
  /** A downloaded model's ID; absent: the server's default model. */
  model?: string;
  /** Guidance scale; absent: the model's default. */
  guidance?: number;
  /** An engine sampler name; absent: the model's default. */
  sampler?: string;
  loras?: LoraPick[];
  /** Image to image: the source scaled to the image size (base64 PNG), its file's name and SHA-256. */
  source?: string;
  sourceName?: string;
  sourceSha256?: string;
  /** Base64 PNG of the source's size, transparent where the picture changes. */
  mask?: string;
  strength?: number;
}

export interface UpscaleRequest {
  path: string;
  scale: 2 | 4;
  lang: string;
  callId?: string;
}

export interface PhotoMakerRequest {
  modelId: string;
  refImagesDir: string;
  prompt: string;
  [key: string]: unknown;
}

export interface StartServerRequest {
  modelId: string;
  profileId: string;
  port: number;
  bindAll: boolean;
}

/** The last image the panel saved: its generation result and when it was saved (Unix ms). */
export interface SavedImage extends GenerateResult {
  savedAt: number;
}

export const asSavedImage = (raw: unknown): SavedImage | null =>
  raw && typeof raw === 'object'
    ? { ...asGenerateResult(raw), savedAt: withZeroValues(raw, { savedAt: 0 }).savedAt }
    : null;

export function asLogLine(raw: unknown): LogLine {
  const d = withZeroValues(raw, { channel: '', line: '' });
  return { channel: String(d.channel), line: String(d.line) };
}

const nothing = (): void => {};

export const api = {
  version: () => call('Version').then(String),
  // frame and settings
  getSettings: () => call('GetSettings').then(asSettings),
  saveSettings: (s: Settings) => call('SaveSettings', s).then(nothing),
  getPaths: (): Promise<Paths> => call('GetPaths').then(asPaths),
  openPath: (path: string) => call('OpenPath', path).then(nothing),
  getFolders: (): Promise<FolderReport> => call('GetFolders').then(asFolderReport),
  /** `path` "" checks the default folder. */
  checkFolder: (kind: FolderKind, path: string): Promise<FolderRow> => call('CheckFolder', kind, path).then(asFolderRow),
  changeFolder: (kind: FolderKind, path: string, move: boolean): Promise<MoveOutcome> =>
    call('ChangeFolder', kind, path, move).then(asMoveOutcome),
  /** The window's folder chooser; "" when the user cancelled. */
  pickFolder: (kind: FolderKind): Promise<string> => call('PickFolder', kind).then((r) => (typeof r === 'string' ? r : '')),
  openURL: (url: string) => call('OpenURL', url).then(nothing),
  confirmClose: (dontAsk: boolean) => call('ConfirmClose', dontAsk).then(nothing),
  // profiles
  listProfiles: (): Promise<Profile[]> => call('ListProfiles').then((r) => asList(r, asProfile)),
  saveProfile: (p: Profile) => call('SaveProfile', p).then(nothing),
  deleteProfile: (id: string) => call('DeleteProfile', id).then(nothing),
  // server
  serverStatus: (): Promise<ServerStatus> => call('ServerStatus').then(asServerStatus),
  startServer: (req: StartServerRequest) => call('StartServer', req).then(nothing),
  stopServer: () => call('StopServer').then(nothing),
  resetServerState: () => call('ResetServerState').then(nothing),
  getEngineStatus: (): Promise<EngineStatus> => call('GetEngineStatus').then(asEngineStatus),
  /** Unloads the engine of model; without one, the default model's. */
  unloadModel: (model?: string) => (model ? call('UnloadModel', model) : call('UnloadModel')).then(nothing),
  getClientURLs: (port: number, bindAll: boolean): Promise<ClientURL[]> =>
    call('GetClientURLs', port, bindAll).then((r) => asList(r, asClientURL)),
  serverLogTail: (): Promise<LogLine[]> => call('ServerLogTail').then((r) => asList(r, asLogLine)),
  // catalogue and downloads
  listModels: (): Promise<ModelRow[]> => call('ListModels').then((r) => asList(r, asModelRow)),
  getDownloadPlan: (id: string): Promise<DownloadPlan> => call('GetDownloadPlan', id).then(asPlan),
  startDownload: (id: string) => call('StartDownload', id).then(nothing),
  cancelDownload: (id: string) => call('CancelDownload', id).then(nothing),
  deleteModelFiles: (id: string) => call('DeleteModelFiles', id).then(nothing),
  /** Fetches a model's upscaler alone; its progress comes as the upscaler events. */
  downloadUpscaler: (model: string) => call('DownloadUpscaler', model).then(nothing),
  cancelUpscalerDownload: (model: string) => call('CancelUpscalerDownload', model).then(nothing),
  // generation
  generateImage: (req: GenerateRequest): Promise<GenerateResult> => call('GenerateImage', req).then(asGenerateResult),
  cancelGenerate: (callId?: string) => (callId ? call('CancelGenerate', callId) : call('CancelGenerate')).then(nothing),
  lastImage: (): Promise<SavedImage | null> => call('LastImage').then(asSavedImage),
  revealFile: (path: string) => call('RevealFile', path).then(nothing),
  listLoras: (): Promise<LoraFile[]> => call('ListLoras').then((r) => asList(r, asLoraFile)),
  upscaleImage: (req: UpscaleRequest): Promise<GenerateResult> => call('UpscaleImage', req).then(asGenerateResult),
  /** The upscaler an upscale of the image would use, and whether its file is there. */
  upscalerStatus: (path: string): Promise<UpscalerInfo> => call('UpscalerStatus', path).then(asUpscalerInfo),
  // history
  listImages: (offset: number, limit: number): Promise<ImagePage> =>
    call('ListImages', offset, limit).then(asImagePage),
  deleteImage: (path: string) => call('DeleteImage', path).then(nothing),
  settingsOfImage: (path: string): Promise<ImageSettings> => call('SettingsOfImage', path).then(asImageSettings),
  settingsFromImage: (b64: string): Promise<ImageSettings> => call('SettingsFromImage', b64).then(asImageSettings),
  // reference photos
  pickRefImagesDir: () => call('PickRefImagesDir').then((r) => (typeof r === 'string' ? r : '')),
  generateWithPhotoMaker: (req: PhotoMakerRequest): Promise<GenerateResult> =>
    call('GenerateWithPhotoMaker', req).then(asGenerateResult),
  cancelPhotoMaker: () => call('CancelPhotoMaker').then(nothing),
};
