// Browser tests of the panel's frame, profiles and settings views against `kelvra-gui --serve`.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, screenshotDir, settled, startPanel, waitUntil } from './harness.mjs';

let panel;
let browser;
let page;
/** Operation names the page sent, in order. */
let sent = [];

before(async () => {
  panel = await startPanel();
  browser = await launchBrowser();
  page = browser.page;
  page.on('request', (req) => {
    if (req.url().endsWith('/api/call')) sent.push(JSON.parse(req.postData() ?? '{}'));
  });
});

after(async () => {
  await browser?.close();
  if (panel) {
    const code = await panel.stop();
    assert.equal(code, 0, 'the panel ends with status 0 on SIGTERM');
  }
});

/** A fresh start of the page (a goto that only changes the hash would not reload it). */
async function open() {
  await page.goto('about:blank');
  await page.goto(panel.url);
  await page.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
}

async function useLang(lang) {
  const button = page.getByTestId('lang-button');
  if ((await button.textContent()).trim() !== lang.toUpperCase()) await button.click();
  await page.getByTestId('lang-button').filter({ hasText: lang.toUpperCase() }).waitFor();
}

async function showView(name) {
  const toggle = page.getByTestId('advanced-toggle');
  if (['server', 'models', 'profiles', 'settings'].includes(name) && (await toggle.getAttribute('aria-expanded')) !== 'true') {
    await toggle.click();
  }
  await page.locator(`[data-view="${name}"]`).click();
}

const sidebar = () => page.locator('aside');
const visibleView = () => page.locator('main > div:not([hidden])');

describe('frame', () => {
  test('side bar, advanced section, footer with version, address without token', async () => {
    await open();
    assert.equal(await page.title(), 'Kelvra Control Panel');
    assert.equal(new URL(page.url()).hash, '', 'the token leaves the address bar');
    assert.equal(await page.getByTestId('version').textContent(), `v${await panel.call('Version')}`);
    assert.match(await page.locator('footer').textContent(), /© 2026 Kelvra · MIT-Lizenz/);

    const toggle = page.getByTestId('advanced-toggle');
    assert.equal((await toggle.textContent()).trim(), '▸ Erweitert');
    // no PhotoMaker model is downloaded in a fresh installation
    assert.deepEqual(await sidebar().locator('nav button').allTextContents().then((l) => l.map((s) => s.trim())), ['Generieren', 'Verlauf', '▸ Erweitert']);
    await toggle.click();
    assert.deepEqual(
      await sidebar().locator('nav button').allTextContents().then((l) => l.map((s) => s.trim())),
      ['Generieren', 'Verlauf', '▾ Erweitert', 'Server', 'Modelle', 'Profile', 'Einstellungen'],
    );
    await page.locator('[data-view="settings"]').click();
    assert.equal(await page.locator('[data-view="settings"]').getAttribute('aria-current'), 'page');
    assert.match(await visibleView().locator('h1').textContent(), /Einstellungen/);
    await toggle.click();
    assert.equal(await page.locator('[data-view="settings"]').count(), 0);
  });

  test('failing Version shows v?, failing ListModels changes nothing, a downloaded PhotoMaker model adds its entry', async () => {
    await page.route('**/api/call', async (route) => {
      const { method } = JSON.parse(route.request().postData());
      if (method === 'Version' || method === 'ListModels') {
        await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ error: 'kaputt' }) });
      } else await route.fallback();
    });
    await page.goto(panel.origin + '/');
    await page.getByTestId('version').filter({ hasText: 'v?' }).waitFor();
    assert.equal(await page.locator('[data-view="photomaker"]').count(), 0);
    await page.unrouteAll();

    // the model list is played by the test, so this works whatever the catalogue holds
    let models = [{ id: 'photomaker-v2', downloaded: true }];
    await page.route('**/api/call', async (route) => {
      const { method } = JSON.parse(route.request().postData());
      if (method === 'ListModels') {
        await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ result: models }) });
      } else await route.fallback();
    });
    await page.reload();
    await page.locator('[data-view="photomaker"]').click();
    assert.match(await visibleView().locator('h1').textContent(), /PhotoMaker/);
    // the last PhotoMaker model is deleted while its view is open: back to generation
    models = [{ id: 'photomaker-v2', downloaded: false }];
    await panel.call('DebugEmit', 'models:changed', { reason: 'deleted', id: 'photomaker-v2' });
    await page.locator('[data-view="photomaker"]').waitFor({ state: 'detached' });
    assert.equal(await page.locator('[data-view="generate"]').getAttribute('aria-current'), 'page');
    await page.unrouteAll();
  });

  test('language switch changes every text and survives a reload', async () => {
    await open();
    const button = page.getByTestId('lang-button');
    assert.equal((await button.textContent()).trim(), 'DE');
    assert.equal(await button.getAttribute('title'), 'switch to English');
    await button.click();
    assert.equal((await button.textContent()).trim(), 'EN');
    assert.equal(await button.getAttribute('title'), 'auf Deutsch umschalten');
    assert.equal((await page.locator('[data-view="generate"]').textContent()).trim(), 'Generate');
    assert.match(await page.locator('footer').textContent(), /MIT licence/);
    assert.equal(await page.evaluate(() => localStorage.getItem('kelvra.lang')), 'en');

    await page.reload();
    await page.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
    assert.equal((await page.getByTestId('lang-button').textContent()).trim(), 'EN');
    assert.equal((await page.getByTestId('advanced-toggle').textContent()).trim(), '▸ Advanced');
    assert.notEqual(await page.getByTestId('version').textContent(), 'v?', 'calls still carry the token after a reload');

    await page.evaluate(() => localStorage.setItem('kelvra.lang', 'fr'));
    await page.reload();
    assert.equal((await page.getByTestId('lang-button').textContent()).trim(), 'DE');
  });
});

