// The window sizes the panel's layout is checked at (a laptop and a small window), and a page
// made ready at one of them.
import { DEMO_MODEL, openPanel, waitUntil } from './harness.mjs';

export const SIZES = [
  { name: 'wide', width: 1280, height: 800 },
  { name: 'small', width: 800, height: 600 },
];

/** The panel opened afresh at `size` in `lang`, its server (started when stopped) ready. */
export async function readyAt(page, panel, lang, size) {
  await page.setViewportSize({ width: size.width, height: size.height });
  if (!(await panel.call('ServerStatus')).running) {
    await panel.call('StartServer', { modelId: DEMO_MODEL.id, profileId: '', port: panel.serverPort, bindAll: false });
  }
  await openPanel(page, panel, lang);
  await waitUntil(async () => !(await page.getByTestId('generate').isDisabled()), 'Generate enabled (server ready)', 60000);
}
