// Browser test of a reload in the middle of a generation: the page shows the running job and
// then its picture, in both languages and at both sizes.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, screenshotDir, shot, startPanel, waitUntil } from './harness.mjs';
import { readyAt, SIZES } from './sizes.mjs';

let panel;
let browser;
let page;

before(async () => {
  // Runs long enough to reload in the middle of one.
  panel = await startPanel({ server: true, model: true, env: { KELVRA_DEMO_JOB_MS: '4000' } });
  browser = await launchBrowser();
  page = browser.page;
  mkdirSync(screenshotDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  if (panel) assert.equal(await panel.stop(), 0);
});

describe('a reload during a generation', () => {
  for (const [lang, size, text] of [
    ['de', SIZES[0], /Eine Generierung läuft; ihr Bild erscheint hier/],
    ['en', SIZES[1], /A generation is running; its image appears here/],
  ]) {
    test(`shows the running job, then its picture (${lang}, ${size.width}×${size.height})`, async () => {
      await readyAt(page, panel, lang, size);
      const seed = String(1000 + Math.floor(Math.random() * 100000));
      await page.getByTestId('seed').fill(seed);
      await page.getByTestId('generate').click();
      await page.getByTestId('progress').waitFor({ timeout: 30000 });
      await page.reload();
      await page.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
      const other = page.getByTestId('other-job');
      await other.waitFor({ timeout: 30000 });
      assert.match(await other.textContent(), text);
      await shot(page, `reload-running-${size.name}-${lang}`);
      // The job's own picture replaces the note (its seed is in the file name).
      await waitUntil(async () => {
        const saved = (await page.getByTestId('saved-at').count()) ? await page.getByTestId('saved-at').textContent() : '';
        return saved.includes(`_${seed}.png`);
      }, 'the running job\'s picture', 60000);
      assert.equal(await other.count(), 0);
    });
  }
});
