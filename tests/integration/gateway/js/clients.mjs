// Outside clients for the gateway's integration tests. Prints one JSON document on standard
// output and always exits 0, so the test sees what happened:
//   node clients.mjs edit <base-url> <key|-> <image.png> <prompt>   the OpenAI client's images.edit
//   node clients.mjs generate <base-url> <key|-> <prompt> <size> <n> <seed>   images.generate
//   node clients.mjs metrics <base-url> <key|->                     GET /metrics as text
//   node clients.mjs call <client> <scenario> <base-url> <key|-> [image.png mask.png]
//     client: openai4 openai5 openai6 openai7 ai6 ai7 compat6 compat7 langchain
//     scenario: generate (the client's default image call), url (the answer's link fetched with a
//     plain GET), edit (image and mask), variation, stream, jpeg, failure
//   The answer: {"images":[base64...], "events":[types...], ...} or {"error", "status", "code", "type"}.
import { readFile } from 'node:fs/promises';

const [cmd, ...argv] = process.argv.slice(2);

// The message with the network error's code underneath (ECONNREFUSED, ECONNRESET, ...).
const describe = (e) => {
  const causes = [];
  for (let c = e?.cause; c && causes.length < 3; c = c.cause) causes.push(c.code ?? c.message ?? String(c));
  return [String(e?.message ?? e), ...causes].join(': ');
};

// What a client's error tells its user: the status, code and type the SDK exposes, and for the
// AI SDK the response body it kept.
const failure = (e) => ({
  error: describe(e),
  status: e?.status ?? e?.statusCode ?? e?.lastError?.statusCode ?? null,
  code: e?.code ?? e?.error?.code ?? null,
  type: e?.type ?? e?.error?.type ?? null,
  body: e?.responseBody ?? e?.lastError?.responseBody ?? null,
});

const b64 = (bytes) => Buffer.from(bytes).toString('base64');

async function fetchImage(url) {
  const res = await fetch(url);
  if (!res.ok) throw new Error(`GET ${url}: ${res.status}`);
  return { type: res.headers.get('content-type'), data: b64(await res.arrayBuffer()) };
}

// ---- the official client, four majors ----

const openaiPackages = { openai4: 'openai-v4', openai5: 'openai-v5', openai6: 'openai-v6', openai7: 'openai' };

async function officialClient(name, scenario, base, key, files) {
  const mod = await import(openaiPackages[name]);
  const OpenAI = mod.default;
  const toFile = mod.toFile;
  // The client insists on a key; a local caller's is never looked at. A real engine on a busy
  // machine may take minutes.
  const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: key || 'unused', maxRetries: 0, timeout: 600000 });
  const prompt = 'a red boat';
  const image = async (path, fileName) => toFile(await readFile(path), fileName, { type: 'image/png' });
  const images = (r) => r.data.map((d) => d.b64_json);
  switch (scenario) {
    case 'generate':
    case 'failure': {
      const r = await client.images.generate({ prompt, size: '64x64' });
      return { images: images(r), output_format: r.output_format, size: r.size, background: r.background };
    }
    case 'url': {
      const r = await client.images.generate({ prompt, size: '64x64', response_format: 'url' });
      const got = await fetchImage(r.data[0].url);
      return { images: [got.data], contentType: got.type, url: r.data[0].url };
    }
    case 'jpeg': {
      const r = await client.images.generate({ prompt, size: '64x64', output_format: 'jpeg', output_compression: 80 });
      return { images: images(r), output_format: r.output_format };
    }
    case 'edit': {
      const r = await client.images.edit({
        image: await image(files[0], 'in.png'),
        mask: await image(files[1], 'mask.png'),
        prompt,
        size: '64x64',
      });
      return { images: images(r) };
    }
    case 'variation': {
      const r = await client.images.createVariation({ image: await image(files[0], 'in.png'), n: 2, size: '64x64' });
      return { images: images(r) };
    }
    case 'stream': {
      const stream = await client.images.generate({ prompt, size: '64x64', stream: true });
      const out = { images: [], events: [] };
      for await (const ev of stream) {
        out.events.push(ev.type);
        if (ev.type === 'image_generation.completed') out.images.push(ev.b64_json);
      }
      return out;
    }
  }
  throw new Error(`unknown scenario ${scenario}`);
}

// ---- the Vercel AI SDK: its OpenAI provider and the OpenAI-compatible one, two majors ----

