// Browser tests of the ways a user got stuck: a back end that is gone, a download that fails at
// once, a start with no usable port, dialogs taller than the window, the profiles at 800 px,
// and editors left with changes; at 1280×800 and 800×600, in both languages.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPanel, screenshotDir, shot, startPanel, useLang, waitUntil } from './harness.mjs';
import { lowContrast } from './contrast.mjs';
import { readyAt, SIZES } from './sizes.mjs';

let panel;
let browser;
let page;

before(async () => {
  panel = await startPanel({ server: true, model: true, env: { KELVRA_DEMO_JOB_MS: '300' } });
  browser = await launchBrowser();
  page = browser.page;
  mkdirSync(screenshotDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  if (panel) assert.equal(await panel.stop(), 0);
});

const LOST = { de: 'Verbindung zum Kelvra-Dienst verloren', en: 'Lost the connection to the Kelvra service' };

const ready = (lang, size) => readyAt(page, panel, lang, size);

async function show(view) {
  if (!(await page.locator(`[data-view="${view}"]`).isVisible())) await page.getByTestId('advanced-toggle').click();
  await page.locator(`[data-view="${view}"]`).click();
}

const inside = (b, size) => b && b.x >= 0 && b.y >= 0 && b.x + b.width <= size.width && b.y + b.height <= size.height;

describe('no trap', () => {
  for (const [lang, size] of [['de', SIZES[0]], ['en', SIZES[1]]]) {
    test(`the back end gone (${lang}, ${size.width}×${size.height}): said so, Generate off, back by itself`, async () => {
      await ready(lang, size);
      // Nobody answers: every call and the event stream fail as with an ended process.
      await page.route('**/api/**', (route) => route.abort('connectionrefused'));
      const banner = page.getByTestId('connection-lost');
      await banner.waitFor({ timeout: 15000 });
      assert.match(await banner.textContent(), new RegExp(LOST[lang]));
      assert.deepEqual((await lowContrast(page)).bad, [], 'the lost-connection state reads at 4.5:1');
      assert.equal(await page.getByTestId('generate').isDisabled(), true);
      assert.match(await page.getByTestId('generate-why').textContent(), lang === 'de' ? /Verbindung zum Kelvra-Dienst fehlt/ : /connection to the Kelvra service is missing/);
      await shot(page, `traps-connection-lost-${size.width}-${lang}`);
      await page.unroute('**/api/**');
      await banner.waitFor({ state: 'detached', timeout: 15000 });
      await waitUntil(async () => !(await page.getByTestId('generate').isDisabled()), 'Generate enabled again');
    });
  }

  test('a start with port 0 or an empty port says why beside the button', async () => {
    await ready('de', SIZES[1]);
    await panel.call('StopServer');
    await show('server');
    const start = page.getByTestId('srv-start');
    await start.waitFor();
    for (const [lang, value] of [['de', '0'], ['en', '']]) {
      await useLang(page, lang);
      await page.getByTestId('srv-port').fill(value);
      await start.click();
      const why = page.getByTestId('server-view').getByTestId('start-why');
      await why.waitFor();
      assert.deepEqual((await lowContrast(page)).bad, [], 'the refused start reads at 4.5:1');
      assert.match(await why.textContent(), lang === 'de' ? /Port muss eine Zahl von 1 bis 65535 sein/ : /port must be a number from 1 to 65535/);
      const [b, w] = [await start.boundingBox(), await why.boundingBox()];
      assert.ok(w.y >= b.y && w.y - (b.y + b.height) < 30, `right at the button (${b.y}+${b.height} → ${w.y})`);
      assert.ok(inside(w, SIZES[1]), 'in view');
      await shot(page, `traps-port-refused-${lang}`);
    }
    assert.equal((await panel.call('ServerStatus')).running, false, 'nothing was started');
    await page.getByTestId('srv-port').fill(String(panel.serverPort));
    await start.click();
    await page.getByTestId('server-view').getByTestId('start-why').waitFor({ state: 'detached' });
    await waitUntil(async () => (await panel.call('ServerStatus')).ready, 'the server ready again', 60000);
  });

  test('a history image with a very long prompt: the dialog scrolls inside, its buttons stay in view', async () => {
    await ready('en', SIZES[1]);
    const prompt = `a very long prompt ${'with many words '.repeat(1250)}`;
    await panel.call('GenerateImage', { prompt, steps: 4, seed: 7, width: 512, height: 512, negativePrompt: '', layout: null, lang: 'en' });
    for (const lang of ['en', 'de']) {
      await useLang(page, lang);
      await show('history');
      await page.locator('[data-testid="history-item"]').first().click();
      await page.getByTestId('history-detail').waitFor();
      for (const id of ['history-reuse', 'history-delete']) {
        assert.ok(inside(await page.getByTestId(id).boundingBox(), SIZES[1]), `${id} in view (${lang})`);
      }
      await shot(page, `traps-long-dialog-${lang}`);
      await page.keyboard.press('Escape');
      await page.getByTestId('history-detail').waitFor({ state: 'detached' });
    }
  });

  test('profiles at 800×600: every Delete and Reset in view; a second new profile gets its own ID; leaving with changes asks', async () => {
    for (const lang of ['de', 'en']) {
      await ready(lang, SIZES[1]);
      await show('profiles');
      const deletes = page.locator('[data-testid="profile-delete"], [data-testid="profile-reset"]');
      await deletes.first().waitFor();
      for (const b of await deletes.all()) {
        await b.scrollIntoViewIfNeeded();
        assert.ok(inside(await b.boundingBox(), SIZES[1]), `a Delete or Reset button cut off (${lang})`);
      }
      await shot(page, `traps-profiles-small-${lang}`);
    }
    const ids = [];
    for (let i = 0; i < 2; i++) {
      await page.getByTestId('profile-new').click();
      const id = await page.locator('input[name="id"]').inputValue();
      ids.push(id);
      await page.getByTestId('profile-save').click();
      await page.locator(`tr[data-profile="${id}"]`).waitFor();
    }
    assert.notEqual(ids[0], ids[1]);
    const stored = (await panel.call('ListProfiles')).map((p) => p.id);
    assert.ok(ids.every((id) => stored.includes(id)), `both kept: ${stored}`);
    // A new profile typed with a taken ID is refused instead of overwriting.
    await page.getByTestId('profile-new').click();
    await page.locator('input[name="id"]').fill(ids[0]);
    await page.getByTestId('profile-save').click();
    await page.getByText(`A profile already has the ID “${ids[0]}”`).waitFor();
    // Escape with a change asks; "Keep editing" keeps the change; without changes it closes.
    await page.locator('input[name="name"]').fill('changed name');
    await page.keyboard.press('Escape');
    await page.getByTestId('profile-discard-question').waitFor();
    assert.deepEqual((await lowContrast(page)).bad, [], 'the profile editor and its question read at 4.5:1');
    await shot(page, 'traps-profile-discard-en');
    await page.getByTestId('profile-keep-editing').click();
    assert.equal(await page.locator('input[name="name"]').inputValue(), 'changed name');
    await page.getByTestId('profile-cancel').click();
    await page.getByTestId('profile-discard').click();
    await page.locator('input[name="name"]').waitFor({ state: 'detached' });
  });

  test('every view fits 800×600 and 1280×800 without sideways scrolling, in both languages', async () => {
    for (const size of SIZES) {
      for (const lang of ['de', 'en']) {
        await ready(lang, size);
        for (const view of ['generate', 'history', 'server', 'models', 'profiles', 'settings']) {
          await show(view);
          const box = page.locator(`[data-scroll="${view}"]`);
          const [sw, cw] = await box.evaluate((el) => [el.scrollWidth, el.clientWidth]);
          assert.ok(sw <= cw + 1, `${view} at ${size.width}×${size.height} (${lang}) scrolls sideways: ${sw} > ${cw}`);
          await shot(page, `view-${view}-${size.name}-${lang}`);
        }
      }
    }
  });

  test('the back end ended: the page says the connection is lost', async () => {
    await ready('de', SIZES[0]);
    process.kill(panel.pid, 'SIGKILL');
    await page.getByTestId('connection-lost').waitFor({ timeout: 15000 });
    assert.equal(await page.getByTestId('generate').isDisabled(), true);
    panel = null; // gone: nothing to stop
  });
});

describe('first run', () => {
  test('a download that fails at once shows its error and "Erneut versuchen", also after a reload', async () => {
    // The recommended model's host refuses at once (a closed loopback port).
    const bad = 'http://127.0.0.1:9/org/repo/resolve/main/';
    const catalogue = [
      {
        id: 'z-image-turbo', name: 'Z-Image Turbo (Q3_K)', file_name: 'zit.gguf', hf_url: `${bad}zit.gguf`,
        size_gb: 0.01, enabled: true, default_args: ['--steps', '4'],
      },
    ];
    const p = await startPanel({ catalogue });
    const b = await launchBrowser();
    try {
      await b.page.setViewportSize({ width: SIZES[1].width, height: SIZES[1].height });
      await openPanel(b.page, p, 'de');
      const card = b.page.getByTestId('first-run');
      await b.page.getByTestId('first-start').click();
      await b.page.getByTestId('first-failed').waitFor({ timeout: 30000 });
      assert.equal(await card.getAttribute('data-state'), 'error');
      assert.equal((await b.page.getByTestId('first-start').textContent()).trim(), 'Erneut versuchen');
      assert.deepEqual((await lowContrast(b.page)).bad, [], 'the failed card reads at 4.5:1');
      await shot(b.page, 'traps-first-run-failed-de');
      await b.page.reload();
      await b.page.getByTestId('first-failed').waitFor({ timeout: 30000 });
      assert.match(await b.page.getByTestId('first-failed').textContent(), /Download fehlgeschlagen/);
      await useLang(b.page, 'en');
      assert.equal((await b.page.getByTestId('first-start').textContent()).trim(), 'Try again');
      await shot(b.page, 'traps-first-run-failed-en');
    } finally {
      await b.close();
      await p.stop();
    }
  });
});
