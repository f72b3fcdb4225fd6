import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NetworkMonitor, resetMonitorEndpoints, monitorPeriod } from './monitor';
import { installBridge } from './test-bridge';
import { connectionState, resetPageState } from './state';

const ENDPOINTS = { connectivity_check_url: 'http://127.0.0.1:9/generate_204', speed_test_url: 'http://127.0.0.1:9' };

// Requests wait until the test answers them; the clock moves only when the test says so.
let now = 0;
let pending: { url: string; signal: AbortSignal; answer: (status?: number) => void }[] = [];

beforeEach(() => {
  resetPageState();
  resetMonitorEndpoints();
  now = 0;
  pending = [];
  vi.spyOn(performance, 'now').mockImplementation(() => now);
  vi.spyOn(navigator, 'onLine', 'get').mockReturnValue(true);
  vi.stubGlobal(
    'fetch',
    vi.fn(
      (url: string, init: RequestInit) =>
        new Promise((resolve, reject) => {
          const signal = init.signal!;
          signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
          pending.push({ url, signal, answer: (status = 200) => resolve(new Response(status === 204 ? null : 'x', { status })) });
        }),
    ),
  );
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};
async function answer(match: string, afterMs: number, status = 200) {
  await flush();
  const i = pending.findIndex((p) => p.url.includes(match));
  if (i < 0) throw new Error(`no request to ${match}; waiting: ${pending.map((p) => p.url)}`);
  now += afterMs;
  pending.splice(i, 1)[0].answer(status);
  await flush();
}

describe('network monitor', () => {
  it.each([
    [99, 'good', '99ms'],
    [100, 'degraded', '100ms'],
    [250.4, 'degraded', '250ms'],
  ])('a check of %d ms counts as %s', async (ms, quality, text) => {
    installBridge({ 'builtin:app:monitor_endpoints': () => ENDPOINTS });
    const m = new NetworkMonitor('X11');
    const done = m.tick();
    await answer('/generate_204', ms, 204);
    expect(m.networkQuality.value).toBe(quality);
    expect(m.latencyMs.value).toBe(text);
    expect(m.latencyHistory.value.at(-1)).toBe(ms);
    expect(m.latencyHistory.value).toHaveLength(32);
    await answer('/bytes/102400', 500);
    await answer('/post', 250);
    await done;
    expect([m.downSpeed.value, m.upSpeed.value]).toEqual(['200.0KB/s', '128.0KB/s']);
    expect(pending).toHaveLength(0);
  });

  it('offline: a zero sample, "Connection offline" and no figures, without any request', async () => {
    installBridge({ 'builtin:app:monitor_endpoints': () => ENDPOINTS });
    vi.spyOn(navigator, 'onLine', 'get').mockReturnValue(false);
    const m = new NetworkMonitor('X11');
    m.latencyMs.value = '12ms';
    await m.tick();
    expect([m.isOnline.value, m.networkQuality.value, m.latencyMs.value, m.downSpeed.value, m.upSpeed.value]).toEqual([
      false,
      'offline',
      '--',
      '--',
      '--',
    ]);
    expect(m.latencyHistory.value.every((v) => v === 0)).toBe(true);
    expect(fetch).not.toHaveBeenCalled();
  });

  it('a request that outlives one period is given up and counts as a failure', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    installBridge({ 'builtin:app:monitor_endpoints': () => ENDPOINTS });
    const m = new NetworkMonitor('X11');
    m.latencyHistory.value = [...m.latencyHistory.value.slice(1), 40];
    const done = m.tick();
    await flush();
    vi.advanceTimersByTime(2999);
    await flush();
    expect(pending[0].signal.aborted).toBe(false);
    vi.advanceTimersByTime(1);
    await flush();
    expect(m.networkQuality.value).toBe('offline');
    expect(m.latencyMs.value).toBe('--');
    expect(m.latencyHistory.value.slice(-2)).toEqual([40, 0]);
    // The speed test that follows is bounded the same way.
    vi.advanceTimersByTime(3000);
    await flush();
    await done;
    expect(m.downSpeed.value).toMatch(/^(--|[\d.]+Mb\/s)$/);
  });

  it('an older tick never overwrites what a newer tick found', async () => {
    installBridge({ 'builtin:app:monitor_endpoints': () => ENDPOINTS });
    const m = new NetworkMonitor('X11');
    const first = m.tick();
    await flush();
    const second = m.tick();
    await flush();
    expect(pending.map((p) => p.url)).toEqual([ENDPOINTS.connectivity_check_url, ENDPOINTS.connectivity_check_url]);
    // The second tick's check answers first; the first one's slow answer comes later.
    now = 20;
    pending.splice(1, 1)[0].answer(204);
    await flush();
    now = 900;
    pending.splice(0, 1)[0].answer(204);
    await flush();
    expect(m.latencyMs.value).toBe('20ms');
    expect(m.networkQuality.value).toBe('good');
    expect(m.latencyHistory.value.filter((v) => v > 0)).toEqual([20]);
    for (const p of pending.splice(0)) p.answer();
    await flush();
    for (const p of pending.splice(0)) p.answer();
    await Promise.all([first, second]);
  });

  it('while connected: no speeds on the first tick, then counter deltas (a counter that went down is 0)', async () => {
    const samples = [
      { bytes_rx: 10_000, bytes_tx: 5_000 },
      { bytes_rx: 10_000 + 3 * 2048, bytes_tx: 1_000 },
    ];
    const channels = [{ id: 1, name: 'eth0', interface_type: 'Ethernet', state: 'Active', rtt_ms: 1, throughput_kbps: 1, loss_pct: 0, enabled: true }];
    const bridge = installBridge({
      'builtin:app:monitor_endpoints': () => ENDPOINTS,
      get_connection_status: () => ({ state: 'connected', info: null, stats: samples.shift() }),
      get_bonding_status: () => channels,
    });
    connectionState.value = 'connected';
    const m = new NetworkMonitor('X11');
    let t = m.tick();
    await answer('/generate_204', 10, 204);
    await t;
    expect([m.downSpeed.value, m.upSpeed.value]).toEqual(['--', '--']);
    expect(m.bondingChannels.value).toEqual(channels);
    now += 2990;
    t = m.tick();
    await answer('/generate_204', 0, 204);
    await t;
    expect([m.downSpeed.value, m.upSpeed.value]).toEqual(['2.0KB/s', '0B/s']);
    expect(bridge.names().filter((n) => n.startsWith('get_'))).toEqual(['get_connection_status', 'get_bonding_status', 'get_connection_status', 'get_bonding_status']);
    expect(pending).toHaveLength(0);
  });

  it('a phone shows the browser estimate, waits 30 s between ticks and makes no transfers', async () => {
    installBridge({ 'builtin:app:monitor_endpoints': () => ENDPOINTS });
    Object.defineProperty(navigator, 'connection', { value: { downlink: 10 }, configurable: true });
    const ua = 'Mozilla/5.0 (Linux; Android 14)';
    expect(monitorPeriod(ua)).toBe(30_000);
    const m = new NetworkMonitor(ua);
    const t = m.tick();
    await answer('/generate_204', 10, 204);
    await t;
    expect([m.downSpeed.value, m.upSpeed.value]).toEqual(['10.0Mb/s', '3.0Mb/s']);
    expect(vi.mocked(fetch).mock.calls).toHaveLength(1);
    delete (navigator as { connection?: unknown }).connection;
  });

  it('stops its timer and aborts its requests when its screen goes away', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    installBridge({ 'builtin:app:monitor_endpoints': () => ENDPOINTS });
    const m = new NetworkMonitor('X11');
    const stop = m.start();
    await flush();
    expect(pending).toHaveLength(1);
    stop();
    expect(pending[0].signal.aborted).toBe(true);
    vi.advanceTimersByTime(30_000);
    await flush();
    expect(vi.mocked(fetch).mock.calls).toHaveLength(1);
  });

  it('holds no timer while the page is hidden and ticks one period after it shows again', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    installBridge({ 'builtin:app:monitor_endpoints': () => ENDPOINTS });
    const m = new NetworkMonitor('X11');
    const stop = m.start();
    await answer('/generate_204', 5, 204);
    await answer('/bytes/', 5);
    await answer('/post', 5);
    const checks = () => vi.mocked(fetch).mock.calls.filter(([url]) => String(url).includes('/generate_204')).length;
    const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    document.dispatchEvent(new Event('visibilitychange'));
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(10 * m.period);
    await flush();
    expect(checks()).toBe(1);
    visibility.mockReturnValue('visible');
    document.dispatchEvent(new Event('visibilitychange'));
    vi.advanceTimersByTime(m.period - 1);
    await flush();
    expect(checks()).toBe(1);
    vi.advanceTimersByTime(1);
    await flush();
    expect(checks()).toBe(2);
    stop();
  });
});
