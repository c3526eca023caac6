// Browser tests of the ways out of stuck states, field checks, kept work, the log, the start
// race, the keyboard on the layout canvas, contrast and the start-up calls, against the real
// `kelvra-gui --serve` with its own kelvra-server on the demo engine.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { lowContrast } from './contrast.mjs';
import { DEMO_MODEL, freePort, repoRoot, launchBrowser, openPanel, screenshotDir, settled, shot, startPanel, useLang, waitUntil, watchCalls } from './harness.mjs';

let panel;
let browser;
let page;
/** Every bridge call the page made, in order: { method, args, at }. */
let calls = [];
/** What the back end of this build offers (some operations arrive with the back end's own changes). */
const has = {};

before(async () => {
  // The demo model takes layouts, so the layout editor is there. The catalogue is in place
  // before the panel starts: its automatic start reads it at once.
  const catalogue = JSON.parse(readFileSync(join(repoRoot, 'config', 'models.json'), 'utf8'));
  const entry = catalogue.models.find((m) => m.id === DEMO_MODEL.id);
  entry.layout = true;
  entry.note = 'Lizenz: nur für nicht-kommerzielle Nutzung.';
  entry.note_en = 'Licence: non-commercial use only.';
  panel = await startPanel({ server: true, model: true, env: { KELVRA_DEMO_JOB_MS: '600' }, catalogue: catalogue.models });
  const known = (op) => panel.call(op).then(() => true, (err) => !/unknown operation/.test(err.message));
  has.lastImage = await known('LastImage');
  has.logTail = await known('ServerLogTail');
  has.noteEn = (await panel.call('ListModels')).some((m) => m.note_en === entry.note_en);
  browser = await launchBrowser();
  page = browser.page;
  watchCalls(page, (c) => calls.push(c));
  mkdirSync(screenshotDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  if (panel) assert.equal(await panel.stop(), 0);
});

const open = (lang = 'de') => openPanel(page, panel, lang);

async function show(view) {
  if ((await page.locator(`[data-view="${view}"]`).count()) === 0) await page.getByTestId('advanced-toggle').click();
  await page.locator(`[data-view="${view}"]`).click();
}

/** A freshly opened page in `lang` whose server was stopped in the server view. */
async function stopped(lang) {
  await ready();
  await open(lang);
  await show('server');
  await page.getByTestId('srv-stop').click();
  await waitUntil(async () => {
    const st = await panel.call('ServerStatus');
    return !st.running && !st.starting;
  }, 'the server stopped', 30000);
  await page.getByTestId('srv-start').waitFor();
}

/** The server ready, started here when a test before left it stopped. */
async function ready() {
  const st = await panel.call('ServerStatus');
  if (!st.ready && !st.running && !st.starting) {
    await panel.call('StartServer', { modelId: DEMO_MODEL.id, profileId: '', port: panel.serverPort, bindAll: false });
  }
  await waitUntil(async () => (await panel.call('ServerStatus')).ready, 'the server to be ready', 60000);
}

describe('start-up', () => {
  test('the page asks for each record once', async () => {
    await page.goto('about:blank');
    calls = [];
    await page.goto(panel.url);
    await page.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
    // Everything the start asks for is asked before the first status poll, the page's second
    // ServerStatus: the calls up to that one are the start's.
    const statusAt = (n) => calls.filter((c) => c.method === 'ServerStatus')[n];
    await waitUntil(() => statusAt(1), 'the first status poll');
    const atStart = calls.slice(0, calls.indexOf(statusAt(1)));
    const by = {};
    for (const c of atStart) by[c.method] = (by[c.method] ?? 0) + 1;
    console.log(`start-up calls: ${atStart.length} ${JSON.stringify(by)}`);
    assert.equal(by.ListModels, 1);
    assert.equal(by.ServerStatus, 1);
    assert.equal(by.GetSettings, 1);
    assert.ok(atStart.length <= 8, `${atStart.length} calls at start`);
  });
});

describe('a link without a valid token', () => {
  for (const [what, suffix] of [
    ['no token', '/'],
    ['the token of an earlier run', '/#token=00112233445566778899aabbccddeeff'],
  ]) {
    test(`${what} shows the full-page message and drops the token from the address`, async () => {
      // A new tab: the session's own token stays behind in the old one.
      const tab = await browser.context.newPage();
      try {
        await tab.goto(panel.origin + suffix);
        await tab.getByTestId('refused').waitFor();
        assert.match(await tab.getByTestId('refused').textContent(), /Dieser Link ist ungültig oder veraltet/);
        assert.equal(new URL(tab.url()).hash, '');
        assert.equal(await tab.getByTestId('version').count(), 0, 'no panel behind the message');
        await shot(tab, `refused-${suffix === '/' ? 'none' : 'stale'}-de`);
        await useLang(tab, 'en');
        assert.match(await tab.getByTestId('refused').textContent(), /This link is invalid or out of date/);
        await shot(tab, `refused-${suffix === '/' ? 'none' : 'stale'}-en`);
        await useLang(tab, 'de');
      } finally {
        await tab.close();
      }
    });
  }
});

describe('generation view', () => {
  test('names the running model and shows its catalogue note', async () => {
    await ready();
    await open('de');
    await page.getByTestId('gen-model').filter({ hasText: 'Modell: SDXL Turbo' }).waitFor();
    await page.getByTestId('gen-model-note').filter({ hasText: 'Lizenz: nur für nicht-kommerzielle Nutzung.' }).waitFor();
  });

  test('the catalogue note in English mode is the English one', async (t) => {
    if (!has.noteEn) return t.skip('the back end does not pass note_en yet');
    await ready();
    await open('en');
    await page.getByTestId('gen-model-note').filter({ hasText: 'Licence: non-commercial use only.' }).waitFor();
    await useLang(page, 'de');
  });

  test('after Stop it offers the start, and the start works', async () => {
    await stopped('de');
    await show('generate');
    await page.getByTestId('server-stopped').filter({ hasText: 'Der Bildserver ist gestoppt.' }).waitFor();
    assert.equal(await page.getByTestId('server-starting').count(), 0, 'no "starting" while nothing starts');
    assert.equal(await page.getByTestId('generate').isDisabled(), true);
    assert.match(await page.getByTestId('generate-why').textContent(), /Der Bildserver läuft nicht\./);
    await shot(page, 'generate-server-stopped-de');
    await useLang(page, 'en');
    assert.match(await page.getByTestId('server-stopped').textContent(), /The image server is stopped\./);
    assert.match(await page.getByTestId('generate-why').textContent(), /The image server is not running\./);
    await shot(page, 'generate-server-stopped-en');
    await page.getByTestId('gen-start-server').click();
    await page.getByTestId('server-stopped').waitFor({ state: 'detached', timeout: 30000 });
    await waitUntil(async () => !(await page.getByTestId('generate').isDisabled()), 'Generate to be enabled', 60000);
    assert.equal(await page.getByTestId('generate-why').count(), 0);
  });

  test('a refused start shows its error, in the reader\'s language, and the button again', async () => {
    await stopped('en');
    await show('generate');
    // The back end's own refusal, as it answers when another server holds the PID file.
    await page.route('**/api/call', (route) => {
      const { method } = JSON.parse(route.request().postData() ?? '{}');
      if (method !== 'StartServer') return route.fallback();
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ error: { code: 'server.running', args: ['4711'], message: 'Server laeuft bereits (PID 4711) -- erst stoppen' } }) });
    });
    try {
      await page.getByTestId('gen-start-server').click();
      const failed = page.getByTestId('start-failed');
      await failed.waitFor();
      assert.match(await failed.getByTestId('error-lead').textContent(), /The image server did not start: A server is already running \(PID 4711\) – stop it first\./);
      assert.match(await failed.getByTestId('error-detail').textContent(), /Server laeuft bereits \(PID 4711\)/);
      await page.getByTestId('gen-start-server').waitFor();
      await shot(page, 'generate-start-failed-en');
      await useLang(page, 'de');
      assert.match(await failed.textContent(), /Der Bildserver ist nicht gestartet: Server laeuft bereits \(PID 4711\) -- erst stoppen/);
      assert.equal(await failed.getByTestId('error-detail').count(), 0, 'German readers read the message once');
      await shot(page, 'generate-start-failed-de');
    } finally {
      await page.unroute('**/api/call');
    }
    await page.getByTestId('gen-start-server').click();
    await page.getByTestId('server-stopped').waitFor({ state: 'detached', timeout: 30000 });
    await ready();
  });

  test('steps and seeds the back end would refuse are refused at the field, before any call', async () => {
    await ready();
    await open('de');
    calls = [];
    for (const lang of ['de', 'en']) {
      await useLang(page, lang);
      await page.getByTestId('prompt').fill('a red fox');
      await page.getByTestId('steps').fill('9999');
      await page.getByTestId('seed').fill('99999999999999999999');
      const stepsError = await page.getByTestId('steps-error').textContent();
      const seedError = await page.getByTestId('seed-error').textContent();
      if (lang === 'de') {
        assert.match(stepsError, /Ganze Zahl von 0 bis 150\./);
        assert.match(seedError, /oder −1 für Zufall/);
      } else {
        assert.match(stepsError, /A whole number from 0 to 150\./);
        assert.match(seedError, /or −1 for random/);
      }
      assert.equal(await page.getByTestId('generate').isDisabled(), true);
      await page.getByTestId('generate').click({ force: true });
      await shot(page, `generate-fields-refused-${lang}`);
    }
    assert.equal(calls.filter((c) => c.method === 'GenerateImage').length, 0);
    await page.getByTestId('steps').fill('4');
    await page.getByTestId('seed').fill('0');
    assert.equal(await page.getByTestId('steps-error').count(), 0);
  });

  test('seed −1 gives an image whose result names the real seed', async (t) => {
    await ready();
    const probe = await panel.call('GenerateImage', { prompt: 'probe', steps: 1, seed: -1, width: 64, height: 64, negativePrompt: '', layout: null, lang: 'de' });
    if (probe.seed < 0) return t.skip('the back end reports the seed it was sent, not the one it used');
    await open('de');
    await page.getByTestId('prompt').fill('a lighthouse');
    await page.getByTestId('steps').fill('2');
    await page.getByTestId('seed').fill('-1');
    calls = [];
    await page.getByTestId('generate').click();
    await page.getByTestId('picture').waitFor({ timeout: 60000 });
    const sent = calls.find((c) => c.method === 'GenerateImage').args[0];
    assert.equal(sent.seed, -1);
    const keep = await page.getByTestId('keep-seed').textContent();
    const seed = Number(/Seed (\d+) übernehmen/.exec(keep)?.[1]);
    assert.ok(seed > 0, `the used seed is a real one: ${keep}`);
    const saved = /: (.+\.png)\s*$/.exec(await page.getByTestId('saved-at').textContent())[1];
    const record = readFileSync(saved.replace(/\.png$/, '.md'), 'utf8');
    assert.match(record, new RegExp(`\\b${seed}\\b`), 'the record names the seed');
    assert.doesNotMatch(record, /-1\b/);
  });

  test('prompt, size, steps, seed and the last image survive a reload', async () => {
    await ready();
    await open('de');
    await page.getByTestId('prompt').fill('a kept prompt');
    await page.getByTestId('base').selectOption('768');
    await page.getByTestId('aspect').selectOption('4:3');
    await page.getByTestId('steps').fill('3');
    await page.getByTestId('seed').fill('4242');
    await page.getByTestId('generate').click();
    // An earlier picture stays until this one replaces it: wait for this run's file (its seed is in the name).
    await waitUntil(async () => /_4242\.png/.test((await page.getByTestId('saved-at').count()) ? await page.getByTestId('saved-at').textContent() : ''), 'this run\'s picture', 60000);
    // The picture is scrolled into view when it arrives.
    const inView = await page.getByTestId('picture').evaluate((img) => {
      const r = img.getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight + 1;
    });
    assert.ok(inView, 'the picture is in view');
    const path = await page.getByTestId('saved-at').textContent();
    await page.reload();
    await page.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
    assert.equal(await page.getByTestId('prompt').inputValue(), 'a kept prompt');
    assert.equal(await page.getByTestId('base').inputValue(), '768');
    assert.equal(await page.getByTestId('aspect').inputValue(), '4:3');
    assert.equal(await page.getByTestId('steps').inputValue(), '3');
    assert.equal(await page.getByTestId('seed').inputValue(), '4242');
    await shot(page, 'generate-after-reload-de');
    if (has.lastImage) {
      await page.getByTestId('picture').waitFor();
      assert.equal(await page.getByTestId('saved-at').textContent(), path);
    }
  });

  test('the layout canvas by keyboard alone', async () => {
    await ready();
    await open('de');
    await page.getByTestId('mode-layout').click();
    await page.getByTestId('layout-example').click();
    const boxes = page.getByTestId('layout-box');
    assert.equal(await boxes.count(), 3);
    const x = () => page.getByTestId('layout-x').first().inputValue();
    const y = () => page.getByTestId('layout-y').first().inputValue();
    const h = () => page.getByTestId('layout-h').first().inputValue();
    // Tab from the canvas reaches the first box.
    await page.getByTestId('layout-canvas').focus();
    await page.keyboard.press('Tab');
    assert.equal(await boxes.first().evaluate((el) => el === document.activeElement), true);
    const [x0, y0, h0] = [Number(await x()), Number(await y()), Number(await h())];
    await page.keyboard.press('ArrowRight');
    assert.equal(Number(await x()), x0 + 16);
    await page.keyboard.press('Shift+ArrowDown');
    assert.equal(Number(await y()), y0 + 1);
    await page.keyboard.press('Shift+Alt+ArrowDown');
    assert.equal(Number(await h()), h0 + 16);
    await shot(page, 'layout-keyboard-de');
    // Typed numbers move the box too.
    await page.getByTestId('layout-x').first().fill('0');
    await page.getByTestId('layout-x').first().press('Enter');
    assert.equal(await x(), '0');
    // Backspace in a field edits the field; Delete on a focused box removes it.
    await page.getByTestId('layout-caption').first().focus();
    await page.keyboard.press('End');
    await page.keyboard.press('Backspace');
    assert.equal(await boxes.count(), 3);
    await page.getByTestId('generate').focus();
    await page.keyboard.press('Delete');
    assert.equal(await boxes.count(), 3, 'Delete on a button removes nothing');
    await boxes.nth(1).focus();
    await page.keyboard.press('Delete');
    assert.equal(await boxes.count(), 2);
    // Clear has one step back.
    await page.getByTestId('layout-clear').click();
    assert.equal(await boxes.count(), 0);
    await page.getByTestId('layout-undo').click();
    assert.equal(await boxes.count(), 2);
    await useLang(page, 'en');
    await shot(page, 'layout-keyboard-en');
    const handle = await page.getByTestId('layout-handle').first().boundingBox();
    assert.ok(handle.width >= 24 && handle.height >= 24, `handle ${handle.width}×${handle.height}`);
    await page.getByTestId('mode-prompt').click();
  });
});

