// Browser tests of the models view and the first-run download card against `kelvra-gui --serve`
// and the stand-in model host.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, screenshotDir, startHub, startPanel, waitUntil } from './harness.mjs';

const MiB = 1024 * 1024;

async function shot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}

async function useLang(page, lang) {
  const button = page.getByTestId('lang-button');
  if ((await button.textContent()).trim() !== lang.toUpperCase()) await button.click();
  await page.getByTestId('lang-button').filter({ hasText: lang.toUpperCase() }).waitFor();
}

async function open(page, panel) {
  await page.goto('about:blank');
  await page.goto(panel.url);
  await page.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
}

const barWidth = (loc) => loc.evaluate((el) => parseFloat(el.style.width) || 0);

let hub;
before(async () => {
  hub = await startHub([
    // the recommended model, slow enough for a moving bar and a cancel
    { repo: 'org/repo', file: 'zit.gguf', size: 24 * MiB, seed: 1, mode: 'slow', bytes_per_second: 6 * MiB },
    { repo: 'org/repo', file: 'ae.st', size: 256 * 1024, seed: 2 },
    { repo: 'org/repo', file: 'qwen.gguf', size: 512 * 1024, seed: 3 },
    { repo: 'org/repo', file: 'slow.gguf', size: 40 * MiB, seed: 4, mode: 'slow', bytes_per_second: 4 * MiB },
    { repo: 'org/repo', file: 'gated.gguf', size: 1000, seed: 5, mode: 'gated403' },
  ]);
});
after(() => hub?.stop());

function catalogue() {
  return [
    {
      id: 'z-image-turbo', name: 'Z-Image Turbo (Q3_K)', file_name: 'zit.gguf', hf_url: hub.url('zit.gguf'),
      vae_file: 'ae.st', vae_url: hub.url('ae.st'), llm_file: 'qwen.gguf', llm_url: hub.url('qwen.gguf'),
      size_gb: 0.03, enabled: true, default_args: ['--diffusion-fa', '--cfg-scale', '1.0', '--steps', '8'],
    },
    {
      id: 'slow-model', name: 'Slow Model', file_name: 'slow.gguf', hf_url: hub.url('slow.gguf'), vae_file: 'ae.st',
      vae_url: hub.url('ae.st'), size_gb: 0.04, enabled: true, default_args: ['--steps', '4', '-W', '512', '-H', '512'],
    },
    {
      id: 'gated', name: 'Gated Model', file_name: 'gated.gguf', hf_url: hub.url('gated.gguf'), size_gb: 1.5,
      enabled: false, requires_token: true, note: 'Nur mit Token.', default_args: null,
    },
  ];
}

