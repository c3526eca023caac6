// Browser tests of the server view against `kelvra-gui --serve` with the real kelvra-server
// and the demo engine in a temporary installation.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { DEMO_MODEL, launchBrowser, screenshotDir, shot, startPanel, waitUntil } from './harness.mjs';

let panel;
let browser;
let page;
let sent = [];

before(async () => {
  // No model yet: the automatic start finds none; the test places it later.
  panel = await startPanel({ server: true, env: { KELVRA_DEMO_JOB_MS: '1500' } });
  browser = await launchBrowser();
  page = browser.page;
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: panel.origin });
  page.on('request', (req) => {
    if (req.url().endsWith('/api/call')) sent.push(JSON.parse(req.postData() ?? '{}').method);
  });
  mkdirSync(screenshotDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  if (panel) assert.equal(await panel.stop(), 0, 'the panel ends with status 0 and stops its server');
});

const view = () => page.getByTestId('server-view');
const state = () => page.getByTestId('server-state');

/** The state a test starts from, whatever the one before left: the model in place, reachable from the network. */
async function given({ bindAll = true } = {}) {
  panel.placeModel();
  await panel.call('SaveSettings', { ...(await panel.call('GetSettings')), server_bind_all: bindAll });
}

async function open(lang = 'de') {
  await page.goto('about:blank');
  await page.goto(panel.url);
  await page.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
  const button = page.getByTestId('lang-button');
  if ((await button.textContent()).trim() !== lang.toUpperCase()) await button.click();
  await page.getByTestId('advanced-toggle').click();
  await page.locator('[data-view="server"]').click();
  await view().waitFor();
}


