// Browser tests of a batch across a reload of its tab: the image being made is followed to its
// picture, the images still waiting are made after it (or cancelled on their own), and another
// tab never takes them over; after a restart of the panel they wait, stopped, for Continue.
// Both languages, both sizes, against the stand-in engine.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { lowContrast } from './contrast.mjs';
import { DEMO_MODEL, panelAndBrowser, restartPanel, shot, startPanel, waitUntil } from './harness.mjs';
import { readyAt, SIZES } from './sizes.mjs';

const recDir = mkdtempSync(join(tmpdir(), 'kelvra-e2e-rec-'));
const recFile = join(recDir, 'engine.jsonl');
// Each image takes 8 s: a reload comes well within the first.
const ctx = panelAndBrowser({ server: true, model: true, env: { KELVRA_DEMO_JOB_MS: '8000', KELVRA_DEMO_RECORD: recFile } });
after(() => rmSync(recDir, { recursive: true, force: true }));

/** The seeds of the engine's image requests for `prompt` so far. */
function engineSeeds(prompt) {
  if (!existsSync(recFile)) return [];
  return readFileSync(recFile, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l))
    .filter((e) => e.event === 'request' && e.body?.prompt === prompt)
    .map((e) => e.body.seed);
}

/** The seeds of the history's images whose record has `prompt`. */
async function historySeeds(panel, prompt) {
  const page = await panel.call('ListImages', 0, 200);
  return page.items
    .filter((e) => e.record?.prompt === prompt)
    .map((e) => e.record.seed)
    .sort((a, b) => a - b);
}

const states = (page) => page.getByTestId('queue-item').evaluateAll((els) => els.map((e) => e.getAttribute('data-state')));

/** A batch of three started with a fresh seed; resolves once its first image is being made. */
async function startBatch(page, prompt) {
  const seed = 1000 + Math.floor(Math.random() * 100000);
  await page.getByTestId('prompt').fill(prompt);
  await page.getByTestId('seed').fill(String(seed));
  await page.getByTestId('batch').fill('3');
  await page.getByTestId('generate').click();
  await page.getByTestId('queue-progress').waitFor({ timeout: 30000 });
  return seed;
}

async function reload(page) {
  await page.reload();
  await page.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
}

describe('a batch across a reload', () => {
  test('the waiting images are made after the one running; another tab shows none of them (de, 1280×800)', async () => {
    const { page, panel, browser } = ctx;
    await readyAt(page, panel, 'de', SIZES[0]);
    const other = await browser.context.newPage();
    try {
      await other.setViewportSize({ width: 1280, height: 800 });
      await other.goto(panel.url);
      await other.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
      const prompt = `kept batch ${Date.now()}`;
      const seed = await startBatch(page, prompt);
      await reload(page);
      await waitUntil(async () => (await states(page)).join() === 'running,waiting,waiting', 'the queue back after the reload', 30000);
      assert.match(await page.getByTestId('queue').textContent(), /1\/3\s*wird gerechnet.*2\/3\s*wartet.*3\/3\s*wartet/s);
      // The running image's progress shows in its own row again.
      await page.getByTestId('queue-progress').waitFor({ timeout: 30000 });
      assert.deepEqual((await lowContrast(page)).bad, [], 'the queue reads at 4.5:1');
      await shot(page, 'queue-reload-wide-de');
      // The other tab (also reloaded) has no queue of its own and takes over none.
      await reload(other);
      assert.equal(await other.getByTestId('queue-item').count(), 0);

      await waitUntil(async () => (await states(page)).join() === 'done,done,done', 'all three made', 90000);
      assert.deepEqual(engineSeeds(prompt), [seed, seed + 1, seed + 2], 'each image asked for once');
      assert.deepEqual(await historySeeds(panel, prompt), [seed, seed + 1, seed + 2]);
      // The picture shown is the batch's last.
      await waitUntil(async () => ((await page.getByTestId('saved-at').textContent()) ?? '').includes(`_${seed + 2}.png`), 'the last picture shown');
      assert.equal(await other.getByTestId('queue-item').count(), 0);
      await shot(page, 'queue-reload-done-wide-de');
    } finally {
      await other.close();
    }
  });

  test('a waiting image cancelled after the reload is never made (en, 800×600)', async () => {
    const { page, panel } = ctx;
    await readyAt(page, panel, 'en', SIZES[1]);
    const prompt = `kept batch cancel ${Date.now()}`;
    const seed = await startBatch(page, prompt);
    await reload(page);
    const items = page.getByTestId('queue-item');
    await waitUntil(async () => (await states(page)).join() === 'running,waiting,waiting', 'the queue back after the reload', 30000);
    await shot(page, 'queue-reload-small-en');
    // The second image is already in the back end's line behind the first: it leaves it.
    await items.nth(1).getByTestId('queue-cancel').click();
    await waitUntil(async () => (await states(page))[1] === 'cancelled', 'the second cancelled');
    assert.match(await items.nth(1).textContent(), /cancelled/);
    await waitUntil(async () => (await states(page)).join() === 'done,cancelled,done', 'the rest made', 90000);
    assert.deepEqual(engineSeeds(prompt), [seed, seed + 2]);
    assert.deepEqual(await historySeeds(panel, prompt), [seed, seed + 2]);
    await shot(page, 'queue-reload-done-small-en');
  });
});

