import { afterEach, describe, expect, it, vi } from 'vitest';
import { MemoryStore } from './testing';
import { formatDateTime, formatNumberIn, lookup, readLang, table, type KeyStore } from './i18n';

const tbl = {
  'a.one': { de: 'Eins {0}', en: 'One {0}' },
  'a.two': { de: '{1} vor {0}, wieder {0}', en: '{1} before {0}, again {0}' },
  'a.dollar': { de: 'Wert: {0}', en: 'Value: {0}' },
};

describe('lookup', () => {
  it.each([
    ['de', 'a.one', [5], 'Eins 5'],
    ['en', 'a.one', [5], 'One 5'],
    // each argument replaces only the first occurrence of its placeholder
    ['de', 'a.two', ['x', 'y'], 'y vor x, wieder {0}'],
    // a missing key is its own text, placeholders in it are still filled
    ['en', 'no.such.key', [], 'no.such.key'],
    ['de', 'missing {0}', ['x'], 'missing x'],
    // too few arguments leave the placeholder standing
    ['de', 'a.one', [], 'Eins {0}'],
    // replacement texts are taken literally, "$&" is no pattern
    ['de', 'a.dollar', ['$&$1'], 'Wert: $&$1'],
  ] as const)('%s %s %j → %s', (lang, key, args, want) => {
    expect(lookup(tbl, lang, key, args)).toBe(want);
  });

  it('has both languages for every key of the merged tables', () => {
    expect(Object.keys(table)).toEqual(expect.arrayContaining(['tab.generate', 'prof.title', 'set.saved']));
    for (const [key, text] of Object.entries(table)) {
      expect(text.de, key).not.toBe('');
      expect(text.en, key).not.toBe('');
    }
  });
});

describe('stored language', () => {
  it.each([
    ['de', 'de'],
    ['en', 'en'],
    ['fr', 'de'],
    ['EN', 'de'],
    ['', 'de'],
    [null, 'de'],
  ] as const)('stored %j starts in %s', (stored, want) => {
    const store = new MemoryStore();
    if (stored !== null) store.setItem('kelvra.lang', stored);
    expect(readLang(store)).toBe(want);
  });

  it('a failing storage gives German', () => {
    const broken: KeyStore = {
      getItem() {
        throw new Error('denied');
      },
      setItem() {
        throw new Error('denied');
      },
    };
    expect(readLang(broken)).toBe('de');
    expect(readLang(null)).toBe('de');
  });
});

describe('language switch', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it('starts from "fr" in German, toggling twice returns to German and stores "de"', async () => {
    const store = new MemoryStore();
    store.setItem('kelvra.lang', 'fr');
    vi.stubGlobal('localStorage', store);
    vi.resetModules();
    const i18n = await import('./i18n');
    expect(i18n.lang()).toBe('de');
    expect(i18n.t('tab.generate')).toBe('Generieren');
    i18n.toggleLang();
    expect(i18n.lang()).toBe('en');
    expect(store.getItem('kelvra.lang')).toBe('en');
    expect(i18n.t('tab.generate')).toBe('Generate');
    i18n.toggleLang();
    expect(i18n.lang()).toBe('de');
    expect(store.getItem('kelvra.lang')).toBe('de');
  });

  it('keeps working when the storage refuses writes', async () => {
    vi.stubGlobal('localStorage', {
      getItem: () => 'en',
      setItem: () => {
        throw new Error('quota');
      },
    });
    vi.resetModules();
    const i18n = await import('./i18n');
    expect(i18n.lang()).toBe('en');
    i18n.toggleLang();
    expect(i18n.lang()).toBe('de');
    expect(i18n.t('close.cancel')).toBe('Offen lassen');
  });
});

describe('numbers', () => {
  it.each([
    ['de', 1234.5, undefined, '1.234,5'],
    ['en', 1234.5, undefined, '1,234.5'],
    ['de', 6.9, 1, '6,9'],
    ['de', 3, 2, '3,00'],
    ['en', 0.125, 2, '0.13'],
    ['de', 12, undefined, '12'],
  ] as const)('%s %d (%s digits) → %s', (lang, value, digits, want) => {
    expect(formatNumberIn(lang, value, digits)).toBe(want);
  });
});

describe('dates and times', () => {
  // Local wall-clock moments, so the table holds in every time zone of the test machine.
  const at = (y: number, mo: number, d: number, h: number, mi: number, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime();
  it.each([
    ['a record time', '2025-01-31 14:25:01', '31.01.2025 14:25', '2025-01-31 14:25'],
    ['a record time with T', '2025-01-31T14:25:59', '31.01.2025 14:25', '2025-01-31 14:25'],
    ['a file time', at(2025, 1, 31, 14, 25, 59), '31.01.2025 14:25', '2025-01-31 14:25'],
    ['midnight, record', '2025-03-01 00:00:00', '01.03.2025 00:00', '2025-03-01 00:00'],
    ['midnight, file', at(2025, 3, 1, 0, 0), '01.03.2025 00:00', '2025-03-01 00:00'],
    ['noon and single-digit day and month', at(2024, 2, 9, 12, 7), '09.02.2024 12:07', '2024-02-09 12:07'],
    ['evening, single-digit hour after noon', at(2024, 12, 5, 21, 3), '05.12.2024 21:03', '2024-12-05 21:03'],
    ['an unknown form stays as written', 'gestern', 'gestern', 'gestern'],
    ['no time', 0, '', ''],
    ['no record time', '', '', ''],
  ] as [string, number | string, string, string][])('%s', (_what, when, de, en) => {
    expect(formatDateTime('de', when)).toBe(de);
    expect(formatDateTime('en', when)).toBe(en);
  });
});
