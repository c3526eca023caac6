// Browser test of the back end's refusals: every code the back end can send is shown in the
// reader's language with the panel's text for it, in German and in English. The refusals the back
// end gives without a special state (a running server or download, a network, a full disk) come
// from the real back end; for the others the page gets the code as the back end sends it, with
// stand-in values.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { transformSync } from 'esbuild';
import { launchBrowser, openPanel, repoRoot, screenshotDir, shot, startPanel, useLang, waitUntil } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));

/** The back end's codes and the names of their arguments, from its one list. */
const codes = [...readFileSync(join(repoRoot, 'internal', 'platform', 'error', 'errcodes.h'), 'utf8').matchAll(/^\s+X\(\w+, "([^"]+)", "([^"]*)"\)/gm)].map(
  (m) => ({ code: m[1], args: m[2] ? m[2].split(', ') : [] }),
);

/** The panel's text tables, as the page has them. */
async function loadTables() {
  const source = readFileSync(join(here, '..', 'src', 'lib', 'texts', 'errors.ts'), 'utf8');
  const dir = mkdtempSync(join(tmpdir(), 'kelvra-e2e-texts-'));
  try {
    const file = join(dir, 'errors.mjs');
    writeFileSync(file, transformSync(source, { loader: 'ts', format: 'esm' }).code);
    return (await import(file)).errorTexts;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const fill = (text, args) => args.reduce((t, a, i) => t.replace(`{${i}}`, () => String(a)), text);

// Folders for the reference-photo refusals: one without an image, one with one.
const photos = mkdtempSync(join(tmpdir(), 'kelvra-e2e-photos-'));
mkdirSync(join(photos, 'empty'));
mkdirSync(join(photos, 'faces'));
writeFileSync(join(photos, 'faces', 'face.png'), 'not looked at before the program is found');

// Refusals of the real back end: operation, arguments, the code it must answer with.
const REAL = [
  ['StartServer', [{ modelId: 'sdxl-turbo', profileId: '', port: 70000, bindAll: false }], 'port.range'],
  ['StartServer', [{ modelId: 'sdxl-turbo', profileId: '', port: 0, bindAll: false }], 'model.incomplete'],
  ['GenerateImage', [{ prompt: 'a fox' }], 'server.notRunning'],
  ['StartServer', [{ modelId: '', profileId: '', port: 0, bindAll: false }], 'server.modelMissing'],
  ['StartServer', [{ modelId: 'no-such-model', profileId: '', port: 0, bindAll: false }], 'model.notInCatalogue'],
  ['StartDownload', ['no-such-model'], 'model.notInCatalogue'],
  ['CancelDownload', ['no-such-model'], 'download.none'],
  ['DeleteModelFiles', ['no-such-model'], 'model.notFound'],
  ['DeleteProfile', ['mac-8gb'], 'profile.shipped'],
  ['SaveProfile', [{ id: '' }], 'profile.idEmpty'],
  ['OpenPath', [''], 'path.missing'],
  ['OpenURL', ['http://kelvra.app'], 'url.notHTTPS'],
  ['UpscaleImage', [{ path: 'x.png', scale: 3 }], 'upscale.scale'],
  ['DeleteImage', [''], 'path.missing'],
  ['DeleteImage', ['/etc/passwd.png'], 'image.outside'],
  ['PickRefImagesDir', [], 'picker.windowOnly'],
  ['GenerateWithPhotoMaker', [{ prompt: ' ', refImagesDir: '/tmp' }], 'prompt.empty'],
  ['GenerateWithPhotoMaker', [{ prompt: 'a face', refImagesDir: '' }], 'photo.refDirMissing'],
  ['GenerateWithPhotoMaker', [{ prompt: 'a face', refImagesDir: '/no/such/dir' }], 'photo.refDirInvalid'],
  ['GenerateWithPhotoMaker', [{ prompt: 'a face', refImagesDir: join(photos, 'empty') }], 'photo.refDirEmpty'],
  ['GenerateWithPhotoMaker', [{ prompt: 'a face', refImagesDir: join(photos, 'faces') }], 'photo.generatorMissing'],
  ['GenerateImage', [{ prompt: 'a fox', seed: 1e20 }], 'json.type'],
];

let panel;
let browser;
let page;
let tables;
/** Every refusal to show: the real ones, then one for each code the real ones leave out. */
const refusals = [];

before(async () => {
  tables = await loadTables();
  panel = await startPanel();
  for (const [op, args, code] of REAL) {
    const err = await panel.call(op, ...args).then(
      () => assert.fail(`${op} ${JSON.stringify(args)} was not refused`),
      (e) => e,
    );
    assert.equal(err.code, code, `${op} ${JSON.stringify(args)}: ${err.message}`);
    // One case per code is shown: the first real one.
    if (!refusals.some((r) => r.code === err.code)) refusals.push({ code: err.code, args: err.args, message: err.message });
  }
  const seen = new Set(refusals.map((r) => r.code));
  for (const { code, args } of codes) {
    if (code === 'generic' || seen.has(code)) continue;
    refusals.push({ code, args: args.map((name) => `<${name}>`), message: `the back end's own text for ${code}` });
  }
  browser = await launchBrowser();
  page = browser.page;
  mkdirSync(screenshotDir, { recursive: true });
});

after(async () => {
  rmSync(photos, { recursive: true, force: true });
  await browser?.close();
  if (panel) assert.equal(await panel.stop(), 0);
});

describe('refusals of the back end', () => {
  test('every code is shown with the panel\'s text, in German and in English', async () => {
    assert.equal(refusals.length, codes.length - 1, 'every code but the generic one has a case');
    let answer = null;
    // The settings view's "open folder" shows what its call was refused with.
    await page.route('**/api/call', (route) => {
      const { method } = JSON.parse(route.request().postData() ?? '{}');
      if (method !== 'OpenPath' || !answer) return route.fallback();
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ error: answer }) });
    });
    await openPanel(page, panel, 'de');
    await page.getByTestId('advanced-toggle').click();
    await page.locator('[data-view="settings"]').click();
    const view = page.locator('main > div:not([hidden])');
    const open = view.getByTestId('paths').getByRole('button').first();
    const lead = view.getByTestId('error-lead');
    for (const lang of ['de', 'en']) {
      await useLang(page, lang);
      for (const r of refusals) {
        answer = r;
        const want = fill(tables[lang][r.code === 'json.type' && r.args[0] === 'number' ? `json.type.${r.args[1]}` : r.code], r.args);
        await open.click();
        await waitUntil(async () => (await lead.count()) === 1 && (await lead.textContent()) === want, `${lang} ${r.code}: "${want}"`, 10000);
        if (want === r.message) {
          assert.equal(await view.getByTestId('error-detail').count(), 0, `${r.code}: the message once`);
        } else {
          assert.equal(await view.getByTestId('error-detail').textContent(), r.message, `${r.code}: the message below`);
          // The back end's own wording is folded away: the reader sees only the text of their language.
          assert.equal(await view.getByTestId('error-detail').isVisible(), false, `${lang} ${r.code}: the message folded`);
        }
      }
      await shot(page, `refusal-last-${lang}`);
    }
    await page.unroute('**/api/call');
  });
});
