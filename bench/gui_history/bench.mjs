// The history view with a big output folder: 2,000 images with their records, made by this
// script in a throw-away installation. Printed: how long the first screen of thumbnails takes
// (thumbnails made before, and the cold first time), the page's memory, each against the
// same figures for a folder of 10 images measured in the same run, and the budgets. The big
// folder is measured twice: with Markdown records only (images of earlier versions, "before")
// and with the settings inside the images, which the history reads first ("after").
//
// Run after building: node bench/gui_history/bench.mjs   (KELVRA_BUILD_BIN selects the build;
// BENCH_BEFORE_BIN=/path/to/older/build/bin the reference)
import { mkdirSync, utimesSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const { startPanel, launchBrowser } = await import(join(repo, 'cmd/kelvra-gui/frontend/e2e/harness.mjs'));

const COUNT = Number(process.env.BENCH_IMAGES ?? 2000);
const runs = Number(process.env.BENCH_RUNS ?? 5);
const SIDE = 1024;

// ---- a folder of images, written here ----

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'latin1');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}
/** An RGB PNG with a gradient that depends on n, so the images differ. */
function png(n, side) {
  const raw = Buffer.alloc((side * 3 + 1) * side);
  for (let y = 0; y < side; y++) {
    const row = y * (side * 3 + 1);
    for (let x = 0; x < side; x++) {
      const p = row + 1 + x * 3;
      raw[p] = (x + n * 37) & 0xff;
      raw[p + 1] = (y + n * 11) & 0xff;
      raw[p + 2] = ((x ^ y) + n) & 0xff;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(side, 0);
  ihdr.writeUInt32BE(side, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 1 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
/** A record in the panel's German form. */
function record(name, n, created) {
  const two = (v) => String(v).padStart(2, '0');
  const c = `${created.getFullYear()}-${two(created.getMonth() + 1)}-${two(created.getDate())} ${two(created.getHours())}:${two(created.getMinutes())}:${two(created.getSeconds())}`;
  return `# Bild ${n}\n\n![${name}](${name})\n\n## Prompt\n\n> Bild ${n}: a lighthouse at dusk, watercolour\n\n` +
    `| Angaben | |\n|---|---|\n| Modell | z-image-turbo |\n| Größe | ${SIDE} × ${SIDE} |\n| Schritte | 8 |\n` +
    `| Seed | ${1000 + n} |\n| Rechenzeit | 4,2 s |\n| Erstellt | ${c} |\n| Kelvra | 0.4.0 |\n\n` +
    'Gleicher Prompt, gleiches Modell, gleiche Größe und gleicher Seed ergeben wieder dieses Bild.\n';
}
/** The text chunks the panel writes into its images, right after the header. */
function withSettings(image, n, created) {
  const itxt = (key, text) => chunk('iTXt', Buffer.concat([Buffer.from(`${key}\0\0\0\0\0`, 'latin1'), Buffer.from(text, 'utf8')]));
  const prompt = `Bild ${n}: a lighthouse at dusk, watercolour`;
  const rec = {
    kelvra: '0.4.0', prompt, negativePrompt: '', model: 'z-image-turbo', modelSha256: '', seed: 1000 + n, steps: 8,
    guidance: 1, sampler: 'euler', width: SIDE, height: SIDE, loras: [], sourceImageSha256: '', strength: 0, mask: false,
    profile: 'cpu-only', engineVersion: '', elapsedMs: 4200, created: created.toISOString().slice(0, 19) + '+00:00',
  };
  const params = `${prompt}\nSteps: 8, Sampler: euler, CFG scale: 1.0, Seed: ${1000 + n}, Size: ${SIDE}x${SIDE}, Model: z-image-turbo, Version: Kelvra 0.4.0`;
  return Buffer.concat([image.subarray(0, 33), itxt('parameters', params), itxt('kelvra', JSON.stringify(rec)), image.subarray(33)]);
}
/** inside: the settings in the image as well as the Markdown beside it; else Markdown only. */
function fillOutput(dir, count, inside) {
  mkdirSync(dir, { recursive: true });
  const distinct = Array.from({ length: 24 }, (_, i) => png(i, SIDE));
  const start = Date.UTC(2026, 0, 1) / 1000;
  for (let n = 0; n < count; n++) {
    const t = start + n * 60;
    const created = new Date(t * 1000);
    const name = `2026-01-01_${String(n).padStart(6, '0')}_z-image-turbo_${1000 + n}`;
    const image = distinct[n % distinct.length];
    writeFileSync(join(dir, `${name}.png`), inside ? withSettings(image, n, created) : image);
    writeFileSync(join(dir, `${name}.md`), record(`${name}.png`, n, created));
    utimesSync(join(dir, `${name}.png`), t, t);
  }
}

// ---- measuring in the page ----

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

/** From the click on the side-bar entry until every thumbnail in sight has been drawn. */
async function firstScreen(page, url) {
  // The page drops the token from its address; the same address again would only move to the
  // hash. A real load each time:
  await page.goto('about:blank');
  await page.goto(url, { waitUntil: 'load' });
  await page.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
  return page.evaluate(async () => {
    const t0 = performance.now();
    document.querySelector('[data-view="history"]').click();
    for (;;) {
      await new Promise((r) => requestAnimationFrame(r));
      const imgs = [...document.querySelectorAll('[data-testid="history-item"] img')].filter((img) => {
        const r = img.getBoundingClientRect();
        return r.bottom > 0 && r.top < innerHeight;
      });
      const empty = document.querySelector('[data-testid="history-empty"]');
      if ((imgs.length > 0 && imgs.every((img) => img.complete && img.naturalWidth > 0)) || empty) {
        return { ms: performance.now() - t0, shown: imgs.length };
      }
      if (performance.now() - t0 > 60000) return { ms: NaN, shown: imgs.length };
    }
  });
}

async function pageMemory(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  await cdp.detach();
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  return { heap: m.JSHeapUsedSize, nodes: m.Nodes };
}

async function measure(count, inside, bin = thisBuild) {
  // The harness takes the program from KELVRA_BUILD_BIN when the panel starts.
  if (bin) process.env.KELVRA_BUILD_BIN = bin;
  else delete process.env.KELVRA_BUILD_BIN;
  const panel = await startPanel();
  const browser = await launchBrowser();
  try {
    const made = Date.now();
    fillOutput(join(panel.root, 'output'), count, inside);
    const writeMs = Date.now() - made;
    // The back end's part alone: the first page of records as the view asks for it. Single
    // calls over loopback now and then wait some 40 ms for the network stack, whatever the
    // panel does: the best of many calls is the figure.
    const list = [];
    for (let i = 0; i < 25; i++) {
      const t0 = performance.now();
      const page = await panel.call('ListImages', 0, 48);
      list.push(performance.now() - t0);
      const source = page.items[0]?.record?.source ?? 'markdown'; // an older panel names no source
      if (!page.items[0]?.record || source !== (inside ? 'kelvra' : 'markdown')) throw new Error('records not read as expected');
    }
    const cold = await firstScreen(browser.page, panel.url);
    const warm = [];
    for (let i = 0; i < runs; i++) warm.push((await firstScreen(browser.page, panel.url)).ms);
    const memFirst = await pageMemory(browser.page);
    // Scrolled through to the end: every page loaded, every thumbnail in the grid.
    await browser.page.evaluate(async (total) => {
      const main = document.querySelector('main');
      const deadline = performance.now() + 120000;
      while (document.querySelectorAll('[data-testid="history-item"]').length < total && performance.now() < deadline) {
        main.scrollTop = main.scrollHeight;
        await new Promise((r) => setTimeout(r, 50));
      }
    }, count);
    const items = await browser.page.locator('[data-testid="history-item"]').count();
    const memAll = await pageMemory(browser.page);
    return { count, writeMs, list: Math.min(...list), cold, warm: median(warm), shown: cold.shown, memFirst, memAll, items };
  } finally {
    await browser.close();
    await panel.stop();
  }
}

const thisBuild = process.env.KELVRA_BUILD_BIN;
const beforeBin = process.env.BENCH_BEFORE_BIN ?? thisBuild;
const ref = await measure(10, true);
const before = await measure(COUNT, false, beforeBin);
const big = await measure(COUNT, true);
const oldImages = await measure(COUNT, false);
const mib = (b) => (b / 1048576).toFixed(1);
console.log(`folder: ${big.count} images of ${SIDE}×${SIDE} px with records (written in ${big.writeMs} ms); reference: ${ref.count} images`);
console.log(`before: ${process.env.BENCH_BEFORE_BIN ? `the panel of ${beforeBin}` : 'this build'}, Markdown records only`);
console.log(`first screen: after (settings inside) ${big.warm.toFixed(0)} ms, before ${before.warm.toFixed(0)} ms, median of ${runs}` +
  `   (after/before ${(big.warm / before.warm).toFixed(2)}; this build on Markdown-only records ${oldImages.warm.toFixed(0)} ms, ratio ${(oldImages.warm / before.warm).toFixed(2)})`);
console.log(`first page of 48 records from the back end, best of 25 calls: after ${big.list.toFixed(1)} ms, before ${before.list.toFixed(1)} ms` +
  `   (after/before ${(big.list / before.list).toFixed(2)}; this build on Markdown-only records ${oldImages.list.toFixed(1)} ms, ratio ${(oldImages.list / before.list).toFixed(2)}; ${ref.count} images ${ref.list.toFixed(1)} ms)`);
console.log(`first screen, thumbnails made: ${big.warm.toFixed(0)} ms median of ${runs}, ${big.shown} thumbnails in sight` +
  `   (budget 500 ms, ratio ${(big.warm / 500).toFixed(2)}; ${ref.count} images ${ref.warm.toFixed(0)} ms, ratio ${(big.warm / ref.warm).toFixed(2)})`);
console.log(`first screen, thumbnails made on the way: ${big.cold.ms.toFixed(0)} ms` +
  `   (before ${before.cold.ms.toFixed(0)} ms, after/before ${(big.cold.ms / before.cold.ms).toFixed(2)}; ${ref.count} images ${ref.cold.ms.toFixed(0)} ms, ratio ${(big.cold.ms / ref.cold.ms).toFixed(2)})`);
console.log(`page memory after the first screen: JS heap ${mib(big.memFirst.heap)} MiB, ${big.memFirst.nodes} DOM nodes` +
  `   (${ref.count} images: ${mib(ref.memFirst.heap)} MiB, ratio ${(big.memFirst.heap / ref.memFirst.heap).toFixed(2)})`);
console.log(`page memory with all ${big.items} images listed: JS heap ${mib(big.memAll.heap)} MiB, ${big.memAll.nodes} DOM nodes` +
  `   (ratio to the first screen ${(big.memAll.heap / big.memFirst.heap).toFixed(2)})`);
