import { describe, expect, it } from 'vitest';
import header from '$errcodes?raw';
import { BackendError } from './bridge';
import { describe as describeFailure, failure, failureOfEvent, isCancelled, type Failure } from './errors';
import { errorTexts } from './texts/errors';

/** Every code the back end can send, from its one list (X(Name, "wire", "args")). */
const codes = [...header.matchAll(/^\s+X\(\w+, "([^"]+)", "([^"]*)"\)/gm)].map((m) => ({
  code: m[1],
  args: m[2] ? m[2].split(', ') : [],
}));

const coded = (code: string, args: string[], message: string): Failure => ({ code, args, message });

describe('failures for people', () => {
  it('reads the back end\'s list of codes', () => {
    expect(codes.map((c) => c.code)).toEqual(expect.arrayContaining(['generic', 'cancelled', 'server.running', 'net.offline']));
  });

  it('has a text for every code in both languages, with a place for each of its arguments', () => {
    for (const { code, args } of codes) {
      if (code === 'generic') continue; // shown as its message
      for (const lang of ['de', 'en'] as const) {
        const text = errorTexts[lang][code];
        expect(text, `${lang} ${code}`).toBeTruthy();
        // No text names an argument the code does not have.
        for (const m of text.matchAll(/\{(\d+)\}/g)) expect(Number(m[1]), `${lang} ${code}`).toBeLessThan(args.length);
      }
    }
    // Nothing in the tables that the back end cannot send (json.type.* refine json.type).
    const known = new Set(codes.map((c) => c.code));
    for (const lang of ['de', 'en'] as const) {
      for (const key of Object.keys(errorTexts[lang])) {
        expect(known.has(key) || known.has(key.split('.').slice(0, 2).join('.')), `${lang} ${key}`).toBe(true);
      }
    }
    expect(Object.keys(errorTexts.de).sort()).toEqual(Object.keys(errorTexts.en).sort());
    // An English reader never gets the German text.
    for (const key of Object.keys(errorTexts.en)) expect(errorTexts.en[key], key).not.toBe(errorTexts.de[key]);
  });

  it.each([
    // code, args, message, German lead (null: the message once), English lead
    ['server.running', ['4711'], 'Server laeuft bereits (PID 4711) -- erst stoppen', null, 'A server is already running (PID 4711) – stop it first.'],
    ['picker.windowOnly', [], 'Ordnerauswahl gibt es nur im Fenster – bitte den Ordner eintippen', null, 'Choosing a folder only works in the window – please type the folder.'],
    ['photo.refDirInvalid', ['/no/such/dir'], 'Referenz-Verzeichnis ungueltig: /no/such/dir', null, 'Invalid reference folder: /no/such/dir'],
    ['download.running', [], 'Download laeuft bereits', null, 'This download is already running.'],
    ['port.range', ['70000'], 'Port 70000 liegt ausserhalb von 1-65535', null, 'Port 70000 is outside 1–65535.'],
    ['net.offline', [], 'HTTP GET http://x/: Failed to connect to x port 80 after 0 ms: Couldn\'t connect to server',
      'Keine Verbindung zum Server der Modelle. Ist dieser Rechner online?', 'No connection to the model host. Is this computer online?'],
    ['net.token', ['401', 'https://h/org/repo/resolve/main/m.gguf'], 'Zugriff verweigert (HTTP 401). …',
      'Für dieses Modell braucht es einen HuggingFace-Token (unter Einstellungen) mit Zugriff auf das Repo.',
      'This model needs a HuggingFace token (under Settings) with access to the repo.'],
    ['server.engine', ['500'], 'server status 500: sd-server error (500): oom',
      'Der Bildserver hat die Anfrage abgelehnt (Fehler 500).', 'The image server refused the request (error 500).'],
    ['json.type', ['number', 'seed', 'int'], 'GenerateImage: argument 1: json: cannot unmarshal number 1e+20 into field seed of type int',
      'Der Seed ist zu groß: erlaubt sind ganze Zahlen bis 9007199254740991, −1 oder 0 für Zufall.',
      'The seed is too large: whole numbers up to 9007199254740991 are allowed, −1 or 0 for random.'],
    ['json.type', ['string', 'width', 'int'], 'X: argument 1: json: cannot unmarshal string into field width of type int',
      'Der Wert für width passt nicht (erwartet: int).', 'The value for width does not fit (expected: int).'],
  ] as const)('%s %j: the language\'s text first, the message below', (code, args, message, de, en) => {
    const f = coded(code, [...args], message);
    expect(describeFailure(f, 'de')).toEqual({ lead: de, detail: message });
    expect(describeFailure(f, 'en')).toEqual({ lead: en, detail: message });
  });

  it('shows a failure without a known code as its message, in both languages', () => {
    for (const lang of ['de', 'en'] as const) {
      for (const f of [coded('generic', [], 'something odd'), coded('from.a.newer.back.end', [], 'something new')]) {
        expect(describeFailure(f, lang)).toEqual({ lead: null, detail: f.message });
      }
    }
  });

  it('keeps code, arguments and message of what a call rejected with; anything else is generic', () => {
    expect(failure(new BackendError('server.running', ['4711'], 'Server laeuft bereits (PID 4711) -- erst stoppen'))).toEqual(
      coded('server.running', ['4711'], 'Server laeuft bereits (PID 4711) -- erst stoppen'),
    );
    expect(failure(new Error('502 Bad Gateway'))).toEqual(coded('generic', [], '502 Bad Gateway'));
    expect(failure('a text of the panel')).toEqual(coded('generic', [], 'a text of the panel'));
    expect(failureOfEvent({ id: 'm', error: 'vae.st: context canceled', code: 'cancelled', args: [] })).toEqual(
      coded('cancelled', [], 'vae.st: context canceled'),
    );
    expect(failureOfEvent({ id: 'm', error: 'boom' })).toEqual(coded('generic', [], 'boom'));
  });

  it('recognises a cancellation by its code, never by its words', () => {
    expect(isCancelled(coded('cancelled', [], 'vae.st: context canceled'))).toBe(true);
    expect(isCancelled(coded('generic', [], 'context canceled'))).toBe(false);
    expect(isCancelled(null)).toBe(false);
  });
});