describe('server view', () => {
  test('without a downloaded model: the note and no start', async () => {
    await open('de');
    await page.getByTestId('note-no-model').waitFor();
    assert.match(await page.getByTestId('note-no-model').textContent(), /Noch kein Modell vollständig geladen/);
    assert.equal(await page.getByTestId('srv-start').isDisabled(), true);
    assert.equal((await state().textContent()).trim(), 'gestoppt');
    assert.equal(await state().getAttribute('data-dot'), 'grey');
    await shot(page, 'server-no-model-de');
    await open('en');
    await page.getByTestId('note-no-model').waitFor();
    await shot(page, 'server-no-model-en');
  });

  test('addresses with copy, the network box and the access key', async () => {
    panel.placeModel();
    await open('de');
    await page.getByTestId('srv-start').and(page.locator(':not([disabled])')).waitFor();
    assert.equal(await page.getByTestId('srv-model').inputValue(), DEMO_MODEL.id);
    const port = String(panel.serverPort);
    assert.equal(await page.getByTestId('srv-port').inputValue(), port);

    // Initially this computer only: no key box, localhost alone.
    const urls = page.getByTestId('address-url');
    assert.equal(await page.getByTestId('srv-bindall').isChecked(), false, 'the network box starts unticked');
    await waitUntil(async () => (await urls.count()) === 1, 'localhost alone');
    assert.equal(await urls.last().textContent(), `http://localhost:${port}/v1`);
    const localRow = page.locator('[data-testid="addresses"] li').last();
    assert.match(await localRow.textContent(), /nur dieser Rechner/);
    await localRow.getByRole('button').click();
    await localRow.getByRole('button', { name: 'kopiert' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `http://localhost:${port}/v1`);
    await localRow.getByRole('button', { name: 'Kopieren' }).waitFor({ timeout: 4000 });

    // Ticking the network box without a key makes one and stores it.
    await page.getByTestId('srv-bindall').check();
    await waitUntil(async () => (await urls.count()) >= 2, 'the network addresses');
    const key = page.getByTestId('srv-key');
    await waitUntil(async () => /^[0-9a-f]{48}$/.test(await key.inputValue()), 'a generated key');
    const generated = await key.inputValue();
    await waitUntil(async () => (await panel.call('GetSettings')).server_api_key === generated, 'the key saved');
    await waitUntil(async () => (await panel.call('GetSettings')).server_bind_all === true, 'the network choice saved');
    assert.equal(await page.getByTestId('srv-nokey').count(), 0, 'no "without a key" choice while there is a key');
    // The page updates the note when its own save call has returned, a moment after the file is written.
    const keyNote = page.getByTestId('srv-key-note');
    await waitUntil(async () => /Gilt ab dem nächsten Serverstart/.test(await keyNote.textContent()), 'the note on the new key');
    await shot(page, 'server-key-de');
    await page.getByTestId('srv-key-generate').click();
    await waitUntil(async () => (await key.inputValue()) !== generated, 'another generated key');

    // Cleared: the server only serves the network when "without a key" is chosen explicitly.
    assert.equal(await key.getAttribute('placeholder'), 'kein Schlüssel – jeder im Netz darf Bilder anfordern');
    await key.fill('   ');
    await key.blur();
    await waitUntil(async () => (await panel.call('GetSettings')).server_api_key === undefined, 'the empty key saved');
    await waitUntil(async () => /ausdrücklich „ohne Schlüssel“/.test(await keyNote.textContent()), 'the note without a key');
    await page.getByTestId('srv-nokey').check();
    await waitUntil(async () => (await panel.call('GetSettings')).server_lan_without_key === true, 'the explicit choice saved');
    await shot(page, 'server-nokey-de');
    await open('en');
    await page.getByTestId('srv-nokey').waitFor();
    assert.match(await page.getByTestId('api-key').textContent(), /without a key/);
    await shot(page, 'server-nokey-en');
    await open('de');

    // Local only again: no key box, only localhost, and the choice is stored.
    await page.getByTestId('srv-bindall').uncheck();
    await page.getByTestId('api-key').waitFor({ state: 'detached' });
    await waitUntil(async () => (await urls.count()) === 1, 'localhost alone');
    await waitUntil(async () => (await panel.call('GetSettings')).server_bind_all === false, 'the local-only choice saved');
    await open('de');
    assert.equal(await page.getByTestId('srv-bindall').isChecked(), false, 'a stored local-only choice comes back');
    await page.getByTestId('srv-bindall').check();
    await page.getByTestId('api-key').waitFor();
    await waitUntil(async () => (await panel.call('GetSettings')).server_bind_all === true, 'the network choice saved');
    assert.equal(await page.getByTestId('srv-nokey').isChecked(), true, 'the explicit choice comes back');
    assert.equal(await page.getByTestId('srv-key').inputValue(), '', 'no key made over the explicit choice');
  });

  test('start → ready → live log with colours → engine strip → unload → stop', async () => {
    await given();
    await open('de');
    sent = [];
    await page.getByTestId('srv-start').click();
    await waitUntil(async () => (await state().getAttribute('data-dot')) === 'green', 'the server ready', 60000);
    assert.match(await state().textContent(), /läuft – PID \d+, \d+ s Uptime/);
    assert.ok(sent.includes('StartServer'));
    assert.equal(await page.getByTestId('srv-model').isDisabled(), true, 'the form is locked while running');
    assert.equal(await page.getByTestId('srv-key').isDisabled(), true);
    assert.match(await page.getByTestId('srv-key-note').textContent(), /Zum Ändern den Server stoppen/);

    const log = page.getByTestId('live-log');
    await waitUntil(async () => (await log.textContent()).includes('[stdout] log: '), 'the log line of the server');
    await waitUntil(async () => (await log.textContent()).includes('[sd]'), 'engine log lines');
    assert.doesNotMatch(await log.textContent(), /\[lifecycle\]/);

    // Colours, from lines the page cannot tell apart from real ones.
    await panel.call('DebugEmit', 'server:log', { channel: 'stderr', line: '[ERROR ] something broke' });
    await panel.call('DebugEmit', 'server:log', { channel: 'stdout', line: 'WARNING: low memory' });
    await panel.call('DebugEmit', 'server:log', { channel: 'lifecycle', line: 'note from the panel' });
    const lastTones = async () =>
      (await log.locator('div').evaluateAll((els) => els.slice(-3).map((e) => e.dataset.tone))).join(',');
    await waitUntil(async () => (await lastTones()) === 'error,warn,lifecycle', 'three coloured lines');
    const colour = (text) => log.locator('div', { hasText: text }).locator('span').last().evaluate((e) => getComputedStyle(e).color);
    assert.notEqual(await colour('something broke'), await colour('WARNING: low memory'));
    assert.notEqual(await colour('note from the panel'), await colour('something broke'));

    // The engine strip counts down the idle unload.
    const strip = page.getByTestId('engine-strip');
    await strip.waitFor({ timeout: 10000 });
    await waitUntil(async () => /Modell geladen – wird in \d+:\d\d min ohne Auftrag entladen/.test(await strip.textContent()), 'the idle countdown');
    assert.equal(await strip.getAttribute('data-state'), 'loaded');
    const count = await page.getByTestId('log-count').textContent();
    assert.match(count, /^\d+ Zeilen$/);
    // The settings the start chose, from the server's line, in the panel's language.
    const settings = page.getByTestId('engine-settings');
    await waitUntil(async () => /^VAE (ohne|in) Kacheln: .*Threads/.test(await settings.textContent()), 'the settings line');
    await shot(page, 'server-running-de');
    await open('en');
    await waitUntil(async () => (await state().getAttribute('data-dot')) === 'green', 'ready in English');
    await page.getByTestId('engine-strip').waitFor();
    await waitUntil(async () => /^VAE (untiled|tiled): .*threads/.test(await settings.textContent()), 'the settings in English');
    await shot(page, 'server-running-en');
    await open('de');
    await page.getByTestId('engine-strip').waitFor();

    await page.getByTestId('engine-unload').click();
    await waitUntil(async () => ['unloading', 'unloaded'].includes(await strip.getAttribute('data-state')), 'the unload');
    await waitUntil(async () => (await strip.getAttribute('data-state')) === 'unloaded', 'unloaded', 15000);
    assert.match(await strip.textContent(), /Modell entladen – wird beim nächsten Auftrag geladen/);
    await shot(page, 'server-unloaded-de');

    await page.getByTestId('srv-stop').click();
    await waitUntil(async () => (await state().textContent()).trim() === 'gestoppt', 'the stop', 20000);
    await waitUntil(async () => (await log.textContent()).includes('[lifecycle] server gestoppt'), 'the stop note');
    assert.equal(await page.getByTestId('srv-model').inputValue(), DEMO_MODEL.id, 'the last values stay in the form');
    await page.getByTestId('srv-clear').click();
    assert.equal(await page.getByTestId('log-count').textContent(), '0 Zeilen');
  });

  test('a server started elsewhere: the blue note, and the reset ends it', async () => {
    await given();
    const foreign = spawn(join(panel.root, 'bin', 'kelvra-server'), ['start', '-m', DEMO_MODEL.id, '-p', String(panel.serverPort), '-bind', 'localhost'], {
      cwd: panel.root,
      env: panel.env,
      stdio: 'ignore',
    });
    const ended = new Promise((r) => foreign.once('exit', (code, sig) => r(code ?? sig)));
    await open('de');
    await page.getByTestId('note-foreign').waitFor({ timeout: 30000 });
    assert.match(await page.getByTestId('note-foreign').textContent(), /Auf diesem Port antwortet bereits ein Server/);
    assert.equal((await state().textContent()).trim(), 'gestoppt');
    await shot(page, 'server-foreign-de');
    await open('en');
    await page.getByTestId('note-foreign').waitFor({ timeout: 10000 });
    await shot(page, 'server-foreign-en');
    await open('de');
    page.once('dialog', (d) => void d.accept());
    await page.getByTestId('srv-reset').click();
    assert.equal(await ended, 'SIGKILL');
    await page.getByTestId('note-foreign').waitFor({ state: 'detached', timeout: 10000 });
  });

  test('reset asks first; declining calls nothing', async () => {
    await given();
    await open('de');
    sent = [];
    let asked = '';
    page.once('dialog', (d) => {
      asked = d.message();
      void d.dismiss();
    });
    await page.getByTestId('srv-reset').click();
    await waitUntil(() => asked, 'the question');
    assert.equal(asked, 'Alle kelvra-server / sd-server / sd Prozesse killen und stale PID-Datei löschen?');

    // The page sends its calls in order: a reset after the declined question would come before the start.
    await page.getByTestId('srv-start').click();
    await waitUntil(() => sent.includes('StartServer'), 'the start');
    assert.ok(!sent.slice(0, sent.indexOf('StartServer')).includes('ResetServerState'));
    await waitUntil(async () => (await state().getAttribute('data-dot')) !== 'grey', 'a started server', 30000);
    await shot(page, 'server-starting-de');
    page.once('dialog', (d) => void d.accept());
    await page.getByTestId('srv-reset').click();
    const log = page.getByTestId('live-log');
    await waitUntil(async () => (await log.textContent()).includes('ResetServerState: killed kelvra-server / sd-server / sd'), 'the reset note');
    await waitUntil(async () => (await state().textContent()).trim() === 'gestoppt', 'nothing runs after the reset', 20000);
    assert.equal((await panel.call('ServerStatus')).ready, false);
  });
});
