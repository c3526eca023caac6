// The source picture of image to image and its inpainting mask, beside the prompt. A source
// comes from a file (chosen, dropped or pasted) or from a history image; the generation then
// goes through the server's image-to-image route at the source's size on the engine's grid.
import { imageURL } from '../bridge';
import { clampBrush, DEFAULT_BRUSH, Mask, type Tool } from '../mask';
import { clampStrength, DEFAULT_STRENGTH, hex, proposedSize, refuseFile, refuseSize } from '../source';

export interface SourceFields {
  source: string;
  sourceName: string;
  sourceSha256: string;
  mask?: string;
  strength: number;
  width: number;
  height: number;
}

/** Loads a picture's pixels; rejects for anything the browser cannot decode. */
function loadPicture(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('undecodable'));
    img.src = url;
  });
}

function canvasPNG(canvas: HTMLCanvasElement): Promise<string> {
  const url = canvas.toDataURL('image/png');
  return Promise.resolve(url.slice(url.indexOf(',') + 1));
}

class SourceStore {
  /** The picture's file name; '' without a source. */
  name = $state('');
  /** What an image element shows. */
  src = $state('');
  naturalWidth = $state(0);
  naturalHeight = $state(0);
  strength = $state(DEFAULT_STRENGTH);
  /** Text key of why the last file was refused; '' when none was. */
  error = $state('');
  loading = $state(false);
  /** Painting the mask is on. */
  painting = $state(false);
  tool = $state<Tool>('brush');
  brush = $state(DEFAULT_BRUSH);
  /** Counts changes of the mask (the cells themselves are not reactive). */
  maskVersion = $state(0);
  mask: Mask | null = null;
  private bytes: Blob | null = null;

  get active(): boolean {
    return this.src !== '';
  }
  get size(): { width: number; height: number } | null {
    return this.active ? proposedSize(this.naturalWidth, this.naturalHeight) : null;
  }
  /** Whole percent of the picture the mask redraws. */
  get maskPercent(): number {
    void this.maskVersion;
    const m = this.mask;
    return m ? Math.round((m.painted() / (m.width * m.height)) * 100) : 0;
  }
  get masked(): boolean {
    void this.maskVersion;
    return this.mask !== null && !this.mask.empty;
  }

  /** A file chosen, dropped or pasted. */
  async takeFile(file: Blob, name: string): Promise<boolean> {
    const why = refuseFile(file.type, file.size);
    if (why) {
      this.error = why;
      return false;
    }
    return this.takeBlob(file, name);
  }

  /** An image of the history, by its path in the output folder. */
  async takeHistory(path: string, name: string, modifiedMs = 0): Promise<boolean> {
    try {
      const res = await fetch(imageURL('image', path, modifiedMs));
      if (!res.ok) throw new Error(String(res.status));
      const blob = await res.blob();
      return this.takeBlob(blob.type ? blob : new Blob([blob], { type: 'image/png' }), name);
    } catch {
      this.error = 'src.err.read';
      return false;
    }
  }

  private async takeBlob(blob: Blob, name: string): Promise<boolean> {
    this.loading = true;
    const url = URL.createObjectURL(blob);
    try {
      const img = await loadPicture(url);
      const why = refuseSize(img.naturalWidth, img.naturalHeight);
      if (why) {
        URL.revokeObjectURL(url);
        this.error = why;
        return false;
      }
      if (this.src.startsWith('blob:')) URL.revokeObjectURL(this.src);
      this.src = url;
      this.name = name;
      this.bytes = blob;
      this.naturalWidth = img.naturalWidth;
      this.naturalHeight = img.naturalHeight;
      this.error = '';
      const { width, height } = proposedSize(img.naturalWidth, img.naturalHeight);
      this.mask = new Mask(width, height);
      this.painting = false;
      this.maskVersion++;
      return true;
    } catch {
      URL.revokeObjectURL(url);
      this.error = 'src.err.type';
      return false;
    } finally {
      this.loading = false;
    }
  }

  remove(): void {
    if (this.src.startsWith('blob:')) URL.revokeObjectURL(this.src);
    this.src = '';
    this.name = '';
    this.bytes = null;
    this.mask = null;
    this.painting = false;
    this.error = '';
    this.maskVersion++;
  }

  setStrength(v: number): void {
    this.strength = clampStrength(v);
  }
  setBrush(d: number): void {
    this.brush = clampBrush(d);
  }
  touched(): void {
    this.maskVersion++;
  }
  clearMask(): void {
    this.mask?.clear();
    this.touched();
  }
  invertMask(): void {
    this.mask?.invert();
    this.touched();
  }

  /** The request's fields: the source scaled to the image size, the mask, the strength. */
  async fields(): Promise<SourceFields | null> {
    const size = this.size;
    if (!size || !this.bytes) return null;
    const img = await loadPicture(this.src);
    const canvas = document.createElement('canvas');
    canvas.width = size.width;
    canvas.height = size.height;
    const ctx = canvas.getContext('2d');
    if (!ctx) return null;
    ctx.drawImage(img, 0, 0, size.width, size.height);
    const source = await canvasPNG(canvas);
    const sourceSha256 = hex(await crypto.subtle.digest('SHA-256', await this.bytes.arrayBuffer()));
    const out: SourceFields = { source, sourceName: this.name, sourceSha256, strength: this.strength, ...size };
    if (this.mask && !this.mask.empty) {
      ctx.clearRect(0, 0, size.width, size.height);
      ctx.putImageData(new ImageData(this.mask.maskPixels(), this.mask.width, this.mask.height), 0, 0);
      out.mask = await canvasPNG(canvas);
    }
    return out;
  }
}

export const source = new SourceStore();
