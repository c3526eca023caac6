import { describe, expect, test } from 'vitest';
import {
  addressLabelKey,
  appendLog,
  asEngineStatus,
  canStart,
  engineSettingsText,
  engineText,
  hexKey,
  initialModel,
  initialProfile,
  keepAmount,
  logTone,
  offeredModels,
  isStatusPoll,
  timeLeft,
  uptimeText,
  type LogLine,
} from './serverview';

describe('log', () => {
  test('colour rules', () => {
    const cases: [string, string, string][] = [
      ['lifecycle', 'server exited: exit status 1', 'lifecycle'],
      ['stderr', '[ERROR ] model not found', 'error'],
      ['sd', '[ERROR] x', 'error'],
      ['stdout', 'Errors: 2', 'error'],
      ['stdout', 'mirrors ready', 'plain'],
      ['stdout', 'server did not become ready: timeout', 'error'],
      ['stdout', 'Verbindung verweigert', 'error'],
      ['stdout', 'exit status 2', 'error'],
      ['sd', 'WARNING: low memory', 'warn'],
      ['sd', '[WARN ] slow', 'warn'],
      ['sd', 'forewarned', 'plain'],
      ['stdout', 'z-image ist nicht vollstaendig geladen', 'warn'],
      ['stdout', 'Achtung: Port belegt', 'warn'],
      ['stdout', 'warning but failed', 'error'],
      ['stdout', 'server ready', 'plain'],
    ];
    for (const [channel, text, tone] of cases) expect(logTone(channel, text), `${channel}: ${text}`).toBe(tone);
  });

  test('the 501st line drops the first', () => {
    let log: LogLine[] = [];
    for (let i = 1; i <= 501; i++) log = appendLog(log, { channel: 'stdout', line: `l${i}` });
    expect(log).toHaveLength(500);
    expect(log[0].line).toBe('l2');
    expect(log[499].line).toBe('l501');
  });
});

test('time left', () => {
  expect(timeLeft(245)).toBe('4:05 min');
  expect(timeLeft(60)).toBe('1:00 min');
  expect(timeLeft(59)).toBe('59 s');
  expect(timeLeft(0)).toBe('0 s');
  expect(timeLeft(3600)).toBe('60:00 min');
});

test('engine strip texts', () => {
  const base = { keep_alive: '5m0s', unload_in: 0, active: 0 };
  expect(engineText({ ...base, state: 'loaded', unload_in: 245 })).toEqual({ key: 'engine.loadedUntil', arg: '4:05 min' });
  expect(engineText({ ...base, state: 'loaded', unload_in: 0 })).toEqual({ key: 'engine.loadedUntil', arg: '0 s' });
  expect(engineText({ ...base, state: 'loaded', unload_in: -1 })).toEqual({ key: 'engine.loadedKeep' });
  expect(engineText({ ...base, state: 'loaded', unload_in: -1, active: 1 })).toEqual({ key: 'engine.busy' });
  expect(engineText({ ...base, state: 'unloaded' }).key).toBe('engine.unloaded');
  expect(engineText({ ...base, state: 'loading' }).key).toBe('engine.loading');
  expect(engineText({ ...base, state: 'unloading' }).key).toBe('engine.unloading');
  expect(engineText({ ...base, state: 'stopping' }).key).toBe('engine.unloading');
});

test('keep-alive and address labels', () => {
  expect(['1m', '5m', '15m', '30m', '1h', '-1'].map(keepAmount)).toEqual(['1 min', '5 min', '15 min', '30 min', '1 h', null]);
  expect(addressLabelKey('hostname')).toBe('server.urlHost');
  expect(addressLabelKey('localhost')).toBe('server.urlLocal');
  expect(addressLabelKey('eth0')).toBeNull();
});

describe('form choices', () => {
  const models = [
    { id: 'a', downloaded: false, enabled: true },
    { id: 'b', downloaded: true, enabled: false },
    { id: 'c', downloaded: true, enabled: true },
    { id: 'd', downloaded: false, enabled: false },
  ];
  test('initial model: the active one only when downloaded', () => {
    expect(initialModel(models, 'c')).toBe('c');
    expect(initialModel(models, 'a')).toBe('b');
    expect(initialModel(models, undefined)).toBe('b');
    expect(initialModel([models[0]], 'a')).toBe('');
  });
  test('initial profile', () => {
    const profiles = [{ id: 'x' }, { id: 'y' }];
    expect(initialProfile(profiles, 'y')).toBe('y');
    expect(initialProfile(profiles, 'gone')).toBe('x');
    expect(initialProfile([], 'y')).toBe('');
  });
  test('offered models and whether the start is possible', () => {
    expect(offeredModels(models).map((m) => m.id)).toEqual(['a', 'b', 'c']);
    expect(canStart(models, 'b')).toBe(true);
    expect(canStart(models, 'a')).toBe(false);
    expect(canStart(models, '')).toBe(false);
  });
});

test('access keys are lowercase hex', () => {
  const key = hexKey(new Uint8Array(24).map((_, i) => i * 11));
  expect(key).toHaveLength(48);
  expect(key).toMatch(/^[0-9a-f]{48}$/);
  expect(hexKey(new Uint8Array([0, 255, 16]))).toBe('00ff10');
});

describe('uptime and status polls', () => {
  test.each([
    [0, '0 s'],
    [59.9, '59 s'],
    [60, '1 min'],
    [3599, '59 min'],
    [3600, '1 h 0 min'],
    [93784, '26 h 3 min'],
  ])('%d s → %s', (s, want) => {
    expect(uptimeText(s)).toBe(want);
  });

  test('only the status requests count as polls', () => {
    expect(isStatusPoll('127.0.0.1 GET /kelvra/status 200 0.2ms')).toBe(true);
    expect(isStatusPoll('127.0.0.1 POST /v1/images/generations 200 812ms')).toBe(false);
    expect(isStatusPoll('GET /kelvra/statusx')).toBe(false);
  });
});

describe('engine settings line', () => {
  test('the latest start, in the panel language', () => {
    const line = (l: string): LogLine => ({ channel: 'stdout', line: l });
    const log = [
      line('Engine-Einstellungen: VAE in Kacheln: freier Speicher unbekannt | engine settings: VAE tiled: free memory unknown'),
      line('Modell geladen -- Engine bereit'),
      line('Engine-Einstellungen: VAE ohne Kacheln: 2,9 von 22 GB frei | engine settings: VAE untiled: 2.9 of 22 GB free'),
      line('Modell wird geladen (sd-server PID 7, Port 18080) ...'),
    ];
    expect(engineSettingsText(log, 'de')).toBe('VAE ohne Kacheln: 2,9 von 22 GB frei');
    expect(engineSettingsText(log, 'en')).toBe('VAE untiled: 2.9 of 22 GB free');
    expect(engineSettingsText(log.slice(1, 2), 'en')).toBe('');
  });
});

describe('engines', () => {
  test('reads every model\'s engine, and none from a server that lists none', () => {
    const es = asEngineStatus({
      state: 'loaded',
      keep_alive: '5m0s',
      unload_in: 30,
      active: 0,
      engines: [
        { model: 'a', state: 'loaded', keep_alive: '5m0s', unload_in: 30, active: 0, port: 18080, default: true },
        { model: 'b', state: 'loading', active: 1 },
      ],
    });
    expect(es.engines?.map((e) => [e.model, e.state, e.default, e.port])).toEqual([
      ['a', 'loaded', true, 18080],
      ['b', 'loading', false, 0],
    ]);
    expect(asEngineStatus({ state: 'unloaded' }).engines).toEqual([]);
  });
});
