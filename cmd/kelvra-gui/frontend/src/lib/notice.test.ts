import { describe, expect, it } from 'vitest';
import { noticeWhenHidden } from './notice';

function fakeDoc(hidden: boolean) {
  const listeners = new Set<() => void>();
  return {
    hidden,
    title: 'Kelvra',
    addEventListener: (_: string, cb: () => void) => listeners.add(cb),
    removeEventListener: (_: string, cb: () => void) => listeners.delete(cb),
    show() {
      this.hidden = false;
      for (const cb of [...listeners]) cb();
    },
    listeners,
  };
}

describe('noticeWhenHidden', () => {
  it('a hidden page shows the notice in its title until it is seen again; a shown page is left alone', () => {
    const hidden = fakeDoc(true);
    noticeWhenHidden('✓ done', 'done', hidden as unknown as Document);
    expect(hidden.title).toBe('✓ done');
    hidden.show();
    expect(hidden.title).toBe('Kelvra');
    expect(hidden.listeners.size).toBe(0);

    const shown = fakeDoc(false);
    noticeWhenHidden('✓ done', 'done', shown as unknown as Document);
    expect(shown.title).toBe('Kelvra');
  });
});
