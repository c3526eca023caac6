// Browser tests of the generation form's further controls against the stand-in engine:
// guidance, sampler and a size of one's own reach the engine; wrong values keep Generate
// disabled with a reason; a batch shows its queue and each image can be cancelled; a prompt
// longer than the model reads gets a note. Both languages, both sizes.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { panelAndBrowser, shot, waitUntil } from './harness.mjs';
import { lowContrast } from './contrast.mjs';
import { readyAt, SIZES } from './sizes.mjs';

const recDir = mkdtempSync(join(tmpdir(), 'kelvra-e2e-rec-'));
const recFile = join(recDir, 'engine.jsonl');
const ctx = panelAndBrowser({ server: true, model: true, env: { KELVRA_DEMO_JOB_MS: '1500', KELVRA_DEMO_RECORD: recFile } });
after(() => rmSync(recDir, { recursive: true, force: true }));

/** The bodies of the engine's image requests so far. */
function engineJobs() {
  if (!existsSync(recFile)) return [];
  return readFileSync(recFile, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l))
    .filter((e) => e.event === 'request' && e.path === '/sdapi/v1/txt2img' && e.body)
    .map((e) => e.body);
}

const ready = (lang, size) => readyAt(ctx.page, ctx.panel, lang, size);
const generateEnabled = async () => !(await ctx.page.getByTestId('generate').isDisabled());

describe('the further controls', () => {
  test('guidance, sampler and a size of one’s own reach the engine, rounded with a word why', async () => {
    const { page } = ctx;
    const cases = [
      // lang, size, guidance typed, sampler, width, height → cfg, sampler, width, height, note
      ['de', SIZES[0], '4,5', 'dpm++2m', '500', '380', 4.5, 'dpm++2m', 512, 384, /Vielfache von 64 Pixeln/],
      ['en', SIZES[1], '', '', '256', '320', 1, 'euler_a', 256, 320, null],
    ];
    for (const [lang, size, guidance, sampler, w, h, wantCfg, wantSampler, wantW, wantH, note] of cases) {
      await ready(lang, size);
      const before = engineJobs().length;
      await page.getByTestId('prompt').fill(`controls ${lang}`);
      await page.getByTestId('guidance').fill(guidance);
      await page.getByTestId('sampler').selectOption(sampler);
      await page.getByTestId('custom-size').check();
      await page.getByTestId('width').fill(w);
      await page.getByTestId('height').fill(h);
      await page.getByTestId('size').filter({ hasText: `${wantW} × ${wantH} px` }).waitFor();
      if (note) assert.match(await page.getByTestId('size-rounded').textContent(), note);
      else assert.equal(await page.getByTestId('size-rounded').count(), 0);
      // The model's own values are shown as its defaults.
      const placeholder = await page.getByTestId('guidance').getAttribute('placeholder');
      assert.match(placeholder, lang === 'de' ? /^1,0 \(Vorgabe\)$/ : /^1\.0 \(default\)$/);
      assert.deepEqual((await lowContrast(page)).bad, [], 'the controls read at 4.5:1');
      await shot(page, `form-controls-${size.name}-${lang}`);
      await page.getByTestId('generate').click();
      await waitUntil(async () => engineJobs().length > before && (await generateEnabled()), 'the image made', 60000);
      const job = engineJobs().at(-1);
      assert.equal(job.cfg_scale, wantCfg);
      assert.equal(job.sampler_name ?? 'euler_a', wantSampler);
      assert.deepEqual([job.width, job.height], [wantW, wantH]);
      assert.match(await page.getByTestId('last-run').textContent(), new RegExp(`${wantW}×${wantH}`));
      await page.getByTestId('custom-size').uncheck();
      await page.getByTestId('guidance').fill('');
      await page.getByTestId('sampler').selectOption('');
    }
  });

  test('a wrong value keeps Generate disabled and says why, in both languages', async () => {
    const { page } = ctx;
    const cases = [
      ['guidance', '99', 'guidance-error', /Eine Zahl über 0 bis 30/, /A number above 0 up to 30/],
      ['batch', '0', 'batch-error', /Ganze Zahl von 1 bis 16/, /A whole number from 1 to 16/],
      ['width', '20', 'size-error', /Ganze Pixel von 64 bis 4096/, /Whole pixels from 64 to 4096/],
    ];
    for (const [lang, size] of [['de', SIZES[1]], ['en', SIZES[0]]]) {
      await ready(lang, size);
      for (const [field, value, error, de, en] of cases) {
        if (field === 'width') await page.getByTestId('custom-size').check();
        await page.getByTestId(field).fill(value);
        assert.match(await page.getByTestId(error).textContent(), lang === 'de' ? de : en);
        assert.equal(await page.getByTestId('generate').isDisabled(), true, `${field} ${value}`);
        assert.notEqual(await page.getByTestId('generate-why').textContent(), '');
        await shot(page, `form-controls-error-${field}-${size.name}-${lang}`);
        await page.getByTestId(field).fill(field === 'width' ? '512' : '');
        if (field === 'width') await page.getByTestId('custom-size').uncheck();
        await waitUntil(generateEnabled, `Generate enabled again after ${field}`);
      }
    }
  });

  test('a batch shows its queue; a waiting image is cancelled on its own', async () => {
    const { page } = ctx;
    for (const [lang, size, waiting, done] of [['en', SIZES[0], 'cancelled', 'done'], ['de', SIZES[1], 'abgebrochen', 'fertig']]) {
      await ready(lang, size);
      const before = engineJobs().length;
      await page.getByTestId('prompt').fill(`batch ${lang}`);
      await page.getByTestId('seed').fill('40');
      await page.getByTestId('batch').fill('3');
      await page.getByTestId('generate').click();
      const items = page.getByTestId('queue-item');
      await waitUntil(async () => (await items.count()) === 3, 'three images in the queue');
      await items.nth(0).and(page.locator('[data-state="running"]')).waitFor();
      assert.equal(await items.nth(2).getAttribute('data-state'), 'waiting');
      await shot(page, `form-queue-${size.name}-${lang}`);
      await items.nth(2).getByTestId('queue-cancel').click();
      await waitUntil(async () => (await items.nth(2).getAttribute('data-state')) === 'cancelled', 'the third cancelled');
      assert.match(await items.nth(2).textContent(), new RegExp(waiting));
      await waitUntil(generateEnabled, 'the batch over', 60000);
      assert.deepEqual(await items.evaluateAll((els) => els.map((e) => e.getAttribute('data-state'))), ['done', 'done', 'cancelled']);
      assert.match(await items.nth(0).textContent(), new RegExp(done));
      // Two images went to the engine, with seeds counting up from the one typed.
      const jobs = engineJobs().slice(before);
      assert.deepEqual(jobs.map((j) => j.seed), [40, 41]);
      await shot(page, `form-queue-done-${size.name}-${lang}`);
      await page.getByTestId('batch').fill('1');
      await page.getByTestId('seed').fill('0');
    }
  });

  test('a prompt longer than the model reads gets a note', async () => {
    const { page } = ctx;
    for (const [lang, size, re] of [['de', SIZES[0], /etwa 100 Token.*liest 75/], ['en', SIZES[1], /about 100 tokens.*reads 75/]]) {
      await ready(lang, size);
      await page.getByTestId('prompt').fill('a red fox');
      assert.equal(await page.getByTestId('prompt-length').count(), 0);
      await page.getByTestId('prompt').fill(Array(100).fill('fox').join(' '));
      assert.match(await page.getByTestId('prompt-length').textContent(), re);
      await shot(page, `form-prompt-long-${size.name}-${lang}`);
    }
  });
});

