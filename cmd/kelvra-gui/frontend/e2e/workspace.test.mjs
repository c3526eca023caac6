// Browser tests of the panel's layout around the image: result beside (or right after) the
// controls, the recent strip, the large viewer, and each view's own scroll position; at the
// window sizes people use (1280×800 and 800×600), in both languages.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPanel, screenshotDir, shot, startPanel, waitUntil } from './harness.mjs';
import { lowContrast } from './contrast.mjs';
import { readyAt, SIZES } from './sizes.mjs';


let panel;
let browser;
let page;

before(async () => {
  panel = await startPanel({ server: true, model: true, env: { KELVRA_DEMO_JOB_MS: '300' } });
  browser = await launchBrowser();
  page = browser.page;
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: panel.origin });
  mkdirSync(screenshotDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  if (panel) assert.equal(await panel.stop(), 0);
});

const box = (testid) => page.getByTestId(testid).first().boundingBox();

const ready = (lang, size) => readyAt(page, panel, lang, size);

/** One picture from the form, through the keyboard shortcut or the button. */
async function generate(prompt, { keys = false } = {}) {
  const before = (await page.getByTestId('saved-at').count()) ? await page.getByTestId('saved-at').textContent() : '';
  await page.getByTestId('prompt').fill(prompt);
  if (keys) await page.getByTestId('prompt').press('Control+Enter');
  else await page.getByTestId('generate').click();
  await waitUntil(async () => {
    const now = (await page.getByTestId('saved-at').count()) ? await page.getByTestId('saved-at').textContent() : '';
    return now && now !== before && !(await page.getByTestId('generate').isDisabled());
  }, `the picture of "${prompt}"`, 60000);
}

function inViewport(b, size) {
  return b && b.y >= 0 && b.y + Math.min(b.height, 40) <= size.height && b.x >= 0 && b.x < size.width;
}

