import type { TextTable } from './types';

export const texts: TextTable = {
  'set.title': { de: 'Einstellungen', en: 'Settings' },
  'set.paths': { de: 'Speicherorte', en: 'Locations' },
  'set.pathInstall': { de: 'Programm und Konfiguration', en: 'Program and configuration' },
  'set.pathModels': { de: 'Modelle', en: 'Models' },
  'set.pathOutput': { de: 'Bilder', en: 'Images' },
  'set.pathSettings': { de: 'Diese Einstellungen', en: 'These settings' },
  'set.pathLogs': { de: 'Protokolle (Server, alle Bildanfragen)', en: 'Logs (server, all image requests)' },
  'set.pathsNote': {
    de: 'Diese Orte ergeben sich aus dem Installationspfad; nur die Ordner für Modelle und Bilder lassen sich mit „Ändern …“ woanders hinlegen. Modelle und Bilder liegen bewusst außerhalb des Installationsverzeichnisses, damit sie ein Update überstehen und keine Administratorrechte brauchen.',
    en: 'These locations follow from the install path; only the models and images folders can be put elsewhere with “Change …”. Models and images deliberately live outside the installation directory so they survive an update and need no administrator rights.',
  },
  'set.pathsNoteInside': {
    de: 'Diese Orte ergeben sich aus dem Installationspfad; nur die Ordner für Modelle und Bilder lassen sich mit „Ändern …“ woanders hinlegen. Modelle und Bilder liegen hier im Installationsverzeichnis (Kelvra läuft aus seinem Ordner heraus); bei einem Update an dieser Stelle bleiben sie nur erhalten, wenn der Ordner nicht ersetzt wird.',
    en: 'These locations follow from the install path; only the models and images folders can be put elsewhere with “Change …”. Models and images lie inside the installation directory here (Kelvra runs from its own folder); an update in this place keeps them only if the folder is not replaced.',
  },
  'set.open': { de: 'Ordner öffnen', en: 'Open folder' },
  'set.hfToken': { de: 'HuggingFace Token (für Gated-Models)', en: 'HuggingFace token (for gated models)' },
  'set.hfNote': {
    de: 'Nur nötig für Modelle aus gesperrten HuggingFace-Repos. Bleibt sonst leer.',
    en: 'Only needed for models from gated HuggingFace repos. Leave empty otherwise.',
  },
  'set.hfLink': { de: 'Token erzeugen', en: 'Create token' },
  'set.advanced': { de: 'Erweitert', en: 'Advanced' },
  'set.sdPort': { de: 'Interner sd-server-Port', en: 'Internal sd-server port' },
  'set.sdPortNote': {
    de: 'Nicht der Port, den Clients ansprechen — das ist der OpenAI-Proxy-Port im Server-Reiter (Standard 18081). Dieser hier ist die interne Verbindung zur Engine (Standard 18080). Beide müssen verschieden sein. Ändern nur, wenn 18080 bereits belegt ist.',
    en: 'Not the port clients talk to — that is the OpenAI proxy port in the Server tab (default 18081). This one is the internal link to the engine (default 18080). The two must differ. Change only if 18080 is already taken.',
  },
  'set.logLevel': { de: 'Protokoll-Stufe', en: 'Log level' },
  'set.save': { de: 'Speichern', en: 'Save' },
  'set.saved': { de: 'gespeichert', en: 'saved' },
  'set.loading': { de: 'Lade settings.json …', en: 'Loading settings.json …' },
};
