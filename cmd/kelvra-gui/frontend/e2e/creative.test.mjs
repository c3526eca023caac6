// Browser tests of image to image, the mask painter, LoRAs and upscaling in the generation
// view, against `kelvra-gui --serve` with its own kelvra-server on the demo engine; and the
// screenshots of these states in both languages and both window sizes.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { DEMO_MODEL, launchBrowser, openPanel, repoRoot, screenshotDir, shot, startHub, startPanel, useLang, waitUntil, watchCalls } from './harness.mjs';

const UPSCALER = 'demo_upscaler_x4.pth';
const LORA = 'film_grain.safetensors';
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

const MiB = 1024 * 1024;
let hub;
let catalogue;
let panel;
let browser;
let page;
let sourcePng;

before(async () => {
  // The shipped catalogue, with an upscaler for the demo model.
  const shipped = JSON.parse(readFileSync(join(repoRoot, 'config', 'models.json'), 'utf8')).models;
  catalogue = shipped.map((m) => (m.id === DEMO_MODEL.id ? { ...m, upscale_model_file: UPSCALER } : m));
  // A LoRA of the catalogue, as the models view lists it (its host is never asked here).
  catalogue.push({
    id: 'ink-lora', name: 'Tusche (LoRA)', name_en: 'Ink (LoRA)', kind: 'lora', families: ['sdxl'], enabled: true,
    file_name: 'ink.safetensors', hf_url: 'http://127.0.0.1:9/org/repo/resolve/main/ink.safetensors', size_gb: 0.2,
  });
  // The upscaler's sources: one that arrives in a few seconds, one slow enough to be looked at
  // and cancelled, one whose bytes are not what the host says.
  hub = await startHub([
    { repo: 'org/repo', file: 'up.pth', size: 2 * MiB, seed: 1, mode: 'slow', bytes_per_second: MiB },
    { repo: 'org/repo', file: 'up-slow.pth', size: 64 * MiB, seed: 2, mode: 'slow', bytes_per_second: MiB },
    { repo: 'org/repo', file: 'up-bad.pth', size: 64 * 1024, seed: 3, mode: 'wrong_digest' },
  ]);
  // Each generation takes a while, so the running state can be seen and cancelled.
  panel = await startPanel({ server: true, model: true, catalogue, env: { KELVRA_DEMO_JOB_MS: '400' } });
  writeFileSync(join(panel.root, 'models', UPSCALER), 'KELVRA-TEST-UPSCALER placeholder\n');
  mkdirSync(join(panel.root, 'models', 'loras'), { recursive: true });
  writeFileSync(join(panel.root, 'models', 'loras', LORA), 'KELVRA-TEST-LORA placeholder\n');
  browser = await launchBrowser();
  page = browser.page;
  mkdirSync(screenshotDir, { recursive: true });
  // A 320 × 240 picture with a gradient, made by the browser.
  await page.goto('about:blank');
  const b64 = await page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 320;
    c.height = 240;
    const ctx = c.getContext('2d');
    const g = ctx.createLinearGradient(0, 0, 320, 240);
    g.addColorStop(0, '#1d4ed8');
    g.addColorStop(1, '#f59e0b');
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, 320, 240);
    const url = c.toDataURL('image/png');
    return url.slice(url.indexOf(',') + 1);
  });
  sourcePng = Buffer.from(b64, 'base64');
});

after(async () => {
  hub?.stop();
  await browser?.close();
  if (panel) assert.equal(await panel.stop(), 0);
});

/** The panel's catalogue with the demo model's upscaler changed (null: no upscaler at all). */
function demoUpscaler(fields) {
  const models = catalogue.map((m) => {
    if (m.id !== DEMO_MODEL.id) return m;
    const { upscale_model_file: _f, upscale_model_url: _u, ...rest } = m;
    return fields ? { ...rest, ...fields } : rest;
  });
  writeFileSync(join(panel.root, 'config', 'models.json'), JSON.stringify({ models }, null, 2));
}

/** The upscaler as the catalogue names it, with the host file it comes from. */
const fetchedFrom = (file) => ({ upscale_model_file: UPSCALER, upscale_model_url: hub.url(file) });

/** The models folder holds neither the upscaler nor anything left of a download of it. */
const noUpscalerLeft = () => !readdirSync(join(panel.root, 'models')).some((n) => n.startsWith(UPSCALER));

async function ready() {
  await waitUntil(async () => (await panel.call('ServerStatus')).ready, 'the server ready', 60000);
  await page.getByTestId('generate').and(page.locator(':not([disabled])')).waitFor();
}

async function chooseSource(buffer = sourcePng, name = 'source.png', mimeType = 'image/png') {
  await page.getByTestId('source-file').setInputFiles({ name, mimeType, buffer });
}

