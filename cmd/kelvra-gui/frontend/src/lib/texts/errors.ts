import type { TextTable } from './types';

// Short explanations of known failures; the original text is shown below them.
export const texts: TextTable = {
  'err.seedRange': {
    de: 'Der Seed ist zu groß: erlaubt sind ganze Zahlen bis 9007199254740991, −1 oder 0 für Zufall.',
    en: 'The seed is too large: whole numbers up to 9007199254740991 are allowed, −1 or 0 for random.',
  },
  'err.stepsRange': {
    de: 'Zu viele Schritte: erlaubt sind ganze Zahlen von 0 bis 150.',
    en: 'Too many steps: whole numbers from 0 to 150 are allowed.',
  },
  'err.net.offline': {
    de: 'Keine Verbindung zum Server der Modelle. Ist dieser Rechner online?',
    en: 'No connection to the model host. Is this computer online?',
  },
  'err.net.refused': {
    de: 'Der Server der Modelle hat die Verbindung abgelehnt. Später noch einmal versuchen.',
    en: 'The model host refused the connection. Try again later.',
  },
  'err.net.space': {
    de: 'Nicht genug freier Speicherplatz für den Download.',
    en: 'Not enough free disk space for the download.',
  },
  'err.net.token': {
    de: 'Für dieses Modell braucht es einen HuggingFace-Token (unter Einstellungen) mit Zugriff auf das Repo.',
    en: 'This model needs a HuggingFace token (under Settings) with access to the repo.',
  },
  'err.net.notFound': {
    de: 'Eine Datei des Modells gibt es beim Anbieter nicht mehr.',
    en: 'A file of this model no longer exists at the host.',
  },
  'err.engine': {
    de: 'Der Bildserver hat die Anfrage abgelehnt (Fehler {0}).',
    en: 'The image server refused the request (error {0}).',
  },
  'err.be.serverNotRunning': {
    de: 'Server laeuft nicht -- bitte erst im Server-Tab starten',
    en: 'The server is not running – start it in the Server tab first.',
  },
  'err.be.serverRunning': {
    de: 'Server laeuft bereits (PID {0}) -- erst stoppen',
    en: 'A server is already running (PID {0}) – stop it first.',
  },
  'err.be.modelRunning': {
    de: 'Modell laeuft -- erst Server stoppen',
    en: 'The server is running this model – stop the server first.',
  },
  'err.be.downloadRunning': { de: 'Download laeuft bereits', en: 'This download is already running.' },
  'err.be.downloadCancelFirst': {
    de: 'Download laeuft -- erst abbrechen',
    en: 'A download is running – cancel it first.',
  },
  'err.be.noDownload': { de: 'kein aktiver Download fuer {0}', en: 'No download running for {0}.' },
  'err.be.pickerWindowOnly': {
    de: 'Ordnerauswahl gibt es nur im Fenster – bitte den Ordner eintippen',
    en: 'Choosing a folder only works in the window – please type the folder.',
  },
  'err.be.refDir': { de: 'Referenz-Verzeichnis ungueltig: {0}', en: 'Invalid reference folder: {0}' },
  'err.be.refDirEmpty': {
    de: 'Referenz-Verzeichnis enthaelt kein Bild (png, jpg, webp, bmp): {0}',
    en: 'The reference folder holds no image (png, jpg, webp, bmp): {0}',
  },
  'err.be.shippedProfile': {
    de: 'Profil "{0}" wird mitgeliefert und laesst sich nicht loeschen',
    en: 'Profile "{0}" comes with Kelvra and cannot be deleted – only your own profiles and your own changes to shipped ones can be removed.',
  },
  'err.be.samePorts': {
    de: 'Engine-Port und OpenAI-Proxy-Port sind gleich ({0})',
    en: 'The engine port and the OpenAI proxy port are the same ({0}) – please choose different ports.',
  },
  'err.be.portRange': { de: 'Port {0} liegt ausserhalb von 1-65535', en: 'Port {0} is outside 1–65535.' },
  'err.be.noPath': { de: 'kein Pfad angegeben', en: 'No path given.' },
  'err.be.modelNotInCatalog': { de: 'Modell {0} nicht in models.json', en: 'Model {0} is not in models.json.' },
  'err.be.modelNotFound': { de: 'Modell {0} nicht gefunden', en: 'Model {0} not found.' },
  'err.be.modelIdMissing': { de: 'Modell-ID fehlt', en: 'No model chosen.' },
  'err.be.promptEmpty': { de: 'Prompt darf nicht leer sein', en: 'The prompt must not be empty.' },
  'err.be.profileIdEmpty': { de: 'Profile-ID darf nicht leer sein', en: 'The profile id must not be empty.' },
  'err.be.incomplete': {
    de: '{0} ist nicht vollstaendig geladen -- es fehlt noch: {1}',
    en: '{0} is not fully downloaded – still missing: {1}',
  },
  'err.be.generatorMissing': { de: 'kelvra-generate fehlt: {0}', en: 'kelvra-generate is missing: {0}' },
  'err.be.generatorFailed': { de: 'kelvra-generate fehlgeschlagen', en: 'kelvra-generate failed.' },
  'err.be.deleteFailed': { de: '{0} konnte nicht geloescht werden', en: '{0} could not be deleted.' },
  'err.be.unloadFailed': { de: 'entladen nicht moeglich', en: 'Unloading is not possible.' },
  'err.original': { de: 'Originalmeldung', en: 'Original message' },
  // the page was opened without a valid token
  'refused.title': { de: 'Dieser Link ist ungültig oder veraltet', en: 'This link is invalid or out of date' },
  'refused.text': {
    de: 'Das Kontrollzentrum antwortet nur der Adresse, die es bei seinem Start ausgibt – ein Lesezeichen oder eine Adresse ohne Schlüssel gilt nicht. Bitte die Adresse öffnen, die „kelvra-gui --serve“ zuletzt ausgegeben hat, oder das Kelvra-Fenster verwenden.',
    en: 'The control panel only answers the address it prints when it starts – a bookmark or an address without its key does not work. Please open the address that “kelvra-gui --serve” printed last, or use the Kelvra window.',
  },
};
