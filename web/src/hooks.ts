import { useEffect } from 'preact/hooks';
import { signal } from '@preact/signals';

export const viewportWidth = signal(typeof window === 'undefined' ? 1024 : window.innerWidth);
if (typeof window !== 'undefined') {
  window.addEventListener('resize', () => (viewportWidth.value = window.innerWidth));
}

export interface PollOptions {
  // Run once at the start as well (the default), or only after the first period.
  now?: boolean;
  // Skip the runs that fall while the page is hidden (the default).
  whileHidden?: boolean;
}

// Every periodic task of the page runs through here: `tick` every `ms` (and at once unless
// `now` is false), skipped while the page is hidden unless `whileHidden`. Returns the stop.
// A task that skips its runs while hidden also gives up its timer then (and takes a new one
// when the page shows again): a minimised window's page then wakes for nothing at all.
export function every(ms: number, tick: () => void, { now = true, whileHidden = false }: PollOptions = {}): () => void {
  const follows = !whileHidden && typeof document !== 'undefined';
  const shown = () => !follows || document.visibilityState !== 'hidden';
  const run = () => {
    if (shown()) tick();
  };
  let id: ReturnType<typeof setInterval> | undefined;
  const follow = () => {
    if (shown()) {
      id ??= setInterval(run, ms);
    } else if (id !== undefined) {
      clearInterval(id);
      id = undefined;
    }
  };
  if (now) run();
  follow();
  if (follows) document.addEventListener('visibilitychange', follow);
  return () => {
    if (follows) document.removeEventListener('visibilitychange', follow);
    clearInterval(id);
    id = undefined;
  };
}

// `every` for as long as the component is shown.
export function usePoll(tick: () => void, ms: number, options: PollOptions = {}, deps: unknown[] = []): void {
  useEffect(
    () => every(ms, tick, options),
    // Restarts only when the caller's `deps` change: `tick` is a fresh closure on every render.
    deps,
  );
}
