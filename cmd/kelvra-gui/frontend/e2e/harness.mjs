// Starts the panel back end in a throw-away installation and a headless Chromium on it.
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, chmodSync, existsSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
// The tests run from a copy of the front end in the build tree, which names the checkout; run
// from the checkout itself, it is three folders up.
const repo = resolve(process.env.KELVRA_SOURCE_DIR ?? resolve(here, '..', '..', '..', '..'));
/** The repository's root (its shipped config lies in config/). */
export const repoRoot = repo;

export const screenshotDir = resolve(process.env.E2E_SCREENSHOTS ?? join(here, 'screenshots'));

function binaryPath() {
  const dir = process.env.KELVRA_BUILD_BIN ?? join(repo, 'build', 'bin');
  // The test host: kelvra-gui with the test switches it reads from the environment.
  return resolve(dir, 'kelvra-gui-testhost');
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

/** The demo model: a whole-checkpoint placeholder that the demo engine loads. */
export const DEMO_MODEL = { id: 'sdxl-turbo', file: 'sd_xl_turbo_1.0_fp16.safetensors' };

function placeDemoModel(root) {
  mkdirSync(join(root, 'models'), { recursive: true });
  writeFileSync(join(root, 'models', DEMO_MODEL.file), 'KELVRA-TEST-CHECKPOINT placeholder for the demo engine, not real weights\n');
}

/** A loopback port that was free a moment ago. */
export function freePort() {
  return new Promise((resolvePort, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolvePort(port));
    });
  });
}

/** The server and the demo engine from the build, and a free port for the server. */
function installServer(root, bin, port) {
  const dir = dirname(bin);
  for (const [from, to] of [['kelvra-server', 'bin/kelvra-server'], ['sd-server', 'engine/sd-server'], ['sd-cli', 'engine/sd-cli']]) {
    if (!existsSync(join(dir, from))) throw new Error(`${join(dir, from)} not found: build it first`);
    mkdirSync(dirname(join(root, to)), { recursive: true });
    copyFileSync(join(dir, from), join(root, to));
    chmodSync(join(root, to), 0o755);
  }
  writeFileSync(join(root, 'settings.json'), JSON.stringify({ server_port: port }));
}

/**
 * The real `kelvra-gui --serve` in a temporary installation: bin/kelvra-gui and the
 * repository's shipped config, with HOME and the XDG folders inside it.
 *
 * With `server`, the installation also holds bin/kelvra-server and the demo engine as
 * engine/sd-server and engine/sd-cli, the panel's server gets a free port, and a reset only
 * reaches processes of this installation. With `model` the demo model is in place before the
 * panel starts (so it starts its server by itself); `placeModel()` puts it there later.
 * `env` adds variables for the panel and its children.
 * `catalogue` (a list of entries) replaces the shipped config/models.json, so downloads can
 * point at the stand-in model host.
 */
export async function startPanel({ server = false, model = false, env: extraEnv = {}, catalogue = null } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'kelvra-e2e-'));
  const serverPort = server ? await freePort() : 0;
  const env = {
    ...process.env,
    HOME: join(root, 'home'),
    XDG_CACHE_HOME: join(root, 'cache'),
    XDG_CONFIG_HOME: join(root, 'xdg-config'),
    KELVRA_GUI_TEST_EVENTS: '1',
    ...(server ? { KELVRA_GUI_RESET_WITHIN_INSTALL: '1', KELVRA_DEMO_LOAD_MS: '300', KELVRA_API_KEY: '' } : {}),
    ...extraEnv,
  };
  let child;
  {
    const bin = binaryPath();
    if (!existsSync(bin)) throw new Error(`${bin} not found: build it first (cmake --build build --target kelvra-gui-testhost)`);
    for (const d of ['bin', 'config', 'home', 'cache', 'xdg-config']) mkdirSync(join(root, d), { recursive: true });
    copyFileSync(bin, join(root, 'bin', 'kelvra-gui'));
    chmodSync(join(root, 'bin', 'kelvra-gui'), 0o755);
    for (const f of ['models.json', 'profiles.json', 'settings.json']) {
      copyFileSync(join(repo, 'config', f), join(root, 'config', f));
    }
    if (server) installServer(root, bin, serverPort);
    if (model) placeDemoModel(root);
    if (catalogue) writeFileSync(join(root, 'config', 'models.json'), JSON.stringify({ models: catalogue }, null, 2));
    child = spawn(join(root, 'bin', 'kelvra-gui'), ['--serve'], { cwd: root, env, stdio: ['ignore', 'pipe', 'pipe'] });
  }
  return attachPanel(child, root, env, serverPort);
}

/**
 * The panel of `panel`'s installation ended (SIGTERM, as a user's quit) and started again with
 * the same environment; the first one's `stop` then only reports its exit, the new one's removes
 * the installation.
 */