describe('first run', () => {
  let panel;
  let browser;
  before(async () => {
    panel = await startPanel({ server: true, catalogue: catalogue() });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await panel?.stop();
  });

  test('the card appears at launch, downloads with a moving bar, cancels, finishes and the server starts', async () => {
    const { page } = browser;
    await open(page, panel);
    const card = page.getByTestId('first-run');
    await card.waitFor();
    const start = page.getByTestId('first-start');
    await start.waitFor();
    assert.match(await start.textContent(), /Z-Image Turbo herunterladen \(0,0 GB, bei 50 MBit\/s etwa 5 Minuten\)/);
    await shot(page, 'first-run-plan-de');
    await useLang(page, 'en');
    assert.match(await start.textContent(), /Download Z-Image Turbo \(0\.0 GB, about 5 minutes at 50 Mbit\/s\)/);
    await shot(page, 'first-run-plan-en');
    await useLang(page, 'de');

    // Start, see the bar move, cancel: the card says cancelled, not failed.
    await start.click();
    const bar = page.getByTestId('first-bar');
    await bar.waitFor();
    await page.waitForFunction(() => parseFloat(document.querySelector('[data-testid="first-bar"]')?.style.width) > 0);
    const w1 = await barWidth(bar);
    await page.waitForFunction((w) => parseFloat(document.querySelector('[data-testid="first-bar"]')?.style.width) > w, w1);
    await page.getByTestId('first-speed').waitFor();
    await shot(page, 'first-run-progress-de');
    await page.getByTestId('first-cancel').click();
    await page.getByTestId('first-cancelled').waitFor();
    assert.equal(await page.getByTestId('first-failed').count(), 0);
    await shot(page, 'first-run-cancelled-de');

    // Again, to the end: done, then the server starts with the model by itself.
    await page.getByTestId('first-start').click();
    await page.getByTestId('first-bar').waitFor();
    await useLang(page, 'en');
    await shot(page, 'first-run-progress-en');
    await card.waitFor({ state: 'detached', timeout: 30000 });
    for (let i = 0; i < 100; i++) {
      const st = await panel.call('ServerStatus');
      if (st.ready) {
        assert.equal(st.modelId, 'z-image-turbo');
        break;
      }
      assert.ok(i < 99, 'the server did not become ready');
      await new Promise((r) => setTimeout(r, 300));
    }
    await page.getByTestId('server-starting').waitFor({ state: 'detached', timeout: 15000 });
    await useLang(page, 'de');
    await shot(page, 'first-run-ready-de');
  });

  test('free-space warning, failure, waiting and an empty catalogue', async () => {
    const { page } = browser;
    const GiB = 1024 ** 3;
    let listResult = null;
    await page.route('**/api/call', async (route) => {
      const { method } = JSON.parse(route.request().postData());
      if (method === 'GetDownloadPlan') {
        const plan = { modelId: 'z-image-turbo', name: 'Z-Image Turbo (Q3_K)', missingBytes: 10 * GiB, freeBytes: 5 * GiB, enough: false, modelsDir: '/home/anna/Kelvra/models' };
        await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ result: plan }) });
      } else if (method === 'ServerStatus') {
        await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ result: { ready: false } }) });
      } else if (method === 'ListModels' && listResult) {
        await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ result: listResult }) });
      } else await route.fallback();
    });
    await open(page, panel);
    await panel.call('DebugEmit', 'server:needsModel', null);
    await page.getByTestId('first-nospace').waitFor();
    assert.match(await page.getByTestId('first-nospace').textContent(), /rund 11,0 GB, frei sind 5,0 GB auf dem Laufwerk von \/home\/anna\/Kelvra\/models/);
    assert.equal(await page.getByTestId('first-start').isDisabled(), true);
    await shot(page, 'first-run-nospace-de');
    await useLang(page, 'en');
    await shot(page, 'first-run-nospace-en');

    await panel.call('DebugEmit', 'model:download:progress', { id: 'z-image-turbo', file: 'ae.st', downloaded: 0, total: 0, waiting: true });
    await page.getByTestId('first-file').filter({ hasText: 'Waiting for ae.st' }).waitFor();
    await shot(page, 'first-run-waiting-en');
    await panel.call('DebugEmit', 'model:download:error', { id: 'z-image-turbo', error: 'Zugriff verweigert (HTTP 403). Test' });
    await page.getByTestId('first-failed').waitFor();
    assert.equal((await page.getByTestId('first-start').textContent()).trim(), 'Try again');
    await shot(page, 'first-run-error-en');
    await useLang(page, 'de');
    await shot(page, 'first-run-error-de');

    listResult = [];
    await open(page, panel);
    await panel.call('DebugEmit', 'server:needsModel', null);
    await page.getByTestId('first-failed').filter({ hasText: 'Download fehlgeschlagen: Kein Modell im Katalog gefunden (config/models.json).' }).waitFor();
    assert.equal(await page.getByTestId('first-start').count(), 0);
    await page.unrouteAll();
  });
});

