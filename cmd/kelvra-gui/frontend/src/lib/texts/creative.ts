import type { TextTable } from './types';

// Image to image, the mask painter, LoRAs and upscaling.
export const texts: TextTable = {
  'src.title': { de: 'Vorlage (Bild zu Bild)', en: 'Source image (image to image)' },
  'src.empty': {
    de: 'Bild wählen, hier ablegen oder einfügen (PNG, JPEG, WebP)',
    en: 'Choose, drop or paste a picture here (PNG, JPEG, WebP)',
  },
  'src.choose': { de: 'Bild wählen …', en: 'Choose picture …' },
  'src.remove': { de: 'Vorlage entfernen', en: 'Remove source' },
  'src.loading': { de: 'Lese Bild …', en: 'Reading picture …' },
  'src.alt': { de: 'Vorlage {0}', en: 'Source {0}' },
  'src.size': { de: '{0} × {1} px → erzeugt in {2} × {3} px', en: '{0} × {1} px → made at {2} × {3} px' },
  'src.strength': { de: 'Stärke', en: 'Strength' },
  'src.strengthHint': {
    de: 'Wie stark sich das Bild ändern darf: wenig hält die Vorlage, 1,0 malt fast neu.',
    en: 'How much the picture may change: low keeps the source, 1.0 paints almost anew.',
  },
  'src.useAsSource': { de: 'Als Vorlage verwenden', en: 'Use as source' },
  'src.dropHere': { de: 'Hier ablegen: als Vorlage verwenden', en: 'Drop here: use as source' },
  'src.taken': { de: 'Vorlage: {0}', en: 'Source: {0}' },
  'src.err.type': { de: 'Die Datei ist kein PNG-, JPEG- oder WebP-Bild.', en: 'The file is not a PNG, JPEG or WebP picture.' },
  'src.err.bytes': { de: 'Das Bild ist größer als 50 MB.', en: 'The picture is larger than 50 MB.' },
  'src.err.side': {
    de: 'Das Bild ist auf einer Seite größer als 4096 Pixel.',
    en: 'The picture is larger than 4096 pixels on a side.',
  },
  'src.err.read': { de: 'Das Bild konnte nicht gelesen werden.', en: 'The picture could not be read.' },
  'src.busyDetailed': {
    de: 'Bild zu Bild: {0} × {1} px aus {2} …',
    en: 'Image to image: {0} × {1} px from {2} …',
  },
  'src.detail.source': { de: 'Vorlage', en: 'Source' },
  'src.detail.masked': { de: 'nur der gemalte Bereich', en: 'painted area only' },
  'src.detail.upscaled': { de: 'Vergrößert', en: 'Upscaled' },
  'src.why.layout': {
    de: 'Eine Vorlage geht nur mit dem Prompt, nicht mit dem Layout',
    en: 'A source image works with the prompt only, not with the layout',
  },

  'mask.title': { de: 'Maske (Inpainting)', en: 'Mask (inpainting)' },
  'mask.paint': { de: 'Maske malen', en: 'Paint mask' },
  'mask.done': { de: 'Fertig', en: 'Done' },
  'mask.hint': {
    de: 'Nur der gemalte Bereich wird neu berechnet. Pfeiltasten bewegen, Leertaste malt, B Pinsel, E Radierer, [ ] Größe, I umkehren, Entf leeren.',
    en: 'Only the painted area is redrawn. Arrow keys move, Space paints, B brush, E eraser, [ ] size, I invert, Delete clears.',
  },
  'mask.area': { de: 'Malfläche der Maske', en: 'Mask painting area' },
  'mask.brush': { de: 'Pinsel', en: 'Brush' },
  'mask.eraser': { de: 'Radierer', en: 'Eraser' },
  'mask.size': { de: 'Pinselgröße', en: 'Brush size' },
  'mask.clear': { de: 'Leeren', en: 'Clear' },
  'mask.invert': { de: 'Umkehren', en: 'Invert' },
  'mask.used': { de: 'Maske: {0} % des Bildes werden neu berechnet', en: 'Mask: {0} % of the picture is redrawn' },
  'mask.none': { de: 'Ohne Maske ändert sich das ganze Bild.', en: 'Without a mask the whole picture changes.' },

  'lora.title': { de: 'LoRAs', en: 'LoRAs' },
  'lora.none': {
    de: 'Keine LoRA-Dateien im LoRA-Ordner. LoRAs aus dem Katalog lädt die Modell-Ansicht.',
    en: 'No LoRA files in the LoRA folder. The Models view downloads LoRAs of the catalogue.',
  },
  'lora.add': { de: 'LoRA hinzufügen …', en: 'Add LoRA …' },
  'lora.weight': { de: 'Gewicht von {0}', en: 'Weight of {0}' },
  'lora.remove': { de: '{0} entfernen', en: 'Remove {0}' },
  'lora.full': { de: 'Höchstens 5 LoRAs je Bild', en: 'At most 5 LoRAs per image' },
  'lora.weightRange': { de: 'Gewicht von −2,0 bis 2,0', en: 'Weight from −2.0 to 2.0' },
  'lora.why': { de: 'Ein LoRA-Gewicht liegt nicht zwischen −2,0 und 2,0', en: 'A LoRA weight is not between −2.0 and 2.0' },
  'lora.families': { de: 'passt zu: {0}', en: 'fits: {0}' },
  'lora.catalogue': { de: 'LoRAs aus dem Katalog', en: 'LoRAs of the catalogue' },
  'lora.catalogueHint': {
    de: 'LoRA-Dateien kommen in den LoRA-Ordner und stehen dann im Generieren-Reiter zur Wahl.',
    en: 'LoRA files go into the LoRA folder and can then be picked in the Generate view.',
  },
  'lora.ready': { de: 'Im LoRA-Ordner', en: 'In the LoRA folder' },
  'lora.missing': { de: 'LoRA nicht im LoRA-Ordner: {0}', en: 'LoRA not in the LoRA folder: {0}' },

  'up.button': { de: 'Vergrößern {0}×', en: 'Upscale {0}×' },
  'up.busy': { de: 'Vergrößere {0}× …', en: 'Upscaling {0}× …' },
  'up.done': { de: 'Vergrößert gespeichert: {0}', en: 'Upscaled copy saved: {0}' },
  'up.cancelled': { de: 'Vergrößern abgebrochen', en: 'Upscaling cancelled' },
  'up.failed': { de: 'Vergrößern fehlgeschlagen: {0}', en: 'Upscaling failed: {0}' },
};
