// Browser tests of taking an image's settings back into the generation form: a file dropped
// onto the generation view, and "Use settings" on a history image, in both languages, against
// `kelvra-gui --serve` with its own kelvra-server on the demo engine.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPanel, repoRoot, screenshotDir, shot, startPanel, useLang, waitUntil } from './harness.mjs';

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

/** Drops a file with these bytes onto the generation view, the way a file manager does. */
async function drop(bytes, name, type = 'image/png') {
  const transfer = await page.evaluateHandle(
    ({ b64, name, type }) => {
      const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const t = new DataTransfer();
      t.items.add(new File([data], name, { type }));
      return t;
    },
    { b64: Buffer.from(bytes).toString('base64'), name, type },
  );
  const view = page.getByTestId('generate-view');
  await view.dispatchEvent('dragenter', { dataTransfer: transfer });
  await view.dispatchEvent('dragover', { dataTransfer: transfer });
  await page.getByTestId('drop-overlay').waitFor();
  await view.dispatchEvent('drop', { dataTransfer: transfer });
  await page.getByTestId('drop-overlay').waitFor({ state: 'detached' });
}

async function noteFor(name) {
  const title = page.getByTestId('restore-title');
  await waitUntil(async () => (await title.count()) > 0 && (await title.textContent()).includes(name), `the note about ${name}`);
  return (await title.textContent()).trim();
}

const skipped = async () => (page.getByTestId('restore-skipped').count().then((n) => (n ? page.getByTestId('restore-skipped').textContent() : '')));

async function form() {
  return {
    prompt: await page.getByTestId('prompt').inputValue(),
    seed: await page.getByTestId('seed').inputValue(),
    steps: await page.getByTestId('steps').inputValue(),
    base: await page.getByTestId('base').inputValue(),
    aspect: await page.getByTestId('aspect').inputValue(),
    guidance: await page.getByTestId('guidance').inputValue(),
    sampler: await page.getByTestId('sampler').inputValue(),
  };
}

async function otherForm() {
  await page.getByTestId('prompt').fill('something else entirely');
  await page.getByTestId('seed').fill('1');
  await page.getByTestId('steps').fill('2');
  await page.getByTestId('base').selectOption('1024');
  await page.getByTestId('aspect').selectOption('1:1');
  await page.getByTestId('guidance').fill('');
  await page.getByTestId('sampler').selectOption('');
}

describe('settings from an image', () => {
  let made;
  let madeSeed;

  test('an image the panel made, dropped onto the generation view, brings its settings back', async () => {
    await openPanel(page, panel, 'de');
    await page.getByTestId('prompt').fill('a lighthouse at dusk');
    await page.getByTestId('base').selectOption('512');
    await page.getByTestId('aspect').selectOption('4:3');
    await page.getByTestId('steps').fill('5');
    await page.getByTestId('seed').fill('4242');
    await page.getByTestId('guidance').fill('4.5');
    await page.getByTestId('sampler').selectOption('lcm');
    await waitUntil(async () => !(await page.getByTestId('generate').isDisabled()), 'the generate button to be enabled', 90000);
    await page.getByTestId('generate').click();
    await page.getByTestId('picture').waitFor({ timeout: 60000 });
    made = /: (.+\.png)\s*$/.exec(await page.getByTestId('saved-at').textContent())[1];
    madeSeed = '4242';

    await otherForm();
    await drop(readFileSync(made), basename(made));
    assert.equal(await noteFor(basename(made)), `Einstellungen übernommen aus ${basename(made)}`);
    assert.deepEqual(await form(), { prompt: 'a lighthouse at dusk', seed: madeSeed, steps: '5', base: '512', aspect: '4:3', guidance: '4.5', sampler: 'lcm' });
    assert.doesNotMatch(await skipped(), /Modell/);
    await shot(page, 'restore-drop-de');
    await useLang(page, 'en');
    assert.equal(await noteFor(basename(made)), `Settings taken from ${basename(made)}`);
    await shot(page, 'restore-drop-en');
  });

  test("another tool's image: what the form cannot take is listed, in both languages", async () => {
    const engine = readFileSync(join(repoRoot, 'internal/imagemeta/testdata/engine.png'));
    for (const [lang, missing, lora] of [
      ['en', 'Model not in the catalogue: sd15-q8.gguf', 'LoRA film_grain (0.6) – not in the LoRA folder'],
      ['de', 'Modell nicht im Katalog: sd15-q8.gguf', 'LoRA film_grain (0.6) – nicht im LoRA-Ordner'],
    ]) {
      await useLang(page, lang);
      await otherForm();
      await drop(engine, 'engine.png');
      await noteFor('engine.png');
      const list = await skipped();
      assert.ok(list.includes(missing), list);
      assert.ok(list.includes(lora), list);
      assert.equal((await form()).prompt, 'a lighthouse at dusk,');
      assert.equal((await form()).seed, '1234');
      await shot(page, `restore-skipped-${lang}`);
    }
  });

  test('a file without settings changes nothing and says so', async () => {
    for (const [lang, text] of [
      ['de', 'Keine Einstellungen im Bild gefunden'],
      ['en', 'No settings found in the image'],
    ]) {
      await useLang(page, lang);
      await otherForm();
      const before = await form();
      await drop(Buffer.from('just some notes, no picture'), `notes-${lang}.txt`, 'text/plain');
      await waitUntil(async () => (await page.getByTestId('restore-title').textContent())?.trim() === text, `the note "${text}"`);
      assert.deepEqual(await form(), before);
      await shot(page, `restore-none-${lang}`);
    }
    await page.getByTestId('restore-close').click();
    await page.getByTestId('restore-note').waitFor({ state: 'detached' });
  });

  test('"Use settings" on a history image fills the form', async () => {
    for (const [lang, label] of [
      ['de', 'Einstellungen übernehmen'],
      ['en', 'Use settings'],
    ]) {
      await useLang(page, lang);
      await otherForm();
      await page.locator('[data-view="history"]').click();
      await page.getByTestId('history-view').waitFor();
      await page.locator(`[data-testid="history-item"][data-path="${made}"]`).click();
      await page.getByTestId('history-detail').waitFor();
      await page.locator('[data-testid="history-detail"] img').evaluate((img) => img.decode());
      assert.equal((await page.getByTestId('history-reuse').textContent()).trim(), label);
      await shot(page, `history-use-settings-${lang}`);
      await page.getByTestId('history-reuse').click();
      await page.getByTestId('generate-view').waitFor();
      await noteFor(basename(made));
      assert.deepEqual(await form(), { prompt: 'a lighthouse at dusk', seed: madeSeed, steps: '5', base: '512', aspect: '4:3', guidance: '4.5', sampler: 'lcm' });
    }
  });
});
