// Error texts for people: the one place that turns a failed call into what the panel shows.
// Known failures get a short explanation in the interface language; the original text stays
// beside it for reports. The back end's own German messages are recognised and translated.

/** The text of anything a call rejected with. */
export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

interface Rule {
  re: RegExp;
  key: string;
  /** A message the back end words in German: German readers get it unchanged. */
  german?: boolean;
}

// First match wins; captured groups become the text's arguments.
const RULES: Rule[] = [
  { re: /cannot unmarshal number .* into field seed/, key: 'err.seedRange' },
  { re: /cannot unmarshal number .* into field steps|invalid steps -?\d+/, key: 'err.stepsRange' },
  { re: /Could not resolve host|Couldn't resolve host|Network is unreachable|Resolving timed out|after 0 ms/i, key: 'err.net.offline' },
  { re: /Connection refused|Couldn't connect to server/i, key: 'err.net.refused' },
  { re: /Failed to connect to|Connection timed out|Operation timed out/i, key: 'err.net.offline' },
  { re: /No space left on device|not enough space|ENOSPC/i, key: 'err.net.space' },
  { re: /HTTP 40[13]|HF_TOKEN/, key: 'err.net.token' },
  { re: /Datei nicht gefunden \(HTTP 404\)/, key: 'err.net.notFound' },
  { re: /sd-server error \((\d+)\)/, key: 'err.engine' },
  { re: /Server laeuft nicht -- bitte erst im Server-Tab starten/, key: 'err.be.serverNotRunning', german: true },
  { re: /Server laeuft bereits \(PID (\d+)\) -- erst stoppen/, key: 'err.be.serverRunning', german: true },
  { re: /Modell laeuft -- erst Server stoppen/, key: 'err.be.modelRunning', german: true },
  { re: /Download laeuft bereits/, key: 'err.be.downloadRunning', german: true },
  { re: /Download laeuft -- erst abbrechen/, key: 'err.be.downloadCancelFirst', german: true },
  { re: /kein aktiver Download fuer (\S+)/, key: 'err.be.noDownload', german: true },
  { re: /Ordnerauswahl gibt es nur im Fenster/, key: 'err.be.pickerWindowOnly', german: true },
  { re: /Referenz-Verzeichnis ungueltig: (.*)/, key: 'err.be.refDir', german: true },
  { re: /Referenz-Verzeichnis enthaelt kein Bild \(png, jpg, webp, bmp\): (.*)/, key: 'err.be.refDirEmpty', german: true },
  { re: /Profil "([^"]+)" wird mitgeliefert und laesst sich nicht loeschen/, key: 'err.be.shippedProfile', german: true },
  { re: /Engine-Port und OpenAI-Proxy-Port sind gleich \((\d+)\)/, key: 'err.be.samePorts', german: true },
  { re: /Port (-?\d+) liegt ausserhalb von 1-65535/, key: 'err.be.portRange', german: true },
  { re: /kein Pfad angegeben/, key: 'err.be.noPath', german: true },
  { re: /Modell (\S+) nicht in models\.json/, key: 'err.be.modelNotInCatalog', german: true },
  { re: /Modell (\S+) nicht gefunden/, key: 'err.be.modelNotFound', german: true },
  { re: /Modell-ID fehlt/, key: 'err.be.modelIdMissing', german: true },
  { re: /Prompt darf nicht leer sein/, key: 'err.be.promptEmpty', german: true },
  { re: /Profile-ID darf nicht leer sein/, key: 'err.be.profileIdEmpty', german: true },
  { re: /(\S+) ist nicht vollstaendig geladen -- es fehlt noch: ([^\n]*)/, key: 'err.be.incomplete', german: true },
  { re: /kelvra-generate fehlt: (.*)/, key: 'err.be.generatorMissing', german: true },
  { re: /kelvra-generate fehlgeschlagen/, key: 'err.be.generatorFailed', german: true },
  { re: /(\S+) konnte nicht geloescht werden/, key: 'err.be.deleteFailed', german: true },
  { re: /entladen nicht moeglich/, key: 'err.be.unloadFailed', german: true },
];

export interface Explanation {
  key: string;
  args: string[];
  german: boolean;
}

/** The rule a failure text matches, if any. */
export function explain(text: string): Explanation | null {
  for (const rule of RULES) {
    const m = rule.re.exec(text);
    if (m) return { key: rule.key, args: m.slice(1), german: rule.german === true };
  }
  return null;
}

/**
 * What to show for a failure: a lead line (null when the original says it best) and the
 * original text, which stays visible for reports.
 */
export function describe(
  text: string,
  lang: 'de' | 'en',
  t: (key: string, ...args: unknown[]) => string,
): { lead: string | null; detail: string } {
  const ex = explain(text);
  if (!ex || (ex.german && lang === 'de')) return { lead: null, detail: text };
  return { lead: t(ex.key, ...ex.args), detail: text };
}
