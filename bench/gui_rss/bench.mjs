// The headless panel's memory: `kelvra-gui --serve` at rest (target < 25 MiB resident), and
// how much it grows over 1,000 generations through the bridge against the demo engine
// (target < 10 MiB). Each figure is printed with its ratio to the target.
//
// Run after building: node bench/gui_rss/bench.mjs   (KELVRA_BUILD_BIN selects the build;
// BENCH_GENERATIONS changes the count)
import { readFileSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const { startPanel, waitUntil } = await import(join(repo, 'cmd/kelvra-gui/frontend/e2e/harness.mjs'));

const generations = Number(process.env.BENCH_GENERATIONS ?? 1000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (k) => Number(new RegExp(`${k}:\\s+(\\d+)`).exec(status)[1]);
  const libs = new Set(
    readFileSync(`/proc/${pid}/maps`, 'utf8')
      .split('\n')
      .map((l) => /(\/\S+\.so[.\d]*)$/.exec(l)?.[1])
      .filter(Boolean),
  );
  return { rss: kib('VmRSS') / 1024, anon: kib('RssAnon') / 1024, libs: libs.size };
}

const mib = (x) => x.toFixed(1);

// At rest: no page, no server, after start-up has settled.
{
  const panel = await startPanel();
  try {
    await sleep(3000);
    const m = memory(panel.pid);
    console.log(
      `--serve idle RSS:      ${mib(m.rss)} MiB   (target < 25 MiB, ratio ${(m.rss / 25).toFixed(2)}; ` +
        `own memory ${mib(m.anon)} MiB, ${m.libs} shared libraries mapped)`,
    );
  } finally {
    await panel.stop();
  }
}

// Under use: its own server on the demo engine, images generated one after another.
{
  const panel = await startPanel({ server: true, model: true, env: { KELVRA_DEMO_JOB_MS: '0' } });
  try {
    await waitUntil(async () => (await panel.call('ServerStatus')).ready, 'the panel\'s server is ready', 120000);
    const request = (i) => ({ prompt: `memory bench ${i}`, width: 256, height: 256, steps: 1, seed: i + 1 });
    // A few first, so what is made once (connections, caches) is not counted as growth.
    for (let i = 0; i < 20; i++) await panel.call('GenerateImage', request(i));
    await sleep(1000);
    const before = memory(panel.pid);
    const started = Date.now();
    for (let i = 0; i < generations; i++) await panel.call('GenerateImage', request(20 + i));
    const seconds = (Date.now() - started) / 1000;
    await sleep(2000);
    const after = memory(panel.pid);
    const growth = after.rss - before.rss;
    console.log(
      `RSS over ${generations} generations: ${mib(before.rss)} -> ${mib(after.rss)} MiB, growth ${mib(growth)} MiB   ` +
        `(target < 10 MiB, ratio ${(growth / 10).toFixed(2)}; own memory ${mib(before.anon)} -> ${mib(after.anon)} MiB; ` +
        `${(generations / seconds).toFixed(1)} generations/s)`,
    );
  } finally {
    await panel.stop();
  }
}
