// Layout drafts as the editor builds them: boxes in image pixels, origin top left.

export type Label = 'text' | 'object' | 'character';
export const LABELS: readonly Label[] = ['text', 'object', 'character'];

/** x0, y0, x1, y1 in image pixels, x0 ≤ x1 and y0 ≤ y1. */
export type Box = [number, number, number, number];

export interface LayoutItem {
  label: Label;
  caption: string;
  text?: string;
  bbox: Box;
}

export interface LayoutDraft {
  summary: { caption: string; meta?: string[] };
  items: LayoutItem[];
}

/** The smallest side a box may keep. */
export const MIN_SIDE = 16;

export function emptyDraft(): LayoutDraft {
  return { summary: { caption: '' }, items: [] };
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/**
 * A pointer position inside the canvas (offset from its top-left corner, in display pixels)
 * as image pixels, rounded and kept inside the image.
 */
export function toImagePoint(
  offsetX: number,
  offsetY: number,
  displayWidth: number,
  displayHeight: number,
  width: number,
  height: number,
): [number, number] {
  const x = displayWidth > 0 ? Math.round((offsetX / displayWidth) * width) : 0;
  const y = displayHeight > 0 ? Math.round((offsetY / displayHeight) * height) : 0;
  return [clamp(x, 0, width), clamp(y, 0, height)];
}

/** The box between two points, smaller coordinates first. */
export function spanBox(a: [number, number], b: [number, number]): Box {
  return [Math.min(a[0], b[0]), Math.min(a[1], b[1]), Math.max(a[0], b[0]), Math.max(a[1], b[1])];
}

/** The start box shifted by (dx, dy), kept whole inside the image. */
export function moveBox(start: Box, dx: number, dy: number, width: number, height: number): Box {
  const sx = clamp(dx, -start[0], width - start[2]);
  const sy = clamp(dy, -start[1], height - start[3]);
  return [start[0] + sx, start[1] + sy, start[2] + sx, start[3] + sy];
}

/**
 * The top-left corner stays; the bottom-right follows the pointer, at least MIN_SIDE away,
 * but never past the image (a box scaled down near the edge may have less room).
 */
export function resizeBox(start: Box, x: number, y: number, width: number, height: number): Box {
  return [
    start[0],
    start[1],
    Math.min(width, Math.max(x, start[0] + MIN_SIDE)),
    Math.min(height, Math.max(y, start[1] + MIN_SIDE)),
  ];
}

/** The keyboard's step: 16 px, or 1 px with Shift. */
export const KEY_STEP = 16;

/**
 * An arrow key on a selected box: moves it, or with `resize` moves its bottom-right corner.
 * Returns null for any other key.
 */
export function keyBox(box: Box, key: string, step: number, resize: boolean, width: number, height: number): Box | null {
  const d: Record<string, [number, number]> = {
    ArrowLeft: [-step, 0],
    ArrowRight: [step, 0],
    ArrowUp: [0, -step],
    ArrowDown: [0, step],
  };
  const v = d[key];
  if (!v) return null;
  return resize ? resizeBox(box, box[2] + v[0], box[3] + v[1], width, height) : moveBox(box, v[0], v[1], width, height);
}

export type BoxField = 'x' | 'y' | 'w' | 'h';

/** x, y, width and height of a box, as the item list shows them. */
export function boxFields(b: Box): Record<BoxField, number> {
  return { x: b[0], y: b[1], w: b[2] - b[0], h: b[3] - b[1] };
}

/**
 * The box with one of x, y, w, h typed in: a position keeps the size and stays inside the
 * image; a size keeps the position, at least MIN_SIDE and not past the image. A value that is
 * not a number changes nothing.
 */
export function setBoxField(b: Box, field: BoxField, value: number, width: number, height: number): Box {
  if (!Number.isFinite(value)) return b;
  const v = Math.round(value);
  switch (field) {
    case 'x':
      return moveBox(b, v - b[0], 0, width, height);
    case 'y':
      return moveBox(b, 0, v - b[1], width, height);
    case 'w':
      return resizeBox(b, b[0] + v, b[3], width, height);
    case 'h':
      return resizeBox(b, b[2], b[1] + v, width, height);
  }
}

export function tooSmall(b: Box): boolean {
  return b[2] - b[0] < MIN_SIDE || b[3] - b[1] < MIN_SIDE;
}

/** Every box scaled from the old image size to the new one, rounded to whole pixels. */
export function scaleItems(items: LayoutItem[], oldW: number, oldH: number, newW: number, newH: number): void {
  if (oldW <= 0 || oldH <= 0) return;
  const fx = newW / oldW;
  const fy = newH / oldH;
  for (const it of items) {
    const [x0, y0, x1, y1] = it.bbox;
    it.bbox = [Math.round(x0 * fx), Math.round(y0 * fy), Math.round(x1 * fx), Math.round(y1 * fy)];
  }
}

/** A new item as drawn by the user: a text box that starts with no size. */
export function newItem(at: [number, number]): LayoutItem {
  return { label: 'text', caption: '', text: '', bbox: [at[0], at[1], at[0], at[1]] };
}

/** The poster example, its boxes given as fractions of the image. */
export function exampleDraft(width: number, height: number): LayoutDraft {
  const box = (x0: number, y0: number, x1: number, y1: number): Box => [
    Math.round(x0 * width),
    Math.round(y0 * height),
    Math.round(x1 * width),
    Math.round(y1 * height),
  ];
  return {
    summary: {
      caption:
        'A minimalist travel poster with a cream background, a blue mountain illustration and a bold title at the top.',
      meta: ['poster'],
    },
    items: [
      {
        label: 'text',
        caption: 'Large dark-blue uppercase title centered at the top.',
        text: 'EXPLORE',
        bbox: box(0.125, 0.0625, 0.875, 0.22),
      },
      {
        label: 'object',
        caption: 'A flat blue mountain illustration in the lower center.',
        bbox: box(0.19, 0.31, 0.81, 0.84),
      },
      { label: 'text', caption: 'Small grey subtitle at the bottom.', text: 'Alpen 2026', bbox: box(0.34, 0.9, 0.66, 0.97) },
    ],
  };
}

/** What keeps a draft from being sent, in the order the user should fix it: text keys and arguments. */
export function validateDraft(draft: LayoutDraft): { key: string; args: number[] }[] {
  const out: { key: string; args: number[] }[] = [];
  if (draft.summary.caption.trim() === '') out.push({ key: 'layout.err.scene', args: [] });
  if (draft.items.length === 0) out.push({ key: 'layout.err.items', args: [] });
  draft.items.forEach((it, i) => {
    if (it.caption.trim() === '') out.push({ key: 'layout.err.caption', args: [i + 1] });
    if (it.label === 'text' && (it.text ?? '').trim() === '') out.push({ key: 'layout.err.text', args: [i + 1] });
  });
  return out;
}

/** The words a box shows: the text of a text item, the caption of the others. */
export function boxWords(it: LayoutItem): string {
  return it.label === 'text' ? (it.text ?? '') : it.caption;
}

/** A plain copy of the draft for sending (no reactive proxies). */
export function plainDraft(draft: LayoutDraft): LayoutDraft {
  return JSON.parse(JSON.stringify(draft)) as LayoutDraft;
}

/**
 * Undo and redo over every change of a draft: each settled state (after a drag ends, a field
 * changes, a box goes) is one step. States are kept as JSON text, so a step never shares objects
 * with the draft being edited. `limit` bounds how many steps back are kept.
 */
export class DraftHistory {
  private past: string[] = [];
  private future: string[] = [];

  constructor(
    private current: string,
    private readonly limit = 200,
  ) {}

  get canUndo(): boolean {
    return this.past.length > 0;
  }
  get canRedo(): boolean {
    return this.future.length > 0;
  }

  /** Notes the draft as it is now; the same state twice is one step. A new step drops the redo list. */
  note(state: string): void {
    if (state === this.current) return;
    this.past.push(this.current);
    if (this.past.length > this.limit) this.past.shift();
    this.current = state;
    this.future = [];
  }

  /** The state one step back, or null when there is none. */
  undo(): string | null {
    const prev = this.past.pop();
    if (prev === undefined) return null;
    this.future.push(this.current);
    this.current = prev;
    return prev;
  }

  /** The state one step forward again, or null when there is none. */
  redo(): string | null {
    const next = this.future.pop();
    if (next === undefined) return null;
    this.past.push(this.current);
    this.current = next;
    return next;
  }

  /** Starts over at `state` with no steps (a draft loaded from elsewhere). */
  reset(state: string): void {
    this.past = [];
    this.future = [];
    this.current = state;
  }
}
