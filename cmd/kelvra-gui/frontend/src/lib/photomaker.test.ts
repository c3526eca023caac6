import { describe, expect, it } from 'vitest';
import { photoMakerModels, pickModel } from './photomaker';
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
