// Outside clients for the gateway's integration tests. Prints one JSON document on standard
// output and always exits 0, so the test sees what happened:
//   node clients.mjs edit <base-url> <key|-> <image.png> <prompt>   the OpenAI client's images.edit
//   node clients.mjs generate <base-url> <key|-> <prompt> <size> <n> <seed>   images.generate
//   node clients.mjs metrics <base-url> <key|->                     GET /metrics as text
import { readFile } from 'node:fs/promises';
import OpenAI, { toFile } from 'openai';

const [cmd, base, keyArg, ...rest] = process.argv.slice(2);
const key = keyArg && keyArg !== '-' ? keyArg : '';

// The client insists on a key; a local caller's is never looked at. A real engine on a busy
// machine may take minutes.
const client = () => new OpenAI({ baseURL: `${base}/v1`, apiKey: key || 'unused', maxRetries: 0, timeout: 600000 });

async function edit(imagePath, prompt) {
  const image = await toFile(await readFile(imagePath), 'input.png', { type: 'image/png' });
  return client().images.edit({ image, prompt, n: 1, size: '64x64', response_format: 'b64_json' });
}

async function generate(prompt, size, n, seed) {
  // seed is not in the client's types; it passes unknown members on unchanged.
  return client().images.generate({ prompt, size, n: Number(n), seed: Number(seed), response_format: 'b64_json' });
}

// The message with the network error's code underneath (ECONNREFUSED, ECONNRESET, ...).
const describe = (e) => {
  const causes = [];
  for (let c = e?.cause; c && causes.length < 3; c = c.cause) causes.push(c.code ?? c.message ?? String(c));
  return [String(e?.message ?? e), ...causes].join(': ');
};

async function metrics() {
  const res = await fetch(`${base}/metrics`, { headers: key ? { Authorization: `Bearer ${key}` } : {} });
  return { status: res.status, contentType: res.headers.get('content-type'), text: await res.text() };
}

try {
  let out;
  if (cmd === 'edit') out = await edit(rest[0], rest[1]);
  else if (cmd === 'generate') out = await generate(...rest);
  else if (cmd === 'metrics') out = await metrics();
  else out = { error: `unknown command ${cmd}` };
  process.stdout.write(JSON.stringify(out) + '\n');
} catch (e) {
  process.stdout.write(JSON.stringify({ error: describe(e), status: e?.status ?? null }) + '\n');
}
