import { describe, expect, it } from 'vitest';
import { lookup } from './i18n';
import {
  asModelRow,
  asProgress,
  formatSize,
  hiddenCount,
  mergeProgress,
  numberForm,
  percentOf,
  summarizeArgs,
  summaryText,
  visibleModels,
} from './modelList';
import { texts } from './texts/models';

const tDe = (key: string, ...args: unknown[]) => lookup(texts, 'de', key, args);
const tEn = (key: string, ...args: unknown[]) => lookup(texts, 'en', key, args);

describe('sizes and per cent', () => {
  it.each([
    [0, '0'],
    [undefined, '0'],
    [512, '512 B'],
    [1536, '1.5 KB'],
    [10 * 1024 ** 3, '10 GB'],
    [9.96 * 1024 ** 2, '10.0 MB'],
    [5 * 1024 ** 4 * 2048, '10240 TB'],
    [-1, '?'],
  ])('%s bytes → %s', (bytes, want) => {
    expect(formatSize(bytes)).toBe(want);
  });

  it('writes sizes in the reader\'s number format', () => {
    expect(formatSize(1536, 'de')).toBe('1,5 KB');
    expect(formatSize(1023, 'de')).toBe('1023 B');
  });

  it.each([
    [undefined, 0],
    [{ downloaded: 5, total: 0 }, 0],
    [{ downloaded: 5, total: -1 }, 0],
    [{ downloaded: 1, total: 3 }, 33],
    [{ downloaded: 7, total: 5 }, 100],
  ])('%j → %s %%', (p, want) => {
    expect(percentOf(p)).toBe(want);
  });
});

describe('a model\'s files side by side', () => {
  const ev = (file: string, downloaded: number, total: number, more: Partial<Parameters<typeof mergeProgress>[1]> = {}) => ({
    file,
    downloaded,
    total,
    waiting: false,
    resumedAt: 0,
    ...more,
  });

  it('shows one file as its event and several as one line of names and sums', () => {
    let p = mergeProgress(undefined, ev('main.gguf', 10, 100, { resumedAt: 5 }));
    expect(p).toMatchObject({ file: 'main.gguf', downloaded: 10, total: 100, resumedAt: 5 });
    p = mergeProgress(p, ev('vae.st', 3, 30));
    p = mergeProgress(p, ev('main.gguf', 40, 100));
    expect(p).toMatchObject({ file: 'main.gguf · vae.st', downloaded: 43, total: 130, resumedAt: 0 });
    expect(percentOf(p)).toBe(33);
    p = mergeProgress(p, ev('llm.gguf', 0, -1));
    expect(p.total).toBe(-1);
  });

  it('waits only while no file of the model is on the way', () => {
    const waiting = mergeProgress(undefined, ev('ae.st', 0, 0, { waiting: true }));
    expect(waiting.waiting).toBe(true);
    const running = mergeProgress(undefined, ev('main.gguf', 10, 100));
    expect(mergeProgress(running, ev('ae.st', 0, 0, { waiting: true }))).toBe(running);
  });
});

describe('default-argument summary', () => {
  it('reads the example in German and English', () => {
    const args = ['--steps', '8', '--cfg-scale', '1.0', '-W', '1024', '-H', '1024'];
    expect(summaryText(summarizeArgs(args, 'de'), tDe)).toBe('8 Schritte · CFG 1,0 · 1024 × 1024');
    expect(summaryText(summarizeArgs(args, 'en'), tEn)).toBe('8 steps · CFG 1.0 · 1024 × 1024');
  });

  it.each([
    // unknown flag with a value shows both words; an unknown switch before a flag shows alone
    [['--foo', 'bar', '--baz', '--vae-tiling'], 'de', '--foo bar · --baz · VAE in Kacheln'],
    [['--diffusion-fa', '--fa', '--vae-on-cpu', '--clip-on-cpu'], 'en', 'Flash-Attention · VAE on CPU · text encoder on CPU'],
    [['--cache-mode', 'easycache', '--cache-mode', 'dbcache'], 'de', 'EasyCache · Cache dbcache'],
    [['--flow-shift', '3', '--eta', 'x', '--sampling-method', 'euler', '--scheduler', 'simple'], 'de',
      'Flow-Shift 3 · eta x · Sampler euler · Scheduler simple'],
    [['--pm-style-strength', '20', '-W', '768'], 'en', 'style strength 20 · 768 × ?'],
    [['--cfg-scale', '4.567'], 'de', 'CFG 4,57'],
    [['--steps'], 'de', '--steps'],
  ] as const)('%j (%s) → %s', (args, lang, want) => {
    expect(summaryText(summarizeArgs(args, lang), lang === 'de' ? tDe : tEn)).toBe(want);
  });

  it('number form keeps other texts', () => {
    expect(numberForm('1e3', 'de')).toBe('1.000');
    expect(numberForm('abc', 'de')).toBe('abc');
    expect(numberForm('', 'en')).toBe('');
  });
});

describe('rows', () => {
  it('missing keys and null lists read as zero values', () => {
    const m = asModelRow({ id: 'a', haveFiles: null, defaultArgs: null });
    expect(m.haveFiles).toEqual([]);
    expect(m.defaultArgs).toEqual([]);
    expect(m.enabled).toBe(false);
  });

  it('shows enabled models only unless all are asked for', () => {
    const list = [{ id: 'a', enabled: true }, { id: 'b', enabled: false }];
    expect(visibleModels(list, false).map((m) => m.id)).toEqual(['a']);
    expect(visibleModels(list, true).map((m) => m.id)).toEqual(['a', 'b']);
    expect(hiddenCount(list)).toBe(1);
    expect(hiddenCount([{ enabled: true }])).toBe(0);
  });

  it('a progress event tells where a resumed file continues, 0 for a fresh one', () => {
    expect(asProgress({ id: 'a', file: 'f', downloaded: 70, total: 100, resumedAt: 60 }).resumedAt).toBe(60);
    expect(asProgress({ id: 'a', file: 'f', downloaded: 5, total: 100 }).resumedAt).toBe(0);
  });
});
