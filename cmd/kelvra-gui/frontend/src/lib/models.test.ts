import { describe, expect, it } from 'vitest';
import { hasPhotoMaker } from './models';

describe('PhotoMaker check', () => {
  it.each([
    [[], false],
    [[{ id: 'photomaker-v2', downloaded: false }], false],
    [[{ id: 'sdxl-photomaker-v2', downloaded: true }], false],
    [[{ id: 'flux-schnell', downloaded: true }, { id: 'photomaker-v2', downloaded: true }], true],
  ])('%j → %s', (models, want) => {
    expect(hasPhotoMaker(models)).toBe(want);
  });
});
