import { describe, expect, it } from 'vitest';
import { asImageEntry, asImagePage, draftOf, entryDate, filterEntries, firstLine, formFor, withPage, withSaved, type ImageEntry } from './history';

const entry = (path: string, extra: object = {}) => asImageEntry({ path, name: path, ...extra });

describe('history records', () => {
  it('reads missing keys as zero values and keeps a record only when there is one', () => {
    const page = asImagePage({
      items: [{ path: '/o/a.png', record: { prompt: 'fox', seed: 7 } }, { path: '/o/b.png', recordError: 'bad' }],
      total: 2,
    });
    expect(page.offset).toBe(0);
    expect(page.items[0].record).toMatchObject({ prompt: 'fox', seed: 7, model: '', layout: '', steps: 0 });
    expect(page.items[1].record).toBeNull();
    expect(page.items[1]).toMatchObject({ recordError: 'bad', width: 0, modifiedMs: 0 });
    expect(asImagePage(null)).toEqual({ items: [], total: 0, offset: 0 });
  });

  it('shows the first prompt line and the record date in the language of the panel', () => {
    expect(firstLine('\n  A fox  \nin the snow')).toBe('A fox');
    expect(firstLine('')).toBe('');
    const withRecord = entry('/o/a.png', { record: { created: '2025-01-31 14:25:01' }, modifiedMs: 1 });
    expect(entryDate(withRecord, 'de')).toBe('31.01.2025 14:25');
    expect(entryDate(withRecord, 'en')).toBe('2025-01-31 14:25');
    // A file without a record: its time in the same form as a record's.
    const fileTime = new Date(2025, 0, 31, 12, 5).getTime();
    expect(entryDate(entry('/o/b.png', { modifiedMs: fileTime }), 'de')).toBe('31.01.2025 12:05');
    expect(entryDate(entry('/o/b.png', { modifiedMs: fileTime }), 'en')).toBe('2025-01-31 12:05');
    expect(entryDate(entry('/o/c.png'), 'en')).toBe('');
  });
});

describe('formFor', () => {
  it.each([
    [1024, 1024, 1024, '1:1'],
    [1792, 1024, 1024, '16:9'],
    [512, 704, 512, '3:4'],
    [1024, 768, 768, '4:3'],
    [768, 1344, 768, '9:16'],
    // sizes the form cannot make: nearest aspect, nearest base
    [1000, 600, 512, '16:9'],
    [640, 640, 512, '1:1'],
    [0, 0, 1024, '1:1'],
  ])('%i × %i → base %i, %s', (w, h, base, aspect) => {
    expect(formFor(w, h)).toEqual({ base, aspect });
  });
});

describe('list changes', () => {
  it('puts a saved image on top once and skips page entries the list holds', () => {
    const list = [entry('/o/b.png'), entry('/o/a.png')];
    const saved = withSaved(list, entry('/o/c.png'));
    expect(saved.map((e) => e.path)).toEqual(['/o/c.png', '/o/b.png', '/o/a.png']);
    expect(withSaved(saved, entry('/o/c.png')).map((e) => e.path)).toEqual(['/o/c.png', '/o/b.png', '/o/a.png']);
    // The next page starts one later than before: its first entry is one we have.
    expect(withPage(saved, [entry('/o/a.png'), entry('/o/z.png')]).map((e) => e.path)).toEqual([
      '/o/c.png',
      '/o/b.png',
      '/o/a.png',
      '/o/z.png',
    ]);
  });

  it('reads a layout draft from the record and ignores a broken one', () => {
    const draft = { summary: { caption: 'a quay' }, items: [{ label: 'text', caption: 'sign', text: 'Hi', bbox: [1, 2, 3, 4] }] };
    const rec = asImageEntry({ record: { layout: JSON.stringify(draft, null, 2) } }).record!;
    expect(draftOf(rec)).toEqual(draft);
    expect(draftOf({ ...rec, layout: '' })).toBeNull();
    expect(draftOf({ ...rec, layout: '{"items": [' })).toBeNull();
    expect(draftOf({ ...rec, layout: '{"items": []}' })).toBeNull();
  });
});

describe('filterEntries', () => {
  const withPrompt = (path: string, prompt: string | null): ImageEntry => {
    const e = asImageEntry({ path, name: path.split('/').pop(), record: prompt === null ? null : { prompt } });
    return e;
  };
  const items = [withPrompt('/o/a.png', 'A red Fox in snow'), withPrompt('/o/b.png', 'a blue lake'), withPrompt('/o/fox-c.png', null)];
  it.each([
    ['', false, ['/o/a.png', '/o/b.png', '/o/fox-c.png']],
    ['fox', false, ['/o/a.png', '/o/fox-c.png']], // prompt, or the file name of an image without record
    ['RED snow', false, ['/o/a.png']], // every word, any case
    ['red lake', false, []],
    ['', true, ['/o/b.png']],
    ['fox', true, []],
  ] as [string, boolean, string[]][])('%j, only favourites %s', (query, only, want) => {
    expect(filterEntries(items, query, new Set(['/o/b.png']), only).map((e) => e.path)).toEqual(want);
  });
});

describe('one date format per language', () => {
  it('an English list shows record and file times alike', () => {
    const at = new Date(2025, 0, 31, 14, 25).getTime();
    expect(entryDate(entry('/o/b.png', { modifiedMs: at }), 'en')).toBe('2025-01-31 14:25');
  });
});