describe('models view', () => {
  let panel;
  let browser;
  before(async () => {
    panel = await startPanel({ catalogue: catalogue() });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await panel?.stop();
  });

  const row = (page, id) => page.locator(`[data-testid="model-row"][data-id="${id}"]`);

  async function showModels(page) {
    await page.getByTestId('advanced-toggle').click();
    await page.locator('[data-view="models"]').click();
    await page.getByTestId('models-view').waitFor();
  }

  test('table, summary, show-all stored in the settings, gated error explained in both languages', async () => {
    const { page } = browser;
    await open(page, panel);
    await showModels(page);
    await row(page, 'z-image-turbo').waitFor();
    assert.equal(await page.getByTestId('model-row').count(), 2, 'the disabled model is hidden');
    assert.match(await row(page, 'slow-model').getByTestId('model-defaults').textContent(), /Vorgaben:\s*4 Schritte · 512 × 512/);
    assert.match(await row(page, 'z-image-turbo').getByTestId('model-defaults').textContent(), /Flash-Attention · CFG 1,0 · 8 Schritte/);
    assert.match(await row(page, 'slow-model').getByTestId('model-status').textContent(), /noch nicht geladen/);
    await shot(page, 'models-de');

    await page.getByTestId('models-show-all').filter({ hasText: '1 weitere anzeigen' }).click();
    await row(page, 'gated').waitFor();
    await waitUntil(async () => (await panel.call('GetSettings')).show_all_models === true, 'show-all stored');
    await row(page, 'gated').getByTestId('model-download').click();
    // The short explanation first, the downloader's own text below it.
    const failed = page.getByTestId('download-failed');
    await failed.filter({ hasText: 'Zugriff verweigert (HTTP 403).' }).waitFor();
    assert.match(await failed.getByTestId('error-lead').textContent(), /^Download gated fehlgeschlagen: Für dieses Modell braucht es einen HuggingFace-Token/);
    await useLang(page, 'en');
    assert.match(await failed.getByTestId('error-lead').textContent(), /^Download gated failed: This model needs a HuggingFace token/);
    assert.doesNotMatch(await failed.getByTestId('error-lead').textContent(), /fehlgeschlagen/);
    await shot(page, 'models-error-en');
    await page.getByTestId('models-show-all').filter({ hasText: 'show recommended only' }).click();
    await row(page, 'gated').waitFor({ state: 'detached' });
    await waitUntil(async () => (await panel.call('GetSettings')).show_all_models !== true, 'recommended-only stored');
    await shot(page, 'models-en');
    await useLang(page, 'de');
  });

  test('show-all followed at once by a reload is kept', async () => {
    const { page } = browser;
    await panel.call('SaveSettings', { ...(await panel.call('GetSettings')), show_all_models: false });
    await open(page, panel);
    await showModels(page);
    await page.getByTestId('models-show-all').filter({ hasText: '1 weitere anzeigen' }).click();
    await page.reload();
    await waitUntil(async () => (await panel.call('GetSettings')).show_all_models === true, 'show-all stored');
    await page.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
    await showModels(page);
    await row(page, 'gated').waitFor();
  });

  test('download with progress, cancel as a note, download to the end, delete after confirmation', async () => {
    const { page } = browser;
    await panel.call('SaveSettings', { ...(await panel.call('GetSettings')), show_all_models: false });
    await open(page, panel);
    await showModels(page);
    const r = row(page, 'slow-model');
    await r.getByTestId('model-download').click();
    await r.getByRole('progressbar').waitFor();
    await page.waitForFunction(() => {
      const bar = document.querySelector('[data-id="slow-model"] [role="progressbar"]');
      return bar && Number(bar.getAttribute('aria-valuenow')) > 0;
    });
    // The model's two files come side by side: the line names both once each has reported.
    await r.getByTestId('model-status').filter({ hasText: /slow\.gguf.*MB \/ 40 MB – \d+%/s }).waitFor();
    await shot(page, 'models-progress-de');
    await useLang(page, 'en');
    await shot(page, 'models-progress-en');
    await useLang(page, 'de');

    await r.getByTestId('model-cancel').click();
    await page.getByTestId('models-cancelled').filter({ hasText: 'Download slow-model abgebrochen.' }).waitFor();
    assert.equal(await page.getByRole('alert').count(), 0, 'a cancel is not shown as a failure');
    // The small file beside it is done; the main file is not there under its name (its part stays).
    await r.getByTestId('model-status').filter({ hasText: 'teilweise (1/2)' }).waitFor();
    await shot(page, 'models-cancelled-de');

    // a waiting event shows the waiting state, the next normal event the bar
    await panel.call('DebugEmit', 'model:download:progress', { id: 'gated', file: 'shared.st', downloaded: 0, total: 0, waiting: true });
    await page.getByTestId('models-show-all').click();
    await row(page, 'gated').getByTestId('model-status').filter({ hasText: 'wartet – wird bereits geladen' }).waitFor();
    await shot(page, 'models-waiting-de');
    await panel.call('DebugEmit', 'model:download:progress', { id: 'gated', file: 'shared.st', downloaded: 1536, total: 3072, overall: 1536, overallTotal: 3072 });
    await row(page, 'gated').getByTestId('model-status').filter({ hasText: '1,5 KB / 3,0 KB – 50%' }).waitFor();
    // a download that continues a part says where it resumes
    const resumed = { id: 'gated', file: 'shared.st', downloaded: 7730941133, total: 12884901888, overall: 0, overallTotal: 5153960755, resumedAt: 7730941133 };
    await panel.call('DebugEmit', 'model:download:progress', resumed);
    await row(page, 'gated').getByTestId('model-resumed').filter({ hasText: 'Fortsetzung bei 7,2 GB von 12,0 GB' }).waitFor();
    await shot(page, 'models-resumed-de');
    await useLang(page, 'en');
    await row(page, 'gated').getByTestId('model-resumed').filter({ hasText: 'resuming at 7.2 GB of 12.0 GB' }).waitFor();
    await shot(page, 'models-resumed-en');
    await useLang(page, 'de');
    await panel.call('DebugEmit', 'model:download:error', { id: 'gated', error: 'context canceled', code: 'cancelled', args: [] });
    await page.getByTestId('models-show-all').click();

    await r.getByTestId('model-download').click();
    await r.getByTestId('model-status').filter({ hasText: 'heruntergeladen' }).waitFor({ timeout: 30000 });

    // Delete asks first: no deletes nothing, yes deletes.
    let answer = false;
    let asked = '';
    page.on('dialog', (d) => {
      asked = d.message();
      void (answer ? d.accept() : d.dismiss());
    });
    await r.getByTestId('model-delete').click();
    await waitUntil(() => asked, 'the question');
    assert.equal(asked, 'Modell-Dateien für "slow-model" löschen?');
    assert.match(await r.getByTestId('model-status').textContent(), /heruntergeladen/);
    answer = true;
    await r.getByTestId('model-delete').click();
    // ae.st is also z-image-turbo's VAE: it stays, so the row is partial, not missing
    await r.getByTestId('model-status').filter({ hasText: 'teilweise (1/2)' }).waitFor();
    await shot(page, 'models-deleted-de');
  });

  test('an empty catalogue shows one row with the note', async () => {
    const { page } = browser;
    await panel.call('SaveSettings', { ...(await panel.call('GetSettings')), show_all_models: false });
    await page.route('**/api/call', async (route) => {
      const { method } = JSON.parse(route.request().postData());
      if (method === 'ListModels') await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ result: null }) });
      else await route.fallback();
    });
    await open(page, panel);
    await showModels(page);
    await page.getByTestId('models-empty').filter({ hasText: 'Keine Modelle in config/models.json gefunden.' }).waitFor();
    assert.equal(await page.getByTestId('models-show-all').count(), 0);
    await shot(page, 'models-empty-de');
    await useLang(page, 'en');
    await shot(page, 'models-empty-en');
    await useLang(page, 'de');
    await page.unrouteAll();
  });
});

