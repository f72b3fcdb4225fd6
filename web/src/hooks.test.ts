import { afterEach, describe, expect, it, vi } from 'vitest';
import { every } from './hooks';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function setVisibility(state: DocumentVisibilityState) {
  vi.spyOn(document, 'visibilityState', 'get').mockReturnValue(state);
  document.dispatchEvent(new Event('visibilitychange'));
}

describe('periodic tasks and the page being hidden', () => {
  // [whileHidden, timers while hidden, runs during 10 periods hidden]
  const cases: [boolean, number, number][] = [
    [false, 0, 0],
    [true, 1, 10],
  ];
  for (const [whileHidden, timersHidden, runsHidden] of cases) {
    it(`whileHidden ${whileHidden}: ${timersHidden} timer(s) and ${runsHidden} runs while hidden, the period kept when shown again`, () => {
      vi.useFakeTimers();
      let runs = 0;
      const stop = every(100, () => runs++, { now: false, whileHidden });
      vi.advanceTimersByTime(300);
      expect(runs).toBe(3);

      setVisibility('hidden');
      expect(vi.getTimerCount()).toBe(timersHidden);
      vi.advanceTimersByTime(1000);
      expect(runs).toBe(3 + runsHidden);

      setVisibility('visible');
      expect(vi.getTimerCount()).toBe(1);
      vi.advanceTimersByTime(99);
      expect(runs).toBe(3 + runsHidden);
      vi.advanceTimersByTime(201);
      expect(runs).toBe(6 + runsHidden);

      stop();
      expect(vi.getTimerCount()).toBe(0);
    });
  }

  it('a task stopped while hidden takes no timer when the page shows again', () => {
    vi.useFakeTimers();
    let runs = 0;
    const stop = every(100, () => runs++);
    expect(runs).toBe(1);
    setVisibility('hidden');
    stop();
    setVisibility('visible');
    vi.advanceTimersByTime(1000);
    expect([vi.getTimerCount(), runs]).toEqual([0, 1]);
  });

  it('a task started while hidden neither runs nor waits on a timer until the page shows', () => {
    vi.useFakeTimers();
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    let runs = 0;
    const stop = every(100, () => runs++);
    vi.advanceTimersByTime(1000);
    expect([vi.getTimerCount(), runs]).toEqual([0, 0]);
    setVisibility('visible');
    vi.advanceTimersByTime(100);
    expect(runs).toBe(1);
    stop();
  });
});
