import type { TextTable } from './types';

export const texts: TextTable = {
  'layout.scene': { de: 'Szene – Stil und Gesamtbild', en: 'Scene – style and overall picture' },
  'layout.hint': {
    de: 'In die Fläche ziehen: neues Rechteck · Rechteck ziehen: verschieben · Ecke unten rechts: Größe · Entf: löschen. Tastatur: Tab wählt ein Rechteck, Pfeile verschieben (Umschalt: 1 px), Umschalt+Alt+Pfeile ändern die Größe.',
    en: 'Drag on the canvas: new box · drag a box: move · bottom-right corner: resize · Del: remove. Keyboard: Tab selects a box, arrows move it (Shift: 1 px), Shift+Alt+arrows resize it.',
  },
  'layout.surface': { de: 'Layout-Fläche', en: 'Layout canvas' },
  'layout.example': { de: 'Beispiel', en: 'Example' },
  'layout.clear': { de: 'Leeren', en: 'Clear' },
  'layout.undo': { de: 'Rückgängig', en: 'Undo' },
  'layout.redo': { de: 'Wiederholen', en: 'Redo' },
  'layout.undoKey': { de: 'Rückgängig (Strg+Z)', en: 'Undo (Ctrl+Z)' },
  'layout.redoKey': { de: 'Wiederholen (Strg+Umschalt+Z)', en: 'Redo (Ctrl+Shift+Z)' },
  'layout.empty': {
    de: 'Noch keine Elemente – zieh in der Fläche ein Rechteck auf.',
    en: 'No elements yet – drag a box on the canvas.',
  },
  'layout.label.text': { de: 'Text', en: 'Text' },
  'layout.label.object': { de: 'Objekt', en: 'Object' },
  'layout.label.character': { de: 'Figur', en: 'Character' },
  'layout.caption': { de: 'Beschreibung (Aussehen, Stil, Farbe …)', en: 'Description (look, style, colour …)' },
  'layout.text': {
    de: 'Text, der im Bild stehen soll (Zeilenumbrüche werden übernommen)',
    en: 'Text to appear in the image (line breaks are kept)',
  },
  'layout.delete': { de: 'Entfernen', en: 'Remove' },
  'layout.experimental': {
    de: 'Layouts sind bei MOSS-Image experimentell: das Modell hält sich meist daran, aber nicht immer. Beschreibungen am besten auf Englisch.',
    en: 'Layouts are experimental in MOSS-Image: the model usually follows them, but not always. Descriptions work best in English.',
  },
  'layout.err.scene': { de: 'Die Szene braucht eine Beschreibung.', en: 'The scene needs a description.' },
  'layout.err.items': { de: 'Mindestens ein Element aufziehen.', en: 'Draw at least one element.' },
  'layout.err.caption': { de: 'Element {0}: Beschreibung fehlt.', en: 'Element {0}: description missing.' },
  'layout.err.text': { de: 'Element {0}: Text fehlt.', en: 'Element {0}: text missing.' },
};
