import { describe, expect, it } from 'vitest';
import { asMoveOutcome, contentsText, movePercent, movedPaths } from './folders';

describe('folder contents in words', () => {
  it.each([
    [{ files: 1, bytes: 17 }, 'de', '1 Datei, 17 B'],
    [{ files: 1, bytes: 17 }, 'en', '1 file, 17 B'],
    [{ files: 1200, bytes: 6.3 * 1024 ** 3 }, 'de', '1.200 Dateien, 6,3 GB'],
    [{ files: 3, bytes: 1536 }, 'en', '3 files, 1.5 KB'],
  ] as const)('%j in %s', (c, lang, want) => {
    expect(contentsText(c, lang)).toBe(want);
  });

  it('measures a move by bytes, by files when they are empty', () => {
    expect(movePercent({ kind: 'models', files: 1, totalFiles: 4, bytes: 750, totalBytes: 1000 })).toBe(75);
    expect(movePercent({ kind: 'output', files: 1, totalFiles: 4, bytes: 0, totalBytes: 0 })).toBe(25);
    expect(movePercent({ kind: 'output', files: 0, totalFiles: 0, bytes: 0, totalBytes: 0 })).toBe(0);
  });

  it('reads an outcome without a list of kept files as none kept', () => {
    expect(asMoveOutcome({ moved: 2, movedBytes: 10, kept: null })).toEqual({ moved: 2, movedBytes: 10, kept: [] });
  });
});

describe('paths after a move', () => {
  it('moves what lay in the old folder, except the kept files and other folders', () => {
    const paths = ['/old/a.png', '/old/sub/b.png', '/old/kept.png', '/older/c.png', '/elsewhere/d.png'];
    expect(movedPaths(paths, '/old/', '/new', ['kept.png'])).toEqual([
      '/new/a.png',
      '/new/sub/b.png',
      '/old/kept.png',
      '/older/c.png',
      '/elsewhere/d.png',
    ]);
  });
});
