import { describe, expect, it } from 'vitest';
import { keptTabs, orphanTab, QUEUE_PREFIX, readQueue, tabLock, writeQueue, type KeptQueue } from './queue';
import { MemoryQueueStore } from './testing';

const queue = (extra: Partial<KeptQueue['request']> = {}, states: KeptQueue['jobs'][number]['state'][] = ['running', 'waiting']): KeptQueue => ({
  request: { prompt: 'a fox', steps: 8, width: 512, height: 512, negativePrompt: '', layout: null, lang: 'en', ...extra },
  needsSource: false,
  jobs: states.map((state, i) => ({ index: i + 1, of: states.length, seed: 7 + i, state, callId: i === 0 ? 'c1' : '' })),
  savedAt: 1000,
});

describe('kept queue', () => {
  it('reads back what was written; a queue with nothing left to send is removed', () => {
    const store = new MemoryQueueStore();
    const q = queue({ loras: [{ name: 'ink.safetensors', weight: 0.8 }], sampler: 'euler' });
    writeQueue(store, 'tab-a', q);
    expect(readQueue(store, 'tab-a')).toEqual(q);
    expect(readQueue(store, 'tab-b')).toBeNull();
    writeQueue(store, 'tab-a', { ...q, jobs: q.jobs.map((j) => ({ ...j, state: 'done' as const })) });
    expect(store.data.size).toBe(0);
    // The last image sent: the back end makes it, a reloaded page shows it as any running job.
    writeQueue(store, 'tab-a', { ...q, jobs: [{ ...q.jobs[0], state: 'done' }, { ...q.jobs[1], state: 'running', callId: 'c2' }] });
    expect(store.data.size).toBe(0);
    writeQueue(store, 'tab-a', { ...q, jobs: q.jobs.map((j) => ({ ...j, state: 'stopped' as const, callId: '' })) });
    expect(readQueue(store, 'tab-a')?.jobs).toHaveLength(2);
  });

  it('a source too big for the storage is left out and the queue says it needs it again', () => {
    const big = 'A'.repeat(5000);
    const store = new MemoryQueueStore(2000);
    writeQueue(store, 't', queue({ source: big, mask: big, sourceName: 'cat.png', sourceSha256: 'ab' }));
    const back = readQueue(store, 't');
    expect(back?.needsSource).toBe(true);
    expect(back?.request).not.toHaveProperty('source');
    expect(back?.request).not.toHaveProperty('mask');
    expect(back?.request.sourceName).toBe('cat.png');
    expect(back?.jobs.map((j) => j.seed)).toEqual([7, 8]);
    // Not even that fits: nothing is kept, not an older copy either.
    const tiny = new MemoryQueueStore(50);
    tiny.data.set(QUEUE_PREFIX + 't', JSON.stringify(queue()));
    writeQueue(tiny, 't', queue());
    expect(tiny.data.size).toBe(0);
  });

  it.each([
    ['not JSON', '{'],
    ['no request', JSON.stringify({ jobs: [] })],
    ['a job of an unknown state', JSON.stringify({ ...queue(), jobs: [{ index: 1, of: 1, seed: 1, state: 'lost', callId: '' }] })],
    ['no jobs', JSON.stringify({ ...queue(), jobs: [] })],
  ])('an unreadable copy (%s) is no queue', (_what, raw) => {
    const store = new MemoryQueueStore();
    store.data.set(QUEUE_PREFIX + 't', raw);
    expect(readQueue(store, 't')).toBeNull();
    expect(keptTabs(store)).toEqual([]);
  });

  it('the newest queue whose tab no live page holds is left over; live tabs keep theirs', () => {
    const store = new MemoryQueueStore();
    writeQueue(store, 'old', { ...queue(), savedAt: 1 });
    writeQueue(store, 'new', { ...queue(), savedAt: 2 });
    store.data.set('kelvra.form', '{}');
    expect(keptTabs(store)).toEqual(['new', 'old']);
    expect(orphanTab(store, new Set())).toBe('new');
    expect(orphanTab(store, new Set([tabLock('new')]))).toBe('old');
    expect(orphanTab(store, new Set([tabLock('new'), tabLock('old')]))).toBeNull();
  });
});