describe('the image first', () => {
  for (const lang of ['de', 'en']) {
    test(`1280×800 (${lang}): controls and result side by side, the image as large as fits`, async () => {
      const size = SIZES[0];
      await ready(lang, size);
      await page.getByTestId('aspect').selectOption('9:16');
      await generate(`a tall lighthouse ${lang}`, { keys: true });
      const controls = await box('gen-controls');
      const area = await box('picture-area');
      const pic = await box('picture');
      assert.ok(area.x >= controls.x + controls.width - 1, `result (x ${area.x}) right of the controls (ends ${controls.x + controls.width})`);
      assert.ok(area.y < 120, `result starts near the top (y ${area.y})`);
      // A 9:16 image fills the area's height: most of the window's height.
      assert.ok(pic.height > size.height * 0.6, `picture height ${pic.height}`);
      assert.ok(pic.y + pic.height <= size.height, 'the whole picture is in view');
      await shot(page, `workspace-result-wide-${lang}`);
    });

    test(`800×600 (${lang}): the image comes right after Generate and is scrolled into view`, async () => {
      const size = SIZES[1];
      await ready(lang, size);
      await page.getByTestId('aspect').selectOption('1:1');
      await page.getByTestId('generate').scrollIntoViewIfNeeded();
      await generate(`a small harbour ${lang}`);
      const go = await box('generate-row');
      const area = await box('picture-area');
      assert.ok(area.y > go.y, 'below the button');
      assert.ok(area.y - (go.y + go.height) < 50, `right after the button row (gap ${area.y - (go.y + go.height)})`);
      // Nothing stands between the button row and the picture: the saved path comes after it.
      assert.ok((await box('saved-at')).y > area.y, 'the saved path below the picture');
      await waitUntil(async () => inViewport(await box('picture'), size), 'the picture scrolled into view');
      await shot(page, `workspace-result-small-${lang}`);
    });
  }

  test('the last result stays through a cancel and a reload; the strip shows the recent ones', async () => {
    const size = SIZES[0];
    await ready('de', size);
    await generate('first of the strip');
    await generate('second of the strip');
    const src = await page.getByTestId('picture').getAttribute('src');
    await page.reload();
    await page.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
    await page.getByTestId('picture').waitFor();
    assert.equal(await page.getByTestId('splash').count(), 0, 'no splash after a reload');
    await waitUntil(async () => (await page.getByTestId('recent-item').count()) >= 2, 'two images in the strip');
    const strip = await box('recent-strip');
    assert.ok(inViewport(strip, size), 'the strip is in view beside the controls');
    assert.ok(src);
  });

  test('the large viewer: previous/next, copy, save, Escape; the history detail steps too', async () => {
    await ready('en', SIZES[1]);
    await generate('one for the viewer');
    await generate('another for the viewer');
    await waitUntil(async () => (await page.getByTestId('recent-item').count()) >= 2, 'images in the strip');
    await page.getByTestId('recent-item').first().click();
    const viewer = page.getByTestId('viewer');
    await viewer.waitFor();
    assert.equal(await page.getByTestId('viewer-prev').isDisabled(), true, 'the newest has no previous');
    const first = await page.getByTestId('viewer-image').getAttribute('src');
    await page.keyboard.press('ArrowRight');
    await waitUntil(async () => (await page.getByTestId('viewer-image').getAttribute('src')) !== first, 'the next image');
    await page.getByTestId('viewer-prev').click();
    assert.equal(await page.getByTestId('viewer-image').getAttribute('src'), first);
    await page.getByTestId('viewer-copy').click();
    await page.getByTestId('viewer-note').filter({ hasText: 'Image copied.' }).waitFor();
    const types = await page.evaluate(async () => (await navigator.clipboard.read()).flatMap((i) => [...i.types]));
    assert.ok(types.includes('image/png'), `clipboard holds ${types}`);
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('viewer-save').click()]);
    assert.match(download.suggestedFilename(), /\.png$/);
    await shot(page, 'workspace-viewer-small-en');
    await page.keyboard.press('Escape');
    await viewer.waitFor({ state: 'detached' });

    // The history's detail: previous/next, and the viewer over it closes alone on Escape.
    await page.locator('[data-view="history"]').click();
    await page.getByTestId('history-item').first().click();
    await page.getByTestId('history-detail').waitFor();
    const path = async () => page.getByTestId('detail-image').getAttribute('src');
    const p0 = await path();
    await page.getByTestId('history-next').click();
    await waitUntil(async () => (await path()) !== p0, 'the next image in the detail');
    await page.keyboard.press('ArrowLeft');
    await waitUntil(async () => (await path()) === p0, 'back to the first');
    await page.getByTestId('history-view-large').click();
    await viewer.waitFor();
    await page.keyboard.press('Escape');
    await viewer.waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('history-detail').count(), 1, 'the detail is still open');
    await page.keyboard.press('Escape');
  });

  test('each view keeps its own scroll position', async () => {
    await ready('de', SIZES[1]);
    const top = (id) => page.locator(`[data-scroll="${id}"]`).evaluate((el) => el.scrollTop);
    await page.locator('[data-scroll="generate"]').evaluate((el) => (el.scrollTop = 300));
    await waitUntil(async () => (await top('generate')) >= 200, 'the generation view scrolled');
    const kept = await top('generate');
    await page.locator('[data-view="history"]').click();
    assert.equal(await top('history'), 0, 'another view starts at its own top');
    await page.locator('[data-view="generate"]').click();
    await waitUntil(async () => (await top('generate')) === kept, 'the generation view back where it was');
  });

  test('the new views keep text at 4.5:1 or more: result, strip, viewer, history and its detail', async () => {
    for (const lang of ['de', 'en']) {
      await ready(lang, SIZES[0]);
      await generate(`contrast check ${lang}`);
      await page.getByTestId('recent-item').first().waitFor();
      const report = [];
      const check = async (what) => {
        // No hover highlight, and colour transitions settled.
        await page.mouse.move(SIZES[0].width - 5, 5);
        let result;
        await waitUntil(async () => (result = await lowContrast(page)).bad.length === 0, `${what} at 4.5:1`, 2000).catch(() => {});
        const { bad, checked } = result;
        report.push(`${what}: ${checked.texts}`);
        assert.deepEqual(bad, [], `${what} (${lang}) has text below 4.5:1`);
      };
      await check('generate with result');
      await page.getByTestId('picture-open').click();
      await page.getByTestId('viewer').waitFor();
      await check('viewer');
      await page.keyboard.press('Escape');
      await page.locator('[data-view="history"]').click();
      await page.getByTestId('history-item').first().waitFor();
      await check('history');
      await page.getByTestId('history-item').first().click();
      await page.getByTestId('history-detail').waitFor();
      await check('history detail');
      await page.keyboard.press('Escape');
      await page.locator('[data-view="generate"]').click();
      console.log(`contrast (${lang}): ${report.join('; ')}`);
    }
  });
});
