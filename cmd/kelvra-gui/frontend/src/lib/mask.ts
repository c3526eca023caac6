// The inpainting mask: a grid of the source picture's size where each cell is painted (the
// area that changes) or not. The painter draws round dabs along a stroke; the mask leaves as
// a PNG the server reads the OpenAI way: transparent where the picture changes, opaque black
// where it stays.

export const MIN_BRUSH = 4;
export const MAX_BRUSH = 256;
export const DEFAULT_BRUSH = 32;

export type Tool = 'brush' | 'eraser';

export class Mask {
  readonly width: number;
  readonly height: number;
  /** 1 where painted, row by row. */
  readonly cells: Uint8Array;

  constructor(width: number, height: number) {
    this.width = Math.max(1, Math.round(width));
    this.height = Math.max(1, Math.round(height));
    this.cells = new Uint8Array(this.width * this.height);
  }

  /** Paints (or with the eraser clears) a disc of the brush's diameter around x, y. */
  dab(x: number, y: number, diameter: number, tool: Tool): void {
    const r = Math.max(0.5, diameter / 2);
    const value = tool === 'brush' ? 1 : 0;
    const x0 = Math.max(0, Math.floor(x - r));
    const x1 = Math.min(this.width - 1, Math.ceil(x + r));
    const y0 = Math.max(0, Math.floor(y - r));
    const y1 = Math.min(this.height - 1, Math.ceil(y + r));
    const r2 = r * r;
    for (let cy = y0; cy <= y1; cy++) {
      const dy = cy + 0.5 - y;
      for (let cx = x0; cx <= x1; cx++) {
        const dx = cx + 0.5 - x;
        if (dx * dx + dy * dy <= r2) this.cells[cy * this.width + cx] = value;
      }
    }
  }

  /** A stroke from one point to the next: dabs close enough that no gap shows. */
  line(ax: number, ay: number, bx: number, by: number, diameter: number, tool: Tool): void {
    const dist = Math.hypot(bx - ax, by - ay);
    const step = Math.max(1, diameter / 4);
    const n = Math.max(1, Math.ceil(dist / step));
    for (let i = 0; i <= n; i++) this.dab(ax + ((bx - ax) * i) / n, ay + ((by - ay) * i) / n, diameter, tool);
  }

  clear(): void {
    this.cells.fill(0);
  }

  invert(): void {
    for (let i = 0; i < this.cells.length; i++) this.cells[i] = this.cells[i] ? 0 : 1;
  }

  painted(): number {
    let n = 0;
    for (const c of this.cells) n += c;
    return n;
  }

  get empty(): boolean {
    return this.cells.every((c) => c === 0);
  }

  /** RGBA of the mask image: painted cells fully transparent, the rest opaque black. */
  maskPixels(): Uint8ClampedArray<ArrayBuffer> {
    const out = new Uint8ClampedArray(this.cells.length * 4);
    for (let i = 0; i < this.cells.length; i++) out[i * 4 + 3] = this.cells[i] ? 0 : 255;
    return out;
  }

  /** RGBA of the overlay shown on the source: the painted area tinted, the rest clear. */
  overlayPixels(tint: readonly [number, number, number, number] = [236, 72, 153, 140]): Uint8ClampedArray<ArrayBuffer> {
    const out = new Uint8ClampedArray(this.cells.length * 4);
    for (let i = 0; i < this.cells.length; i++) {
      if (!this.cells[i]) continue;
      out.set(tint, i * 4);
    }
    return out;
  }
}

export const clampBrush = (d: number): number => Math.min(MAX_BRUSH, Math.max(MIN_BRUSH, Math.round(d)));

/** What a key does in the painter (focus on the painting area), or null for other keys. */
export type KeyAction =
  | { kind: 'move'; dx: number; dy: number }
  | { kind: 'paint' }
  | { kind: 'tool'; tool: Tool }
  | { kind: 'size'; by: number }
  | { kind: 'clear' }
  | { kind: 'invert' };

/** Arrows move the brush (with Shift in larger steps), Space or Enter paints at it. */
export function keyAction(key: string, shift: boolean): KeyAction | null {
  const step = shift ? 32 : 8;
  switch (key) {
    case 'ArrowLeft':
      return { kind: 'move', dx: -step, dy: 0 };
    case 'ArrowRight':
      return { kind: 'move', dx: step, dy: 0 };
    case 'ArrowUp':
      return { kind: 'move', dx: 0, dy: -step };
    case 'ArrowDown':
      return { kind: 'move', dx: 0, dy: step };
    case ' ':
    case 'Enter':
      return { kind: 'paint' };
    case 'b':
    case 'B':
      return { kind: 'tool', tool: 'brush' };
    case 'e':
    case 'E':
      return { kind: 'tool', tool: 'eraser' };
    case '[':
    case '-':
      return { kind: 'size', by: -4 };
    case ']':
    case '+':
      return { kind: 'size', by: 4 };
    case 'i':
    case 'I':
      return { kind: 'invert' };
    case 'Delete':
    case 'Backspace':
      return { kind: 'clear' };
    default:
      return null;
  }
}
