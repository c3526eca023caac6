// Browser test of the folder choice while the panel's server runs: the view says that the
// server keeps its folders until it starts again, a move is refused with the reason, and
// changing only the folder still works.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { DEMO_MODEL, openPanel, panelAndBrowser, shot, waitUntil } from './harness.mjs';

const ctx = panelAndBrowser({ server: true, model: true });

const TEXTS = {
  de: {
    note: 'Ein anderer Ordner gilt für den laufenden Server erst ab seinem nächsten Start.',
    refused: 'Der Server läuft und liest aus diesem Ordner – erst im Server-Reiter stoppen, dann verschieben',
    move: 'Verschieben',
    close: 'Schließen',
  },
  en: {
    note: 'A folder changed here reaches the running server only when it is next started.',
    refused: 'The server is running and reads from this folder – stop it in the Server tab first, then move.',
    move: 'Move',
    close: 'Close',
  },
};

describe('folder choice while the server runs', () => {
  test('the note, the refused move, and only the folder changed', async () => {
    const { page, panel } = ctx;
    await waitUntil(async () => (await panel.call('ServerStatus')).running, 'the automatic server start', 60000);
    const defaults = await panel.call('GetFolders');
    const row = page.getByTestId('folder-models');
    for (const lang of ['de', 'en']) {
      const tx = TEXTS[lang];
      await page.setViewportSize({ width: 1280, height: 800 });
      await openPanel(page, panel, lang);
      await page.getByTestId('advanced-toggle').click();
      await page.locator('[data-view="settings"]').click();
      await page.getByTestId('folder-server-note').filter({ hasText: tx.note }).waitFor();

      await row.getByTestId('folder-change').click();
      await row.getByRole('textbox').fill(join(panel.root, `elsewhere-${lang}`));
      await row.getByTestId('folder-editor').locator('button[type=submit]').click();
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('button', { name: tx.move, exact: true }).click();
      const lead = dialog.getByTestId('folder-move-error').getByTestId('error-lead');
      await lead.waitFor();
      assert.equal((await lead.textContent()).trim(), tx.refused);
      await shot(page, `folders-server-refused-${lang}`);
      assert.ok(existsSync(join(defaults.models.path, DEMO_MODEL.file)), 'nothing moved');
      assert.equal((await panel.call('GetSettings')).models_dir, 'models', 'nothing changed');
      await dialog.getByRole('button', { name: tx.close, exact: true }).click();
      await dialog.waitFor({ state: 'detached' });
    }

    // Changing only the folder is fine; the running server keeps its own until restarted.
    const only = join(panel.root, 'only-the-folder');
    await row.getByTestId('folder-change').click();
    await row.getByRole('textbox').fill(only);
    await row.getByTestId('folder-editor').locator('button[type=submit]').click();
    await page.getByRole('dialog').getByRole('button', { name: 'Only change the folder', exact: true }).click();
    await waitUntil(async () => (await row.locator('[data-path="models"]').textContent()).trim() === only, 'the new folder shown');
    assert.equal((await panel.call('GetSettings')).models_dir, only);
    assert.ok((await panel.call('ServerStatus')).running, 'the server was left running');
    await page.getByTestId('folder-server-note').waitFor();
  });
});
