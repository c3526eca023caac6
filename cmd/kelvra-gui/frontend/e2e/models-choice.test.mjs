// Browser test of the model choice: a second downloaded model is chosen between two
// generations while the server runs (no restart), the record names the model that made each
// image, and the server view lists both engines.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { DEMO_MODEL, launchBrowser, openPanel, screenshotDir, shot, startPanel, useLang, waitUntil, watchCalls } from './harness.mjs';

const SECOND = { id: 'demo-two', file: 'demo_two.safetensors' };

let panel;
let browser;
let page;
let generateCalls = [];

before(async () => {
  const shipped = JSON.parse(readFileSync(new URL('../../../../config/models.json', import.meta.url), 'utf8')).models;
  const first = shipped.find((m) => m.id === DEMO_MODEL.id);
  const second = {
    ...first,
    id: SECOND.id,
    name: 'Demo Zwei',
    name_en: 'Demo Two',
    file_name: SECOND.file,
    note: 'Zweites Testmodell.',
    note_en: 'Second test model.',
  };
  panel = await startPanel({ server: true, model: true, catalogue: [first, second] });
  mkdirSync(join(panel.root, 'models'), { recursive: true });
  writeFileSync(join(panel.root, 'models', SECOND.file), 'KELVRA-TEST-CHECKPOINT second placeholder\n');
  browser = await launchBrowser();
  page = browser.page;
  watchCalls(page, (c) => {
    if (c.method === 'GenerateImage') generateCalls.push(c.args[0]);
  });
  mkdirSync(screenshotDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  if (panel) assert.equal(await panel.stop(), 0);
});

/** The record beside the last saved image. */
async function lastRecord() {
  const last = await panel.call('LastImage');
  return { path: last.savedPath, text: readFileSync(last.savedPath.replace(/\.png$/, '.md'), 'utf8') };
}

async function generateAndWait() {
  const before = (await panel.call('LastImage'))?.savedPath ?? '';
  await page.getByTestId('generate').click();
  await waitUntil(async () => ((await panel.call('LastImage'))?.savedPath ?? '') !== before, 'the new image', 60000);
  await page.getByTestId('picture').waitFor();
}

describe('model choice', () => {
  test('another model between two generations, without a restart; the record names it', async () => {
    await openPanel(page, panel, 'de');
    await panel.call('DebugEmit', 'models:changed', { reason: 'downloaded', id: SECOND.id });
    await waitUntil(async () => (await panel.call('ServerStatus')).ready === true, 'the server ready', 60000);
    const pid = (await panel.call('ServerStatus')).pid;
    const choice = page.getByTestId('gen-model-choice');
    await choice.waitFor();
    assert.equal(await choice.inputValue(), DEMO_MODEL.id);
    await waitUntil(async () => !(await page.getByTestId('generate').isDisabled()), 'generate enabled');

    await generateAndWait();
    let rec = await lastRecord();
    assert.ok(rec.path.includes(DEMO_MODEL.id), rec.path);
    assert.match(rec.text, new RegExp(DEMO_MODEL.id));
    assert.equal(generateCalls.at(-1).model, undefined, 'the default model is the server default');

    await choice.selectOption(SECOND.id);
    await page.getByTestId('gen-model-note').filter({ hasText: 'Zweites Testmodell.' }).waitFor();
    await choice.scrollIntoViewIfNeeded();
    await shot(page, 'generate-model-choice-de');
    await useLang(page, 'en');
    await page.getByTestId('gen-model-note').filter({ hasText: 'Second test model.' }).waitFor();
    await choice.scrollIntoViewIfNeeded();
    await shot(page, 'generate-model-choice-en');
    await useLang(page, 'de');

    await generateAndWait();
    rec = await lastRecord();
    assert.equal(generateCalls.at(-1).model, SECOND.id);
    assert.ok(rec.path.includes(SECOND.id), rec.path);
    assert.match(rec.text, new RegExp(SECOND.id));
    assert.doesNotMatch(rec.text, new RegExp(DEMO_MODEL.id));
    assert.equal((await panel.call('ServerStatus')).pid, pid, 'the same server made both images');
    assert.equal((await panel.call('ServerStatus')).modelId, DEMO_MODEL.id, 'the server keeps its start model');
  });

  test('the server view lists every engine with its own unload', async () => {
    await openPanel(page, panel, 'de');
    await page.getByTestId('advanced-toggle').click();
    await page.locator('[data-view="server"]').click();
    await page.getByTestId('server-view').waitFor();
    const row = page.locator(`[data-testid="engine-row"][data-model="${SECOND.id}"]`);
    await row.waitFor({ timeout: 15000 });
    assert.equal(await row.getAttribute('data-state'), 'loaded');
    assert.match(await row.textContent(), /Demo Zwei/);
    await row.scrollIntoViewIfNeeded();
    assert.equal(await page.getByTestId('engine-strip').getAttribute('data-state'), 'unloaded', 'the default gave way');
    await shot(page, 'server-engines-de');
    await useLang(page, 'en');
    await row.filter({ hasText: 'Demo Two' }).waitFor();
    await row.scrollIntoViewIfNeeded();
    await shot(page, 'server-engines-en');
    await useLang(page, 'de');
    await row.getByTestId('engine-row-unload').click();
    await waitUntil(async () => (await row.getAttribute('data-state')) === 'unloaded', 'the second engine unloaded', 15000);
  });
});
