import { describe, expect, it } from 'vitest';
import {
  appendBounded,
  asGenerateResult,
  defaultArg,
  defaultSteps,
  diceSeed,
  kilobytes,
  MAX_SEED,
  negativePromptUsed,
  secondsLeft,
  onGrid,
  progressPercent,
  pngBytes,
  pngSize,
  secondsText,
  sizeFor,
  wholeSeconds,
  type Aspect,
} from './generate';

describe('sizeFor', () => {
  it.each([
    [512, '4:3', 704, 512],
    [512, '16:9', 896, 512],
    [768, '4:3', 1024, 768],
    [768, '16:9', 1344, 768],
    [1024, '4:3', 1344, 1024],
    [1024, '16:9', 1792, 1024],
    [512, '3:4', 512, 704],
    [1024, '9:16', 1024, 1792],
    [768, '1:1', 768, 768],
  ] as [number, Aspect, number, number][])('base %i, %s gives %i × %i', (base, aspect, w, h) => {
    expect(sizeFor(base, aspect)).toEqual({ width: w, height: h });
  });

  it('rounds halves up and never goes below 64', () => {
    expect(onGrid(96)).toBe(128); // 1.5 × 64
    expect(onGrid(95)).toBe(64);
    expect(onGrid(10)).toBe(64);
  });
});

describe('model defaults', () => {
  it('takes the element after the first occurrence of a flag', () => {
    const args = ['--steps', '4', '--cfg-scale', '4.5', '--steps', '9'];
    expect(defaultArg(args, '--steps')).toBe('4');
    expect(defaultArg(['--steps'], '--steps')).toBeUndefined();
    expect(defaultArg(null, '--steps')).toBeUndefined();
    expect(defaultSteps(args)).toBe(4);
    expect(defaultSteps(['--steps', 'many'])).toBeUndefined();
    expect(defaultSteps(['--steps', '0'])).toBeUndefined();
  });

  it.each([
    [['--cfg-scale', '1'], false],
    [['--cfg-scale', '1.0'], false],
    [[], false],
    [null, false],
    [['--cfg-scale', '4.5'], true],
  ] as [string[] | null, boolean][])('negative prompt with %j: %s', (args, used) => {
    expect(negativePromptUsed(args)).toBe(used);
  });
});

describe('seeds, progress and numbers', () => {
  it('dice seeds cover 1 to 2147483647', () => {
    expect(diceSeed(() => 0)).toBe(1);
    expect(diceSeed(() => 0.9999999999)).toBe(MAX_SEED);
    for (let i = 0; i < 100; i++) {
      const s = diceSeed();
      expect(Number.isInteger(s) && s >= 1 && s <= MAX_SEED).toBe(true);
    }
  });

  it.each([
    [3, 20, 15],
    [1, 3, 33],
    [2, 3, 67],
    [25, 20, 100],
    [5, 0, 0],
  ])('step %i of %i fills %i %%', (step, steps, pct) => {
    expect(progressPercent(step, steps)).toBe(pct);
  });

  it('formats the last-run line and the cancel note', () => {
    expect(secondsText(12345)).toBe('12.3');
    expect(secondsText(50)).toBe('0.1');
    expect(secondsText(12345, 'de')).toBe('12,3');
  });

  it('reads a PNG\'s size and file length from its Base64 text', () => {
    // a 2 × 3 PNG's signature and IHDR, then more bytes
    const bytes = [137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 2, 0, 0, 0, 3, 8, 6, 0, 0, 0];
    const b64 = btoa(String.fromCharCode(...bytes));
    expect(pngSize(b64)).toEqual({ width: 2, height: 3 });
    expect(pngBytes(b64)).toBe(bytes.length);
    expect(pngSize('QUJD')).toEqual({ width: 0, height: 0 });
    expect(pngBytes('')).toBe(0);
    expect(wholeSeconds(12600)).toBe('13');
    expect(kilobytes(1536 * 1024)).toBe('1536');
    expect(kilobytes(1535)).toBe('1');
  });

  it('reads a result with missing keys as zero values', () => {
    expect(asGenerateResult({ cancelled: true, elapsedMs: 900 })).toEqual({
      b64: '',
      elapsedMs: 900,
      bytes: 0,
      cancelled: true,
      seed: 0,
      savedPath: '',
      saveError: '',
    });
  });

  it('keeps at most the last lines of a log', () => {
    let log: number[] = [];
    for (let i = 1; i <= 501; i++) log = appendBounded(log, i, 500);
    expect(log.length).toBe(500);
    expect(log[0]).toBe(2);
    expect(log[499]).toBe(501);
  });
});

describe('secondsLeft', () => {
  it.each([
    [3, 20, '1.52it/s', 12], // 17 steps at 1.52 per second
    [3, 20, '3.40s/it', 58], // 17 × 3.4 = 57.8
    [19, 20, '2.00it/s', 1],
    [20, 20, '2.00it/s', null], // done
    [12, 40, '812.3MB/s', null], // reading model files: no step rate
    [1, 4, '0it/s', null],
    [1, 4, '', null],
  ] as [number, number, string, number | null][])('%i/%i at %s: %s', (step, steps, speed, want) => {
    expect(secondsLeft(step, steps, speed)).toBe(want);
  });
});
