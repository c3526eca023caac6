// Click to image: the time from clicking Generate in the page to the 1024 × 1024 image shown
// (decoded and in the document), against a direct request to the panel's server for the same
// image, alternately in one run. Prints both medians and the difference (target ≤ +60 ms).
//
// Run after building: node bench/gui_click/bench.mjs   (KELVRA_BUILD_BIN selects the build)
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const { startPanel, launchBrowser, waitUntil } = await import(join(repo, 'cmd/kelvra-gui/frontend/e2e/harness.mjs'));

const runs = Number(process.env.BENCH_RUNS ?? 10);
const prompt = 'click to image bench';
// Each round its own seed, so each picture is new; the direct request asks for the same one.
const seedOf = (i) => 4242 + i;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

// In the page: click Generate, wait until a new picture is decoded and shown.
function clickToImage() {
  return new Promise((done, fail) => {
    const before = document.querySelector('[data-testid="picture"]')?.getAttribute('src') ?? '';
    const t0 = performance.now();
    document.querySelector('[data-testid="generate"]').click();
    const look = async () => {
      const img = document.querySelector('[data-testid="picture"]');
      const src = img?.getAttribute('src') ?? '';
      if (img && src && src !== before && img.complete && img.naturalWidth > 0) {
        try {
          await img.decode();
        } catch {}
        done(performance.now() - t0);
        return;
      }
      if (performance.now() - t0 > 60000) fail(new Error('no picture within 60 s'));
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
}

const panel = await startPanel({ server: true, model: true, env: { KELVRA_DEMO_JOB_MS: '0' } });
const browser = await launchBrowser();
try {
  await waitUntil(async () => (await panel.call('ServerStatus')).ready, "the panel's server is ready", 120000);
  const { page } = browser;
  await page.goto(panel.url);
  await page.getByTestId('prompt').fill(prompt);
  await page.waitForSelector('[data-testid="generate"]:not([disabled])', { timeout: 60000 });
  const size = await page.getByTestId('size').innerText();

  async function direct(seed) {
    const t0 = performance.now();
    const res = await fetch(`http://127.0.0.1:${panel.serverPort}/v1/images/generations`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ prompt, size: '1024x1024', n: 1, seed, response_format: 'b64_json' }),
    });
    const doc = await res.json();
    Buffer.from(doc.data[0].b64_json, 'base64');
    return performance.now() - t0;
  }

  async function viaPanel(seed) {
    await page.getByTestId('seed').fill(String(seed));
    await page.waitForSelector('[data-testid="generate"]:not([disabled])', { timeout: 60000 });
    return page.evaluate(clickToImage);
  }

  await direct(seedOf(0));
  await viaPanel(seedOf(0));
  const viaPage = [];
  const straight = [];
  for (let i = 1; i <= runs; i++) {
    straight.push(await direct(seedOf(i)));
    viaPage.push(await viaPanel(seedOf(i)));
  }
  const p = median(viaPage);
  const d = median(straight);
  console.log(
    `click to image (${size.trim()}): page ${p.toFixed(0)} ms, direct request ${d.toFixed(0)} ms, ` +
      `difference +${(p - d).toFixed(0)} ms   (median of ${runs}; target ≤ +60 ms, ratio ${((p - d) / 60).toFixed(2)})`,
  );
} finally {
  await browser.close();
  await panel.stop();
}
