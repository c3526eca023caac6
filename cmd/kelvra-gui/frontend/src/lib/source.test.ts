import { describe, expect, it } from 'vitest';
import { clampStrength, proposedSize, refuseFile, refuseSize } from './source';

describe('source picture', () => {
  it.each([
    ['image/png', 1000, null],
    ['image/jpeg', 50 * 1024 * 1024, null],
    ['image/webp', 50 * 1024 * 1024 + 1, 'src.err.bytes'],
    ['image/gif', 10, 'src.err.type'],
    ['', 10, 'src.err.type'],
  ])('%s of %i bytes', (type, bytes, want) => {
    expect(refuseFile(type, bytes)).toBe(want);
  });

  it('sides above 4096 are refused; the proposed size lies on the 64-pixel grid', () => {
    expect(refuseSize(4096, 4096)).toBeNull();
    expect(refuseSize(4097, 10)).toBe('src.err.side');
    expect(proposedSize(1024, 1024)).toEqual({ width: 1024, height: 1024 });
    expect(proposedSize(1000, 750)).toEqual({ width: 1024, height: 768 });
    expect(proposedSize(20, 4090)).toEqual({ width: 64, height: 4096 });
  });

  it('the strength stays from 0.05 to 1 in hundredths', () => {
    expect([clampStrength(0), clampStrength(0.333), clampStrength(7), clampStrength(Number.NaN)]).toEqual([0.05, 0.33, 1, 0.6]);
  });
});
