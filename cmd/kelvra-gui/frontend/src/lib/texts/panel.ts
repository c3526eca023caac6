import type { TextTable } from './types';

// The large image viewer, the recent results, the connection to the panel's service.
export const texts: TextTable = {
  'viewer.prev': { de: 'Vorheriges Bild', en: 'Previous image' },
  'err.details': { de: 'Technische Details', en: 'Technical details' },
  'viewer.next': { de: 'Nächstes Bild', en: 'Next image' },
  'viewer.copy': { de: 'Bild kopieren', en: 'Copy image' },
  'viewer.copied': { de: 'Bild kopiert.', en: 'Image copied.' },
  'viewer.copyFailed': {
    de: 'Das Bild ließ sich nicht kopieren; „Speichern“ legt es als Datei ab.',
    en: 'The image could not be copied; “Save” stores it as a file.',
  },
  'viewer.save': { de: 'Speichern', en: 'Save' },
  'viewer.close': { de: 'Schließen', en: 'Close' },
  'viewer.open': { de: 'Groß ansehen', en: 'View large' },
  'gen.timeLeft': { de: 'noch etwa {0} s', en: 'about {0} s left' },
  'gen.doneTitle': { de: '✓ Bild fertig – Kelvra', en: '✓ Image ready – Kelvra' },
  'gen.doneNotice': { de: 'Das Bild ist fertig.', en: 'The image is ready.' },
  'models.act.use': { de: 'Dieses Modell verwenden', en: 'Use this model' },
  'more.title': { de: 'Weitere Möglichkeiten', en: 'More ways to make images' },
  'more.layoutWith': {
    de: 'Layout (Text und Objekte im Bild platzieren) kann „{0}“.',
    en: 'Layout (placing text and objects in the image) works with “{0}”.',
  },
  'more.layoutNone': {
    de: 'Layout (Text und Objekte im Bild platzieren) braucht ein Modell, das Layouts liest; der Katalog hat derzeit keins.',
    en: 'Layout (placing text and objects in the image) needs a model that reads layouts; the catalogue has none at the moment.',
  },
  'more.photos': {
    de: 'Bilder nach eigenen Referenz-Fotos (PhotoMaker) brauchen das Modell „{0}“.',
    en: 'Images after your own reference photos (PhotoMaker) need the model “{0}”.',
  },
  'more.download': { de: 'Herunterladen ({0})', en: 'Download ({0})' },
  'gen.recent': { de: 'Letzte Bilder', en: 'Recent images' },
  'gen.otherJob': {
    de: 'Eine Generierung läuft; ihr Bild erscheint hier, sobald es fertig ist.',
    en: 'A generation is running; its image appears here once it is done.',
  },
  'gen.shortcut': { de: 'Strg+Enter', en: 'Ctrl+Enter' },
  'gen.shortcutMac': { de: '⌘+Enter', en: '⌘+Enter' },
  'conn.lost': { de: 'Verbindung zum Kelvra-Dienst verloren', en: 'Lost the connection to the Kelvra service' },
  'conn.lostDetail': {
    de: 'Das Panel versucht es weiter und verbindet sich von selbst wieder, sobald der Dienst zurück ist.',
    en: 'The panel keeps trying and reconnects by itself once the service is back.',
  },
  'server.portRefused': {
    de: 'Nicht gestartet: Der Port muss eine Zahl von 1 bis 65535 sein (Erweitert → Server).',
    en: 'Not started: the port must be a number from 1 to 65535 (Advanced → Server).',
  },
  'gen.why.connection': { de: 'Die Verbindung zum Kelvra-Dienst fehlt.', en: 'The connection to the Kelvra service is missing.' },
};
