import { describe, expect, it } from 'vitest';
import { MemoryStore } from './testing';
import { checkSeed, checkSteps, FORM_KEY, readForm, writeForm, type SavedForm } from './form';

describe('field checks', () => {
  it.each([
    ['', 0],
    ['0', 0],
    [' 8 ', 8],
    ['150', 150],
  ])('steps %j → %d', (text, value) => {
    expect(checkSteps(text)).toEqual({ ok: true, value });
  });

  it.each(['151', '9999', '-1', '4.5', '1e2', 'abc'])('steps %j refused', (text) => {
    expect(checkSteps(text)).toEqual({ ok: false, key: 'gen.err.steps' });
  });

  it.each([
    ['', 0],
    ['-1', -1],
    ['−1', -1],
    ['42', 42],
    ['9007199254740991', 9007199254740991],
  ])('seed %j → %d', (text, value) => {
    expect(checkSeed(text)).toEqual({ ok: true, value });
  });

  it.each(['99999999999999999999', '9007199254740992', '-2', '1.5', 'x'])('seed %j refused', (text) => {
    expect(checkSeed(text)).toEqual({ ok: false, key: 'gen.err.seed' });
  });
});

describe('the stored form', () => {
  const form: SavedForm = {
    prompt: 'a fox',
    negative: 'blurry',
    mode: 'layout',
    draft: { summary: { caption: 'poster' }, items: [{ label: 'text', caption: 'title', text: 'HI', bbox: [0, 0, 64, 32] }] },
    base: 768,
    aspect: '16:9',
    steps: '12',
    seed: '-1',
    modelId: 'turbo',
    lastRunAt: 1700000000000,
  };

  it('comes back as it was written', () => {
    const store = new MemoryStore();
    writeForm(store, form);
    expect(readForm(store)).toEqual(form);
  });

  it('leaves out what it cannot read and never fails', () => {
    const store = new MemoryStore();
    expect(readForm(store)).toEqual({});
    store.setItem(FORM_KEY, '{not json');
    expect(readForm(store)).toEqual({});
    store.setItem(FORM_KEY, JSON.stringify({ ...form, base: 999, aspect: '2:1', mode: 'x', draft: { items: [{ bbox: [1, 2] }] } }));
    const back = readForm(store);
    expect(back.prompt).toBe('a fox');
    expect(back).not.toHaveProperty('base');
    expect(back).not.toHaveProperty('aspect');
    expect(back).not.toHaveProperty('mode');
    expect(back).not.toHaveProperty('draft');
    const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('full'); } };
    expect(() => writeForm(broken, form)).not.toThrow();
    expect(readForm(broken)).toEqual({});
  });
});
