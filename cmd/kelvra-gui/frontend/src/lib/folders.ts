// The models and images folders as the back end reports them, and how the Settings view
// words what a folder holds.
import { formatNumberIn, type Lang } from './i18n';
import { formatSize } from './modelList';
import { withZeroValues } from './records';

export type FolderKind = 'models' | 'output';

export interface FolderContents {
  files: number;
  bytes: number;
}

export interface FolderRow {
  path: string;
  default: string;
  isDefault: boolean;
  contents: FolderContents;
}

export interface FolderReport {
  models: FolderRow;
  output: FolderRow;
  serverRunning: boolean;
}

export interface MoveOutcome {
  moved: number;
  movedBytes: number;
  kept: string[];
}

export interface MoveProgress {
  kind: FolderKind;
  files: number;
  totalFiles: number;
  bytes: number;
  totalBytes: number;
}

const zeroRow = (): FolderRow => ({ path: '', default: '', isDefault: true, contents: { files: 0, bytes: 0 } });

export const asFolderRow = (raw: unknown): FolderRow => withZeroValues(raw, zeroRow());
export const asFolderReport = (raw: unknown): FolderReport =>
  withZeroValues(raw, { models: zeroRow(), output: zeroRow(), serverRunning: false });
export const asMoveOutcome = (raw: unknown): MoveOutcome => {
  const o = withZeroValues(raw, { moved: 0, movedBytes: 0, kept: [] as string[] });
  return { ...o, kept: Array.isArray(o.kept) ? o.kept.map(String) : [] };
};
export const asMoveProgress = (raw: unknown): MoveProgress =>
  withZeroValues(raw, { kind: 'models' as FolderKind, files: 0, totalFiles: 0, bytes: 0, totalBytes: 0 });

/** "1 Datei, 17 B", "3 Dateien, 5,9 GB" / "1 file, 17 B", "3 files, 5.9 GB". */
export function contentsText(c: FolderContents, lang: Lang): string {
  const n = formatNumberIn(lang, c.files);
  const files = lang === 'de' ? `${n} ${c.files === 1 ? 'Datei' : 'Dateien'}` : `${n} ${c.files === 1 ? 'file' : 'files'}`;
  return `${files}, ${formatSize(c.bytes, lang)}`;
}

/** The share of a move done, in per cent (by bytes; by files when the files are empty). */
export function movePercent(p: MoveProgress): number {
  if (p.totalBytes > 0) return (100 * p.bytes) / p.totalBytes;
  return p.totalFiles > 0 ? (100 * p.files) / p.totalFiles : 0;
}

/**
 * Paths after the move of a folder's files from `from` to `to`: a path inside `from` now lies
 * at the same place inside `to`, unless its file was kept (`kept`: names relative to `from`).
 */
export function movedPaths(paths: readonly string[], from: string, to: string, kept: readonly string[]): string[] {
  const root = from.replace(/\/+$/, '');
  const stay = new Set(kept.map((k) => `${root}/${k}`));
  return paths.map((p) => (p.startsWith(`${root}/`) && !stay.has(p) ? `${to.replace(/\/+$/, '')}/${p.slice(root.length + 1)}` : p));
}