describe('profiles', () => {
  const rowIds = () => page.locator('[data-profile]').evaluateAll((rows) => rows.map((r) => r.dataset.profile));

  test('create, edit, cancel and delete', async () => {
    await open();
    await useLang('de');
    await showView('profiles');
    const shipped = (await panel.call('ListProfiles')).map((p) => p.id);
    await page.locator('[data-profile]').first().waitFor();
    assert.deepEqual(await rowIds(), shipped);

    // new profile: starts from the documented defaults, the id is changed to my-gpu
    await page.getByTestId('profile-new').click();
    const dialog = page.getByRole('dialog');
    assert.equal(await dialog.locator('h2').textContent().then((s) => s.trim()), 'Profil bearbeiten');
    assert.equal(await dialog.locator('[name=id]').inputValue(), 'new-profile');
    assert.equal(await dialog.locator('[name=build_flags]').inputValue(), '-DSD_CUBLAS=ON');
    await dialog.locator('[name=id]').fill('my-gpu');
    await dialog.locator('[name=name]').fill('Meine GPU');
    await dialog.locator('[name=backend]').selectOption('vulkan');
    await dialog.locator('[name=build_flags]').fill(' -DSD_VULKAN=ON,, -DX=1 ,');
    await dialog.locator('[name=runtime_args]').pressSequentially('--a, --b');
    // tiling: a new profile starts automatic; the choice offers automatic, always, never
    const tiling = dialog.locator('[name=vae_tiling]');
    assert.equal(await tiling.inputValue(), 'auto');
    assert.deepEqual(await tiling.locator('option').allTextContents(), ['automatisch', 'immer', 'nie']);
    await tiling.selectOption('always');
    await dialog.getByRole('button', { name: 'Speichern' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.locator('[data-profile="my-gpu"]').waitFor();
    assert.deepEqual(await rowIds(), [...shipped, 'my-gpu']);

    const saved = (await panel.call('ListProfiles')).at(-1);
    assert.equal(saved.id, 'my-gpu');
    assert.equal(saved.backend, 'vulkan');
    assert.deepEqual(saved.build_flags, ['-DSD_VULKAN=ON', '-DX=1']);
    assert.deepEqual(saved.runtime_args, ['--a', '--b']);
    assert.equal(saved.vae_tiling, true);
    assert.equal(saved.vae_tiling_auto ?? false, false);
    // the shipped profiles choose by memory, and the table says so
    assert.match(await page.locator(`[data-profile="${shipped[0]}"]`).textContent(), /automatisch/);
    // keys the editor does not show travel along
    assert.equal(saved.max_model_size_gb, 14);
    assert.equal(saved.preferred_quantization, 'Q4_K');
    assert.equal(saved.threads, 8);
    const row = page.locator('[data-profile="my-gpu"]');
    assert.match(await row.textContent(), /Meine GPU/);
    assert.match(await row.textContent(), /12 GB/);

    // editing and cancelling leaves the table as it was
    await row.getByRole('button', { name: 'Bearbeiten' }).click();
    await dialog.locator('[name=name]').fill('Verworfen');
    await dialog.getByRole('button', { name: 'Abbrechen' }).click();
    // with a change, leaving asks first
    await dialog.getByRole('button', { name: 'Verwerfen' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.match(await row.textContent(), /Meine GPU/);

    // editing and saving replaces it in place
    await row.getByRole('button', { name: 'Bearbeiten' }).click();
    await dialog.locator('[name=vram_gb]').fill('24');
    await dialog.getByRole('button', { name: 'Speichern' }).click();
    await dialog.waitFor({ state: 'detached' });
    await row.filter({ hasText: '24 GB' }).waitFor();
    assert.deepEqual(await rowIds(), [...shipped, 'my-gpu']);

    // an empty id is refused by the back end; the message shows and the editor stays open
    await page.getByTestId('profile-new').click();
    await dialog.locator('[name=id]').fill('');
    await dialog.getByRole('button', { name: 'Speichern' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'Profile-ID darf nicht leer sein' }).waitFor();
    await dialog.getByRole('button', { name: 'Abbrechen' }).click();
    await dialog.getByRole('button', { name: 'Verwerfen' }).click();
    await dialog.waitFor({ state: 'detached' });

    // deleting asks first; "no" keeps the profile
    const asked = [];
    page.once('dialog', (d) => (asked.push(d.message()), d.dismiss()));
    await row.getByRole('button', { name: 'Löschen' }).click();
    assert.deepEqual(asked, ['Profil "my-gpu" löschen?']);
    assert.deepEqual(await rowIds(), [...shipped, 'my-gpu']);

    page.once('dialog', (d) => d.accept());
    await row.getByRole('button', { name: 'Löschen' }).click();
    await row.waitFor({ state: 'detached' });
    assert.deepEqual(await rowIds(), shipped);

    // a shipped profile has no delete: "Zurücksetzen" brings back its shipped values once changed
    const first = page.locator(`[data-profile="${shipped[0]}"]`);
    assert.equal(await first.getByRole('button', { name: 'Löschen' }).count(), 0);
    assert.equal(await first.getByRole('button', { name: 'Zurücksetzen' }).isDisabled(), true, 'nothing to reset yet');
    const original = (await panel.call('ListProfiles'))[0];
    await first.getByRole('button', { name: 'Bearbeiten' }).click();
    await dialog.locator('[name=threads]').fill(String(original.threads + 3));
    await dialog.getByRole('button', { name: 'Speichern' }).click();
    await dialog.waitFor({ state: 'detached' });
    await waitUntil(async () => !(await first.getByRole('button', { name: 'Zurücksetzen' }).isDisabled()), 'a reset offered');
    page.once('dialog', (d) => d.accept());
    await first.getByRole('button', { name: 'Zurücksetzen' }).click();
    await waitUntil(async () => (await panel.call('ListProfiles'))[0].threads === original.threads, 'the shipped values back');
    assert.deepEqual(await rowIds(), shipped);
    await useLang('en');
    await first.getByRole('button', { name: 'Reset' }).waitFor();
    await useLang('de');
  });
});

describe('settings', () => {
  test('paths, masked token, port rule and save', async () => {
    await panel.call('SaveSettings', { ...(await panel.call('GetSettings')), server_url: 'http://localhost:18090/' });
    await open();
    await useLang('de');
    await showView('settings');
    const view = visibleView();
    const paths = await panel.call('GetPaths');
    for (const key of ['install', 'models', 'output', 'settings', 'logs']) {
      assert.equal(await view.locator(`[data-path="${key}"]`).textContent(), paths[key]);
      assert.equal(await view.locator(`[data-path="${key}"]`).getAttribute('title'), paths[key]);
    }

    const token = view.locator('#hf-token');
    assert.equal(await token.getAttribute('type'), 'password');
    await token.fill('hf_secret_token');
    await view.getByTestId('settings-advanced').click();
    const port = view.locator('#sd-port');
    assert.equal(await port.inputValue(), '18090');
    await port.fill('18095');
    await view.locator('#log-level').selectOption('debug');

    // the server view changes the keep-alive meanwhile; this save must keep it
    await panel.call('SaveSettings', { ...(await panel.call('GetSettings')), server_keep_alive: '10m' });

    await view.getByRole('button', { name: 'Speichern' }).click();
    await view.getByTestId('saved').filter({ hasText: 'gespeichert' }).waitFor();
    const s = await panel.call('GetSettings');
    assert.equal(s.hf_token, 'hf_secret_token');
    assert.equal(s.log_level, 'debug');
    assert.match(s.server_url, /:18095\/?$/);
    assert.equal(s.server_keep_alive, '10m');
    assert.equal(await token.getAttribute('type'), 'password', 'the token is never shown in clear text');
    await view.getByTestId('saved').waitFor({ state: 'detached' });
  });

  test('a server_url without port shows 18080 and saving writes 18080', async () => {
    await panel.call('SaveSettings', { ...(await panel.call('GetSettings')), server_url: 'http://localhost' });
    await open();
    await showView('settings');
    const view = visibleView();
    await view.getByTestId('settings-advanced').click();
    assert.equal(await view.locator('#sd-port').inputValue(), '18080');
    sent = [];
    await view.getByRole('button', { name: 'Speichern' }).click();
    await view.getByTestId('saved').waitFor();
    const save = sent.find((c) => c.method === 'SaveSettings');
    assert.equal(save.args[0].server_url, '18080');
  });
});

describe('links and folders', () => {
  test('footer and token links open their https pages; an OpenPath failure shows its text', async () => {
    await open();
    await useLang('de');
    // answered here so that no browser or file manager starts on the test machine
    const opened = [];
    await page.route('**/api/call', async (route) => {
      const { method, args } = JSON.parse(route.request().postData());
      if (method === 'OpenURL' || method === 'OpenPath') {
        opened.push([method, ...args]);
        const body = method === 'OpenPath' ? { error: 'mkdir /x: permission denied' } : { result: null };
        await route.fulfill({ contentType: 'application/json', body: JSON.stringify(body) });
      } else await route.fallback();
    });
    await page.getByTestId('site-link').click();
    await showView('settings');
    const view = visibleView();
    await view.getByTestId('token-link').click();
    assert.match(await view.getByTestId('token-link').textContent(), /Token erzeugen \(huggingface\.co\) →/);
    await view.getByRole('button', { name: 'Ordner öffnen' }).nth(1).click();
    await view.getByRole('alert').filter({ hasText: 'mkdir /x: permission denied' }).waitFor();
    const paths = await panel.call('GetPaths');
    assert.deepEqual(opened, [
      ['OpenURL', 'https://kelvra.app'],
      ['OpenURL', 'https://huggingface.co/settings/tokens'],
      ['OpenPath', paths.models],
    ]);
    await page.unrouteAll();
  });
});

describe('close dialog', () => {
  test('names recent clients; "Offen lassen" sends nothing', async () => {
    await open();
    await useLang('de');
    sent = [];
    await panel.call('DebugEmit', 'app:confirmClose', { remoteClients: ['192.168.1.20', '192.168.1.30'] });
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.equal((await dialog.locator('h2').textContent()).trim(), 'Bildserver wird beendet');
    assert.equal(
      (await dialog.getByTestId('close-recent').textContent()).trim(),
      'In der letzten halben Stunde haben Bilder angefordert: 192.168.1.20, 192.168.1.30',
    );
    assert.equal(await dialog.getByRole('checkbox').isChecked(), false);
    await dialog.getByRole('checkbox').check();
    await dialog.getByRole('button', { name: 'Offen lassen' }).click();
    await dialog.waitFor({ state: 'detached' });
    // The page sends its calls in order: one the click set off comes before those of the view
    // opened after it (the settings view asks for the paths each time it opens).
    await showView('settings');
    await waitUntil(() => sent.some((c) => c.method === 'GetPaths'), 'the settings view asking for its paths');
    assert.deepEqual(sent.filter((c) => c.method === 'ConfirmClose'), []);
    assert.notEqual((await panel.call('GetSettings')).skip_close_confirm, true);
  });

  test('without clients: no list line; "Beenden" with the box ticked stops asking', async () => {
    await panel.call('DebugEmit', 'app:confirmClose', null);
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.equal(await dialog.getByTestId('close-recent').count(), 0);
    assert.equal(await dialog.getByRole('checkbox').isChecked(), false, 'a new request starts unticked');
    await dialog.getByRole('checkbox').check();
    await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/call') && r.request().postData().includes('ConfirmClose')),
      dialog.getByRole('button', { name: 'Beenden' }).click(),
    ]);
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(sent.filter((c) => c.method === 'ConfirmClose').map((c) => c.args), [[true]]);
    assert.equal((await panel.call('GetSettings')).skip_close_confirm, true);
  });
});

describe('screenshots', () => {
  test('every view in both languages', async () => {
    mkdirSync(screenshotDir, { recursive: true });
    await open();
    for (const lang of ['de', 'en']) {
      await useLang(lang);
      for (const view of ['generate', 'server', 'models', 'profiles', 'settings']) {
        await showView(view);
        if (view === 'profiles') await page.locator('[data-profile]').first().waitFor();
        if (view === 'settings') {
          const adv = visibleView().getByTestId('settings-advanced');
          if ((await adv.getAttribute('aria-expanded')) !== 'true') await adv.click();
        }
        await page.mouse.move(1190, 700); // no hover highlight in the picture
        await settled(page);
        await page.screenshot({ path: join(screenshotDir, `${view}-${lang}.png`) });
        if (view === 'settings') {
          await page.locator('main').evaluate((m) => m.scrollTo(0, m.scrollHeight));
          await page.screenshot({ path: join(screenshotDir, `settings-bottom-${lang}.png`) });
        }
      }
      await showView('profiles');
      await page.getByTestId('profile-new').click();
      await page.screenshot({ path: join(screenshotDir, `profile-editor-${lang}.png`) });
      await page.getByRole('dialog').getByRole('button', { name: lang === 'de' ? 'Abbrechen' : 'Cancel' }).click();
      await panel.call('DebugEmit', 'app:confirmClose', { remoteClients: ['192.168.1.20'] });
      await page.getByRole('dialog').waitFor();
      await page.screenshot({ path: join(screenshotDir, `close-dialog-${lang}.png`) });
      await page.getByRole('dialog').getByRole('button', { name: lang === 'de' ? 'Offen lassen' : 'Keep open' }).click();
    }
  });
});
