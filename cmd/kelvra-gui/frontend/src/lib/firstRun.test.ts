import { describe, expect, it } from 'vitest';
import {
  SpeedMeter,
  asPlan,
  gb,
  lacksSpace,
  mbPerSecond,
  minutesLeft,
  neededBytes,
  overallPercent,
  pickCardModel,
  plannedMinutes,
  shortName,
} from './firstRun';

const GiB = 1024 ** 3;

describe('first-run card', () => {
  it('offers the recommended model, else the first enabled one', () => {
    const a = { id: 'a', enabled: false };
    const b = { id: 'b', enabled: true };
    const z = { id: 'z-image-turbo', enabled: false };
    expect(pickCardModel([a, b, z])).toBe(z);
    expect(pickCardModel([a, b])).toBe(b);
    expect(pickCardModel([a])).toBeUndefined();
  });

  it.each([
    [0, 0],
    [1, 5],
    [6_250_000 * 60 * 12, 10], // 12 minutes → 10
    [6_250_000 * 60 * 13, 15],
    [5.9 * GiB, 15],
  ])('%s bytes plan %s minutes', (bytes, want) => {
    expect(plannedMinutes(bytes)).toBe(want);
  });

  it('per cent, minutes left, names and numbers', () => {
    expect(overallPercent(50, 0)).toBe(0);
    expect(overallPercent(150, 100)).toBe(100);
    expect(minutesLeft(0, 600, null)).toBe(0);
    expect(minutesLeft(600, 600, 10)).toBe(0);
    expect(minutesLeft(0, 601, 10)).toBe(2);
    expect(shortName('Z-Image Turbo (Q3_K)')).toBe('Z-Image Turbo');
    expect(shortName('SDXL Turbo')).toBe('SDXL Turbo');
    expect(gb(11 * GiB, 'de')).toBe('11,0');
    expect(gb(5 * GiB, 'en')).toBe('5.0');
    expect(mbPerSecond(1.25 * 1024 ** 2, 'de')).toBe('1,3');
    expect(mbPerSecond(3 * 1024 ** 2, 'en')).toBe('3');
  });

  it('warns of space only when the free space is known', () => {
    const plan = asPlan({ missingBytes: 10 * GiB, freeBytes: 5 * GiB, enough: false });
    expect(lacksSpace(plan)).toBe(true);
    expect(neededBytes(plan)).toBe(11 * GiB);
    expect(lacksSpace({ ...plan, freeBytes: -1 })).toBe(false);
    expect(lacksSpace({ ...plan, enough: true })).toBe(false);
    expect(lacksSpace(null)).toBe(false);
  });

  it('smooths the speed over samples at least a second apart', () => {
    const m = new SpeedMeter();
    expect(m.add(0, 0)).toBeNull();
    expect(m.add(500, 500)).toBeNull(); // too soon: the first sample stays
    expect(m.add(1000, 1000)).toBe(1000);
    expect(m.add(3000, 2000)).toBeCloseTo(0.7 * 1000 + 0.3 * 2000);
    expect(m.add(100, 3000)).toBeCloseTo(1300); // a negative rate changes nothing
    m.reset();
    expect(m.speed).toBeNull();
  });
});