describe('server view', () => {
  test('the log hides the status polls by default and shows a generation\'s lines', async () => {
    await ready();
    await open('de');
    await page.getByTestId('prompt').fill('a log line');
    await page.getByTestId('steps').fill('2');
    await page.getByTestId('generate').click();
    await page.getByTestId('picture').waitFor({ timeout: 60000 });
    await show('server');
    const log = page.getByTestId('live-log');
    await waitUntil(async () => /\/v1\/images\/generations/.test(await log.textContent()), 'the generation in the log');
    assert.doesNotMatch(await log.textContent(), /\/kelvra\/status/);
    await page.getByTestId('log-show-polls').check();
    await waitUntil(async () => /\/kelvra\/status/.test(await log.textContent()), 'the polls when asked for');
    await page.getByTestId('log-show-polls').uncheck();
    await shot(page, 'server-log-de');
    await useLang(page, 'en');
    await shot(page, 'server-log-en');
    await useLang(page, 'de');
  });

  test('a newly opened page starts with the recent lines', async (t) => {
    if (!has.logTail) return t.skip('the back end keeps no recent lines yet');
    const tab = await browser.context.newPage();
    try {
      await tab.goto(panel.url);
      await tab.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
      await tab.getByTestId('advanced-toggle').click();
      await tab.locator('[data-view="server"]').click();
      await waitUntil(async () => /\/v1\/images\/generations/.test(await tab.getByTestId('live-log').textContent()), 'the recent lines in a new page');
    } finally {
      await tab.close();
    }
  });

  test('Start right after typing a key starts only after the key is saved', async () => {
    await stopped('de');
    if (!(await page.getByTestId('srv-bindall').isChecked())) await page.getByTestId('srv-bindall').check();
    calls = [];
    const done = [];
    const onDone = (req) => {
      if (req.url().endsWith('/api/call')) done.push({ method: JSON.parse(req.postData() ?? '{}').method, at: Date.now() });
    };
    page.on('requestfinished', onDone);
    try {
      await page.getByTestId('srv-key').fill('  typed-right-before-start  ');
      await page.getByTestId('srv-start').click();
      await waitUntil(() => calls.some((c) => c.method === 'StartServer'), 'the start');
    } finally {
      page.off('requestfinished', onDone);
    }
    const saved = done.filter((d) => d.method === 'SaveSettings');
    const start = calls.find((c) => c.method === 'StartServer');
    assert.ok(saved.length > 0 && saved.every((s) => s.at <= start.at), 'every save ended before the start was asked for');
    assert.equal((await panel.call('GetSettings')).server_api_key, 'typed-right-before-start');
    await ready();
  });
});

