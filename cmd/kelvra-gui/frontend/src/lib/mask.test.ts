import { describe, expect, it } from 'vitest';
import { clampBrush, keyAction, Mask, MAX_BRUSH, MIN_BRUSH } from './mask';

/** The mask image's alpha per cell, as a picture of rows ('.' transparent = changes, '#' opaque = stays). */
function alphaRows(m: Mask): string[] {
  const px = m.maskPixels();
  const rows: string[] = [];
  for (let y = 0; y < m.height; y++) {
    let row = '';
    for (let x = 0; x < m.width; x++) {
      const i = (y * m.width + x) * 4;
      expect([px[i], px[i + 1], px[i + 2]]).toEqual([0, 0, 0]);
      row += px[i + 3] === 0 ? '.' : px[i + 3] === 255 ? '#' : '?';
    }
    rows.push(row);
  }
  return rows;
}

describe('mask', () => {
  it('a dab makes its disc transparent in the mask image and tinted in the overlay; the rest stays opaque', () => {
    const m = new Mask(7, 5);
    m.dab(3.5, 2.5, 2.6, 'brush');
    expect(alphaRows(m)).toEqual(['#######', '###.###', '##...##', '###.###', '#######']);
    const overlay = m.overlayPixels([1, 2, 3, 4]);
    expect(Array.from(overlay.slice((2 * 7 + 3) * 4, (2 * 7 + 4) * 4))).toEqual([1, 2, 3, 4]);
    expect(Array.from(overlay.slice(0, 4))).toEqual([0, 0, 0, 0]);
    expect(m.painted()).toBe(5);
  });

  it('the eraser, invert and clear; a dab at the edge stays inside the picture', () => {
    const m = new Mask(6, 2);
    m.line(0, 1, 6, 1, 2, 'brush');
    expect(alphaRows(m)).toEqual(['......', '......']);
    m.dab(1, 1, 2, 'eraser');
    expect(alphaRows(m)).toEqual(['##....', '##....']);
    m.invert();
    expect(alphaRows(m)).toEqual(['..####', '..####']);
    m.clear();
    expect(m.empty).toBe(true);
    m.dab(-10, -10, 4, 'brush');
    expect(m.empty).toBe(true);
  });

  it('a fast stroke leaves no gap between its points', () => {
    const m = new Mask(100, 3);
    m.line(2, 1.5, 98, 1.5, 3, 'brush');
    const middle = alphaRows(m)[1];
    expect(middle.slice(2, 98)).toBe('.'.repeat(96));
  });

  it('the brush size stays within its range', () => {
    expect([clampBrush(0), clampBrush(33.4), clampBrush(10_000)]).toEqual([MIN_BRUSH, 33, MAX_BRUSH]);
  });

  it('keys of the painting area', () => {
    expect(keyAction('ArrowLeft', false)).toEqual({ kind: 'move', dx: -8, dy: 0 });
    expect(keyAction('ArrowDown', true)).toEqual({ kind: 'move', dx: 0, dy: 32 });
    expect(keyAction(' ', false)).toEqual({ kind: 'paint' });
    expect(keyAction('e', false)).toEqual({ kind: 'tool', tool: 'eraser' });
    expect(keyAction(']', false)).toEqual({ kind: 'size', by: 4 });
    expect(keyAction('I', false)).toEqual({ kind: 'invert' });
    expect(keyAction('Delete', false)).toEqual({ kind: 'clear' });
    expect(keyAction('Tab', false)).toBeNull();
  });
});
