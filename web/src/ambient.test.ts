import { afterEach, describe, expect, it, vi } from 'vitest';
import { AMBIENT_FRAME_MS, easeInOut, easeOut, followAmbientClock, loopProgress, particleAt, pulseAt } from './ambient';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('the ambient clock', () => {
  it('moves its followers a dozen times a second, not at every display frame, on one timer', () => {
    vi.useFakeTimers();
    const raf = vi.spyOn(window, 'requestAnimationFrame');
    const a: number[] = [];
    const b: number[] = [];
    const stopA = followAmbientClock((now) => a.push(now));
    const stopB = followAmbientClock((now) => b.push(now));
    expect([a.length, b.length]).toEqual([1, 1]);
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(1000);
    expect(a.length - 1).toBe(Math.floor(1000 / AMBIENT_FRAME_MS));
    expect(a.length - 1).toBeLessThanOrEqual(15);
    expect(b).toHaveLength(a.length);
    expect(raf).not.toHaveBeenCalled();
    stopA();
    expect(vi.getTimerCount()).toBe(1);
    stopB();
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(1000);
    expect(b.length).toBe(a.length);
  });

  it('stands still while the page is hidden', () => {
    vi.useFakeTimers();
    const seen: number[] = [];
    const stop = followAmbientClock((now) => seen.push(now));
    const state = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    vi.advanceTimersByTime(500);
    expect(seen).toHaveLength(1);
    state.mockReturnValue('visible');
    vi.advanceTimersByTime(AMBIENT_FRAME_MS);
    expect(seen).toHaveLength(2);
    stop();
  });
});

describe('ambient motion', () => {
  it('loops endlessly after its delay', () => {
    const cases: [elapsed: number, duration: number, delay: number, progress: number | null][] = [
      [0, 2400, 0, 0],
      [600, 2400, 0, 0.25],
      [2400, 2400, 0, 0],
      [6000, 2400, 0, 0.5],
      [1199, 2400, 1200, null],
      [1200, 2400, 1200, 0],
      [4800, 2400, 1200, 0.5],
    ];
    for (const [elapsed, duration, delay, progress] of cases)
      expect([elapsed, delay, loopProgress(elapsed, duration, delay)]).toEqual([elapsed, delay, progress]);
  });

  it('eases as CSS does: ends fixed, ease-in-out symmetric, ease-out ahead of linear', () => {
    for (const f of [easeOut, easeInOut]) expect([f(0), f(1)]).toEqual([0, 1]);
    for (const t of [0.1, 0.25, 0.4]) expect(easeInOut(t) + easeInOut(1 - t)).toBeCloseTo(1, 5);
    for (const t of [0.1, 0.3, 0.5, 0.7, 0.9]) expect(easeOut(t)).toBeGreaterThan(t);
    const samples = Array.from({ length: 21 }, (_, i) => easeOut(i / 20));
    expect(samples).toEqual([...samples].sort((x, y) => x - y));
  });

  it('a particle rises 16 pixels to 80 % halfway and is gone at both ends; a ring grows 3.5 times as it fades', () => {
    const close = (v: Record<string, number>) => Object.fromEntries(Object.entries(v).map(([k, x]) => [k, Math.round(x * 1000) / 1000]));
    expect(close(particleAt(null))).toEqual({ opacity: 0, rise: 0 });
    expect(close(particleAt(0))).toEqual({ opacity: 0, rise: 0 });
    expect(close(particleAt(0.5))).toEqual({ opacity: 0.8, rise: 16 });
    expect(close(particleAt(0.999999))).toEqual({ opacity: 0, rise: 0 });
    expect(close(particleAt(0.25))).toEqual(close(particleAt(0.75)));
    expect(close(pulseAt(null))).toEqual({ scale: 1, opacity: 0 });
    expect(close(pulseAt(0))).toEqual({ scale: 1, opacity: 0.8 });
    expect(close(pulseAt(0.999999))).toEqual({ scale: 3.5, opacity: 0 });
  });
});
