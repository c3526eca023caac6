import type { TextTable } from './types';

export const texts: TextTable = {
  'pm.title': { de: 'PhotoMaker', en: 'PhotoMaker' },
  'pm.lastRun': { de: 'letzter Lauf: {0} s · {1} KB', en: 'last run: {0} s · {1} KB' },
  'pm.notDownloaded': {
    de: 'PhotoMaker-Modell nicht heruntergeladen — bitte im Modelle-Tab laden.',
    en: 'PhotoMaker model not downloaded — get it from the Models tab.',
  },
  'pm.intro': {
    de: 'SDXL + Identity-Adapter. 3-5 Frontal-Fotos einer Person waehlen, dann Prompt mit Trigger-Wort "img" formulieren ("a portrait of img man as ...").',
    en: 'SDXL + identity adapter. Pick 3-5 frontal photos of a person, then write a prompt that contains the trigger word "img" ("a portrait of img man as ...").',
  },
  'pm.model': { de: 'PhotoMaker-Variante', en: 'PhotoMaker variant' },
  'pm.steps': { de: 'Schritte (0 = Vorgabe des Modells, 50)', en: 'Steps (0 = model default 50)' },
  'pm.seed': { de: 'Seed (0 = zufällig)', en: 'Seed (0 = random)' },
  'pm.refDir': { de: 'Referenz-Fotos-Ordner', en: 'Reference photos folder' },
  'pm.refDirNone': { de: '(noch nichts gewaehlt)', en: '(none selected yet)' },
  'pm.pick': { de: 'Ordner waehlen', en: 'Pick folder' },
  'pm.generate': { de: 'Generieren', en: 'Generate (CLI)' },
  'pm.busy': {
    de: 'kelvra-generate laeuft … (kann mehrere Minuten dauern)',
    en: 'kelvra-generate running … (may take several minutes)',
  },
  // Ours to word: where the folder dialog is missing (the panel in a browser), the folder is typed.
  'pm.typeFolder': { de: 'Ordnerpfad eintippen', en: 'Type the folder path' },
};
