import { describe, expect, it } from 'vitest';
import { dataInsideInstall } from './paths';

const paths = (install: string, models: string, output: string) => ({ install, models, output, settings: '', logs: '' });

describe('models and images inside the installation', () => {
  it.each([
    [paths('/opt/kelvra', '/opt/kelvra/models', '/home/a/out'), true],
    [paths('/opt/kelvra/', '/home/a/models', '/opt/kelvra/output'), true],
    [paths('/opt/kelvra', '/home/a/Library/Kelvra/models', '/home/a/Pictures'), false],
    // a sibling folder whose name starts alike is outside
    [paths('/opt/kelvra', '/opt/kelvra-data/models', '/opt/kelvra-data/output'), false],
    [paths('', '/models', '/output'), false],
  ])('%j', (p, want) => expect(dataInsideInstall(p)).toBe(want));
});
