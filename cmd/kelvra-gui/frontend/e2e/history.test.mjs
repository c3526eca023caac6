// Browser tests of the history view against `kelvra-gui --serve` with its own kelvra-server
// on the demo engine: images made in the generation view, listed, reused and deleted.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, screenshotDir, shot, startPanel, useLang, waitUntil } from './harness.mjs';

let panel;
let browser;
let page;

before(async () => {
  panel = await startPanel({ server: true, model: true });
  browser = await launchBrowser();
  page = browser.page;
  mkdirSync(screenshotDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  if (panel) assert.equal(await panel.stop(), 0);
});

async function open(p, lang) {
  await p.goto(panel.url);
  await p.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
  await useLang(p, lang);
}

async function showHistory(p) {
  await p.locator('[data-view="history"]').click();
  await p.getByTestId('history-view').waitFor();
}

/** Generates one image from the form as it is; resolves with the saved path. */
async function generate(prompt) {
  await page.locator('[data-view="generate"]').click();
  if (prompt !== undefined) await page.getByTestId('prompt').fill(prompt);
  await waitUntil(async () => !(await page.getByTestId('generate').isDisabled()), 'the generate button to be enabled', 90000);
  // The last picture stays until the new one replaces it: wait for the new saved path.
  const savedText = async () => ((await page.getByTestId('saved-at').count()) ? page.getByTestId('saved-at').textContent() : '');
  const before = await savedText();
  await page.getByTestId('generate').click();
  const saved = await waitUntil(async () => {
    const now = await savedText();
    return now && now !== before ? now : null;
  }, 'the new picture', 60000);
  return /: (.+\.png)\s*$/.exec(saved)[1];
}

/** Switches the language under open dialogs: closes them, switches, opens them again. */
async function relang(lang, reopen) {
  for (let i = 0; i < 3 && (await page.getByRole('dialog').count()) > 0; i++) await page.keyboard.press('Escape');
  await useLang(page, lang);
  await reopen();
}

const prompts = async (p) => (await p.getByTestId('history-prompt').allTextContents()).map((s) => s.trim());

describe('history view', () => {
  test('empty, then every generated image on top with its prompt, also in a second page', async () => {
    await open(page, 'de');
    await showHistory(page);
    await page.getByTestId('history-empty').waitFor();
    assert.equal((await page.getByTestId('history-empty').textContent()).trim(), 'Noch keine Bilder. Was du generierst, erscheint hier.');
    await shot(page, 'history-empty-de');
    await useLang(page, 'en');
    assert.equal((await page.getByTestId('history-empty').textContent()).trim(), 'No images yet. What you generate appears here.');
    await shot(page, 'history-empty-en');
    await useLang(page, 'de');

    await page.locator('[data-view="generate"]').click();
    await page.getByTestId('base').selectOption('512');
    await generate('a lighthouse at dusk\nsecond line of the prompt');
    await generate('a red fox in the snow');

    // A second page that only watches the history.
    const other = await browser.context.newPage();
    await open(other, 'en');
    await showHistory(other);
    await waitUntil(async () => (await prompts(other)).length === 2, 'the second page to list two images');

    const third = await generate('a quay at night');
    await waitUntil(async () => (await prompts(other))[0] === 'a quay at night', 'the new image on the second page');
    assert.deepEqual(await prompts(other), ['a quay at night', 'a red fox in the snow', 'a lighthouse at dusk']);
    assert.equal(await other.locator(`[data-testid="history-item"][data-path="${third}"]`).count(), 1);
    await other.close();

    await showHistory(page);
    assert.deepEqual(await prompts(page), ['a quay at night', 'a red fox in the snow', 'a lighthouse at dusk']);
    assert.match(await page.getByTestId('history-count').textContent(), /3 Bilder/);
    // The grid shows thumbnails, not the full images.
    await waitUntil(
      async () => (await page.locator('[data-testid="history-item"] img').evaluateAll((imgs) => imgs.every((i) => i.complete && i.naturalWidth > 0))),
      'the thumbnails to load',
    );
    const sizes = await page.locator('[data-testid="history-item"] img').evaluateAll((imgs) => imgs.map((i) => [i.naturalWidth, i.naturalHeight]));
    assert.deepEqual(sizes, [[256, 256], [256, 256], [256, 256]]);
    // One date form per language, shown whole under each picture (a long one was cut off).
    const dates = () =>
      page.getByTestId('history-date').evaluateAll((els) =>
        els.map((e) => ({
          text: e.textContent,
          whole: e.scrollWidth <= e.clientWidth && e.getBoundingClientRect().right <= e.closest('[data-testid="history-item"]').getBoundingClientRect().right,
        })),
      );
    const inForm = async (form) => {
      const seen = await dates();
      assert.equal(seen.length, 3);
      for (const d of seen) {
        assert.match(d.text, form);
        assert.ok(d.whole, `${d.text} cut off`);
      }
    };
    await inForm(/^\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}$/);
    await shot(page, 'history-grid-de');
    await useLang(page, 'en');
    await inForm(/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/);
    await shot(page, 'history-grid-en');
  });

  test('details and "Use again": the form is filled and makes the same seed', async () => {
    await useLang(page, 'de');
    await showHistory(page);
    const oldest = page.getByTestId('history-item').nth(2);
    const openOldest = async () => {
      await oldest.click();
      await page.getByTestId('history-detail').waitFor();
      await page.locator('[data-testid="history-detail"] img').evaluate((img) => img.decode());
    };
    await openOldest();
    assert.equal(await page.getByTestId('detail-prompt').textContent(), 'a lighthouse at dusk\nsecond line of the prompt');
    const rows = await page.getByTestId('detail-rows').textContent();
    assert.match(rows, /Größe\s*512 × 512/);
    const seed = /Seed\s*(\d+)/.exec(rows)[1];
    assert.notEqual(seed, '0');
    await shot(page, 'history-detail-de');
    await relang('en', openOldest);
    assert.match(await page.getByTestId('detail-rows').textContent(), /Size\s*512 × 512/);
    await shot(page, 'history-detail-en');
    await relang('de', openOldest);

    // Something else in the form first, so the reuse is seen.
    await page.getByTestId('history-reuse').click();
    await page.getByTestId('generate-view').waitFor();
    assert.equal(await page.getByTestId('prompt').inputValue(), 'a lighthouse at dusk\nsecond line of the prompt');
    assert.equal(await page.getByTestId('seed').inputValue(), seed);
    assert.equal(await page.getByTestId('base').inputValue(), '512');
    assert.equal(await page.getByTestId('aspect').inputValue(), '1:1');

    const again = await generate();
    const top = (await panel.call('ListImages', 0, 1)).items[0];
    assert.equal(top.path, again);
    assert.equal(String(top.record.seed), seed);
    assert.equal(top.record.prompt, 'a lighthouse at dusk\nsecond line of the prompt');
  });

  test('delete asks first, then removes the image and its record', async () => {
    await showHistory(page);
    const item = page.getByTestId('history-item').first();
    const path = await item.getAttribute('data-path');
    const record = path.replace(/\.png$/, '.md');
    assert.ok(existsSync(path) && existsSync(record));
    const before = (await prompts(page)).length;

    const ask = async () => {
      await item.click();
      await page.getByTestId('history-delete').click();
      await page.getByTestId('history-delete-question').waitFor();
    };
    await ask();
    await shot(page, 'history-delete-de');
    // Escape closes only the question: the detail is back.
    await page.keyboard.press('Escape');
    await page.getByTestId('history-detail').waitFor();
    await relang('en', ask);
    assert.match(await page.getByTestId('history-delete-question').textContent(), /will be deleted for good/);
    await shot(page, 'history-delete-en');
    await relang('de', ask);
    await page.getByTestId('history-delete-confirm').click();
    await page.getByTestId('history-delete-question').waitFor({ state: 'detached' });

    await waitUntil(async () => (await prompts(page)).length === before - 1, 'the image to leave the grid');
    assert.equal(await page.locator(`[data-path="${path}"]`).count(), 0);
    assert.equal(existsSync(path), false);
    assert.equal(existsSync(record), false);
    assert.equal(await page.getByTestId('history-detail').count(), 0);
  });
});
