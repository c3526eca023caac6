import { describe, expect, it } from 'vitest';
import { asCloseInfo, asList, asProfile, asServerStatus, asSettings, setTiling, tilingOf } from './records';
import { asModelRow } from './modelList';

describe('records from the back end', () => {
  it('fills missing and null keys of a profile, also inside memory, and keeps unknown keys', () => {
    const p = asProfile({ id: 'x', build_flags: null, memory: { vram_gb: 8 }, extra: 1 });
    expect(p).toEqual({
      id: 'x',
      name: '',
      backend: '',
      build_flags: [],
      runtime_args: [],
      memory: { vram_gb: 8, ram_gb: 0, offload_to_cpu: false, vae_on_cpu: false },
      vae_tiling: false,
      max_model_size_gb: 0,
      preferred_quantization: '',
      threads: 0,
      extra: 1,
    });
  });

  it('gives zero values only to the eight base settings keys', () => {
    const s = asSettings({ hf_token: 'abc', server_port: 9000 });
    expect(s.hf_token).toBe('abc');
    expect(s.server_url).toBe('');
    expect(s.server_port).toBe(9000);
    expect('active_model' in s).toBe(false);
    expect('skip_close_confirm' in s).toBe(false);
    expect(Object.keys(asSettings(null))).toHaveLength(8);
  });

  it('reads null lists as empty and keeps lists of records in order', () => {
    expect(asList(null, asProfile)).toEqual([]);
    expect(asList([{ id: 'a' }, { id: 'b' }], asProfile).map((p) => p.id)).toEqual(['a', 'b']);
    expect(asCloseInfo(null).remoteClients).toEqual([]);
    expect(asCloseInfo({ remoteClients: null }).remoteClients).toEqual([]);
    expect(asCloseInfo({ remoteClients: ['192.168.1.20'] }).remoteClients).toEqual(['192.168.1.20']);
  });

  it('status and model records without keys read as not ready, not downloaded', () => {
    expect(asServerStatus({}).ready).toBe(false);
    expect(asServerStatus({ ready: true }).modelId).toBe('');
    expect(asModelRow({ id: 'photomaker-v2' }).downloaded).toBe(false);
  });

  it('does not share zero-value lists between records', () => {
    const a = asProfile({});
    a.build_flags.push('-X');
    expect(asProfile({}).build_flags).toEqual([]);
  });

  it('reads and writes the tiling choice over vae_tiling and vae_tiling_auto', () => {
    expect(tilingOf(asProfile({ vae_tiling: true }))).toBe('always');
    expect(tilingOf(asProfile({ vae_tiling: false }))).toBe('never');
    expect(tilingOf(asProfile({ vae_tiling: false, vae_tiling_auto: true }))).toBe('auto');
    const p = asProfile({ vae_tiling: false });
    setTiling(p, 'auto');
    // Automatic keeps the boolean on, for programs that read only the boolean.
    expect([p.vae_tiling, p.vae_tiling_auto]).toEqual([true, true]);
    setTiling(p, 'never');
    expect([p.vae_tiling, p.vae_tiling_auto]).toEqual([false, false]);
    setTiling(p, 'always');
    expect(tilingOf(p)).toBe('always');
  });
});
