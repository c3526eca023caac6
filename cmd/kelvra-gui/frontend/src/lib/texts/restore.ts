import type { TextTable } from './types';

export const texts: TextTable = {
  'restore.drop': {
    de: 'Bild hier ablegen, um seine Einstellungen zu übernehmen',
    en: 'Drop the image here to take over its settings',
  },
  'restore.reading': { de: 'Lese Einstellungen …', en: 'Reading settings …' },
  'restore.none': { de: 'Keine Einstellungen im Bild gefunden', en: 'No settings found in the image' },
  'restore.applied': { de: 'Einstellungen übernommen aus {0}', en: 'Settings taken from {0}' },
  'restore.notApplied': { de: 'Nicht übernommen:', en: 'Not applied:' },
  'restore.modelMissing': { de: 'Modell nicht im Katalog: {0}', en: 'Model not in the catalogue: {0}' },
  'restore.modelOther': {
    de: 'Modell {0} – läuft gerade nicht; im Server-Reiter starten',
    en: 'Model {0} – not running now; start it in the Server tab',
  },
  'restore.layout': {
    de: 'Layout – das laufende Modell versteht keine Layouts (die Szene steht im Prompt)',
    en: 'Layout – the running model does not understand layouts (the scene is in the prompt)',
  },
  'restore.negative': {
    de: 'Negativer Prompt – wird mit dem laufenden Modell nicht gesendet: {0}',
    en: 'Negative prompt – not sent with the running model: {0}',
  },
  'restore.steps': { de: 'Schritte {0} – außerhalb von 0 bis 150', en: 'Steps {0} – outside 0 to 150' },
  'restore.size': {
    de: 'Größe {0} × {1} – im Formular nicht wählbar',
    en: 'Size {0} × {1} – not available in the form',
  },
  'restore.guidance': { de: 'Guidance {0} – kein Feld im Formular', en: 'Guidance {0} – no field in the form' },
  'restore.sampler': { de: 'Sampler {0} – kein Feld im Formular', en: 'Sampler {0} – no field in the form' },
  'restore.lora': { de: 'LoRA {0} ({1}) – kein Feld im Formular', en: 'LoRA {0} ({1}) – no field in the form' },
  'restore.strength': {
    de: 'Stärke {0} (Bild zu Bild) – kein Feld im Formular',
    en: 'Strength {0} (image to image) – no field in the form',
  },
  'restore.close': { de: 'Schließen', en: 'Close' },
};
