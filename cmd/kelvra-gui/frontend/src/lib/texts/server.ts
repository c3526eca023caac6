import type { TextTable } from './types';

export const texts: TextTable = {
  'server.title': { de: 'Server', en: 'Server' },
  'server.running': { de: 'läuft – PID {0}, {1} Uptime', en: 'running – PID {0}, {1} uptime' },
  'srv.starting': { de: 'startet …', en: 'starting …' },
  'server.stopped': { de: 'gestoppt', en: 'stopped' },
  'srv.foreign': {
    de: 'Auf diesem Port antwortet bereits ein Server, den dieses Fenster nicht gestartet hat — Generieren funktioniert. Zum Beenden die Reset-Notbremse rechts benutzen.',
    en: 'A server is already answering on this port that this window did not start — generating works. Use the reset button on the right to shut it down.',
  },
  'srv.startingNote': {
    de: 'Der Server laedt das Modell. Bei grossen Modellen dauert das bis zu einer Minute; im Live-Log darunter steht, wie weit er ist. Antwortet er dauerhaft nicht, ist meist Port 18080 belegt.',
    en: 'The server is loading the model. With large models this can take up to a minute; the live log below shows the progress. If it never answers, port 18080 is usually taken.',
  },
  'srv.startingNotePort': {
    de: 'Der Server lädt das Modell. Bei großen Modellen dauert das bis zu einer Minute; im Live-Log darunter steht, wie weit er ist. Antwortet er dauerhaft nicht, ist meist Port {0} belegt.',
    en: 'The server is loading the model. With large models this can take up to a minute; the live log below shows the progress. If it never answers, port {0} is usually taken.',
  },
  'srv.noCompleteModel': {
    de: 'Noch kein Modell vollständig geladen. Im Reiter „Modelle“ eines herunterladen — der Server startet erst, wenn alle Dateien da sind.',
    en: 'No model is fully downloaded yet. Fetch one in the “Models” tab — the server only starts once all files are present.',
  },
  'server.model': { de: 'Modell', en: 'Model' },
  'server.notDownloaded': { de: 'nicht heruntergeladen', en: 'not downloaded' },
  'server.profile': { de: 'Profil', en: 'Profile' },
  'server.port': { de: 'OpenAI-Proxy-Port (Standard 18081)', en: 'OpenAI proxy port (default 18081)' },
  'server.bindAll': {
    de: 'Erreichbar im ganzen Netzwerk (alle Schnittstellen, 0.0.0.0)',
    en: 'Reachable from the whole network (all interfaces, 0.0.0.0)',
  },
  'server.keepAlive': {
    de: 'Modell entladen, wenn ungenutzt (gibt Speicher frei, z. B. für Ollama)',
    en: 'Unload the model when idle (frees memory, e.g. for Ollama)',
  },
  'server.keepAfter': { de: 'nach {0}', en: 'after {0}' },
  'server.keepNever': { de: 'nie', en: 'never' },
  'engine.loadedUntil': {
    de: 'Modell geladen – wird in {0} ohne Auftrag entladen',
    en: 'Model loaded – unloads in {0} without requests',
  },
  'engine.loadedKeep': { de: 'Modell geladen – bleibt geladen', en: 'Model loaded – stays loaded' },
  'engine.busy': { de: 'Modell geladen – rechnet gerade', en: 'Model loaded – working' },
  'engine.unloaded': {
    de: 'Modell entladen – wird beim nächsten Auftrag geladen (einige Sekunden)',
    en: 'Model unloaded – loads on the next request (a few seconds)',
  },
  'engine.loading': { de: 'Modell wird geladen …', en: 'Loading model …' },
  'engine.unloading': { de: 'Modell wird entladen …', en: 'Unloading model …' },
  'engine.unloadNow': { de: 'Jetzt entladen', en: 'Unload now' },
  'server.urlTitle': {
    de: 'Adresse für andere Programme (Basis-URL, z. B. in Vantoria → Bild-API):',
    en: 'Address for other programs (base URL, e.g. in Vantoria → Image API):',
  },
  'server.urlNote': {
    de: 'Der Endpunkt dahinter ist POST …/v1/images/generations (die Bild-API von OpenAI). Von anderen Rechnern aus muss das Netzwerk in Windows als „Privat“ eingestuft sein.',
    en: 'The endpoint behind it is POST …/v1/images/generations (the OpenAI images API). For other computers, Windows must classify the network as “Private”.',
  },
  'server.urlNoteFirewall': {
    de: 'Der Endpunkt dahinter ist POST …/v1/images/generations (die Bild-API von OpenAI). Von anderen Rechnern aus muss die Firewall dieses Rechners eingehende Verbindungen für Kelvra erlauben.',
    en: 'The endpoint behind it is POST …/v1/images/generations (the OpenAI images API). For other computers, this computer’s firewall must allow incoming connections for Kelvra.',
  },
  'server.urlHost': { de: 'Rechnername', en: 'computer name' },
  'server.urlLocal': { de: 'nur dieser Rechner', en: 'this computer only' },
  'server.copy': { de: 'Kopieren', en: 'Copy' },
  'server.copied': { de: 'kopiert', en: 'copied' },
  'server.apiKey': {
    de: 'Zugriffsschlüssel – andere Rechner tragen ihn als API-Schlüssel ein:',
    en: 'Access key – other computers enter it as their API key:',
  },
  'server.apiKeyNone': {
    de: 'kein Schlüssel – jeder im Netz darf Bilder anfordern',
    en: 'no key – anyone on the network may request images',
  },
  'server.noKeyConfirm': {
    de: 'Ohne Schlüssel im ganzen Netzwerk erreichbar sein – jeder im Netz darf Bilder anfordern und das Modell entladen',
    en: 'Serve the whole network without a key – anyone on the network may request images and unload the model',
  },
  'server.apiKeyGenerate': { de: 'Erzeugen', en: 'Generate' },
  'server.apiKeyOn': {
    de: 'Gilt ab dem nächsten Serverstart. Anfragen von diesem Rechner brauchen ihn nicht.',
    en: 'Applies from the next server start. Requests from this computer do not need it.',
  },
  'server.apiKeyOff': {
    de: 'Ohne Schlüssel startet der Server im ganzen Netzwerk nur, wenn du unten ausdrücklich „ohne Schlüssel“ wählst.',
    en: 'Without a key the server starts for the whole network only if you choose “without a key” below.',
  },
  'server.apiKeyRunning': { de: 'Zum Ändern den Server stoppen.', en: 'Stop the server to change it.' },
  'server.start': { de: 'Starten', en: 'Start' },
  'server.stop': { de: 'Stoppen', en: 'Stop' },
  'server.restart': { de: 'Neu starten', en: 'Restart' },
  'server.showPolls': { de: 'Statusabfragen des Panels zeigen', en: 'Show the panel’s status polls' },
  'server.clearLog': { de: 'Log leeren', en: 'Clear log' },
  'server.reset': { de: 'Notbremse', en: 'Reset (force)' },
  'server.resetTitle': {
    de: 'Notbremse: alle kelvra-server / sd-server Prozesse killen + .kelvra-server.pid löschen',
    en: 'Force-kill all kelvra-server / sd-server processes + remove .kelvra-server.pid',
  },
  'server.resetConfirm': {
    de: 'Alle kelvra-server / sd-server / sd Prozesse killen und stale PID-Datei löschen?',
    en: 'Kill all kelvra-server / sd-server / sd processes and remove stale PID file?',
  },
  'server.liveLog': { de: 'Live-Log', en: 'Live log' },
  'server.lines': { de: '{0} Zeilen', en: '{0} lines' },
};
