// Starts the panel back end in a throw-away installation and a headless Chromium on it.
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, chmodSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const frontend = resolve(here, '..');
const repo = resolve(frontend, '..', '..', '..');

export const screenshotDir = resolve(process.env.E2E_SCREENSHOTS ?? join(here, 'screenshots'));

function binaryPath() {
  const dir = process.env.KELVRA_BUILD_BIN ?? join(repo, 'build', 'bin');
  return resolve(dir, 'kelvra-gui');
}

/** Waits for the "open: URL" line; fails with everything the program said otherwise. */
function readOpenLine(child, timeoutMs = 20000) {
  return new Promise((resolveLine, reject) => {
    const seen = [];
    const timer = setTimeout(() => reject(new Error(`no "open: " line within ${timeoutMs} ms; output:\n${seen.join('\n')}`)), timeoutMs);
    const rl = createInterface({ input: child.stdout });
    rl.on('line', (line) => {
      seen.push(line);
      const m = /^open: (\S+)/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolveLine(m[1]);
      }
    });
    child.stderr.on('data', (d) => seen.push(String(d).trimEnd()));
    child.on('exit', (code, sig) => {
      clearTimeout(timer);
      reject(new Error(`panel ended early (${code ?? sig}); output:\n${seen.join('\n')}`));
    });
  });
}

/**
 * The real `kelvra-gui --serve` in a temporary installation: bin/kelvra-gui and the
 * repository's shipped config, with HOME and the XDG folders inside it.
 * E2E_MOCK=1 uses the development stand-in instead.
 */
export async function startPanel() {
  const root = mkdtempSync(join(tmpdir(), 'kelvra-e2e-'));
  const env = {
    ...process.env,
    HOME: join(root, 'home'),
    XDG_CACHE_HOME: join(root, 'cache'),
    XDG_CONFIG_HOME: join(root, 'xdg-config'),
    KELVRA_GUI_TEST_EVENTS: '1',
  };
  let child;
  if (process.env.E2E_MOCK === '1') {
    child = spawn(process.execPath, [join(here, 'mock-bridge.mjs')], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  } else {
    const bin = binaryPath();
    if (!existsSync(bin)) throw new Error(`${bin} not found: build it first (cmake --build build --target kelvra-gui)`);
    for (const d of ['bin', 'config', 'home', 'cache', 'xdg-config']) mkdirSync(join(root, d), { recursive: true });
    copyFileSync(bin, join(root, 'bin', 'kelvra-gui'));
    chmodSync(join(root, 'bin', 'kelvra-gui'), 0o755);
    for (const f of ['models.json', 'profiles.json', 'settings.json']) {
      copyFileSync(join(repo, 'config', f), join(root, 'config', f));
    }
    child = spawn(join(root, 'bin', 'kelvra-gui'), ['--serve'], { cwd: root, env, stdio: ['ignore', 'pipe', 'pipe'] });
  }
  const url = await readOpenLine(child);
  const base = new URL(url);
  const token = new URLSearchParams(base.hash.slice(1)).get('token');
  const origin = base.origin;

  /** Calls an operation directly, the way the page does. */
  async function call(method, ...args) {
    const res = await fetch(`${origin}/api/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Kelvra-Token': token },
      body: JSON.stringify({ method, args }),
    });
    const answer = await res.json();
    if ('error' in answer) throw new Error(answer.error);
    return answer.result;
  }

  async function stop() {
    if (child.exitCode !== null || child.signalCode !== null) return child.exitCode;
    const ended = new Promise((r) => child.once('exit', (code, sig) => r(code ?? sig)));
    child.kill('SIGTERM');
    const code = await ended;
    rmSync(root, { recursive: true, force: true });
    return code;
  }

  return { url, origin, token, root, pid: child.pid, call, stop };
}

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'kelvra-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1200, height: 820 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    context,
    page,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
