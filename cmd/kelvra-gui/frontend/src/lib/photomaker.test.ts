import { describe, expect, it } from 'vitest';
import { cleanLogLine, photoMakerModels, pickModel } from './photomaker';
import { asModelRow } from './modelList';

const m = (id: string, downloaded: boolean) => asModelRow({ id, name: id.toUpperCase(), downloaded });

describe('PhotoMaker models', () => {
  it('keeps downloaded models of the family and switches to one when the choice is not among them', () => {
    const list = photoMakerModels([m('sdxl', true), m('photomaker-v2', false), m('photomaker-v1', true)]);
    expect(list.map((x) => x.id)).toEqual(['photomaker-v1']);
    expect(pickModel(list, 'photomaker-v2')).toBe('photomaker-v1');
    expect(pickModel([m('photomaker-v1', true), m('photomaker-v2', true)], 'photomaker-v2')).toBe('photomaker-v2');
    expect(pickModel([], 'photomaker-v2')).toBe('photomaker-v2');
  });
});

describe('the run log as a terminal would show it', () => {
  it.each([
    ['\x1b[32m[INFO ]\x1b[0m loading model', '[INFO ] loading model'],
    ['  |====    | 2/8 - 1.2s/it\r  |========| 8/8 - 1.1s/it\r', '  |========| 8/8 - 1.1s/it'],
    ['\x1b]0;title\x07done\x1b[K', 'done'],
    ['tab\tkept, bell\x07 gone', 'tab\tkept, bell gone'],
    ['plain line', 'plain line'],
  ])('%j', (raw, want) => expect(cleanLogLine(raw)).toBe(want));
});