const aiPackages = {
  ai6: ['ai-v6', 'ai-sdk-openai-v3', 'openai'],
  ai7: ['ai', '@ai-sdk/openai', 'openai'],
  compat6: ['ai-v6', 'ai-sdk-openai-compatible-v2', 'compat'],
  compat7: ['ai', '@ai-sdk/openai-compatible', 'compat'],
};

async function aiSDK(name, scenario, base, key, files) {
  const [aiName, providerName, kind] = aiPackages[name];
  const ai = await import(aiName);
  const provider = await import(providerName);
  const model =
    kind === 'openai'
      ? provider.createOpenAI({ baseURL: `${base}/v1`, apiKey: key || 'unused' }).image('gpt-image-1')
      : // A compatible provider names a model of the server: the gateway tests' catalogue ID.
        provider.createOpenAICompatible({ name: 'kelvra', baseURL: `${base}/v1`, apiKey: key || 'unused' }).imageModel('demo');
  const options = { model, prompt: 'a red boat', size: '64x64', maxRetries: 0 };
  const providerKey = kind === 'openai' ? 'openai' : 'kelvra';
  // The OpenAI provider knows the option by its own name; the compatible one passes it on as it is.
  if (scenario === 'jpeg')
    options.providerOptions = { [providerKey]: kind === 'openai' ? { outputFormat: 'jpeg' } : { output_format: 'jpeg' } };
  if (scenario === 'edit') {
    options.prompt = { text: 'a red boat', images: [await readFile(files[0])], mask: await readFile(files[1]) };
  }
  if (!['generate', 'failure', 'jpeg', 'edit'].includes(scenario)) return { unsupported: true };
  const r = await ai.generateImage(options);
  return { images: r.images.map((i) => i.base64) };
}

// ---- LangChain's image tool: the URL string its agent is handed, fetched as the agent would ----

async function langchain(scenario, base, key) {
  const { DallEAPIWrapper } = await import('@langchain/openai');
  const tool = new DallEAPIWrapper({
    apiKey: key || 'unused',
    baseUrl: `${base}/v1`,
    model: 'dall-e-3',
    size: '1024x1024',
    n: 1,
  });
  if (!['generate', 'url', 'failure'].includes(scenario)) return { unsupported: true };
  const url = await tool.invoke('a red boat');
  const got = await fetchImage(url);
  return { images: [got.data], contentType: got.type, url };
}

async function call(name, scenario, base, keyArg, ...files) {
  const key = keyArg && keyArg !== '-' ? keyArg : '';
  if (openaiPackages[name]) return officialClient(name, scenario, base, key, files);
  if (aiPackages[name]) return aiSDK(name, scenario, base, key, files);
  if (name === 'langchain') return langchain(scenario, base, key);
  throw new Error(`unknown client ${name}`);
}

// ---- the older commands ----

async function legacy(cmd, base, keyArg, ...rest) {
  const key = keyArg && keyArg !== '-' ? keyArg : '';
  const { default: OpenAI, toFile } = await import('openai-v6');
  const client = () => new OpenAI({ baseURL: `${base}/v1`, apiKey: key || 'unused', maxRetries: 0, timeout: 600000 });
  if (cmd === 'edit') {
    const image = await toFile(await readFile(rest[0]), 'input.png', { type: 'image/png' });
    // A fixed seed, so that the same input gives the same picture.
    return client().images.edit({ image, prompt: rest[1], n: 1, size: '64x64', response_format: 'b64_json', seed: 7 });
  }
  if (cmd === 'generate') {
    const [prompt, size, n, seed] = rest;
    // seed is not in the client's types; it passes unknown members on unchanged.
    return client().images.generate({ prompt, size, n: Number(n), seed: Number(seed), response_format: 'b64_json' });
  }
  if (cmd === 'metrics') {
    const res = await fetch(`${base}/metrics`, { headers: key ? { Authorization: `Bearer ${key}` } : {} });
    return { status: res.status, contentType: res.headers.get('content-type'), text: await res.text() };
  }
  return { error: `unknown command ${cmd}` };
}

try {
  const out = cmd === 'call' ? await call(...argv) : await legacy(cmd, ...argv);
  process.stdout.write(JSON.stringify(out) + '\n');
} catch (e) {
  process.stdout.write(JSON.stringify(failure(e)) + '\n');
}
