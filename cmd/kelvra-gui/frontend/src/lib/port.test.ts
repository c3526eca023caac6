import { describe, expect, it } from 'vitest';
import { enginePortOf } from './port';

describe('engine port from server_url', () => {
  it.each([
    ['http://localhost:18090/', 18090],
    ['http://localhost:18090', 18090],
    ['http://127.0.0.1:9000', 9000],
    ['http://localhost', 18080],
    ['http://localhost/', 18080],
    ['', 18080],
    ['http://localhost:18090//', 18080],
    ['http://localhost:18090/api', 18080],
    ['http://localhost:abc', 18080],
  ])('%j → %d', (url, want) => {
    expect(enginePortOf(url)).toBe(want);
  });
});
