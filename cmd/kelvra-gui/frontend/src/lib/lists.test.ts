import { describe, expect, it } from 'vitest';
import { joinList, splitList } from './lists';

describe('comma lists of the profile editor', () => {
  it.each([
    ['-DSD_METAL=ON', ['-DSD_METAL=ON']],
    [' --a ,, --b 2 ,', ['--a', '--b 2']],
    ['', []],
    [' , ,', []],
    ['--x,--y,--x', ['--x', '--y', '--x']],
  ])('%j → %j', (text, want) => {
    expect(splitList(text)).toEqual(want);
  });

  it('shows a list joined with ", " and reads it back unchanged', () => {
    const list = ['--eager-load', '--threads 4'];
    expect(joinList(list)).toBe('--eager-load, --threads 4');
    expect(splitList(joinList(list))).toEqual(list);
  });
});
