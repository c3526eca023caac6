import { describe, expect, it } from 'vitest';
import {
  boxFields,
  DraftHistory,
  keyBox,
  MIN_SIDE,
  setBoxField,
  boxWords,
  emptyDraft,
  exampleDraft,
  moveBox,
  newItem,
  resizeBox,
  scaleItems,
  spanBox,
  toImagePoint,
  tooSmall,
  validateDraft,
  type LayoutDraft,
} from './layout';

describe('pointer mapping', () => {
  it.each([
    // offset, display size, image size → image point
    [[100, 50], [400, 200], [1024, 512], [256, 128]],
    [[0.4, 0.6], [400, 400], [1024, 1024], [1, 2]],
    [[-30, 250], [400, 200], [1024, 512], [0, 512]],
    [[500, -1], [400, 200], [1024, 512], [1024, 0]],
  ])('offset %j on %j for %j is %j', (off, disp, img, want) => {
    expect(toImagePoint(off[0], off[1], disp[0], disp[1], img[0], img[1])).toEqual(want);
  });

  it('spans a box with the smaller coordinates first', () => {
    expect(spanBox([300, 40], [100, 200])).toEqual([100, 40, 300, 200]);
  });
});

describe('moving and resizing', () => {
  it('stops at the edges and keeps the size', () => {
    expect(moveBox([900, 100, 1000, 200], 100, 0, 1024, 1024)).toEqual([924, 100, 1024, 200]);
    expect(moveBox([10, 10, 110, 60], -50, -50, 1024, 1024)).toEqual([0, 0, 100, 50]);
    expect(moveBox([10, 10, 110, 60], 30, 20, 1024, 1024)).toEqual([40, 30, 140, 80]);
  });

  it('resizes from the bottom-right corner, never below 16 pixels', () => {
    expect(resizeBox([100, 100, 200, 200], 300, 250, 1024, 1024)).toEqual([100, 100, 300, 250]);
    expect(resizeBox([100, 100, 200, 200], 50, 105, 1024, 1024)).toEqual([100, 100, 116, 116]);
    // near the edge the image wins over the minimum side
    expect(resizeBox([1010, 0, 1020, 10], 0, 0, 1024, 1024)).toEqual([1010, 0, 1024, 16]);
  });

  it('a box under 16 pixels in either direction is too small', () => {
    expect(tooSmall(spanBox([0, 0], [15, 40]))).toBe(true);
    expect(tooSmall(spanBox([0, 0], [16, 16]))).toBe(false);
    expect(tooSmall(newItem([5, 5]).bbox)).toBe(true);
  });
});

describe('scaling', () => {
  it('widens every box by 1.75 when 1024 × 1024 becomes 1792 × 1024', () => {
    const d = exampleDraft(1024, 1024);
    scaleItems(d.items, 1024, 1024, 1792, 1024);
    expect(d.items.map((i) => i.bbox)).toEqual([
      [224, 64, 1568, 225],
      [341, 317, 1451, 860],
      [609, 922, 1183, 993],
    ]);
  });
});

describe('example', () => {
  it('gives the poster boxes on a 1024 × 1024 canvas', () => {
    const d = exampleDraft(1024, 1024);
    expect(d.items.map((i) => i.bbox)).toEqual([
      [128, 64, 896, 225],
      [195, 317, 829, 860],
      [348, 922, 676, 993],
    ]);
    expect(d.summary.meta).toEqual(['poster']);
    expect('text' in d.items[1]).toBe(false);
    expect(validateDraft(d)).toEqual([]);
    expect(d.items.map(boxWords)).toEqual([
      'EXPLORE',
      'A flat blue mountain illustration in the lower center.',
      'Alpen 2026',
    ]);
  });
});

describe('validation', () => {
  it('reports scene, items, then each item in order', () => {
    expect(validateDraft(emptyDraft())).toEqual([
      { key: 'layout.err.scene', args: [] },
      { key: 'layout.err.items', args: [] },
    ]);
    const d: LayoutDraft = {
      summary: { caption: '  ' },
      items: [
        { label: 'object', caption: '', text: '', bbox: [0, 0, 16, 16] },
        { label: 'text', caption: 'title', text: ' \n', bbox: [0, 0, 16, 16] },
        { label: 'character', caption: 'a cat', bbox: [0, 0, 16, 16] },
        { label: 'text', caption: '', bbox: [0, 0, 16, 16] },
      ],
    };
    expect(validateDraft(d)).toEqual([
      { key: 'layout.err.scene', args: [] },
      { key: 'layout.err.caption', args: [1] },
      { key: 'layout.err.text', args: [2] },
      { key: 'layout.err.caption', args: [4] },
      { key: 'layout.err.text', args: [4] },
    ]);
  });
});

describe('keyboard and typed numbers', () => {
  const b: [number, number, number, number] = [100, 100, 200, 150];
  it.each([
    ['ArrowRight', 16, false, [116, 100, 216, 150]],
    ['ArrowLeft', 1, false, [99, 100, 199, 150]],
    ['ArrowDown', 16, true, [100, 100, 200, 166]],
    ['ArrowLeft', 16, true, [100, 100, 184, 150]],
    ['ArrowUp', 1000, false, [100, 0, 200, 50]],
    ['ArrowRight', 1000, true, [100, 100, 512, 150]],
  ] as const)('%s by %d (resize %s)', (key, step, resize, want) => {
    expect(keyBox(b, key, step, resize, 512, 512)).toEqual(want);
  });

  it('ignores other keys and never shrinks below the smallest side', () => {
    expect(keyBox(b, 'a', 16, false, 512, 512)).toBeNull();
    expect(keyBox([0, 0, 20, 20], 'ArrowLeft', 16, true, 512, 512)).toEqual([0, 0, MIN_SIDE, 20]);
  });

  it('sets x, y, w, h inside the image; nonsense changes nothing', () => {
    expect(boxFields(b)).toEqual({ x: 100, y: 100, w: 100, h: 50 });
    expect(setBoxField(b, 'x', 40, 512, 512)).toEqual([40, 100, 140, 150]);
    expect(setBoxField(b, 'y', 500, 512, 512)).toEqual([100, 462, 200, 512]);
    expect(setBoxField(b, 'w', 4, 512, 512)).toEqual([100, 100, 100 + MIN_SIDE, 150]);
    expect(setBoxField(b, 'h', 10000, 512, 512)).toEqual([100, 100, 200, 512]);
    expect(setBoxField(b, 'w', Number('abc'), 512, 512)).toBe(b);
  });
});

describe('DraftHistory', () => {
  it('undoes and redoes every noted step, drops the redo list on a new step, and keeps its limit', () => {
    const h = new DraftHistory('a', 3);
    expect([h.canUndo, h.canRedo]).toEqual([false, false]);
    h.note('a'); // unchanged: no step
    expect(h.canUndo).toBe(false);
    h.note('b');
    h.note('c');
    expect(h.undo()).toBe('b');
    expect(h.undo()).toBe('a');
    expect(h.undo()).toBeNull();
    expect(h.redo()).toBe('b');
    h.note('x'); // a new step after undo: the old future is gone
    expect(h.redo()).toBeNull();
    expect(h.undo()).toBe('b');
    h.note('1');
    h.note('2');
    h.note('3');
    h.note('4');
    const back: (string | null)[] = [];
    for (let i = 0; i < 5; i++) back.push(h.undo());
    expect(back).toEqual(['3', '2', '1', null, null]);
  });
});