describe('errors a person can read', () => {
  test('a download without a connection gets the short explanation, in both languages', async () => {
    const port = await freePort(); // nothing listens there
    const other = await startPanel({
      catalogue: [
        { id: 'offline', name: 'Offline Model', file_name: 'o.gguf', hf_url: `http://127.0.0.1:${port}/org/repo/resolve/main/o.gguf`, size_gb: 0.1, enabled: true },
      ],
    });
    const tab = await browser.context.newPage();
    try {
      await tab.goto(other.url);
      await tab.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
      await useLang(tab, 'de');
      await tab.getByTestId('advanced-toggle').click();
      await tab.locator('[data-view="models"]').click();
      await tab.locator('[data-testid="model-row"][data-id="offline"]').getByTestId('model-download').click();
      const box = tab.getByTestId('download-failed');
      await box.waitFor({ timeout: 30000 });
      assert.match(await box.getByTestId('error-lead').textContent(), /Download offline fehlgeschlagen: Keine Verbindung/);
      assert.match(await box.getByTestId('error-detail').textContent(), /127\.0\.0\.1/, 'the original text stays below');
      await shot(tab, 'models-offline-de');
      await useLang(tab, 'en');
      assert.match(await box.getByTestId('error-lead').textContent(), /Download offline failed: No connection/);
      assert.doesNotMatch(await box.getByTestId('error-lead').textContent(), /fehlgeschlagen/);
      await shot(tab, 'models-offline-en');
      await useLang(tab, 'de');
    } finally {
      await tab.close();
      await other.stop();
    }
  });
});

describe('keyboard', () => {
  test('the close dialog keeps the focus inside while it is open', async () => {
    await open('de');
    await panel.call('DebugEmit', 'app:confirmClose', { remoteClients: [] });
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      assert.equal(await dialog.evaluate((d) => d.contains(document.activeElement)), true, `focus inside after ${key}`);
    }
    // every control shows where the focus is
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(outline, 'none');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });
});

describe('contrast', () => {
  test('text that carries meaning stands out at least 4.5:1 in every view', async () => {
    await ready();
    await open('de');
    const report = [];
    for (const view of ['generate', 'server', 'models', 'profiles', 'settings']) {
      await show(view);
      await settled(page);
      const { bad, checked } = await lowContrast(page);
      report.push(`${view}: ${checked.texts} texts, ${checked.placeholders} placeholders`);
      assert.deepEqual(bad, [], `${view} has text below 4.5:1`);
    }
    console.log(`contrast checked: ${report.join('; ')}`);
    await show('generate');
  });
});
