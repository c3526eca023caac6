// What the large image viewer shows, and copying an image to the clipboard.
import { imageURL } from './bridge';
import { firstLine, type ImageEntry } from './history';

export interface ViewedImage {
  src: string;
  /** Shown under the image: the first line of its prompt, or its file name. */
  title: string;
  /** The file name a save suggests. */
  name: string;
}

export const entryTitle = (e: ImageEntry): string => (e.record ? firstLine(e.record.prompt) : '') || e.name;

export const viewedEntry = (e: ImageEntry): ViewedImage => ({
  src: imageURL('image', e.path, e.modifiedMs),
  title: entryTitle(e),
  name: e.name,
});

/** The file name at the end of a path. */
export const baseName = (path: string): string => path.split(/[\\/]/).pop() || 'kelvra.png';

/** Puts the image at `src` on the clipboard; false where the clipboard takes no images. */
export async function copyImage(src: string): Promise<boolean> {
  try {
    const blob = await (await fetch(src)).blob();
    const png = blob.type === 'image/png' ? blob : new Blob([blob], { type: 'image/png' });
    await navigator.clipboard.write([new ClipboardItem({ 'image/png': png })]);
    return true;
  } catch {
    return false;
  }
}
