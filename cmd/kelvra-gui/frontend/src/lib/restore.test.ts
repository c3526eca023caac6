import { describe, expect, it } from 'vitest';
import { zeroDetails } from './history';
import { asImageSettings, carriesFiles, planRestore, type ImageSettings } from './restore';

const running = { runningModelId: 'z-image-turbo', layoutAvailable: false, negativeUsed: true };

function found(over: Partial<ImageSettings['settings']>, catalogueModel = 'z-image-turbo'): ImageSettings {
  return { found: true, catalogueModel, settings: { ...zeroDetails(), model: 'z-image-turbo', ...over } };
}

describe('planRestore', () => {
  it('takes what the form has and lists the rest', () => {
    const plan = planRestore(
      found({ prompt: 'a fox', negativePrompt: 'blurry', seed: 4242424242, steps: 6, width: 1792, height: 1024, guidance: 3.5, sampler: 'euler', loras: [{ name: 'ink', weight: 0.5 }], strength: 0.75 }),
      running,
    );
    expect(plan).toEqual({
      prompt: 'a fox',
      mode: 'prompt',
      negative: 'blurry',
      seed: '4242424242',
      steps: '6',
      guidance: '3.5',
      sampler: 'euler',
      strength: 0.75,
      size: { base: 1024, aspect: '16:9' },
      notApplied: [{ key: 'restore.lora', args: ['ink', '0.5'] }],
    });
  });

  it('names a model outside the catalogue, another model, a size and steps the form cannot take', () => {
    const table = [
      { s: found({ model: 'sd15-q8.gguf' }, ''), key: 'restore.modelMissing', args: ['sd15-q8.gguf'] },
      { s: found({ model: 'flux' }, 'flux'), key: 'restore.modelOther', args: ['flux'] },
      { s: found({ width: 8320, height: 1216 }), key: 'restore.size', args: [8320, 1216, 64] },
      { s: found({ width: 840, height: 1216 }), key: 'restore.size', args: [840, 1216, 64] },
      { s: found({ steps: 400 }), key: 'restore.steps', args: [400] },
      { s: found({ negativePrompt: 'text' }), key: 'restore.negative', args: ['text'], form: { ...running, negativeUsed: false } },
      { s: found({ guidance: 40 }), key: 'restore.guidance', args: ['40', 30] },
      { s: found({ sampler: 'warp9' }), key: 'restore.sampler', args: ['warp9'] },
      { s: found({ strength: 3 }), key: 'restore.strength', args: ['3'] },
      { s: found({ strength: 0.5, sourceImage: 'cat.png' }), key: 'restore.source', args: ['cat.png'] },
      { s: found({ strength: 0.5, sourceImage: 'cat.png', mask: true }), key: 'restore.sourceMask', args: ['cat.png'] },
    ];
    for (const c of table) {
      const plan = planRestore(c.s, c.form ?? running);
      expect(plan.notApplied, c.key).toEqual([{ key: c.key, args: c.args }]);
    }
    // What cannot be taken leaves its field alone.
    expect(planRestore(found({ width: 8320, height: 1216 }), running)).not.toHaveProperty('customSize');
    expect(planRestore(found({ width: 840, height: 1216 }), running).size).toBeUndefined();
    // A size no base and aspect make becomes the form's own width and height.
    expect(planRestore(found({ width: 832, height: 1216 }), running)).toMatchObject({ customSize: { width: 832, height: 1216 }, notApplied: [] });
    expect(planRestore(found({ width: 320, height: 256 }), { ...running, sizeMultiple: 16 })).toMatchObject({ customSize: { width: 320, height: 256 } });
    expect(planRestore(found({ steps: 400 }), running).steps).toBeUndefined();
    expect(planRestore(found({ guidance: 40, sampler: 'warp9', strength: 3 }), running)).not.toHaveProperty('guidance');
    expect(planRestore(found({ sampler: 'warp9' }), running)).not.toHaveProperty('sampler');
    expect(planRestore(found({ strength: 3 }), running)).not.toHaveProperty('strength');
    expect(planRestore(found({ strength: 0.5, sourceImage: 'cat.png' }), running).strength).toBe(0.5);
    // A guidance or sampler the running model uses anyway becomes the form's default; another is set.
    const defaults = { ...running, defaultArgs: ['--cfg-scale', '1.0', '--sampling-method', 'euler'] };
    expect(planRestore(found({ guidance: 1, sampler: 'euler' }), defaults)).toMatchObject({ guidance: '', sampler: '', notApplied: [] });
    expect(planRestore(found({ guidance: 2, sampler: 'lcm' }), defaults)).toMatchObject({ guidance: '2', sampler: 'lcm', notApplied: [] });
    // An image without them leaves the form's choice alone.
    expect(planRestore(found({}), defaults)).not.toHaveProperty('guidance');
  });

  it('a layout draft goes to the layout editor, with its caption as prompt where layouts are not understood', () => {
    const draft = { summary: { caption: 'a quay' }, items: [] };
    const s = found({ prompt: 'a quay', layout: JSON.stringify(draft) });
    expect(planRestore(s, { ...running, layoutAvailable: true })).toMatchObject({ draft, mode: 'layout', notApplied: [] });
    const without = planRestore(s, running);
    expect(without).toMatchObject({ draft, prompt: 'a quay', notApplied: [{ key: 'restore.layout', args: [] }] });
  });
});

describe('asImageSettings', () => {
  it('reads the back end answer and treats anything else as nothing found', () => {
    expect(asImageSettings({ found: true, settings: { prompt: 'x', seed: 3, loras: [{ name: 'a', weight: 1 }] }, catalogueModel: 'm' }))
      .toMatchObject({ found: true, catalogueModel: 'm', settings: { prompt: 'x', seed: 3, steps: 0, loras: [{ name: 'a', weight: 1 }] } });
    for (const bad of [null, 'x', { found: 'yes' }, { settings: [] }]) expect(asImageSettings(bad).found).toBe(false);
  });
});

describe('carriesFiles', () => {
  it('only file drags are taken', () => {
    expect(carriesFiles(['Files'])).toBe(true);
    expect(carriesFiles(['text/plain', 'text/uri-list'])).toBe(false);
    expect(carriesFiles(undefined)).toBe(false);
  });
});