describe('a batch across a restart of the panel', () => {
  test('its images wait, stopped, until Continue makes them (en, 1280×800; de, 800×600)', async () => {
    const { page } = ctx;
    // A panel of its own: this one ends in the middle of the first image and starts again.
    const panel = await startPanel({ server: true, model: true, env: { KELVRA_DEMO_JOB_MS: '8000', KELVRA_DEMO_RECORD: recFile } });
    let again = null;
    try {
      await readyAt(page, panel, 'en', SIZES[0]);
      const prompt = `kept batch restart ${Date.now()}`;
      const seed = await startBatch(page, prompt);
      again = await restartPanel(panel);
      assert.equal(again.origin, panel.origin, 'the same address, so the page keeps what it stored');
      // The engine server may have outlived the panel (it is then the new panel's); else it is started.
      await again.call('StartServer', { modelId: DEMO_MODEL.id, profileId: '', port: again.serverPort, bindAll: false }).catch((err) => {
        if (err.code !== 'server.running') throw err;
      });
      await waitUntil(async () => (await again.call('ServerStatus')).ready, 'the server ready again', 60000);
      // A new document: only a changed fragment would keep the old page (and its old token).
      await page.goto('about:blank');
      await page.goto(again.url);
      await page.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
      // The panel's shutdown cancels the image being made; when its answer reached the page
      // before the connection went, the page shows it cancelled, else it is stopped as well.
      const first = await waitUntil(async () => {
        const now = await states(page);
        return ['stopped', 'cancelled'].includes(now[0]) && now.slice(1).join() === 'stopped,stopped' && now[0];
      }, 'the batch stopped', 30000);
      assert.match(await page.getByTestId('queue-stopped').textContent(), /Continue/);
      assert.deepEqual((await lowContrast(page)).bad, [], 'the stopped queue reads at 4.5:1');
      await page.getByTestId('queue-stopped').scrollIntoViewIfNeeded();
      await shot(page, 'queue-stopped-wide-en');
      await page.setViewportSize(SIZES[1]);
      await page.getByTestId('lang-button').click();
      await page.getByTestId('queue-resume').filter({ hasText: 'Fortsetzen' }).waitFor();
      await page.getByTestId('queue-stopped').scrollIntoViewIfNeeded();
      await shot(page, 'queue-stopped-small-de');
      // Nothing was sent again by itself.
      assert.deepEqual(engineSeeds(prompt), [seed]);
      await waitUntil(async () => !(await page.getByTestId('queue-resume').isDisabled()), 'Continue enabled', 60000);
      await page.getByTestId('queue-item').nth(2).getByTestId('queue-cancel').click();
      await page.getByTestId('queue-resume').click();
      const made = first === 'stopped' ? 'done' : 'cancelled';
      await waitUntil(async () => (await states(page)).join() === `${made},done,cancelled`, 'the stopped ones made', 90000);
      // The first image asked for again only when it was stopped; the third never.
      assert.deepEqual(engineSeeds(prompt), first === 'stopped' ? [seed, seed, seed + 1] : [seed, seed + 1]);
      assert.deepEqual(await historySeeds(again, prompt), first === 'stopped' ? [seed, seed + 1] : [seed + 1]);
    } finally {
      if (again) assert.equal(await again.stop(), 0);
      else await panel.stop();
    }
  });
});
