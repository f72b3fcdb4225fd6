// The network monitor: latency to a connectivity check, and speeds either from the tunnel's
// byte counters (connected) or from small transfers to a test service (not connected).
import { signal, type Signal } from '@preact/signals';
import { useEffect, useMemo } from 'preact/hooks';
import * as api from './api';
import type { ChannelStatus } from './api';
import { invoke } from './bridge';
import { isHandheld, speedText, type NetworkQuality } from './rules';
import { every } from './hooks';
import { isConnected, networkLatency } from './state';

export const HISTORY = 32;
export const DOWN_BYTES = 102_400;
export const UP_BYTES = 32_768;

export interface MonitorEndpoints {
  connectivity_check_url: string;
  speed_test_url: string;
}

let endpoints: Promise<MonitorEndpoints | null> | null = null;

// The addresses are the application's settings, handed over by the native side.
export function monitorEndpoints(): Promise<MonitorEndpoints | null> {
  endpoints ??= invoke<MonitorEndpoints>('builtin:app:monitor_endpoints').catch((e) => {
    console.error('Failed to read the network monitor addresses:', e);
    return null;
  });
  return endpoints;
}

export function resetMonitorEndpoints(): void {
  endpoints = null;
}

interface NavigatorConnection {
  downlink?: number;
}

function estimate(): { down: string; up: string } {
  const c = (navigator as Navigator & { connection?: NavigatorConnection }).connection;
  const d = c?.downlink;
  if (typeof d !== 'number' || !Number.isFinite(d)) return { down: '--', up: '--' };
  return { down: `${d.toFixed(1)}Mb/s`, up: `${(0.3 * d).toFixed(1)}Mb/s` };
}

export function monitorPeriod(userAgent = navigator.userAgent): number {
  return isHandheld(userAgent) ? 30_000 : 3_000;
}

type Group = 'latency' | 'speed' | 'channels';

export class NetworkMonitor {
  latencyHistory: Signal<number[]> = signal(new Array(HISTORY).fill(0));
  latencyMs = signal('--');
  downSpeed = signal('--');
  upSpeed = signal('--');
  isOnline = signal(typeof navigator === 'undefined' ? true : navigator.onLine);
  networkQuality = signal<NetworkQuality>('good');
  bondingChannels = signal<ChannelStatus[]>([]);

  private previous: { rx: number; tx: number; at: number } | null = null;
  private ticks = 0;
  private applied: Record<Group, number> = { latency: 0, speed: 0, channels: 0 };
  private controllers = new Set<AbortController>();
  private stopped = false;
  private readonly handheld: boolean;
  readonly period: number;

  constructor(userAgent = navigator.userAgent) {
    this.handheld = isHandheld(userAgent);
    this.period = monitorPeriod(userAgent);
  }

  start(): () => void {
    const onOnline = () => {
      this.isOnline.value = true;
      void this.tick();
    };
    const onOffline = () => this.goOffline(++this.ticks);
    window.addEventListener('online', onOnline);
    window.addEventListener('offline', onOffline);
    // Hidden, a tick does nothing: the timer is given up then and taken again when shown.
    const stopTicks = every(this.period, () => void this.tick());
    return () => {
      this.stopped = true;
      stopTicks();
      window.removeEventListener('online', onOnline);
      window.removeEventListener('offline', onOffline);
      for (const c of this.controllers) c.abort();
      this.controllers.clear();
    };
  }

  // A tick's results count only if no later tick has written the same figures.
  private claim(group: Group, id: number): boolean {
    if (id < this.applied[group]) return false;
    this.applied[group] = id;
    return true;
  }

  private push(sample: number): void {
    this.latencyHistory.value = [...this.latencyHistory.value.slice(1 - HISTORY), sample];
  }

  private goOffline(id: number): void {
    this.isOnline.value = false;
    if (this.claim('latency', id)) {
      this.networkQuality.value = 'offline';
      this.latencyMs.value = '--';
      networkLatency.value = null;
      this.push(0);
    }
    if (this.claim('speed', id)) {
      this.downSpeed.value = '--';
      this.upSpeed.value = '--';
    }
  }

