// Browser tests of work that must survive: the browser panel's address (and so the page's
// stored form) across restarts, and every layout change through undo and redo.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { DEMO_MODEL, launchBrowser, openPanel, repoRoot, screenshotDir, shot, startPanel, useLang, waitUntil } from './harness.mjs';
import { SIZES } from './sizes.mjs';

let browser;
let page;

before(async () => {
  browser = await launchBrowser();
  page = browser.page;
  mkdirSync(screenshotDir, { recursive: true });
});

after(async () => {
  await browser?.close();
});

/** Ends a panel process and waits until it is gone. */
async function end(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await gone;
}

/** The installation's panel started again; resolves with the process and its address. */
function restart(panel) {
  const child = spawn(join(panel.root, 'bin', 'kelvra-gui'), ['--serve'], { cwd: panel.root, env: panel.env, stdio: ['ignore', 'pipe', 'pipe'] });
  return new Promise((ok, fail) => {
    const rl = createInterface({ input: child.stdout });
    rl.on('line', (line) => {
      const m = /^open: (\S+)/.exec(line);
      if (m) ok({ child, url: m[1] });
    });
    child.on('exit', (code) => fail(new Error(`panel ended early (${code})`)));
  });
}

describe('the browser panel keeps its address', () => {
  test('a restart takes the last port when free, so the page keeps its stored form; a taken port gives another', async () => {
    const panel = await startPanel();
    const children = [];
    let blocker;
    try {
      await openPanel(page, panel, 'en');
      await page.getByTestId('prompt').fill('kept across restarts');
      const first = new URL(panel.url).origin;
      // The first run's process ends (its temporary folder stays for the next run).
      process.kill(panel.pid, 'SIGTERM');
      await waitUntil(async () => {
        try {
          await fetch(`${first}/`);
          return false;
        } catch {
          return true;
        }
      }, 'the first panel gone');

      const second = await restart(panel);
      children.push(second.child);
      assert.equal(new URL(second.url).origin, first, 'the same address again');
      await page.goto(second.url);
      await page.getByTestId('version').filter({ hasNotText: '…' }).waitFor();
      assert.equal(await page.getByTestId('lang-button').textContent().then((s) => s.trim()), 'EN', 'the language is kept');
      assert.equal(await page.getByTestId('prompt').inputValue(), 'kept across restarts', 'the form is kept');

      // Someone else holds the port: the panel takes another one instead of failing or sharing it.
      await end(second.child);
      const port = Number(new URL(first).port);
      blocker = createServer();
      await new Promise((ok, fail) => blocker.once('error', fail).listen(port, '127.0.0.1', ok));
      const third = await restart(panel);
      children.push(third.child);
      assert.notEqual(new URL(third.url).origin, first);
      const res = await fetch(`${new URL(third.url).origin}/api/call`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Kelvra-Token': new URLSearchParams(new URL(third.url).hash.slice(1)).get('token') },
        body: JSON.stringify({ method: 'Version', args: [] }),
      });
      assert.equal(res.status, 200);
    } finally {
      for (const c of children) await end(c);
      blocker?.close();
      rmSync(panel.root, { recursive: true, force: true });
    }
  });
});

describe('layout undo and redo', () => {
  let panel;
  before(async () => {
    const catalogue = JSON.parse(readFileSync(join(repoRoot, 'config', 'models.json'), 'utf8'));
    catalogue.models.find((m) => m.id === DEMO_MODEL.id).layout = true;
    panel = await startPanel({ server: true, model: true, catalogue: catalogue.models });
  });
  after(async () => {
    if (panel) assert.equal(await panel.stop(), 0);
  });

  for (const [lang, size] of [['de', SIZES[0]], ['en', SIZES[1]]]) {
    test(`every change is one step: a box drawn after the example, then moved (${lang}, ${size.width}×${size.height})`, async () => {
      await page.setViewportSize({ width: size.width, height: size.height });
      await openPanel(page, panel, lang);
      await page.getByTestId('mode-layout').click({ timeout: 60000 });
      const boxes = page.getByTestId('layout-box');
      await page.getByTestId('layout-clear').click();
      await page.getByTestId('layout-example').click();
      const n = await boxes.count();
      assert.ok(n > 0);
      // Draw one more box.
      const canvas = page.getByTestId('layout-canvas');
      await canvas.scrollIntoViewIfNeeded();
      const c = await canvas.boundingBox();
      await page.mouse.move(c.x + c.width * 0.05, c.y + c.height * 0.85);
      await page.mouse.down();
      await page.mouse.move(c.x + c.width * 0.3, c.y + c.height * 0.97, { steps: 5 });
      await page.mouse.up();
      await waitUntil(async () => (await boxes.count()) === n + 1, 'the drawn box');
      // Move it with the keyboard.
      const left = () => boxes.nth(n).evaluate((el) => el.style.left);
      const before = await left();
      await boxes.nth(n).focus();
      await page.keyboard.press('ArrowRight');
      await waitUntil(async () => (await left()) !== before, 'the box moved');

      await canvas.focus();
      await page.keyboard.press('Control+z');
      await waitUntil(async () => (await left()) === before, 'the move undone, the box still there');
      assert.equal(await boxes.count(), n + 1);
      await page.keyboard.press('Control+z');
      await waitUntil(async () => (await boxes.count()) === n, 'only the drawn box gone');
      await page.keyboard.press('Control+Shift+Z');
      await waitUntil(async () => (await boxes.count()) === n + 1, 'the box back');
      await page.getByTestId('layout-redo').click();
      await waitUntil(async () => (await left()) !== before, 'the move back');
      assert.equal(await page.getByTestId('layout-redo').isDisabled(), true, 'nothing more to redo');
      await shot(page, `kept-layout-${size.name}-${lang}`);
      await useLang(page, lang === 'de' ? 'en' : 'de');
      await shot(page, `kept-layout-${size.name}-${lang === 'de' ? 'en' : 'de'}`);
      await page.getByTestId('mode-prompt').click();
    });
  }
});