async function paintStroke() {
  await page.getByTestId('mask-open').click();
  const canvas = page.getByTestId('mask-canvas');
  const box = await canvas.boundingBox();
  await page.mouse.move(box.x + box.width * 0.2, box.y + box.height * 0.3);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5, { steps: 8 });
  await page.mouse.up();
}

/** The newest image of the history (its entry with the record), once a new one has come. */
async function newestAfter(count) {
  return waitUntil(async () => {
    const pageOf = await panel.call('ListImages', 0, 50);
    return pageOf.total > count ? pageOf.items[0] : null;
  }, 'a new image in the history');
}

const imageCount = async () => (await panel.call('ListImages', 0, 1)).total;

describe('image to image, LoRAs and upscaling', () => {
  test('a source with a painted mask goes through the server; the record names the source, strength and mask', async () => {
    await openPanel(page, panel, 'de');
    await ready();
    await chooseSource();
    await page.getByTestId('source-picture').waitFor();
    assert.match(await page.getByTestId('source-size').textContent(), /320 × 240 px → erzeugt in 320 × 256 px/);
    assert.equal(await page.getByTestId('strength').inputValue(), '0.6');

    await paintStroke();
    // Keyboard: into the area, move, paint with the eraser then the brush.
    await page.getByTestId('mask-area').focus();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Space');
    assert.match(await page.getByTestId('mask-status').textContent(), /Maske: \d+ % des Bildes/);
    await page.keyboard.press('i');
    await page.keyboard.press('i');
    await page.getByTestId('mask-done').click();
    await page.getByTestId('strength').fill('0.45');

    const before = await imageCount();
    await page.getByTestId('prompt').fill('a harbour in the fog');
    await page.getByTestId('generate').click();
    await page.getByTestId('busy-box').waitFor();
    assert.match(await page.getByTestId('busy-box').textContent(), /320 ?× ?256/);
    await page.getByTestId('picture').waitFor();
    const made = await newestAfter(before);
    assert.equal(made.record.sourceImage, 'source.png');
    assert.equal(made.record.sourceImageSha256, sha256(sourcePng));
    assert.equal(made.record.strength, 0.45);
    assert.equal(made.record.mask, true);
    assert.deepEqual([made.width, made.height], [320, 256]);
    const md = readFileSync(made.path.replace(/\.png$/, '.md'), 'utf8');
    assert.match(md, /\| Vorlage \| source\.png `[0-9a-f]{64}` \|/);
    assert.match(md, /\| Maske \| ja, nur der gemalte Bereich/);
  });

  test("\"Use settings\" on an image made from a source keeps its strength and names the source to choose again", async () => {
    await page.getByTestId('source-remove').click();
    await page.getByTestId('source-empty').waitFor();
    await page.locator('[data-view="history"]').click();
    await page.getByTestId('history-item').first().click();
    await page.getByTestId('history-reuse').click();
    await page.getByTestId('generate-view').waitFor();
    await waitUntil(
      async () => (await page.getByTestId('restore-skipped').count()) > 0 && /Ausgangsbild source\.png mit Maske/.test(await page.getByTestId('restore-skipped').textContent()),
      'the note naming the source and its mask',
    );
    // 320 × 256 is no base and aspect: it comes back as the form's own width and height.
    assert.equal(await page.getByTestId('custom-size').isChecked(), true);
    assert.deepEqual([await page.getByTestId('width').inputValue(), await page.getByTestId('height').inputValue()], ['320', '256']);
    assert.doesNotMatch(await page.getByTestId('restore-skipped').textContent(), /Größe/);
    await page.getByTestId('restore-note').scrollIntoViewIfNeeded();
    await shot(page, 'creative-restore-source-de');
    await chooseSource();
    await page.getByTestId('source-picture').waitFor();
    assert.equal(await page.getByTestId('strength').inputValue(), '0.45');
    await page.getByTestId('restore-close').click();
  });

  test('a history image as source, and a dropped picture offered as source', async () => {
    await page.getByTestId('source-remove').click();
    await page.getByTestId('source-empty').waitFor();
    await page.locator('[data-view="history"]').click();
    await page.getByTestId('history-item').first().click();
    await page.getByTestId('history-use-source').click();
    await page.getByTestId('source-picture').waitFor();
    assert.match(await page.getByTestId('source-name').textContent(), /\.png$/);
    await page.getByTestId('source-remove').click();

    const transfer = await page.evaluateHandle((b64) => {
      const t = new DataTransfer();
      t.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'dropped.png', { type: 'image/png' }));
      return t;
    }, sourcePng.toString('base64'));
    const view = page.getByTestId('generate-view');
    await view.dispatchEvent('dragenter', { dataTransfer: transfer });
    await view.dispatchEvent('dragover', { dataTransfer: transfer });
    await view.dispatchEvent('drop', { dataTransfer: transfer });
    await page.getByTestId('restore-use-source').click();
    await waitUntil(async () => (await page.getByTestId('source-name').count()) > 0 && (await page.getByTestId('source-name').textContent()) === 'dropped.png', 'the dropped picture as source');
    await page.getByTestId('source-remove').click();
  });

  test('a picked LoRA is sent with its weight; the record lists it with its SHA-256 and the model file hash', async () => {
    await page.getByTestId('lora-open').click();
    await page.getByTestId('lora-add').selectOption(LORA);
    await page.getByTestId('lora-weight').fill('0.5');
    const before = await imageCount();
    await page.getByTestId('generate').click();
    await page.getByTestId('picture').waitFor();
    const made = await newestAfter(before);
    assert.deepEqual(made.record.loras, [
      { name: LORA, weight: 0.5, sha256: sha256(readFileSync(join(panel.root, 'models', 'loras', LORA))) },
    ]);
    assert.equal(made.record.modelSha256, sha256(readFileSync(join(panel.root, 'models', DEMO_MODEL.file))));
    await page.getByTestId('lora-remove').click();
  });

  test('upscaling the result: without its upscaler file a clear error, then a new image twice the size that keeps the settings', async () => {
    const before = await imageCount();
    const original = (await panel.call('ListImages', 0, 1)).items[0];
    const upscaler = join(panel.root, 'models', UPSCALER);
    renameSync(upscaler, `${upscaler}.away`);
    await page.getByTestId('upscale-2').click();
    await page.getByTestId('upscale-error').waitFor();
    assert.match(await page.getByTestId('upscale-error').textContent(), /Vergrößern fehlgeschlagen: .*demo_upscaler_x4\.pth/);
    await page.getByTestId('upscale-error').scrollIntoViewIfNeeded();
    await shot(page, 'creative-upscale-error-de-1280');

    renameSync(`${upscaler}.away`, upscaler);
    await page.getByTestId('upscale-2').click();
    await page.getByTestId('upscale-done').waitFor();
    const copy = await newestAfter(before);
    assert.deepEqual([copy.width, copy.height], [original.width * 2, original.height * 2]);
    assert.equal(copy.record.upscale, 2);
    assert.equal(copy.record.sourceImage, original.name);
    // The copy carries the original's settings inside and restores them.
    const settings = await panel.call('SettingsOfImage', copy.path);
    assert.equal(settings.found, true);
    for (const k of ['prompt', 'seed', 'steps', 'model']) assert.equal(settings.settings[k], original.record[k], k);
    assert.deepEqual(settings.settings.loras, original.record.loras);
  });

  test('a missing upscaler: the question, Cancel sends nothing; a failed download says why and tries again; then progress and the 2× copy', async () => {
    const calls = [];
    watchCalls(page, (c) => calls.push(c.method));
    rmSync(join(panel.root, 'models', UPSCALER));
    demoUpscaler(fetchedFrom('up-bad.pth'));
    const original = (await panel.call('ListImages', 0, 1)).items[0];
    const before = await imageCount();

    await page.getByTestId('upscale-2').click();
    await page.getByTestId('upscaler-question').waitFor();
    assert.match(await page.getByTestId('upscaler-question').textContent(), /^Zum Vergrößern fehlt der Upscaler „demo_upscaler_x4\.pth“ \(64 KB\)\. Jetzt herunterladen\?$/);
    calls.length = 0;
    await page.getByTestId('upscaler-no').click();
    await page.getByTestId('upscaler-question').waitFor({ state: 'detached' });
    await page.getByTestId('upscale-2').and(page.locator(':not([disabled])')).waitFor();
    assert.deepEqual(calls.filter((m) => /Upscale|Download/.test(m)), [], 'nothing sent after Cancel');
    assert.equal(await imageCount(), before);
    assert.ok(noUpscalerLeft());

    // A file that is not what the host announced is refused and leaves nothing behind.
    await page.getByTestId('upscale-2').click();
    await page.getByTestId('upscaler-yes').click();
    await page.getByTestId('upscaler-error').waitFor();
    assert.match(await page.getByTestId('upscaler-error').getByTestId('error-lead').textContent(), /^Der Upscaler ließ sich nicht herunterladen: Download beschaedigt: SHA-256 /);
    assert.ok(noUpscalerLeft());
    assert.equal(await imageCount(), before);
    await page.getByTestId('upscaler-failed').scrollIntoViewIfNeeded();
    await shot(page, 'creative-upscaler-failed-de-1280');

    // Try again, from a host that serves the right file: progress where the buttons are, then the copy.
    demoUpscaler(fetchedFrom('up.pth'));
    await page.getByTestId('upscaler-retry').click();
    await page.getByTestId('upscaler-fetching').waitFor();
    await waitUntil(async () => (await page.getByTestId('upscaler-fetched').textContent()).includes('von 2,0 MB'), 'the size in the progress');
    await page.getByTestId('upscale-done').waitFor({ timeout: 60000 });
    assert.equal(readFileSync(join(panel.root, 'models', UPSCALER)).length, 2 * MiB);
    const copy = await newestAfter(before);
    assert.deepEqual([copy.width, copy.height], [original.width * 2, original.height * 2]);
    assert.equal(copy.record.sourceImage, original.name);
    assert.ok(calls.includes('DownloadUpscaler') && calls.includes('UpscaleImage'));

  });

  test('a model without any upscaler is refused in the reader\'s language', async () => {
    demoUpscaler(null);
    try {
      for (const [lang, text] of [
        ['de', `Vergrößern fehlgeschlagen: Modell "${DEMO_MODEL.id}" hat keinen Upscaler`],
        ['en', `Upscaling failed: Model "${DEMO_MODEL.id}" has no upscaler, so its images cannot be upscaled.`],
      ]) {
        await useLang(page, lang);
        await page.getByTestId('upscale-4').click();
        await page.getByTestId('upscale-error').waitFor();
        assert.equal(await page.getByTestId('upscale-error').textContent(), text);
        assert.equal(await page.getByTestId('upscaler-question').count(), 0);
      }
    } finally {
      demoUpscaler(fetchedFrom('up.pth'));
      await useLang(page, 'de');
    }
  });

  test('screenshots: the question and the download of the upscaler in both languages and sizes', async () => {
    demoUpscaler(fetchedFrom('up-slow.pth'));
    for (const lang of ['de', 'en']) {
      await useLang(page, lang);
      for (const [w, h] of [[1280, 800], [800, 600]]) {
        await page.setViewportSize({ width: w, height: h });
        rmSync(join(panel.root, 'models', UPSCALER), { force: true });
        await page.getByTestId('upscale-2').scrollIntoViewIfNeeded();
        await page.getByTestId('upscale-2').click();
        await page.getByTestId('upscaler-question').waitFor();
        await shot(page, `creative-upscaler-question-${lang}-${w}`);
        await page.getByTestId('upscaler-yes').click();
        const filled = () => page.getByTestId('upscaler-progress').evaluate((el) => parseFloat(el.style.width) || 0).catch(() => 0);
        await waitUntil(async () => (await filled()) > 0, 'the download under way');
        await page.getByTestId('upscaler-fetching').scrollIntoViewIfNeeded();
        await shot(page, `creative-upscaler-progress-${lang}-${w}`);
        await page.getByTestId('upscaler-cancel').click();
        await page.getByTestId('upscaler-cancelled').waitFor();
        assert.ok(!existsSync(join(panel.root, 'models', UPSCALER)), 'a cancelled download puts no file in place');
      }
    }
    await useLang(page, 'de');
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  test('screenshots: empty, source chosen, mask painted, running, error in both languages and sizes', async () => {
    for (const lang of ['de', 'en']) {
      await useLang(page, lang);
      for (const [w, h] of [[1280, 800], [800, 600]]) {
        await page.setViewportSize({ width: w, height: h });
        const name = (state) => `creative-${state}-${lang}-${w}`;
        await page.locator('[data-view="generate"]').click();
        if (await page.getByTestId('source-remove').count()) await page.getByTestId('source-remove').click();
        await page.getByTestId('source-box').scrollIntoViewIfNeeded();
        await shot(page, name('empty'));
        await chooseSource(Buffer.from('GIF89a'), 'animation.gif', 'image/gif');
        await page.getByTestId('source-error').waitFor();
        await shot(page, name('error'));
        await chooseSource();
        await page.getByTestId('source-picture').waitFor();
        await page.getByTestId('lora-add').selectOption(LORA);
        await page.getByTestId('source-box').scrollIntoViewIfNeeded();
        await shot(page, name('source'));
        await paintStroke();
        await page.getByTestId('mask-area').focus();
        await page.keyboard.press('ArrowDown');
        await shot(page, name('mask'));
        await page.getByTestId('mask-done').click();
        await page.getByTestId('generate').click();
        await page.getByTestId('busy-box').waitFor();
        await shot(page, name('running'));
        await page.getByTestId('cancel').click();
        await page.getByTestId('cancel-note').waitFor();
        await page.getByTestId('lora-remove').click();
        // The models view lists the catalogue's LoRA apart from the models.
        await page.getByTestId('advanced-toggle').click();
        await page.locator('[data-view="models"]').click();
        await page.getByTestId('lora-entry').waitFor();
        await page.getByTestId('lora-catalogue').scrollIntoViewIfNeeded();
        await shot(page, name('models-lora'));
        await page.getByTestId('advanced-toggle').click();
      }
    }
  });
});
