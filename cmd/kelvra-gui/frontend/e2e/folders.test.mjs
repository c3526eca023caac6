// Browser tests of the folder choice in the Settings view against `kelvra-gui --serve`: a new
// models or images folder is checked, the move of the old folder's files is asked for, the
// files move, and the Models view and the history then read the new folders.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { DEMO_MODEL, openPanel, panelAndBrowser, settled, shot, waitUntil } from './harness.mjs';
import { lowContrast } from './contrast.mjs';
import { SIZES } from './sizes.mjs';

const ctx = panelAndBrowser({ model: true });

// A 1×1 PNG: the history lists it like any saved image.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
  'base64',
);

const T = {
  de: {
    question: /^Die vorhandenen Dateien \(1 Datei, \d+ B\) in den neuen Ordner verschieben\?$/,
    move: 'Verschieben',
    only: 'Nur Ordner ändern',
    cancel: 'Abbrechen',
    notAbsolute: 'Bitte den vollständigen Pfad angeben, beginnend mit „/“: relative/folder',
    overlap: /^Modelle und Bilder brauchen getrennte Ordner/,
    moved: /^Verschoben: 1 Datei, \d+ B\./,
    kept: /schon gleichnamige Dateien/,
  },
  en: {
    question: /^Move the existing files \(1 file, \d+ B\) to the new folder\?$/,
    move: 'Move',
    only: 'Only change the folder',
    cancel: 'Cancel',
    notAbsolute: 'Please give the full path, starting with “/”: relative/folder',
    overlap: /^Models and images need separate folders/,
    moved: /^Moved: 1 file, \d+ B\./,
    kept: /already has files of the same name/,
  },
};

async function showView(name) {
  const { page } = ctx;
  const toggle = page.getByTestId('advanced-toggle');
  if (['models', 'settings'].includes(name) && (await toggle.getAttribute('aria-expanded')) !== 'true') await toggle.click();
  await page.locator(`[data-view="${name}"]`).click();
}

const row = (kind) => ctx.page.getByTestId(`folder-${kind}`);
const shownPath = async (kind) => (await row(kind).locator(`[data-path="${kind}"]`).textContent()).trim();

/** "Change …", a path, "Apply": resolves with the question dialog or the refusal under the field. */
async function choose(kind, path) {
  const r = row(kind);
  if ((await r.getByTestId('folder-editor').count()) === 0) await r.getByTestId('folder-change').click();
  await r.getByRole('textbox').fill(path);
  await r.getByTestId('folder-editor').locator('button[type=submit]').click();
}

