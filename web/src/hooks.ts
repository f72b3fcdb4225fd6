import { useEffect } from 'preact/hooks';
import { signal } from '@preact/signals';

export const viewportWidth = signal(typeof window === 'undefined' ? 1024 : window.innerWidth);
if (typeof window !== 'undefined') {
  window.addEventListener('resize', () => (viewportWidth.value = window.innerWidth));
}

// Runs `tick` at once and then every `ms`, skipping ticks while the page is hidden, until the
// component goes away.
export function usePoll(tick: () => void, ms: number, deps: unknown[] = []): void {
  useEffect(() => {
    const run = () => {
      if (document.visibilityState === 'hidden') return;
      tick();
    };
    run();
    const id = setInterval(run, ms);
    return () => clearInterval(id);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
}
