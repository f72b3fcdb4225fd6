// Decorative motion (the sign-in screen's drifting particles, the pulsing rings at the user's
// position on the map) moved by one shared clock AMBIENT_FRAME_MS apart instead of at every
// display frame. Each display frame of an animation repaints what lies under the moving part
// (the map's country outlines, the sign-in backdrop) and hands the result to the display; at
// 60 frames a second the idle window kept a core busy. Slow ambient motion looks the same at a
// dozen steps a second. With the page painted on the CPU a CSS animation in as many steps()
// costs more than this clock (docs/performance.md, the idle window): every step is a whole
// rendering update either way, and the animation seems to keep the display refresh running.
import { useEffect } from 'preact/hooks';
import { every } from './hooks';

export const AMBIENT_FRAME_MS = 80;

type Step = (now: number) => void;

const steps = new Set<Step>();
let stopClock: (() => void) | undefined;

function tick(): void {
  const now = performance.now();
  for (const step of [...steps]) step(now);
}

// Runs `step` now and then on every tick of the shared clock until the returned function is
// called. The clock runs only while someone follows it.
export function followAmbientClock(step: Step): () => void {
  steps.add(step);
  step(performance.now());
  stopClock ??= every(AMBIENT_FRAME_MS, tick, { now: false });
  return () => {
    steps.delete(step);
    if (steps.size === 0 && stopClock !== undefined) {
      stopClock();
      stopClock = undefined;
    }
  };
}

// For a component: the clock's time counts from the component's first showing, as a CSS
// animation's would.
export function useAmbientClock(step: (elapsed: number) => void): void {
  useEffect(() => {
    const start = performance.now();
    return followAmbientClock((now) => step(now - start));
  }, []);
}

// The same motion for many small parts far apart on the page (the sign-in screen's particles),
// moved in `turns` shares: the ticks come AMBIENT_FRAME_MS / turns apart and each moves one share
// (`step` gets its number), so every part still moves once per AMBIENT_FRAME_MS. The page is
// painted on the CPU, and an update that changed more than a handful of places is repainted as
// the one rectangle around them all: with the parts spread over the window, the whole window and
// its backdrop at every step. A few changed places are repainted each on its own.
export function useAmbientClockInTurns(turns: number, step: (elapsed: number, turn: number) => void): void {
  useEffect(() => {
    const start = performance.now();
    for (let turn = 0; turn < turns; turn++) step(0, turn);
    let next = 0;
    return every(
      AMBIENT_FRAME_MS / turns,
      () => {
        step(performance.now() - start, next);
        next = (next + 1) % turns;
      },
      { now: false },
    );
  }, []);
}

// CSS's cubic-bezier timing functions (x1, y1, x2, y2), solved for x by Newton's method then
// bisection, as browsers do.
export function cubicBezier(x1: number, y1: number, x2: number, y2: number): (t: number) => number {
  const coord = (a: number, b: number, s: number) => 3 * a * s * (1 - s) ** 2 + 3 * b * s * s * (1 - s) + s ** 3;
  const slope = (a: number, b: number, s: number) => 3 * a * (1 - s) ** 2 + 6 * (b - a) * s * (1 - s) + 3 * (1 - b) * s * s;
  return (t: number) => {
    if (t <= 0) return 0;
    if (t >= 1) return 1;
    let s = t;
    for (let i = 0; i < 8; i++) {
      const d = slope(x1, x2, s);
      if (Math.abs(d) < 1e-6) break;
      const next = s - (coord(x1, x2, s) - t) / d;
      if (next < 0 || next > 1) break;
      s = next;
    }
    if (Math.abs(coord(x1, x2, s) - t) > 1e-5) {
      let lo = 0;
      let hi = 1;
      s = t;
      for (let i = 0; i < 40 && Math.abs(coord(x1, x2, s) - t) > 1e-7; i++) {
        if (coord(x1, x2, s) < t) lo = s;
        else hi = s;
        s = (lo + hi) / 2;
      }
    }
    return coord(y1, y2, s);
  };
}

export const easeOut = cubicBezier(0, 0, 0.58, 1);
export const easeInOut = cubicBezier(0.42, 0, 0.58, 1);

// Where an endlessly repeated animation of `duration` ms that starts after `delay` ms stands at
// `elapsed` ms: its progress from 0 to 1, or null before it starts.
export function loopProgress(elapsed: number, duration: number, delay = 0): number | null {
  if (elapsed < delay) return null;
  return ((elapsed - delay) % duration) / duration;
}

// A particle: invisible and at rest at both ends of its loop, 80 % visible and 16 pixels up
// halfway.
export function particleAt(progress: number | null): { opacity: number; rise: number } {
  if (progress === null) return { opacity: 0, rise: 0 };
  const half = progress < 0.5 ? progress * 2 : (1 - progress) * 2;
  const k = easeInOut(half);
  return { opacity: 0.8 * k, rise: 16 * k };
}

// A ring around the user's position: grows from 1 to 3.5 times its size while it fades from
// 0.8 to nothing; not shown before its first start.
export function pulseAt(progress: number | null): { scale: number; opacity: number } {
  if (progress === null) return { scale: 1, opacity: 0 };
  const k = easeOut(progress);
  return { scale: 1 + 2.5 * k, opacity: 0.8 * (1 - k) };
}

