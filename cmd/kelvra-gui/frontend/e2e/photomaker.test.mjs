// Browser tests of the reference-photo view against `kelvra-gui --serve`, with the real
// kelvra-generate and the demo engine's sd-cli in the temporary installation.
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, screenshotDir, shot, startPanel, useLang } from './harness.mjs';

let panel;
let browser;
let page;

/** The catalogue's PhotoMaker entry, switched on, and its files in place; kelvra-generate in bin/. */
function installPhotoMaker(root) {
  const bin = process.env.KELVRA_BUILD_BIN ?? fileURLToPath(new URL('../../../../build/bin/', import.meta.url));
  copyFileSync(join(bin, 'kelvra-generate'), join(root, 'bin', 'kelvra-generate'));
  chmodSync(join(root, 'bin', 'kelvra-generate'), 0o755);
  const catalogue = JSON.parse(readFileSync(join(root, 'config', 'models.json'), 'utf8'));
  const entry = catalogue.models.find((m) => m.id === 'photomaker-v1');
  entry.enabled = true;
  writeFileSync(join(root, 'config', 'models.json'), JSON.stringify(catalogue, null, 2));
  mkdirSync(join(root, 'models'), { recursive: true });
  for (const f of [entry.file_name, entry.vae_file, entry.photo_maker_file]) {
    writeFileSync(join(root, 'models', f), `KELVRA-TEST-CHECKPOINT ${f}\n`);
  }
  const faces = join(root, 'faces of one person');
  mkdirSync(faces, { recursive: true });
  writeFileSync(join(faces, 'front.jpg'), 'a face');
  return faces;
}

let faces;

before(async () => {
  // Each engine step takes a moment, so the live log can be seen while the run lasts.
  panel = await startPanel({ server: true, env: { KELVRA_DEMO_JOB_MS: '3000' } });
  browser = await launchBrowser();
  page = browser.page;
  mkdirSync(screenshotDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  if (panel) assert.equal(await panel.stop(), 0);
});



describe('reference-photo view', () => {
  test('appears with a downloaded model, which it chooses; the folder is typed without a dialog', async () => {
    await page.goto(panel.url);
    await page.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
    await useLang(page, 'de');
    assert.equal(await page.locator('[data-view="photomaker"]').count(), 0);

    faces = installPhotoMaker(panel.root);
    await panel.call('DebugEmit', 'models:changed', { reason: 'downloaded', id: 'photomaker-v1' });
    await page.locator('[data-view="photomaker"]').click();
    await page.getByTestId('pm-prompt').waitFor();
    // Only photomaker-v1 is downloaded: the choice moves there from photomaker-v2.
    assert.equal(await page.getByTestId('pm-model').inputValue(), 'photomaker-v1');
    assert.equal(await page.getByTestId('pm-dir').getAttribute('placeholder'), '(noch nichts gewaehlt)');
    assert.equal(await page.getByTestId('pm-generate').isDisabled(), true, 'no folder yet');
    await shot(page, 'photomaker-de');
    await useLang(page, 'en');
    await shot(page, 'photomaker-en');
    await useLang(page, 'de');

    // The panel in a browser has no folder dialog: the message shows and the field takes typing.
    await page.getByTestId('pm-pick').click();
    await page.getByRole('alert').waitFor();
    assert.match(await page.getByRole('alert').textContent(), /Ordnerauswahl gibt es nur im Fenster – bitte den Ordner eintippen/);
    assert.equal(await page.getByTestId('pm-dir').inputValue(), '', 'a failed pick keeps the folder');
    await page.getByTestId('pm-dir').fill(faces);
  });

  test('a run shows its live log, then the picture replaces it', async () => {
    await page.getByTestId('pm-steps').fill('5');
    await page.getByTestId('pm-seed').fill('7');
    await page.getByTestId('pm-generate').click();
    assert.equal((await page.getByTestId('pm-generate').textContent()).trim(), 'kelvra-generate laeuft … (kann mehrere Minuten dauern)');
    await page.getByTestId('pm-log').locator('div').first().waitFor({ timeout: 30000 });
    assert.equal(await page.getByRole('alert').count(), 0, 'the error is cleared on a new run');
    await shot(page, 'photomaker-busy-de');
    await page.getByTestId('pm-picture').waitFor({ timeout: 60000 });
    assert.equal(await page.getByTestId('pm-log').count(), 0);
    assert.match(await page.getByTestId('pm-last-run').textContent(), /^letzter Lauf: \d+,\d s · \d+ KB$/);
    await page.getByTestId('pm-reveal').waitFor();
    const natural = await page.getByTestId('pm-picture').evaluate((img) => img.naturalWidth);
    assert.ok(natural > 0);
    const out = join(panel.root, 'output');
    assert.ok(existsSync(out));
    // The image has its record like every other: the history knows its prompt and model.
    const listed = (await panel.call('ListImages', 0, 10)).items.find((e) => e.record?.model === 'photomaker-v1');
    assert.ok(listed, 'the reference-photo image is listed with its record');
    assert.equal(listed.record.seed, 7);
    await shot(page, 'photomaker-result-de');
    await useLang(page, 'en');
    assert.match(await page.getByTestId('pm-last-run').textContent(), /^last run: /);
    await shot(page, 'photomaker-result-en');
    await useLang(page, 'de');
  });

  test('a failing run shows the message, and neither log nor picture', async () => {
    await page.getByTestId('pm-dir').fill(join(panel.root, 'no such folder'));
    await page.getByTestId('pm-generate').click();
    await page.getByRole('alert').waitFor();
    assert.equal(
      (await page.getByRole('alert').textContent()).replace(/^!/, '').trim(),
      `Referenz-Verzeichnis ungueltig: ${join(panel.root, 'no such folder')}`,
    );
    assert.equal(await page.getByTestId('pm-picture').count(), 0);
    assert.equal(await page.getByTestId('pm-log').count(), 0);
    await shot(page, 'photomaker-error-de');
  });
});
