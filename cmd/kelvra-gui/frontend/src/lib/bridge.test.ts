import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryStore } from './testing';

type Bridge = typeof import('./bridge');

class FakeEventSource {
  static last: FakeEventSource | null = null;
  onmessage: ((msg: { data: string }) => void) | null = null;
  constructor(public url: string) {
    FakeEventSource.last = this;
  }
}

let session: MemoryStore;
let replaceState: ReturnType<typeof vi.fn>;
let fetchMock: ReturnType<typeof vi.fn>;

function page(protocol: string, hash: string) {
  vi.stubGlobal('location', { protocol, hash, pathname: '/', search: '' });
}

async function loadBridge(): Promise<Bridge> {
  vi.resetModules();
  return import('./bridge');
}

function answer(status: number, body: string) {
  fetchMock.mockResolvedValueOnce(new Response(body, { status }));
}

beforeEach(() => {
  session = new MemoryStore();
  replaceState = vi.fn();
  fetchMock = vi.fn();
  vi.stubGlobal('sessionStorage', session);
  vi.stubGlobal('history', { replaceState });
  vi.stubGlobal('fetch', fetchMock);
  vi.stubGlobal('EventSource', FakeEventSource);
  vi.stubGlobal('window', globalThis);
  FakeEventSource.last = null;
});

afterEach(() => {
  vi.unstubAllGlobals();
  delete (globalThis as { __kelvraEvent?: unknown }).__kelvraEvent;
});

describe('calls', () => {
  it('takes the token from the address once, keeps it for a reload and clears the hash', async () => {
    page('http:', '#token=0123456789abcdef0123456789abcdef');
    const bridge = await loadBridge();
    answer(200, '{"result":"0.4.0"}');
    await expect(bridge.call('Version')).resolves.toBe('0.4.0');
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('/api/call');
    expect(init.method).toBe('POST');
    expect(init.headers['X-Kelvra-Token']).toBe('0123456789abcdef0123456789abcdef');
    expect(init.headers['Content-Type']).toBe('application/json');
    expect(JSON.parse(init.body)).toEqual({ method: 'Version', args: [] });
    expect(session.getItem('kelvra.token')).toBe('0123456789abcdef0123456789abcdef');
    expect(replaceState).toHaveBeenCalledWith(null, '', '/');

    // a reload has no hash any more
    page('http:', '');
    const reloaded = await loadBridge();
    answer(200, '{"result":null}');
    await expect(reloaded.call('ConfirmClose', true)).resolves.toBeNull();
    expect(fetchMock.mock.calls[1][1].headers['X-Kelvra-Token']).toBe('0123456789abcdef0123456789abcdef');
    expect(JSON.parse(fetchMock.mock.calls[1][1].body)).toEqual({ method: 'ConfirmClose', args: [true] });
  });

  it.each([
    ['an error answer, whatever the status', 200, '{"error":"Profile-ID darf nicht leer sein"}', 'Profile-ID darf nicht leer sein'],
    ['an error answer with 500', 500, '{"error":"nur https erlaubt: \\"http://x\\""}', 'nur https erlaubt: "http://x"'],
    ['a plain-text refusal', 401, 'unauthorized: missing or wrong token\n', 'unauthorized: missing or wrong token'],
    ['an empty refusal', 403, '', '403'],
    ['JSON without result or error', 200, '{"foo":1}', '{"foo":1}'],
  ])('rejects on %s with the text unchanged', async (_what, status, body, message) => {
    page('http:', '#token=abc');
    const bridge = await loadBridge();
    answer(status, body);
    await expect(bridge.call('X')).rejects.toThrow(message);
  });
});

describe('events', () => {
  it('in a browser: one EventSource with the token, messages go to their handlers', async () => {
    page('http:', '#token=feed');
    const bridge = await loadBridge();
    const status = vi.fn();
    const close = vi.fn();
    const offStatus = bridge.on('server:status', status);
    bridge.on('app:confirmClose', close);
    const es = FakeEventSource.last!;
    expect(es.url).toBe('/api/events?token=feed');
    es.onmessage!({ data: '{"name":"server:status","data":null}' });
    es.onmessage!({ data: '{"name":"app:confirmClose","data":{"remoteClients":["192.168.1.20"]}}' });
    es.onmessage!({ data: 'not json' });
    expect(status).toHaveBeenCalledWith(null);
    expect(close).toHaveBeenCalledWith({ remoteClients: ['192.168.1.20'] });
    offStatus();
    es.onmessage!({ data: '{"name":"server:status"}' });
    expect(status).toHaveBeenCalledTimes(1);
    expect(FakeEventSource.last).toBe(es);
  });

  it('in the window: defines __kelvraEvent, then attaches once', async () => {
    page('kelvra:', '#token=beef');
    const bridge = await loadBridge();
    fetchMock.mockResolvedValue(new Response(null, { status: 204 }));
    const needs = vi.fn();
    bridge.on('server:needsModel', needs);
    bridge.on('models:changed', () => {});
    expect(FakeEventSource.last).toBeNull();
    expect(fetchMock).toHaveBeenCalledTimes(1);
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('/api/attach');
    expect(init.method).toBe('POST');
    expect(init.headers['X-Kelvra-Token']).toBe('beef');
    (globalThis as unknown as Window).__kelvraEvent!('server:needsModel', undefined);
    expect(needs).toHaveBeenCalledWith(null);
  });
});

describe('refusals', () => {
  it('a 401 or 403 marks the page as refused and fails the call with the bridge\'s text', async () => {
    page('http:', '#token=00112233445566778899aabbccddeeff');
    const bridge = await loadBridge();
    let told = 0;
    bridge.onRefused(() => told++);
    answer(401, 'unauthorized: missing or wrong token');
    await expect(bridge.call('Version')).rejects.toThrow('unauthorized: missing or wrong token');
    answer(403, 'forbidden: foreign origin');
    await expect(bridge.call('Version')).rejects.toBeInstanceOf(bridge.RefusedError);
    expect(told).toBe(1);
    // a listener that comes later hears it at once
    bridge.onRefused(() => told++);
    expect(told).toBe(2);
  });

  it('without any token the page is refused before a call', async () => {
    page('http:', '');
    const bridge = await loadBridge();
    let told = false;
    bridge.onRefused(() => (told = true));
    bridge.on('server:status', () => {});
    expect(told).toBe(true);
    expect(FakeEventSource.last).toBeNull();
  });
});