export async function restartPanel(panel) {
  await panel.halt();
  const child = spawn(join(panel.root, 'bin', 'kelvra-gui'), ['--serve'], { cwd: panel.root, env: panel.env, stdio: ['ignore', 'pipe', 'pipe'] });
  return attachPanel(child, panel.root, panel.env, panel.serverPort);
}

async function attachPanel(child, root, env, serverPort) {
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
    if ('error' in answer) {
      // {"error":{"code","args","message"}}: an Error with the message, and the code and arguments beside it.
      const e = typeof answer.error === 'string' ? { message: answer.error } : answer.error;
      throw Object.assign(new Error(e.message), { code: e.code ?? 'generic', args: e.args ?? [] });
    }
    return answer.result;
  }

  /** Ends the process and waits for it; resolves with its exit code or signal. */
  async function halt() {
    if (child.exitCode !== null || child.signalCode !== null) return child.exitCode ?? child.signalCode;
    const ended = new Promise((r) => child.once('exit', (code, sig) => r(code ?? sig)));
    child.kill('SIGTERM');
    return ended;
  }

  async function stop() {
    if (child.exitCode !== null || child.signalCode !== null) return child.exitCode;
    const ended = new Promise((r) => child.once('exit', (code, sig) => r(code ?? sig)));
    child.kill('SIGTERM');
    const code = await ended;
    rmSync(root, { recursive: true, force: true });
    return code;
  }

  return { url, origin, token, root, env, pid: child.pid, serverPort, call, halt, stop, placeModel: () => placeDemoModel(root) };
}

/** The stand-in model host as a process, serving `files` (its manifest's entries). */
export async function startHub(files) {
  const dir = mkdtempSync(join(tmpdir(), 'kelvra-hub-'));
  writeFileSync(join(dir, 'files.json'), JSON.stringify(files));
  const bin = resolve(process.env.KELVRA_BUILD_BIN ?? join(repo, 'build', 'bin'), 'kelvra-fake-hub');
  if (!existsSync(bin)) throw new Error(`${bin} not found: build it first`);
  const child = spawn(bin, ['-files', join(dir, 'files.json')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const hub = await new Promise((ok, fail) => {
    createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^hub (\S+)/.exec(line);
      if (m) ok(m[1]);
    });
    child.on('exit', (code) => fail(new Error(`fake hub ended (${code})`)));
  });
  return {
    url: (file) => `${hub}/org/repo/resolve/main/${file}`,
    stop() {
      child.kill('SIGTERM');
      rmSync(dir, { recursive: true, force: true });
    },
  };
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

/**
 * Calls `onCall({ method, args, at })` for every bridge call the page sends from now on.
 */
export function watchCalls(page, onCall) {
  page.on('request', (req) => {
    if (!req.url().endsWith('/api/call')) return;
    const body = JSON.parse(req.postData() ?? '{}');
    onCall({ method: body.method, args: body.args ?? [], at: Date.now() });
  });
}

/** Loads the panel afresh in `page`, waits for its version and switches to `lang`. */
export async function openPanel(page, panel, lang = 'de') {
  await page.goto('about:blank');
  await page.goto(panel.url);
  await page.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
  await useLang(page, lang);
}

/** Switches the page to a language with the side bar's button. */
export async function useLang(page, lang) {
  const button = page.getByTestId('lang-button');
  if ((await button.textContent()).trim() !== lang.toUpperCase()) await button.click();
  await page.getByTestId('lang-button').filter({ hasText: lang.toUpperCase() }).waitFor();
}

/** A picture of the window into the screenshot folder, without a hover highlight in it. */
export async function shot(page, name) {
  await page.mouse.move(1190, 10);
  await settled(page);
  await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}

/** Waits until no transition or finite animation of the page runs (colours after a hover, a view fading in). */
export async function settled(page) {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity),
  );
}

/** Polls pred until it holds; fails naming what did not happen and the last value seen. */
export async function waitUntil(pred, what, limitMs = 30000) {
  const deadline = Date.now() + limitMs;
  let last;
  while (Date.now() < deadline) {
    last = await pred();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what} did not happen within ${limitMs} ms (last: ${JSON.stringify(last)})`);
}

/**
 * The panel (`startPanel(options)`) and a browser on it for the tests of one file: started
 * before them, ended after them (the panel must end cleanly). The fields fill in once started.
 */
export function panelAndBrowser(options) {
  const ctx = { panel: null, browser: null, page: null };
  before(async () => {
    ctx.panel = await startPanel(options);
    ctx.browser = await launchBrowser();
    ctx.page = ctx.browser.page;
    mkdirSync(screenshotDir, { recursive: true });
  });
  after(async () => {
    await ctx.browser?.close();
    if (ctx.panel) assert.equal(await ctx.panel.stop(), 0);
  });
  return ctx;
}
