import { describe, expect, it } from 'vitest';
import { describe as describeError, explain } from './errors';
import { lookup, table } from './i18n';

const tr = (lang: 'de' | 'en') => (key: string, ...args: unknown[]) => lookup(table, lang, key, args);

describe('failures for people', () => {
  it.each([
    ['GenerateImage: argument 1: json: cannot unmarshal number 99999999999999999999 into field seed of type int', 'err.seedRange'],
    ['server status 400: sd-server error (400): {"error":"invalid steps 9999: at most 1000"}', 'err.stepsRange'],
    ['Failed to connect to huggingface.co port 443 after 0 ms: Could not connect to server', 'err.net.offline'],
    ['Could not resolve host: huggingface.co', 'err.net.offline'],
    ['Failed to connect to 127.0.0.1 port 9 after 2 ms: Connection refused', 'err.net.refused'],
    ['write /models/x.part: No space left on device', 'err.net.space'],
    ['HTTP 401 (Unauthorized): Dieses Modell erfordert Zugriffsberechtigungen.', 'err.net.token'],
    ['server status 500: sd-server error (500): oom', 'err.engine'],
    ['Server laeuft bereits (PID 4711) -- erst stoppen', 'err.be.serverRunning'],
    ['Referenz-Verzeichnis ungueltig: /no/such/dir', 'err.be.refDir'],
  ])('%s → %s', (text, key) => {
    expect(explain(text)?.key).toBe(key);
  });

  it('keeps an unknown text as it is, in both languages', () => {
    for (const lang of ['de', 'en'] as const) {
      expect(describeError('something odd', lang, tr(lang))).toEqual({ lead: null, detail: 'something odd' });
    }
  });

  it('explains a known failure first and keeps the original below it', () => {
    const raw = 'Failed to connect to huggingface.co port 443 after 0 ms: Could not connect to server';
    const de = describeError(raw, 'de', tr('de'));
    const en = describeError(raw, 'en', tr('en'));
    expect(de.lead).toMatch(/^Keine Verbindung/);
    expect(en.lead).toMatch(/^No connection/);
    expect(en.detail).toBe(raw);
  });

  it('shows the back end\'s German messages in English mode in English, with their values', () => {
    const cases = [
      ['Server laeuft bereits (PID 4711) -- erst stoppen', 'A server is already running (PID 4711) – stop it first.'],
      ['Ordnerauswahl gibt es nur im Fenster – bitte den Ordner eintippen', 'Choosing a folder only works in the window – please type the folder.'],
      ['Referenz-Verzeichnis ungueltig: /no/such/dir', 'Invalid reference folder: /no/such/dir'],
      ['Download laeuft bereits', 'This download is already running.'],
      ['Port 70000 liegt ausserhalb von 1-65535', 'Port 70000 is outside 1–65535.'],
    ];
    for (const [raw, english] of cases) {
      expect(describeError(raw, 'en', tr('en')).lead).toBe(english);
      // German readers get the back end's own words, once.
      expect(describeError(raw, 'de', tr('de'))).toEqual({ lead: null, detail: raw });
    }
  });

  it('every explanation has both languages', () => {
    const keys = Object.keys(table).filter((k) => k.startsWith('err.') || k.startsWith('refused.'));
    expect(keys.length).toBeGreaterThan(10);
    for (const k of keys) {
      expect(table[k].de, k).not.toBe('');
      expect(table[k].en, k).not.toBe('');
    }
  });
});
