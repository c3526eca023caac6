// Browser tests of the generation view and the layout editor against `kelvra-gui --serve`
// with its own kelvra-server on the demo engine.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { DEMO_MODEL, launchBrowser, openPanel, screenshotDir, shot, startPanel, useLang, waitUntil, watchCalls } from './harness.mjs';

let panel;
let browser;
let page;
/** GenerateImage requests the page sent. */
let generateCalls = [];

before(async () => {
  // Each job takes a few seconds, so progress and cancel can be watched.
  panel = await startPanel({ server: true, env: { KELVRA_DEMO_JOB_MS: '2500' } });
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

const open = (lang = 'de') => openPanel(page, panel, lang);

/** The running model asks for 6 steps and a guidance scale above 1, and takes layouts. */
function modelTakesLayouts() {
  const catalogue = JSON.parse(readFileSync(join(panel.root, 'config', 'models.json'), 'utf8'));
  const entry = catalogue.models.find((m) => m.id === DEMO_MODEL.id);
  entry.default_args = ['--cfg-scale', '4.5', '--steps', '6'];
  entry.layout = true;
  writeFileSync(join(panel.root, 'config', 'models.json'), JSON.stringify(catalogue, null, 2));
}

const startServer = () => panel.call('StartServer', { modelId: DEMO_MODEL.id, profileId: '', port: panel.serverPort, bindAll: false });

/** The state the later tests start from, whatever the ones before left: the model's server ready. */
async function serverReady() {
  if ((await panel.call('ServerStatus')).ready) return;
  modelTakesLayouts();
  panel.placeModel();
  await panel.call('DebugEmit', 'models:changed', { reason: 'downloaded', id: DEMO_MODEL.id });
  await startServer();
  await waitUntil(async () => (await panel.call('ServerStatus')).ready, 'the server ready', 60000);
}




describe('generation view', () => {
  test('first run: the card leads to the models view; the splash shows', async () => {
    await open('de');
    await page.getByTestId('first-run').waitFor();
    assert.match(await page.getByTestId('first-run').textContent(), /Noch kein Modell geladen\./);
    assert.equal(await page.getByTestId('splash').getAttribute('alt'), 'Kelvra');
    const size = await page.getByTestId('splash').evaluate((img) => [img.naturalWidth, img.naturalHeight]);
    assert.deepEqual(size, [768, 768]);
    assert.equal(await page.getByTestId('generate').isDisabled(), true, 'no server: no generation');
    await shot(page, 'generate-first-run-de');
    await useLang(page, 'en');
    assert.match(await page.getByTestId('first-run').textContent(), /No model downloaded yet\./);
    await shot(page, 'generate-first-run-en');
    await page.getByTestId('first-other').click();
    assert.equal(await page.locator('[data-view="models"]').getAttribute('aria-current'), 'page');
  });

  test('prompt → generate → progress → picture, saved path, seed and last run', async () => {
    modelTakesLayouts();
    // The same page as before (the needs-model event reached it once).
    await useLang(page, 'de');
    await page.locator('[data-view="generate"]').click();
    await page.getByTestId('first-run').waitFor();
    // The model arrives (as after a download): the card gives way to the note until the server is ready.
    panel.placeModel();
    await panel.call('DebugEmit', 'models:changed', { reason: 'downloaded', id: DEMO_MODEL.id });
    // Nothing starts the server here: the view says it is stopped and offers the start.
    await page.getByTestId('server-stopped').waitFor();
    assert.equal(await page.getByTestId('first-run').count(), 0);
    await startServer();
    // The note while it starts, unless the server was ready before the page heard of the start.
    const starting = page.getByTestId('server-starting');
    await waitUntil(async () => (await starting.count()) > 0 || (await panel.call('ServerStatus')).ready, 'the start', 60000);
    if (await starting.count()) {
      await shot(page, 'generate-server-starting-de');
      await useLang(page, 'en');
      await shot(page, 'generate-server-starting-en');
      await useLang(page, 'de');
    }
    await starting.waitFor({ state: 'detached', timeout: 60000 });
    await waitUntil(async () => (await page.getByTestId('steps').inputValue()) === '6', 'the model default steps');
    await page.getByTestId('negative').waitFor();
    assert.equal(await page.getByTestId('negative').getAttribute('placeholder'), 'worst quality, bad anatomy, watermark');

    await page.getByTestId('base').selectOption('512');
    await page.getByTestId('aspect').selectOption('16:9');
    assert.equal((await page.getByTestId('size').textContent()).trim(), '→ 896 × 512 px');
    await page.getByTestId('prompt').fill('  a lighthouse at dusk  ');
    await page.getByTestId('negative').fill('  blurry  ');
    await page.getByTestId('seed').fill('1234');
    await page.getByTestId('dice').click();
    const diced = Number(await page.getByTestId('seed').inputValue());
    assert.ok(diced >= 1 && diced <= 2147483647, `dice gave ${diced}`);
    await page.getByTestId('random').click();
    assert.equal(await page.getByTestId('seed').inputValue(), '0');

    generateCalls = [];
    await page.getByTestId('generate').click();
    assert.equal((await page.getByTestId('generate').textContent()).trim(), 'generiere …');
    await page.getByTestId('cancel').waitFor();
    assert.match(await page.getByTestId('busy-box').textContent(), /generiere 896×512, 6 steps …/);
    // The bar follows the engine's progress lines.
    const fill = page.getByTestId('progress-fill');
    await fill.waitFor({ timeout: 30000 });
    const seen = new Set();
    await waitUntil(async () => {
      if (!(await fill.count())) return seen.size >= 2;
      seen.add(await fill.evaluate((el) => el.style.width));
      return seen.size >= 2;
    }, 'the progress bar to move');
    await shot(page, 'generate-progress-de');
    await page.getByTestId('picture').waitFor({ timeout: 60000 });

    assert.equal(generateCalls.length, 1);
    const { callId, ...request } = generateCalls[0];
    assert.match(callId, /^[0-9a-f]{24}$/, 'each run has its own id');
    assert.deepEqual(request, {
      prompt: '  a lighthouse at dusk  ',
      steps: 6,
      seed: 0,
      width: 896,
      height: 512,
      negativePrompt: 'blurry',
      layout: null,
      lang: 'de',
    });
    const saved = await page.getByTestId('saved-at').textContent();
    const m = /^\s*Gespeichert mit Beschreibung \(\.md\): (.+\.png)\s*$/.exec(saved);
    assert.ok(m, saved);
    assert.ok(existsSync(m[1]), `${m[1]} exists`);
    assert.ok(existsSync(m[1].replace(/\.png$/, '.md')));
    assert.match(await page.getByTestId('last-run').textContent(), /^letzter Lauf: 896×512 · \d+,\d s · \d+ KB$/);
    const keep = page.getByTestId('keep-seed');
    const used = /Seed (\d+) übernehmen/.exec(await keep.textContent())[1];
    await keep.click();
    assert.equal(await page.getByTestId('seed').inputValue(), used);
    const natural = await page.getByTestId('picture').evaluate((img) => [img.naturalWidth, img.naturalHeight]);
    assert.deepEqual(natural, [896, 512]);
    await shot(page, 'generate-result-de');
    await useLang(page, 'en');
    assert.match(await page.getByTestId('saved-at').textContent(), /Saved with description \(\.md\):/);
    await shot(page, 'generate-result-en');
  });

  test('cancel: the note, and the previous picture stays', async () => {
    await serverReady();
    await useLang(page, 'de');
    await page.getByTestId('prompt').fill('a lighthouse at dusk');
    if ((await page.getByTestId('picture').count()) === 0) {
      await page.getByTestId('generate').click();
      await page.getByTestId('picture').waitFor();
      await waitUntil(async () => !(await page.getByTestId('generate').isDisabled()), 'the first picture is done');
    }
    const before = await page.getByTestId('picture').getAttribute('src');
    await page.getByTestId('generate').click();
    await page.getByTestId('cancel').click();
    await page.getByTestId('cancel-note').waitFor();
    assert.match(await page.getByTestId('cancel-note').textContent(), /^\s*Abgebrochen nach \d+ s\. Das Bild wird im Hintergrund/);
    assert.equal(await page.getByTestId('picture').getAttribute('src'), before, 'the last result stays until a new one replaces it');
    assert.equal(await page.getByTestId('splash').count(), 0);
    await shot(page, 'generate-cancelled-de');
    await useLang(page, 'en');
    assert.match(await page.getByTestId('cancel-note').textContent(), /Cancelled after \d+ s\./);
    await shot(page, 'generate-cancelled-en');
  });

  test('a blank prompt disables the button', async () => {
    await page.getByTestId('prompt').fill('   ');
    assert.equal(await page.getByTestId('generate').isDisabled(), true);
    await page.getByTestId('prompt').fill('a red fox');
    assert.equal(await page.getByTestId('generate').isDisabled(), false);
  });
});

/** Width × height of every entry, read from the item list's numbers. */
async function boxSizes() {
  const w = await page.getByTestId('layout-w').evaluateAll((els) => els.map((e) => e.value));
  const h = await page.getByTestId('layout-h').evaluateAll((els) => els.map((e) => e.value));
  return w.map((x, i) => `${x} × ${h[i]}`);
}

/** The reasons shown under a disabled Generate button, one per line ('' when none). */
async function whyText() {
  const why = page.getByTestId('generate-why');
  if ((await why.count()) === 0) return '';
  return (await why.locator('li').allTextContents()).map((s) => s.trim()).join('\n');
}

async function canvasBox() {
  return page.getByTestId('layout-canvas').boundingBox();
}

/** A point of the canvas given in image pixels (896 × 512 here). */
async function at(x, y) {
  const b = await canvasBox();
  return [b.x + (x / 896) * b.width, b.y + (y / 512) * b.height];
}

async function dragMouse(from, to) {
  await page.mouse.move(...from);
  await page.mouse.down();
  await page.mouse.move((from[0] + to[0]) / 2, (from[1] + to[1]) / 2, { steps: 3 });
  await page.mouse.move(...to, { steps: 3 });
  await page.mouse.up();
}

describe('layout editor', () => {
  test('draw, click, move, resize, delete, example, validation and generate', async () => {
    await serverReady();
    await useLang(page, 'de');
    // The image size the boxes below are measured on.
    await page.getByTestId('base').selectOption('512');
    await page.getByTestId('aspect').selectOption('16:9');
    await page.getByTestId('mode-layout').click();
    await page.getByTestId('layout-editor').waitFor();
    assert.equal(await page.getByTestId('generate').isDisabled(), true);
    assert.equal(await whyText(), 'Die Szene braucht eine Beschreibung.\nMindestens ein Element aufziehen.');
    await page.getByTestId('layout-empty').waitFor();

    // A click without dragging leaves nothing; a 15-pixel box disappears, 16 stays.
    const p = await at(100, 100);
    await page.mouse.click(...p);
    assert.equal(await page.getByTestId('layout-box').count(), 0);
    await dragMouse(await at(100, 100), await at(300, 200));
    assert.equal(await page.getByTestId('layout-box').count(), 1);
    const [size] = await boxSizes();
    assert.match(size, /^\d+ × \d+$/);

    await page.getByTestId('layout-caption').fill('title on top');
    assert.equal(await whyText(), 'Die Szene braucht eine Beschreibung.\nElement 1: Text fehlt.');
    await page.getByTestId('layout-text').fill('HELLO\nWORLD');
    // Backspace in a field edits the field, not the item.
    await page.getByTestId('layout-caption').click();
    await page.keyboard.press('End');
    await page.keyboard.press('Backspace');
    assert.equal(await page.getByTestId('layout-box').count(), 1);
    assert.equal(await page.getByTestId('layout-caption').inputValue(), 'title on to');
    // An object needs no text; the text stays when the label changes back.
    await page.getByTestId('layout-label').selectOption('object');
    assert.equal(await page.getByTestId('layout-text').count(), 0);
    await page.getByTestId('layout-label').selectOption('text');
    assert.equal(await page.getByTestId('layout-text').inputValue(), 'HELLO\nWORLD');

    // Move past the right edge: the box stops at the edge with its size.
    const before = (await boxSizes())[0];
    const box = page.getByTestId('layout-box').first();
    const bb = await box.boundingBox();
    const cb = await canvasBox();
    await dragMouse([bb.x + 10, bb.y + 10], [cb.x + cb.width + 200, bb.y + 10]);
    const moved = await box.boundingBox();
    assert.ok(Math.abs(moved.x + moved.width - (cb.x + cb.width)) <= 2, 'the box ends at the right edge');
    assert.equal((await boxSizes())[0], before, 'moving keeps the size');

    // Resize by the corner handle; never below 16 pixels.
    const h = await page.getByTestId('layout-handle').first().boundingBox();
    await dragMouse([h.x + h.width / 2, h.y + h.height / 2], [moved.x - 50, moved.y - 50]);
    assert.equal((await boxSizes())[0], '16 × 16');

    // Delete by key (the box pressed, so the canvas has the focus) and by the remove button.
    await page.getByTestId('layout-box').first().click();
    await page.keyboard.press('Delete');
    assert.equal(await page.getByTestId('layout-box').count(), 0);
    await dragMouse(await at(50, 50), await at(200, 150));
    await page.getByTestId('layout-remove').click();
    assert.equal(await page.getByTestId('layout-box').count(), 0);

    // Touch: the same pointer events with another pointer type draw a box too.
    await page.getByTestId('layout-canvas').evaluate((el) => {
      const r = el.getBoundingClientRect();
      const ev = (type, x, y) =>
        new PointerEvent(type, { bubbles: true, pointerId: 7, pointerType: 'touch', isPrimary: true, button: 0, clientX: r.left + x, clientY: r.top + y });
      el.dispatchEvent(ev('pointerdown', 20, 20));
      el.dispatchEvent(ev('pointermove', 120, 80));
      el.dispatchEvent(ev('pointerup', 120, 80));
    });
    assert.equal(await page.getByTestId('layout-box').count(), 1);
    await page.getByTestId('layout-clear').click();
    assert.equal(await page.getByTestId('layout-box').count(), 0);

    // The example on 896 × 512 (fractions of width and height, rounded).
    await page.getByTestId('layout-example').click();
    assert.deepEqual(await boxSizes(), ['672 × 81', '556 × 271', '286 × 36']);
    assert.equal(await whyText(), '');
    await shot(page, 'layout-example-de');
    await useLang(page, 'en');
    await shot(page, 'layout-example-en');
    await useLang(page, 'de');

    // A size change scales every box.
    await page.getByTestId('aspect').selectOption('1:1');
    assert.deepEqual(await boxSizes(), ['384 × 81', '318 × 271', '164 × 36']);

    generateCalls = [];
    await page.getByTestId('generate').click();
    await page.getByTestId('picture').waitFor({ timeout: 60000 });
    assert.equal(generateCalls.length, 1);
    const sent = generateCalls[0];
    assert.equal(sent.prompt, '');
    assert.equal(sent.width, 512);
    assert.equal(sent.layout.summary.caption.startsWith('A minimalist travel poster'), true);
    assert.deepEqual(sent.layout.items.map((i) => i.bbox), [
      [64, 32, 448, 113],
      [97, 159, 415, 430],
      [174, 461, 338, 497],
    ]);
    await shot(page, 'layout-result-de');
  });

  test('the server refusal of a layout shows unchanged', async () => {
    // A model that takes no layouts (the catalogue changed on disk; the server kept its own view).
    await page.getByTestId('layout-example').click();
    await page.route('**/api/call', async (route) => {
      const body = JSON.parse(route.request().postData() ?? '{}');
      if (body.method !== 'GenerateImage') return route.continue();
      return route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({ error: 'server status 400: Modell "x" versteht keine Layouts -- dafuer MOSS-Image starten\n' }),
      });
    });
    try {
      await page.getByTestId('generate').click();
      await page.getByRole('alert').waitFor();
      assert.equal(
        (await page.getByRole('alert').textContent()).replace(/^!/, '').trim(),
        'server status 400: Modell "x" versteht keine Layouts -- dafuer MOSS-Image starten',
      );
      await shot(page, 'generate-error-de');
    } finally {
      await page.unroute('**/api/call');
    }
  });
});