/** Answers the question with `button` and waits for the dialog to go. */
async function answer(button) {
  const dialog = ctx.page.getByRole('dialog');
  await dialog.getByRole('button', { name: button, exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
}

describe('folder choice in the settings', () => {
  test('change, the question, the move, and the views reading the new folders, in both languages at both sizes', async () => {
    const { page, panel } = ctx;
    const defaults = await panel.call('GetFolders');
    mkdirSync(defaults.output.path, { recursive: true });
    writeFileSync(join(defaults.output.path, 'first.png'), PNG);
    for (const size of SIZES) {
      for (const lang of ['de', 'en']) {
        const tx = T[lang];
        const where = join(panel.root, `disk-${size.name}-${lang}`);
        await page.setViewportSize({ width: size.width, height: size.height });
        const png = `${lang}-${size.name}.png`;
        const favourites = [join(defaults.output.path, png), join(defaults.output.path, 'first.png')];
        await openPanel(page, panel, lang);
        // Two favourites: the one that moves follows its file, the kept one stays.
        await page.evaluate((list) => localStorage.setItem('kelvra.favourites', JSON.stringify(list)), favourites);
        await page.reload();
        await page.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
        await showView('settings');
        await waitUntil(async () => (await row('models').count()) === 1, 'the models folder row');
        assert.equal(await shownPath('models'), defaults.models.path);
        assert.equal(await row('models').getByTestId('folder-default').count(), 0, 'no "Default" while the default is in use');

        // Refused before anything changes: a relative path, the images folder.
        await choose('models', 'relative/folder');
        const refusal = row('models').getByTestId('folder-error').getByTestId('error-lead');
        assert.equal((await refusal.textContent()).trim(), tx.notAbsolute);
        await choose('models', defaults.output.path);
        await waitUntil(async () => tx.overlap.test((await refusal.textContent()).trim()), 'the overlap refusal');
        await page.mouse.move(1190, 10);
        await settled(page);
        assert.deepEqual((await lowContrast(page)).bad, [], 'the editor and its refusal read at 4.5:1');
        await shot(page, `folders-refused-${size.name}-${lang}`);

        // The models folder: asked, then moved.
        const models = join(where, 'models');
        await choose('models', `${models}/`);
        const dialog = page.getByRole('dialog');
        await dialog.waitFor();
        assert.match((await dialog.getByTestId('folder-question').locator('p').first().textContent()).trim(), tx.question);
        assert.equal((await dialog.getByTestId('folder-to').textContent()).trim(), models);
        for (const name of [tx.move, tx.only, tx.cancel]) assert.equal(await dialog.getByRole('button', { name, exact: true }).count(), 1, name);
        assert.deepEqual((await lowContrast(page)).bad, [], 'every text of the question is readable');
        await shot(page, `folders-question-${size.name}-${lang}`);
        await answer(tx.move);
        await waitUntil(async () => (await shownPath('models')) === models, 'the new models folder shown');
        assert.match((await row('models').getByTestId('folder-outcome').textContent()).trim(), tx.moved);
        assert.ok(existsSync(join(models, DEMO_MODEL.file)), 'the model is in the new folder');
        assert.ok(!existsSync(join(defaults.models.path, DEMO_MODEL.file)), 'and no longer in the old one');
        assert.equal((await panel.call('GetSettings')).models_dir, models);

        // The images folder, with one name the new folder already has.
        const output = join(where, 'pictures');
        mkdirSync(output, { recursive: true });
        writeFileSync(join(output, 'first.png'), 'not the same file');
        writeFileSync(join(defaults.output.path, png), PNG);
        await choose('output', output);
        await dialog.waitFor();
        await answer(tx.move);
        await waitUntil(async () => (await shownPath('output')) === output, 'the new images folder shown');
        const outcome = row('output').getByTestId('folder-outcome');
        assert.match(await outcome.textContent(), tx.kept);
        assert.deepEqual(await outcome.locator('li').allTextContents(), ['first.png']);
        assert.equal(readFileSync(join(output, 'first.png'), 'utf8'), 'not the same file', 'never overwritten');
        assert.ok(existsSync(join(defaults.output.path, 'first.png')), 'the clashing file stays in the old folder');
        assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('kelvra.favourites'))), [join(output, png), favourites[1]]);
        assert.deepEqual((await lowContrast(page)).bad, []);
        await shot(page, `folders-moved-${size.name}-${lang}`);

        // The Models view finds the model in its new folder, the history the image in its new one.
        await showView('models');
        const modelRow = page.locator(`[data-testid="model-row"][data-id="${DEMO_MODEL.id}"]`);
        await modelRow.getByTestId('model-delete').waitFor();
        await showView('history');
        await page.locator(`[data-testid="history-item"][data-path="${join(output, png)}"]`).waitFor();

        // "Default" goes back, moving the files home again.
        await showView('settings');
        for (const kind of ['models', 'output']) {
          await row(kind).getByTestId('folder-default').click();
          await dialog.waitFor();
          await answer(tx.move);
          await waitUntil(async () => (await shownPath(kind)) === defaults[kind].path, `the default ${kind} folder again`);
        }
        assert.ok(existsSync(join(defaults.models.path, DEMO_MODEL.file)));
        assert.ok(existsSync(join(defaults.output.path, png)));
        const s = await panel.call('GetSettings');
        assert.deepEqual([s.models_dir, s.output_dir], ['models', 'output'], 'the default is stored as shipped');
      }
    }
  });

  test('"Only change the folder" leaves the files, "Cancel" changes nothing', async () => {
    const { page, panel } = ctx;
    const defaults = await panel.call('GetFolders');
    const image = join(defaults.output.path, 'stays.png');
    writeFileSync(image, PNG);
    await page.setViewportSize({ width: 1280, height: 800 });
    await openPanel(page, panel, 'en');
    await showView('settings');
    const dialog = page.getByRole('dialog');

    await choose('output', join(panel.root, 'never'));
    await dialog.waitFor();
    await answer('Cancel');
    assert.equal(await shownPath('output'), defaults.output.path);
    assert.equal((await panel.call('GetSettings')).output_dir, 'output');
    assert.ok(!existsSync(join(panel.root, 'never')), 'nothing made');

    const fresh = join(panel.root, 'fresh-pictures');
    await choose('output', fresh);
    await dialog.waitFor();
    await answer('Only change the folder');
    await waitUntil(async () => (await shownPath('output')) === fresh, 'the new images folder shown');
    assert.equal((await row('output').getByTestId('folder-outcome').textContent()).trim(), 'Folder changed.');
    assert.ok(existsSync(image), 'the image stays where it was');
    await showView('history');
    await page.getByTestId('history-view').waitFor();
    await waitUntil(async () => (await page.getByTestId('history-item').count()) === 0, 'an empty history in the new folder');

    // Back to the default: the new folder is empty, so nothing is asked.
    await showView('settings');
    await row('output').getByTestId('folder-default').click();
    await waitUntil(async () => (await shownPath('output')) === defaults.output.path, 'the default images folder again');
    assert.equal(await dialog.count(), 0);
    await showView('history');
    await page.locator(`[data-testid="history-item"][data-path="${image}"]`).waitFor();
  });
});
