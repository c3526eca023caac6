// Browser tests of the controls image makers expect: time left while sampling, "Use this model"
// after a download, and the history's search and favourites; both languages, both sizes.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { DEMO_MODEL, launchBrowser, openPanel, screenshotDir, shot, startPanel, useLang, waitUntil, watchCalls } from './harness.mjs';
import { lowContrast } from './contrast.mjs';
import { readyAt, SIZES } from './sizes.mjs';

let panel;
let browser;
let page;

before(async () => {
  // Runs of a few seconds, so the progress and its time left can be seen.
  panel = await startPanel({ server: true, model: true, env: { KELVRA_DEMO_JOB_MS: '3000' } });
  browser = await launchBrowser();
  page = browser.page;
  mkdirSync(screenshotDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  if (panel) assert.equal(await panel.stop(), 0);
});

const ready = (lang, size) => readyAt(page, panel, lang, size);

describe('controls', () => {
  test('a run shows the time left from the engine step rate', async () => {
    for (const [lang, size, re] of [['de', SIZES[0], /noch etwa \d+ s/], ['en', SIZES[1], /about \d+ s left/]]) {
      await ready(lang, size);
      await page.getByTestId('prompt').fill(`time left ${lang}`);
      await page.getByTestId('generate').click();
      const left = page.getByTestId('time-left');
      await left.waitFor({ timeout: 30000 });
      assert.match(await left.textContent(), re);
      await shot(page, `controls-time-left-${size.name}-${lang}`);
      await waitUntil(async () => !(await page.getByTestId('generate').isDisabled()), 'the run done', 60000);
    }
  });

  test('"Use this model" starts the server with a downloaded model that does not run', async () => {
    await ready('de', SIZES[1]);
    await panel.call('StopServer');
    await waitUntil(async () => !(await panel.call('ServerStatus')).running, 'the server stopped');
    await page.getByTestId('advanced-toggle').click();
    await page.locator('[data-view="models"]').click();
    const use = page.locator('[data-testid="model-use"]');
    await use.first().waitFor();
    assert.equal((await use.first().textContent()).trim(), 'Dieses Modell verwenden');
    await useLang(page, 'en');
    assert.equal((await use.first().textContent()).trim(), 'Use this model');
    await shot(page, 'controls-use-model-small-en');
    await use.first().click();
    assert.equal(await page.locator('[data-view="generate"]').getAttribute('aria-current'), 'page');
    await waitUntil(async () => (await panel.call('ServerStatus')).modelId === DEMO_MODEL.id, 'the server running the model', 60000);
  });

  test('history: search by prompt and favourites', async () => {
    await ready('en', SIZES[0]);
    for (const prompt of ['an orange fox', 'a grey heron']) {
      await panel.call('GenerateImage', { prompt, steps: 4, seed: 3, width: 512, height: 512, negativePrompt: '', layout: null, lang: 'en' });
    }
    await page.locator('[data-view="history"]').click();
    const items = page.getByTestId('history-item');
    await waitUntil(async () => (await items.count()) >= 2, 'the images in the history');
    await page.getByTestId('history-search').fill('HERON');
    await waitUntil(async () => (await items.count()) === 1, 'one match');
    assert.match(await page.getByTestId('history-prompt').first().textContent(), /grey heron/);
    await page.getByTestId('history-favourite').first().click();
    await page.getByTestId('history-search').fill('');
    await page.getByTestId('history-only-favourites').check();
    await waitUntil(async () => (await items.count()) === 1, 'only the favourite');
    assert.match(await page.getByTestId('history-prompt').first().textContent(), /grey heron/);
    assert.deepEqual((await lowContrast(page)).bad, [], 'search and favourites read at 4.5:1');
    await shot(page, 'controls-history-favourites-wide-en');
    // The favourite is kept for the next visit.
    await page.reload();
    await page.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
    await page.locator('[data-view="history"]').click();
    await page.getByTestId('history-only-favourites').check();
    await waitUntil(async () => (await items.count()) === 1, 'the favourite after a reload');
    await useLang(page, 'de');
    assert.equal(await page.getByTestId('history-search').getAttribute('placeholder'), 'Im Prompt suchen …');
    await shot(page, 'controls-history-favourites-wide-de');
  });

  test('the layout editor and the reference photos say what they need and offer the step', async () => {
    const calls = [];
    watchCalls(page, (c) => calls.push(c));
    await ready('de', SIZES[0]);
    const more = page.getByTestId('more-ways');
    await more.waitFor();
    // As shipped no model reads layouts, and the PhotoMaker model is not downloaded.
    assert.match(await page.getByTestId('more-layout').textContent(), /braucht ein Modell, das Layouts liest; der Katalog hat derzeit keins/);
    assert.match(await page.getByTestId('more-photos').textContent(), /brauchen das Modell „PhotoMaker/);
    await page.getByTestId('more-ways').scrollIntoViewIfNeeded();
    assert.deepEqual((await lowContrast(page)).bad, [], 'the notes read at 4.5:1');
    await shot(page, 'controls-more-ways-wide-de');
    await useLang(page, 'en');
    assert.match(await page.getByTestId('more-photos').textContent(), /need the model “PhotoMaker/);
    await page.setViewportSize({ width: SIZES[1].width, height: SIZES[1].height });
    await page.getByTestId('more-ways').scrollIntoViewIfNeeded();
    await shot(page, 'controls-more-ways-small-en');
    await page.getByTestId('more-photos-download').click();
    assert.equal(await page.locator('[data-view="models"]').getAttribute('aria-current'), 'page');
    await waitUntil(() => calls.some((c) => c.method === 'StartDownload' && c.args[0] === 'photomaker-v1'), 'the download asked for');
  });
});