  // A request that outlives one period is given up and counts as failed.
  private async timed(url: string, init: RequestInit, readBody: boolean): Promise<number> {
    if (this.stopped) throw new Error('the monitor was stopped');
    const controller = new AbortController();
    this.controllers.add(controller);
    const deadline = setTimeout(() => controller.abort(), this.period);
    const started = performance.now();
    try {
      if (!url) throw new Error('no address');
      const res = await fetch(url, { ...init, cache: 'no-store', signal: controller.signal });
      // The connectivity check is timed, never read: an opaque answer counts as an answer.
      if (!res.ok && res.type !== 'opaque') throw new Error(`HTTP ${res.status}`);
      if (readBody) await res.arrayBuffer();
      return performance.now() - started;
    } finally {
      clearTimeout(deadline);
      this.controllers.delete(controller);
    }
  }

  async tick(): Promise<void> {
    if (typeof document !== 'undefined' && document.visibilityState === 'hidden') return;
    const id = ++this.ticks;
    if (!navigator.onLine) {
      this.goOffline(id);
      return;
    }
    this.isOnline.value = true;
    const where = await monitorEndpoints();

    try {
      if (!where) throw new Error('no connectivity check address');
      const ms = await this.timed(where.connectivity_check_url, { method: 'GET', mode: 'no-cors' }, false);
      if (this.claim('latency', id)) {
        this.latencyMs.value = `${Math.round(ms)}ms`;
        networkLatency.value = ms;
        this.push(ms);
        this.networkQuality.value = ms < 100 ? 'good' : 'degraded';
      }
    } catch {
      if (this.claim('latency', id)) {
        this.push(0);
        this.networkQuality.value = 'offline';
        this.latencyMs.value = '--';
        networkLatency.value = null;
      }
    }

    if (this.stopped) return;
    if (isConnected.value && (await this.tunnelFigures(id))) return;
    if (this.stopped || !this.claim('channels', id)) return;
    this.previous = null;
    this.bondingChannels.value = [];
    if (this.handheld || !where) {
      this.showEstimate(id);
      return;
    }
    try {
      const base = where.speed_test_url.replace(/\/+$/, '');
      const down = await this.timed(`${base}/bytes/${DOWN_BYTES}`, { method: 'GET' }, true);
      const up = await this.timed(`${base}/post`, { method: 'POST', body: new Uint8Array(UP_BYTES) }, true);
      if (this.claim('speed', id)) {
        this.downSpeed.value = speedText(DOWN_BYTES / (down / 1000));
        this.upSpeed.value = speedText(UP_BYTES / (up / 1000));
      }
    } catch {
      this.showEstimate(id);
    }
  }

  // The channel list now rather than at the next tick: a switch just flipped shows its new state
  // at once. A tick already under way brings older figures and gives way.
  async refreshChannels(): Promise<void> {
    const id = ++this.ticks;
    try {
      const channels = await api.getBondingStatus();
      if (!this.stopped && this.claim('channels', id)) this.bondingChannels.value = channels;
    } catch {
      // The next tick asks again.
    }
  }

  private showEstimate(id: number): void {
    if (!this.claim('speed', id)) return;
    const e = estimate();
    this.downSpeed.value = e.down;
    this.upSpeed.value = e.up;
  }

  private async tunnelFigures(id: number): Promise<boolean> {
    let status;
    try {
      status = await api.getConnectionStatus();
    } catch {
      return false;
    }
    const stats = status.stats;
    if (!stats) return false;
    if (!this.claim('speed', id)) return true;
    const now = performance.now();
    const prev = this.previous;
    if (prev && now - prev.at > 500) {
      const seconds = (now - prev.at) / 1000;
      this.downSpeed.value = speedText(Math.max(0, stats.bytes_rx - prev.rx) / seconds);
      this.upSpeed.value = speedText(Math.max(0, stats.bytes_tx - prev.tx) / seconds);
    }
    this.previous = { rx: stats.bytes_rx, tx: stats.bytes_tx, at: now };
    try {
      const channels = await api.getBondingStatus();
      if (this.claim('channels', id)) this.bondingChannels.value = channels;
    } catch {
      // The channel list keeps its last value.
    }
    return true;
  }
}

// One monitor per screen that shows it, running while the screen is shown.
export function useMonitor(): NetworkMonitor {
  const monitor = useMemo(() => new NetworkMonitor(), []);
  useEffect(() => monitor.start(), [monitor]);
  return monitor;
}
