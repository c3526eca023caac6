// Talks to the image server the way a network client does: through the official OpenAI client.
// Prints one JSON document with what came back (or the error) on standard output.
//   node images.mjs generate BASE_URL MODEL PROMPT SIZE N SEED
//   node images.mjs edit BASE_URL MODEL PROMPT IMAGE.png
import { readFileSync } from 'node:fs';
import OpenAI, { toFile } from 'openai';

const [cmd, baseURL, model, prompt, ...rest] = process.argv.slice(2);
const client = new OpenAI({ baseURL: `${baseURL}/v1`, apiKey: 'unused-on-loopback', maxRetries: 0, timeout: 600_000 });

function summary(res) {
  return {
    created: res.created,
    data: (res.data ?? []).map((d) => ({ b64_json: d.b64_json ?? '', url: d.url ?? '', seed: d.seed })),
  };
}

try {
  let res;
  if (cmd === 'generate') {
    const [size, n, seed] = rest;
    // seed is not part of the client's types; the client passes unknown members on as they are.
    res = await client.images.generate({
      model,
      prompt,
      size,
      n: Number(n),
      response_format: 'b64_json',
      seed: Number(seed),
    });
  } else if (cmd === 'edit') {
    const [image] = rest;
    res = await client.images.edit({
      model,
      prompt,
      image: await toFile(readFileSync(image), 'input.png', { type: 'image/png' }),
      response_format: 'b64_json',
    });
  } else {
    throw new Error(`unknown command ${cmd}`);
  }
  console.log(JSON.stringify({ ok: true, ...summary(res) }));
} catch (err) {
  console.log(JSON.stringify({ ok: false, status: err.status ?? 0, error: String(err.message ?? err) }));
}
