import type { TextTable } from './types';

export const texts: TextTable = {
  'app.title': { de: 'Kelvra Control Panel', en: 'Kelvra Control Panel' },
  'tab.generate': { de: 'Generieren', en: 'Generate' },
  'tab.photomaker': { de: 'PhotoMaker', en: 'PhotoMaker' },
  'tab.advanced': { de: 'Erweitert', en: 'Advanced' },
  'tab.server': { de: 'Server', en: 'Server' },
  'tab.models': { de: 'Modelle', en: 'Models' },
  'tab.profiles': { de: 'Profile', en: 'Profiles' },
  'tab.settings': { de: 'Einstellungen', en: 'Settings' },
  'close.title': { de: 'Bildserver wird beendet', en: 'The image server will stop' },
  'close.text': {
    de: 'Mit dem Fenster endet auch der Bildserver. Andere Programme – etwa Vantoria auf einem anderen Rechner – können dann keine Bilder mehr anfordern.',
    en: 'Closing the window also stops the image server. Other programs – such as Vantoria on another computer – can then no longer request images.',
  },
  'close.recent': {
    de: 'In der letzten halben Stunde haben Bilder angefordert: {0}',
    en: 'Requested images in the last half hour: {0}',
  },
  'close.dontAsk': { de: 'Nicht mehr fragen', en: "Don't ask again" },
  'close.cancel': { de: 'Offen lassen', en: 'Keep open' },
  'close.quit': { de: 'Beenden', en: 'Quit' },

  // Frame texts that are ours to word: language button, footer, view placeholders.
  'lang.toOther': { de: 'switch to English', en: 'auf Deutsch umschalten' },
  'footer.legal': { de: '© 2026 Kelvra · MIT-Lizenz', en: '© 2026 Kelvra · MIT licence' },
  'footer.site': { de: 'kelvra.app', en: 'kelvra.app' },
  'view.building': {
    de: 'Diese Ansicht wird gerade gebaut.',
    en: 'This view is being built.',
  },
};