describe('before and after a download', () => {
  let panel;
  let browser;
  // Z-Image names its licence; a model made of Z-Image's VAE alone shares every file.
  const withShared = () => [
    { ...catalogue()[0], license: 'Apache 2.0' },
    ...catalogue().slice(1),
    { id: 'ae-only', name: 'AE Only', file_name: 'ae.st', hf_url: hub.url('ae.st'), size_gb: 0.01, enabled: true, default_args: null },
  ];
  before(async () => {
    panel = await startPanel({ server: true, catalogue: withShared() });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await panel?.stop();
  });
  const row = (page, id) => page.locator(`[data-testid="model-row"][data-id="${id}"]`);

  test('licence before a download, time left while it runs, and the files other models need named', async () => {
    const { page } = browser;
    await page.setViewportSize({ width: 1280, height: 800 });
    await open(page, panel);
    await page.getByTestId('advanced-toggle').click();
    await page.locator('[data-view="models"]').click();
    const zit = row(page, 'z-image-turbo');
    for (const [lang, text] of [['de', 'Lizenz: Apache 2.0'], ['en', 'Licence: Apache 2.0']]) {
      await useLang(page, lang);
      assert.equal((await zit.getByTestId('model-license').textContent()).trim(), text);
      assert.match(await zit.getByTestId('model-download').getAttribute('title'), /0[.,]0 GB .*Apache 2\.0/);
    }
    assert.equal(await row(page, 'slow-model').getByTestId('model-license').count(), 0, 'no licence named, none shown');

    // 40 MB at 4 MB/s: the speed and the minutes left show while it runs.
    await useLang(page, 'de');
    const slow = row(page, 'slow-model');
    await slow.getByTestId('model-download').click();
    const eta = slow.getByTestId('model-eta');
    await waitUntil(async () => (await eta.count()) > 0 && / · /.test(await eta.textContent()), 'the speed and the time left', 20000);
    assert.match(await eta.textContent(), /^\s*[\d,]+ MB\/s · noch etwa 1 Min\.\s*$/);
    await shot(page, 'models-time-left-de');
    await useLang(page, 'en');
    await slow.getByTestId('model-eta').filter({ hasText: /MB\/s · about 1 min left/ }).waitFor();
    await shot(page, 'models-time-left-en');
    await slow.getByTestId('model-status').filter({ hasText: 'downloaded' }).waitFor({ timeout: 30000 });
    assert.equal(await slow.getByTestId('model-eta').count(), 0, 'no time left once done');

    const asked = [];
    page.on('dialog', (d) => {
      asked.push(d.message());
      void d.accept();
    });
    // A model whose every file another model needs: the question says nothing goes, the note after it too.
    await useLang(page, 'de');
    await row(page, 'ae-only').getByTestId('model-delete').click();
    await waitUntil(() => asked.length === 1, 'the question');
    assert.match(asked[0], /^Modell-Dateien für "ae-only" löschen\?\n\nAlle Dateien dieses Modells brauchen auch andere Modelle/);
    assert.match(asked[0], /ae\.st \(für Z-Image Turbo \(Q3_K\), Slow Model\)/);
    await page.getByTestId('models-kept').filter({ hasText: 'Von „AE Only“ wurde nichts gelöscht' }).waitFor();
    assert.match(await row(page, 'ae-only').getByTestId('model-status').textContent(), /heruntergeladen/);
    await shot(page, 'models-kept-all-de');
    // A model with one file of its own: that goes, the shared one stays and the note says why.
    // (The first model downloaded started the server; it lets go of the files first.)
    await panel.call('StopServer');
    await waitUntil(async () => !(await panel.call('ServerStatus')).running, 'the server stopped');
    await useLang(page, 'en');
    await slow.getByTestId('model-delete').click();
    await waitUntil(() => asked.length === 2, 'the second question');
    assert.equal(asked[1], 'Delete model files for "slow-model"?');
    await page.getByTestId('models-kept').filter({ hasText: '“Slow Model” is deleted; these files stayed' }).waitFor();
    assert.match(await page.getByTestId('models-kept').textContent(), /ae\.st \(for Z-Image Turbo \(Q3_K\), AE Only\)/);
    await slow.getByTestId('model-status').filter({ hasText: 'partial (1/2)' }).waitFor();
    await shot(page, 'models-kept-some-en');
  });
});
