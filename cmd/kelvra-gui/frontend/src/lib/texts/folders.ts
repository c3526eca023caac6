import type { TextTable } from './types';

export const texts: TextTable = {
  'fold.change': { de: 'Ändern …', en: 'Change …' },
  'fold.default': { de: 'Standard', en: 'Default' },
  'fold.defaultTitle': { de: 'Zurück zum Standardordner: {0}', en: 'Back to the default folder: {0}' },
  'fold.isDefault': { de: 'Standard', en: 'default' },
  'fold.newPath': { de: 'Neuer Ordner für {0}', en: 'New folder for {0}' },
  'fold.pick': { de: 'Ordner wählen …', en: 'Choose folder …' },
  'fold.apply': { de: 'Übernehmen', en: 'Apply' },
  'fold.cancel': { de: 'Abbrechen', en: 'Cancel' },
  'fold.models': { de: 'die Modelle', en: 'the models' },
  'fold.output': { de: 'die Bilder', en: 'the images' },
  'fold.titleModels': { de: 'Ordner für die Modelle ändern', en: 'Change the models folder' },
  'fold.titleOutput': { de: 'Ordner für die Bilder ändern', en: 'Change the images folder' },
  'fold.question': {
    de: 'Die vorhandenen Dateien ({0}) in den neuen Ordner verschieben?',
    en: 'Move the existing files ({0}) to the new folder?',
  },
  'fold.from': { de: 'Bisher', en: 'Now' },
  'fold.to': { de: 'Neu', en: 'New' },
  'fold.onlyNote': {
    de: '„Nur Ordner ändern“ lässt die Dateien im bisherigen Ordner; was neu dazukommt, landet im neuen.',
    en: '“Only change the folder” leaves the files in the current folder; whatever comes next goes to the new one.',
  },
  'fold.move': { de: 'Verschieben', en: 'Move' },
  'fold.only': { de: 'Nur Ordner ändern', en: 'Only change the folder' },
  'fold.close': { de: 'Schließen', en: 'Close' },
  'fold.moving': { de: 'Verschiebe {0} von {1} Dateien ({2} von {3}) …', en: 'Moving {0} of {1} files ({2} of {3}) …' },
  'fold.moved': { de: 'Verschoben: {0}.', en: 'Moved: {0}.' },
  'fold.changed': { de: 'Ordner geändert.', en: 'Folder changed.' },
  'fold.kept': {
    de: 'Im bisherigen Ordner geblieben, weil der neue schon gleichnamige Dateien hat:',
    en: 'Left in the previous folder because the new one already has files of the same name:',
  },
  'fold.serverKeeps': {
    de: 'Ein anderer Ordner gilt für den laufenden Server erst ab seinem nächsten Start.',
    en: 'A folder changed here reaches the running server only when it is next started.',
  },
};
