import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../bridge', () => import('../testing').then((m) => m.tableBridge));
const { answers, calls } = await import('../testing');
const { generation: g } = await import('./generation.svelte');
const { loras } = await import('./loras.svelte');
const { source } = await import('./source.svelte');
const { restore } = await import('./restore.svelte');
const { zeroDetails } = await import('../history');

const files = ['a.safetensors', 'b.safetensors', 'c.safetensors', 'd.safetensors', 'e.safetensors', 'f.safetensors'];

beforeEach(async () => {
  answers.clear();
  calls.length = 0;
  answers.set('ListLoras', () => files.map((name) => ({ name, bytes: 10 })));
  loras.picks = [];
  await loras.load();
  g.prompt = 'a fox';
  g.mode = 'prompt';
  g.steps = '8';
  g.seed = '0';
});

describe('LoRA picks', () => {
  it('at most five, each at weight 1 until changed; the request carries name and weight', async () => {
    for (const f of files) loras.pick(f);
    expect(loras.picks.map((p) => p.name)).toEqual(files.slice(0, 5));
    expect(loras.full).toBe(true);
    loras.setWeight('b.safetensors', '-1,5');
    loras.unpick('c.safetensors');
    answers.set('GenerateImage', () => ({ b64: 'QUJD', elapsedMs: 1, bytes: 4, seed: 3, savedPath: '/out/x.png' }));
    await g.generate('en');
    const req = calls.find((c) => c.method === 'GenerateImage')?.args[0] as Record<string, unknown>;
    expect(req.loras).toEqual([
      { name: 'a.safetensors', weight: 1 },
      { name: 'b.safetensors', weight: -1.5 },
      { name: 'd.safetensors', weight: 1 },
      { name: 'e.safetensors', weight: 1 },
    ]);
    expect(req.source).toBeUndefined();
  });

  it.each(['2.5', '-2.01', '', 'x'])('weight %j keeps Generate from sending', async (text) => {
    loras.pick('a.safetensors');
    loras.setWeight('a.safetensors', text);
    expect(g.formProblems).toContainEqual({ key: 'lora.why', args: [] });
    await g.generate('en');
    expect(calls.some((c) => c.method === 'GenerateImage')).toBe(false);
  });

  it("an image's LoRAs are picked when their file is here; the others stay listed as not applied", () => {
    restore.take(
      {
        found: true,
        catalogueModel: '',
        settings: {
          ...zeroDetails(),
          prompt: 'p',
          source: 'kelvra',
          loras: [{ name: 'b.safetensors', weight: 0.4 }, { name: 'gone.safetensors', weight: 1 }],
        },
      },
      'x.png',
    );
    expect(loras.chosen).toEqual([{ name: 'b.safetensors', weight: 0.4 }]);
    expect(restore.note?.notApplied).toEqual([{ key: 'restore.lora', args: ['gone.safetensors', '1'] }]);
  });
});

describe('source picture', () => {
  it('a file of another type or too large is refused with its reason and leaves no source', async () => {
    expect(await source.takeFile(new Blob(['GIF89a'], { type: 'image/gif' }), 'a.gif')).toBe(false);
    expect(source.error).toBe('src.err.type');
    const big = { type: 'image/png', size: 50 * 1024 * 1024 + 1 } as Blob;
    expect(await source.takeFile(big, 'big.png')).toBe(false);
    expect(source.error).toBe('src.err.bytes');
    expect(source.active).toBe(false);
  });
});
