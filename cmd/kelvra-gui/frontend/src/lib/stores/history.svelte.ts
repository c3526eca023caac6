// The history view's state: the images shown so far, the chosen one, the delete question.
import { api, EVENTS, listen } from '../api';
import { failure, type Failure } from '../errors';
import { asImageEntry, filterEntries, withPage, withSaved, type ImageEntry } from '../history';
import { frame } from './frame.svelte';
import { restore } from './restore.svelte';
import { source } from './source.svelte';

/** Sent by the back end with an ImageEntry whenever the panel has saved an image. */
export const IMAGE_SAVED_EVENT = EVENTS.imageSaved;
export const PAGE_SIZE = 48;
/** The favourite images' paths, kept per browser. */
const FAVOURITES_KEY = 'kelvra.favourites';

function readFavourites(): string[] {
  try {
    const v = JSON.parse(globalThis.localStorage?.getItem(FAVOURITES_KEY) ?? '[]');
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

class HistoryStore {
  items = $state<ImageEntry[]>([]);
  total = $state(0);
  loaded = $state(false);
  loading = $state(false);
  error = $state<Failure | null>(null);
  selected = $state<ImageEntry | null>(null);
  /** The image the delete question is about. */
  deleting = $state<ImageEntry | null>(null);
  copied = $state(false);
  /** The search over the loaded images' prompts, and the favourites filter. */
  query = $state('');
  onlyFavourites = $state(false);
  favourites = $state<string[]>(readFavourites());

  /** The images the grid shows: all loaded ones, or those the search and filter keep. */
  get shown(): ImageEntry[] {
    return filterEntries(this.items, this.query, new Set(this.favourites), this.onlyFavourites);
  }

  isFavourite(e: ImageEntry): boolean {
    return this.favourites.includes(e.path);
  }

  toggleFavourite(e: ImageEntry): void {
    this.keepFavourites(this.isFavourite(e) ? this.favourites.filter((p) => p !== e.path) : [...this.favourites, e.path]);
  }

  /** The images folder's files moved: the favourites follow them (`map` gives each path's new one). */
  followMove(map: (paths: string[]) => string[]): void {
    this.keepFavourites(map(this.favourites));
  }

  private keepFavourites(list: string[]): void {
    this.favourites = list;
    try {
      globalThis.localStorage?.setItem(FAVOURITES_KEY, JSON.stringify(this.favourites));
    } catch {
      // without storage the favourites last as long as the page
    }
  }

  get hasMore(): boolean {
    return this.items.length < this.total;
  }

  /** The first page again, from scratch. */
  async refresh(): Promise<void> {
    this.loading = true;
    try {
      const page = await api.listImages(0, PAGE_SIZE);
      this.items = page.items;
      this.total = page.total;
      this.error = null;
    } catch (err) {
      this.error = failure(err);
    } finally {
      this.loading = false;
      this.loaded = true;
    }
  }

  /** The next page, when there is one and none is on its way. */
  async more(): Promise<void> {
    if (this.loading || !this.hasMore) return;
    this.loading = true;
    try {
      const page = await api.listImages(this.items.length, PAGE_SIZE);
      this.items = withPage(this.items, page.items);
      // An empty page: images deleted outside the panel made the folder smaller.
      this.total = page.items.length === 0 ? this.items.length : page.total;
      this.error = null;
    } catch (err) {
      this.error = failure(err);
    } finally {
      this.loading = false;
    }
  }

  /** Loads the first page and listens for new images; the returned function stops listening. */
  start(): () => void {
    void this.refresh();
    return listen(IMAGE_SAVED_EVENT, (data) => {
      const e = asImageEntry(data);
      if (!e.path) return;
      const known = this.items.some((x) => x.path === e.path);
      this.items = withSaved(this.items, e);
      if (!known) this.total += 1;
    });
  }

  select(e: ImageEntry | null): void {
    this.selected = e;
    this.copied = false;
  }

  askDelete(e: ImageEntry): void {
    this.deleting = e;
  }

  async confirmDelete(): Promise<void> {
    const e = this.deleting;
    this.deleting = null;
    if (!e) return;
    try {
      await api.deleteImage(e.path);
      const before = this.items.length;
      this.items = this.items.filter((x) => x.path !== e.path);
      if (this.items.length < before) this.total = Math.max(0, this.total - 1);
      if (this.selected?.path === e.path) this.selected = null;
      this.error = null;
    } catch (err) {
      this.error = failure(err);
    }
  }

  reveal(e: ImageEntry): void {
    api.revealFile(e.path).catch((err) => (this.error = failure(err)));
  }

  async copyPrompt(e: ImageEntry): Promise<void> {
    const text = e.record?.prompt ?? '';
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      // Without clipboard access (an older web view) the selection way still works.
      const area = document.createElement('textarea');
      area.value = text;
      document.body.append(area);
      area.select();
      document.execCommand('copy');
      area.remove();
    }
    this.copied = true;
  }

  /** Fills the generation form with what made the image and shows that view. */
  /** The image as the source of image to image in the generation view. */
  async useAsSource(e: ImageEntry): Promise<void> {
    this.selected = null;
    frame.show('generate');
    await source.takeHistory(e.path, e.name, e.modifiedMs);
  }

  reuse(e: ImageEntry): void {
    if (!e.record) return;
    restore.takeRecord(e.record, e.name);
    this.selected = null;
    frame.show('generate');
  }
}

export const history = new HistoryStore();
