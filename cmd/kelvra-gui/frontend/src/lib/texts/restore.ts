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
    de: 'Größe {0} × {1} – mit dem laufenden Modell nicht möglich (Seiten 64–4096 px, Vielfache von {2})',
    en: 'Size {0} × {1} – not possible with the running model (sides 64–4096 px, multiples of {2})',
  },
  'restore.guidance': {
    de: 'Guidance {0} – außerhalb von 0 bis {1}',
    en: 'Guidance {0} – outside 0 to {1}',
  },
  'restore.sampler': { de: 'Sampler {0} – kennt die Engine nicht', en: 'Sampler {0} – not one the engine knows' },
  'restore.lora': { de: 'LoRA {0} ({1}) – nicht im LoRA-Ordner', en: 'LoRA {0} ({1}) – not in the LoRA folder' },
  'restore.strength': {
    de: 'Stärke {0} (Bild zu Bild) – außerhalb von 0,05 bis 1',
    en: 'Strength {0} (image to image) – outside 0.05 to 1',
  },
  'restore.source': {
    de: 'Ausgangsbild {0} – steckt nicht im Bild; bitte wieder wählen (die Stärke ist übernommen)',
    en: 'Source image {0} – not inside the image; choose it again (the strength is taken)',
  },
  'restore.sourceMask': {
    de: 'Ausgangsbild {0} mit Maske – steckt nicht im Bild; bitte wieder wählen und die Maske neu malen (die Stärke ist übernommen)',
    en: 'Source image {0} with a mask – not inside the image; choose it again and paint the mask anew (the strength is taken)',
  },
  'restore.close': { de: 'Schließen', en: 'Close' },
};