describe('two tabs', () => {
  // One image takes 20 s here: the second tab's clicks come well within it.
  const two = panelAndBrowser({ server: true, model: true, env: { KELVRA_DEMO_JOB_MS: '20000' } });

  test('a batch in a second tab waits behind the first tab’s image and shows none of its progress', async () => {
    const { page, panel } = two;
    await readyAt(page, panel, 'en', SIZES[0]);
    const other = await two.browser.context.newPage();
    try {
      await other.setViewportSize({ width: 1280, height: 800 });
      await other.goto(panel.url);
      await other.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
      await waitUntil(async () => !(await other.getByTestId('generate').isDisabled()), 'the second tab ready');
      // The first tab's image is being made (its progress shows there) ...
      await page.getByTestId('prompt').fill('first tab');
      await page.getByTestId('generate').click();
      await page.getByTestId('progress-fill').waitFor({ timeout: 30000 });
      // ... when the second tab asks for two: both wait, with no progress of their own.
      await other.getByTestId('prompt').fill('second tab');
      await other.getByTestId('batch').fill('2');
      await other.getByTestId('generate').click();
      const items = other.getByTestId('queue-item');
      await waitUntil(async () => (await items.count()) === 2, 'the second tab’s queue');
      await other.getByTestId('generate-row').waitFor();
      assert.deepEqual(await items.evaluateAll((els) => els.map((e) => e.getAttribute('data-state'))), ['waiting', 'waiting']);
      assert.equal(await other.getByTestId('queue-progress').count(), 0);
      assert.match(await other.getByTestId('waiting-turn').textContent(), /Waiting until the image before it is done/);
      assert.equal(await page.getByTestId('generate').isDisabled(), true, 'the first tab’s image still on its way');
      await shot(other, 'form-queue-second-tab-wide-en');
      // Cancelled there, both leave the second tab's queue; the first tab's image goes on.
      await items.nth(1).getByTestId('queue-cancel').click();
      await items.nth(0).getByTestId('queue-cancel').click();
      await waitUntil(
        async () => (await items.evaluateAll((els) => els.map((e) => e.getAttribute('data-state')))).join() === 'cancelled,cancelled',
        'the second tab’s images cancelled',
      );
      assert.equal(await page.getByTestId('generate').isDisabled(), true, 'the first tab’s image not cancelled');
    } finally {
      await other.close();
    }
  });
});
