import { describe, expect, it } from 'vitest';
import { batchSeeds, checkBatch, checkGuidance, checkSide, modelDefaults, promptLength, roundSide } from './controls';

describe('guidance', () => {
  it.each([
    ['', { ok: true, value: 0 }],
    [' 4.5 ', { ok: true, value: 4.5 }],
    ['4,5', { ok: true, value: 4.5 }],
    ['.5', { ok: true, value: 0.5 }],
    ['30', { ok: true, value: 30 }],
    ['0', { ok: false, key: 'gen.err.guidance' }],
    ['30.5', { ok: false, key: 'gen.err.guidance' }],
    ['-2', { ok: false, key: 'gen.err.guidance' }],
    ['1e2', { ok: false, key: 'gen.err.guidance' }],
    ['abc', { ok: false, key: 'gen.err.guidance' }],
  ])('%j', (text, want) => expect(checkGuidance(text)).toEqual(want));

  it('the model defaults name its guidance and sampler, else the engine’s', () => {
    expect(modelDefaults(['--cfg-scale', '1.0', '--sampling-method', 'euler'])).toEqual({ guidance: 1, sampler: 'euler' });
    expect(modelDefaults(null)).toEqual({ guidance: 7, sampler: 'euler_a' });
  });
});

describe('a size of one’s own', () => {
  it.each([
    ['1000', 64, { ok: true, value: 1024, rounded: true }],
    ['1024', 64, { ok: true, value: 1024, rounded: false }],
    ['96', 64, { ok: true, value: 128, rounded: true }], // halves up
    ['64', 64, { ok: true, value: 64, rounded: false }],
    ['4096', 64, { ok: true, value: 4096, rounded: false }],
    ['1000', 16, { ok: true, value: 1008, rounded: true }],
    ['1000', 1, { ok: true, value: 1000, rounded: false }],
    ['63', 64, { ok: false, key: 'gen.err.side' }],
    ['4097', 64, { ok: false, key: 'gen.err.side' }],
    ['', 64, { ok: false, key: 'gen.err.side' }],
    ['512.5', 64, { ok: false, key: 'gen.err.side' }],
  ])('%j at multiples of %i', (text, multiple, want) => expect(checkSide(text, multiple)).toEqual(want));

  it('rounding never leaves the range the server takes', () => {
    expect(roundSide(4090, 96)).toBe(4032);
    expect(roundSide(64, 96)).toBe(96);
  });
});

describe('batch', () => {
  it.each([
    ['', { ok: true, value: 1 }],
    ['4', { ok: true, value: 4 }],
    ['16', { ok: true, value: 16 }],
    ['0', { ok: false, key: 'gen.err.batch' }],
    ['17', { ok: false, key: 'gen.err.batch' }],
    ['2.5', { ok: false, key: 'gen.err.batch' }],
  ])('%j', (text, want) => expect(checkBatch(text)).toEqual(want));

  it('a fixed seed counts up; a new seed each run stays so', () => {
    expect(batchSeeds(7, 3)).toEqual([7, 8, 9]);
    expect(batchSeeds(0, 2)).toEqual([0, 0]);
    expect(batchSeeds(-1, 2)).toEqual([-1, -1]);
  });
});

describe('the prompt-length note', () => {
  const words = (n: number) => Array.from({ length: n }, () => 'fox').join(' ');
  it('speaks up once the prompt is longer than the encoder reads', () => {
    expect(promptLength(words(75), 'clip')).toBeNull();
    expect(promptLength(words(76), 'clip')).toEqual({ tokens: 76, reads: 75 });
    expect(promptLength(words(500), 't5')).toBeNull();
    expect(promptLength('x'.repeat(20000), 'llm')).toEqual({ tokens: 3334, reads: 2048 });
  });
  it('counts punctuation and long words as a tokenizer does', () => {
    expect(promptLength(`${words(70)}, a, b, c`, 'clip')).toEqual({ tokens: 76, reads: 75 });
    expect(promptLength(`${words(74)} photorealistic`, 'clip')).toEqual({ tokens: 77, reads: 75 });
  });
});
