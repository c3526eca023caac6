// Development stand-in for the panel's bridge: serves the built page, /api/call and
// /api/events with in-memory data. Not shipped; the browser tests use the real back end.
//   node e2e/mock-bridge.mjs [port]
import { createServer } from 'node:http';
import { readFileSync, existsSync } from 'node:fs';
import { join, extname, dirname } from 'node:path';
import { randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, '..', 'dist');
const configDir = join(here, '..', '..', '..', '..', 'config');
const token = randomBytes(16).toString('hex');

const shipped = JSON.parse(readFileSync(join(configDir, 'profiles.json'), 'utf8')).profiles;
let userProfiles = null;
let settings = JSON.parse(readFileSync(join(configDir, 'settings.json'), 'utf8'));
const models = [
  { id: 'sd-turbo', name: 'SD Turbo', downloaded: true },
  { id: 'photomaker-v2', name: 'PhotoMaker', downloaded: process.env.MOCK_PHOTOMAKER === '1' },
];
const calls = [];
const clients = new Set();
const backlog = [];

function merged() {
  const list = structuredClone(shipped);
  for (const p of userProfiles ?? []) {
    const i = list.findIndex((q) => q.id === p.id);
    if (i >= 0) list[i] = p;
    else list.push(p);
  }
  return list;
}

function emit(name, data) {
  const line = `data: ${JSON.stringify({ name, data: data ?? null })}\n\n`;
  if (clients.size === 0) backlog.push(line);
  for (const res of clients) res.write(line);
}

const ops = {
  Version: () => '0.4.0',
  ServerStatus: () => ({ running: false, ready: false, pid: 0, modelId: '', port: 0 }),
  ListModels: () => models,
  GetSettings: () => settings,
  SaveSettings: (s) => {
    if (/^\d+$/.test(s.server_url)) s.server_url = `http://localhost:${s.server_url}`;
    settings = s;
    return null;
  },
  GetPaths: () => ({
    install: '/opt/kelvra',
    models: '/home/user/.local/share/Kelvra/models',
    output: '/home/user/.local/share/Kelvra/output',
    settings: '/home/user/.local/share/Kelvra/settings.json',
    logs: '/home/user/.cache/Kelvra/logs',
  }),
  OpenPath: (p) => {
    if (!p) throw new Error('kein Pfad angegeben');
    return null;
  },
  OpenURL: (u) => {
    if (!String(u).startsWith('https://')) throw new Error(`nur https erlaubt: "${u}"`);
    return null;
  },
  ListProfiles: () => merged(),
  SaveProfile: (p) => {
    if (!p.id) throw new Error('Profile-ID darf nicht leer sein');
    const list = merged();
    const i = list.findIndex((q) => q.id === p.id);
    if (i >= 0) list[i] = p;
    else list.push(p);
    userProfiles = list;
    return null;
  },
  DeleteProfile: (id) => {
    userProfiles = merged().filter((p) => p.id !== id);
    return null;
  },
  ListImages: (offset) => ({ items: [], total: 0, offset }),
  ConfirmClose: (flag) => {
    if (flag) settings = { ...settings, skip_close_confirm: true };
    return null;
  },
  DebugEmit: (name, data) => {
    emit(name, data);
    return null;
  },
  DebugCalls: () => calls,
};

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/api/call' && req.method === 'POST') {
    if (req.headers['x-kelvra-token'] !== token) {
      res.writeHead(401, { 'Content-Type': 'text/plain' }).end('missing or wrong token');
      return;
    }
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      let answer;
      try {
        const { method, args } = JSON.parse(body);
        calls.push({ method, args });
        if (!ops[method]) throw new Error(`unknown method ${method}`);
        answer = { result: ops[method](...(args ?? [])) ?? null };
      } catch (err) {
        answer = { error: err.message };
      }
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(answer));
    });
    return;
  }
  if (url.pathname === '/api/events') {
    if (url.searchParams.get('token') !== token) {
      res.writeHead(401).end('missing or wrong token');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    backlog.splice(0).forEach((l) => res.write(l));
    clients.add(res);
    req.on('close', () => clients.delete(res));
    return;
  }
  const file = join(dist, url.pathname === '/' ? 'index.html' : url.pathname);
  if (!file.startsWith(dist) || !existsSync(file)) {
    res.writeHead(404).end('not found');
    return;
  }
  res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
  res.end(readFileSync(file));
});

server.listen(Number(process.argv[2] ?? 0), '127.0.0.1', () => {
  console.log(`open: http://127.0.0.1:${server.address().port}/#token=${token}`);
});
process.on('SIGTERM', () => process.exit(0));
