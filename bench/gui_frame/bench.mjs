// The panel's first contentful paint against a blank page from the same back end, measured
// side by side in one run: 10 cold loads (a fresh browser context, empty cache) and 10 warm
// loads (the same context again) of each, medians printed with their ratio (target ≤ 1.5).
// Also printed: when the app itself has mounted (its first content in #app), the bridge calls the page makes while it starts, how many of them answered
// before the first paint, and the page's transfer size.
//
// Run after building: node bench/gui_frame/bench.mjs   (KELVRA_BUILD_BIN selects the build)
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const frontend = join(repo, 'cmd/kelvra-gui/frontend');
const { startPanel } = await import(join(frontend, 'e2e/harness.mjs'));
const { chromium } = await import(join(frontend, 'node_modules/playwright-core/index.mjs'));

const runs = Number(process.env.BENCH_RUNS ?? 10);

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

// In the page: the first contentful paint, the bridge calls so far and when they answered.
function paintAndCalls() {
  return new Promise((done) => {
    const finish = (fcp) => {
      const calls = performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/call'));
      const bytes = performance
        .getEntriesByType('resource')
        .concat(performance.getEntriesByType('navigation'))
        .reduce((n, e) => n + (e.transferSize || 0), 0);
      done({ fcp, mounted: window.__mountedAt ?? NaN, calls: calls.length, answeredBefore: calls.filter((e) => e.responseEnd < fcp).length, bytes });
    };
    new PerformanceObserver((list) => {
      const e = list.getEntries().find((x) => x.name === 'first-contentful-paint');
      if (e) setTimeout(() => finish(e.startTime), 1500);  // let the start-up calls go out
    }).observe({ type: 'paint', buffered: true });
    setTimeout(() => finish(NaN), 10000);
  });
}

// Notes when the app puts its first content into #app.
function watchMount() {
  new MutationObserver((_, obs) => {
    if (document.getElementById('app')?.firstChild) {
      window.__mountedAt = performance.now();
      obs.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

async function newContext() {
  const ctx = await browser.newContext({ viewport: { width: 1200, height: 820 } });
  await ctx.addInitScript(watchMount);
  return ctx;
}

async function load(page, url) {
  await page.goto(url, { waitUntil: 'load' });
  return page.evaluate(paintAndCalls);
}

const panel = await startPanel();
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking'],
});
const blankURL = `${panel.origin}/does-not-exist`;
const results = { panelCold: [], blankCold: [], panelWarm: [], blankWarm: [], mountedCold: [], mountedWarm: [] };
let lastPanel = null;
try {
  // Cold: every load in a context of its own. Panel and blank page alternate, so load on the
  // machine falls on both alike.
  for (let i = 0; i < runs; i++) {
    for (const [key, url] of [['panelCold', panel.url], ['blankCold', blankURL]]) {
      const ctx = await newContext();
      const page = await ctx.newPage();
      const r = await load(page, url);
      results[key].push(r.fcp);
      if (key === 'panelCold') {
        lastPanel = r;
        results.mountedCold.push(r.mounted);
      }
      await ctx.close();
    }
  }
  // Warm: one context, primed once; about:blank between loads makes each a full navigation.
  const ctx = await newContext();
  const page = await ctx.newPage();
  await load(page, panel.url);
  await load(page, blankURL);
  for (let i = 0; i < runs; i++) {
    for (const [key, url] of [['panelWarm', panel.url], ['blankWarm', blankURL]]) {
      await page.goto('about:blank');
      const r = await load(page, url);
      results[key].push(r.fcp);
      if (key === 'panelWarm') results.mountedWarm.push(r.mounted);
    }
  }
  await ctx.close();

  const line = (what, p, b) =>
    console.log(
      `${what}: first contentful paint ${median(p).toFixed(0)} ms, blank page ${median(b).toFixed(0)} ms, ` +
        `ratio ${(median(p) / median(b)).toFixed(2)}   (median of ${runs}; target ratio ≤ 1.50)`,
    );
  line('cold', results.panelCold, results.blankCold);
  line('warm', results.panelWarm, results.blankWarm);
  console.log(
    `app mounted: cold ${median(results.mountedCold).toFixed(0)} ms, warm ${median(results.mountedWarm).toFixed(0)} ms ` +
      `(median; the frame's side bar is painted before, from the page itself)`,
  );
  console.log(
    `start-up: ${lastPanel.calls} bridge calls within 1.5 s of the first paint, ` +
      `${lastPanel.answeredBefore} answered before it; ${(lastPanel.bytes / 1024).toFixed(1)} KiB transferred cold`,
  );
} finally {
  await browser.close();
  await panel.stop();
}
