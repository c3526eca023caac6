// The Settings view's choice of the models and images folders: the folders in use, the one
// being edited, the question whether to move the files, and the move's progress and outcome.
import { api, EVENTS, listen } from '../api';
import { failure, type Failure } from '../errors';
import { asMoveProgress, movedPaths, type FolderKind, type FolderReport, type MoveOutcome, type MoveProgress } from '../folders';
import { catalogue } from './catalogue.svelte';
import { history } from './history.svelte';

/** A checked folder whose old folder holds files: the page asks before anything changes. */
export interface FolderQuestion {
  kind: FolderKind;
  /** What is sent to ChangeFolder: "" for the default. */
  request: string;
  from: string;
  to: string;
  files: number;
  bytes: number;
}

class FoldersStore {
  report = $state<FolderReport | null>(null);
  editing = $state<FolderKind | null>(null);
  draft = $state('');
  /** A refusal of the folder being edited (or of going back to the default). */
  error = $state<Failure | null>(null);
  errorFor = $state<FolderKind | null>(null);
  question = $state<FolderQuestion | null>(null);
  /** The move's refusal or failure, shown in the open question. */
  moveError = $state<Failure | null>(null);
  progress = $state<MoveProgress | null>(null);
  busy = $state(false);
  outcome = $state<(MoveOutcome & { kind: FolderKind; asked: boolean }) | null>(null);
  /** Counts the changes, so that the view reads its paths again after each. */
  changes = $state(0);

  async load(): Promise<void> {
    try {
      this.report = await api.getFolders();
    } catch (err) {
      this.error = failure(err);
      this.errorFor = null;
    }
  }

  edit(kind: FolderKind): void {
    this.editing = kind;
    this.draft = this.report?.[kind].path ?? '';
    this.error = null;
    this.outcome = null;
  }

  stopEditing(): void {
    this.editing = null;
    this.error = null;
  }

  async pick(kind: FolderKind): Promise<void> {
    this.error = null;
    try {
      const dir = await api.pickFolder(kind);
      if (dir) this.draft = dir;
    } catch (err) {
      this.error = failure(err);
      this.errorFor = kind;
    }
  }

  /** Checks the folder ("" for the default); asks when the folder in use holds files. */
  async apply(kind: FolderKind, path: string): Promise<void> {
    if (this.busy) return;
    this.error = null;
    this.outcome = null;
    this.busy = true;
    try {
      const row = await api.checkFolder(kind, path.trim());
      const from = this.report?.[kind].path ?? '';
      if (row.contents.files > 0) {
        this.question = { kind, request: path.trim(), from, to: row.path, files: row.contents.files, bytes: row.contents.bytes };
        this.moveError = null;
        this.editing = null;
        return;
      }
      await this.change(kind, path.trim(), false);
    } catch (err) {
      this.error = failure(err);
      this.errorFor = kind;
    } finally {
      this.busy = false;
    }
  }

  /** The answer to the question: move the files, only change the folder, or cancel (null). */
  async answer(move: boolean | null): Promise<void> {
    const q = this.question;
    if (!q || this.busy) return;
    if (move === null) {
      this.question = null;
      this.moveError = null;
      return;
    }
    this.busy = true;
    this.moveError = null;
    const stop = listen(EVENTS.folderMove, (data) => {
      const p = asMoveProgress(data);
      if (p.kind === q.kind) this.progress = p;
    });
    try {
      await this.change(q.kind, q.request, move);
      this.question = null;
    } catch (err) {
      this.moveError = failure(err);
      // A move that stopped halfway has moved some files: what each folder holds has changed.
      void this.load();
      try {
        const row = await api.checkFolder(q.kind, q.request);
        if (this.question === q) this.question = { ...q, files: row.contents.files, bytes: row.contents.bytes };
      } catch {
        // the question keeps its figures
      }
    } finally {
      stop();
      this.progress = null;
      this.busy = false;
    }
  }

  private async change(kind: FolderKind, path: string, move: boolean): Promise<void> {
    const from = this.report?.[kind].path ?? '';
    const out = await api.changeFolder(kind, path, move);
    if (kind === 'output' && move && from) {
      const to = (await api.getFolders()).output.path;
      history.followMove((paths) => movedPaths(paths, from, to, out.kept));
    }
    this.outcome = { ...out, kind, asked: move };
    this.editing = null;
    this.changes++;
    await this.load();
    // The views that list a folder's files read it again.
    if (kind === 'models') void catalogue.reload();
    else void history.refresh();
  }
}

export const folders = new FoldersStore();
