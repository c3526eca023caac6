// Panel front end and back end at rest: the page's gzip size, the first paint in headless
// Chromium, and the back end's memory while idle. Each figure is printed with its ratio to
// the budget it is held against, and the first paint also against a blank page served by the
// same back end in the same run (the browser's own floor).
//
// Run after building: node bench/gui_frame/bench.mjs   (KELVRA_BUILD_BIN selects the build)
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const harness = join(repo, 'cmd/kelvra-gui/frontend/e2e/harness.mjs');
const { startPanel, launchBrowser } = await import(harness);

const buildBin = process.env.KELVRA_BUILD_BIN ?? join(repo, 'build', 'bin');
const dist = join(buildBin, '..', 'cmd', 'kelvra-gui', 'frontend-dist');
const runs = Number(process.env.BENCH_RUNS ?? 7);

function filesUnder(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? filesUnder(p) : [p];
  });
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

// Runs in the page: the paint entry's time, waiting for it to be recorded.
function firstPaint(name) {
  return new Promise((done) => {
    new PerformanceObserver((list) => {
      const e = list.getEntries().find((x) => x.name === name);
      if (e) done(e.startTime);
    }).observe({ type: 'paint', buffered: true });
    setTimeout(() => done(NaN), 5000);
  });
}

function memoryKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (k) => Number(new RegExp(`${k}:\\s+(\\d+)`).exec(status)[1]);
  return { rss: field('VmRSS'), anon: field('RssAnon'), file: field('RssFile') };
}

// Gzip size of the built page (the splash picture is already compressed and counted as is).
let gz = 0;
for (const f of filesUnder(dist)) {
  const data = readFileSync(f);
  gz += f.endsWith('.webp') || f.endsWith('.png') ? data.length : gzipSync(data, { level: 9 }).length;
}

const panel = await startPanel();
const browser = await launchBrowser();
const paints = [];
const floors = [];
try {
  for (let i = 0; i < runs; i++) {
    // The floor: a page with nothing on it, from the same origin.
    await browser.page.goto(`${panel.origin}/does-not-exist`);
    floors.push(await browser.page.evaluate(firstPaint, 'first-contentful-paint'));
    await browser.page.goto(panel.url, { waitUntil: 'load' });
    await browser.page.waitForSelector('nav, aside', { timeout: 10000 });
    paints.push(await browser.page.evaluate(firstPaint, 'first-contentful-paint'));
  }
  // Streams of pages that went away end at their next keep-alive ping.
  await browser.page.goto('about:blank');
  await new Promise((r) => setTimeout(r, 12000));
  const mem = memoryKiB(panel.pid);

  const fcp = median(paints);
  const floor = median(floors);
  console.log(`front end gzip size:    ${(gz / 1024).toFixed(1)} KiB   (budget 150 KiB, ratio ${(gz / 1024 / 150).toFixed(2)})`);
  console.log(`first contentful paint: ${fcp.toFixed(0)} ms median of ${runs}   (budget 300 ms, ratio ${(fcp / 300).toFixed(2)}; blank page ${floor.toFixed(0)} ms, ratio ${(fcp / floor).toFixed(2)})`);
  const mib = (k) => (k / 1024).toFixed(1);
  console.log(`back end idle RSS:      ${mib(mem.rss)} MiB   (budget 60 MiB, ratio ${(mem.rss / 1024 / 60).toFixed(2)}; ` +
    `own memory ${mib(mem.anon)} MiB, shared library pages ${mib(mem.file)} MiB)`);
} finally {
  await browser.close();
  await panel.stop();
}
