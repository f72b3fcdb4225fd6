import { describe, expect, it } from 'vitest';
import {
  clampY,
  clockTime,
  clusterLabel,
  clusterServers,
  connectionStatusColor,
  connectionStatusText,
  dataSaved,
  filterServers,
  headerFigures,
  initialView,
  isHandheld,
  labelOpacity,
  latencyChart,
  latencyColor,
  loadColor,
  loadPercent,
  locationName,
  mapSize,
  markerColor,
  placePopup,
  qualityLine,
  signalReading,
  regionGroups,
  speedText,
  subscriptionLine,
  withRecent,
  wrapX,
  planFeatures,
} from './rules';
import { makeProjection } from './components/WorldMap';
import { server } from './test-bridge';
import type { ConnectionInfo, RelayServer, Subscription } from './api';

const S = (id: string, over: Partial<RelayServer> = {}) => server(id, over) as RelayServer;

describe('speed texts', () => {
  it.each([
    [0, '0B/s'],
    [1023, '1023B/s'],
    [1024, '1.0KB/s'],
    [1536, '1.5KB/s'],
    [1024 * 1024 - 1, '1024.0KB/s'],
    [1024 * 1024, '1.0MB/s'],
    [5.25 * 1024 * 1024, '5.3MB/s'],
  ])('%d B/s reads %s', (v, text) => expect(speedText(v)).toBe(text));
});

describe('handheld user agents', () => {
  it.each([
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8)', true],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', true],
    ['Mozilla/5.0 (IPAD; CPU OS 17_0)', true],
    ['Mozilla/5.0 (iPod touch)', true],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', false],
  ])('%s → %s', (ua, handheld) => expect(isHandheld(ua)).toBe(handheld));
});

describe('load and latency colours', () => {
  it.each([
    [{ current_clients: 0, max_clients: 0 }, 0],
    [{ current_clients: 5, max_clients: -1 }, 0],
    [{ current_clients: 1, max_clients: 3 }, 33],
    [{ current_clients: 2, max_clients: 3 }, 67],
    [{ current_clients: 120, max_clients: 100 }, 120],
  ])('load of %j is %d percent', (s, pct) => expect(loadPercent(s)).toBe(pct));

  it.each([
    [49, '#10b981'],
    [50, '#f59e0b'],
    [79, '#f59e0b'],
    [80, '#ef4444'],
  ])('load %d is %s', (pct, c) => expect(loadColor(pct)).toBe(c));

  it.each([
    [49, '#10b981'],
    [50, '#f59e0b'],
    [149, '#f59e0b'],
    [150, '#ef4444'],
  ])('latency %d ms is %s', (ms, c) => expect(latencyColor(ms)).toBe(c));
});

describe('status lines', () => {
  it.each([
    ['good', '#10b981', 'All systems operational'],
    ['degraded', '#f59e0b', 'Degraded performance'],
    ['offline', '#ef4444', 'Connection offline'],
  ] as const)('%s', (q, color, label) => expect(qualityLine(q)).toEqual({ color, label }));

  it.each([
    ['connected', 'Connected', '#10b981'],
    ['connecting', 'Connecting...', '#f59e0b'],
    ['reconnecting', 'Reconnecting...', '#f59e0b'],
    ['disconnecting', 'Disconnecting...', '#a1a1aa'],
    ['disconnected', 'Disconnected', '#a1a1aa'],
    [{ error: { message: 'x' } }, 'Error', '#ef4444'],
  ] as const)('connection %j', (state, text, color) => {
    expect(connectionStatusText(state)).toBe(text);
    expect(connectionStatusColor(state)).toBe(color);
  });
});

describe('latency chart', () => {
  it('ignores zero samples in Min, Avg and Max and draws them on the bottom line', () => {
    const g = latencyChart([0, 10, 0, 20, 31]);
    expect([g.min, g.avg, g.max]).toEqual([10, 20, 31]);
    expect(g.points[0]).toEqual([0, 80]);
    expect(g.points[2][1]).toBe(80);
    // The largest sample sits at 1/1.2 of the height.
    expect(g.points[4][1]).toBeCloseTo(80 - 80 / 1.2);
    expect(g.points[4][0]).toBe(320);
  });

  it('shows 0 for all three with only zeros', () => {
    const g = latencyChart(new Array(32).fill(0));
    expect([g.min, g.avg, g.max]).toEqual([0, 0, 0]);
    expect(g.points.every(([, y]) => y === 80)).toBe(true);
    expect(g.points[31][0]).toBe(320);
  });
});

describe('map geometry', () => {
  it.each([
    [0, 0, { w: 800, h: 400, R: 400, T: 800 }],
    [1000, 300, { w: 1000, h: 300, R: 500, T: 1000 }],
    [400, 600, { w: 400, h: 600, R: 600, T: 1200 }],
  ])('size of a %dx%d container', (w, h, size) => expect(mapSize(w, h)).toEqual(size));

  it('centres the first view on 15° East and the vertical middle', () => {
    const size = mapSize(1000, 300);
    const v = initialView(size);
    const p = makeProjection(size);
    const [x15] = p([15, 0])!;
    expect(v.x + x15).toBeCloseTo(500);
    expect(v.y).toBe(-100);
    expect(v.k).toBe(1);
    // A window narrower than the map still starts within one world width.
    const narrow = initialView(mapSize(380, 300));
    expect(narrow.x).toBeLessThanOrEqual(0);
    expect(narrow.x).toBeGreaterThanOrEqual(-600);
  });

  it.each([
    [10, 800, 1, -790],
    [0, 800, 1, 0],
    [-800, 800, 1, -800],
    [-801, 800, 1, -1],
    [50, 800, 2, -1550],
    [-1700, 800, 2, -100],
  ])('x %d wraps to the world (T %d, k %d)', (x, T, k, out) => expect(wrapX(x, T, k)).toBe(out));

  it('a pan past either end shows the same place of the map', () => {
    const T = 800;
    // The same world point seen through the original and the wrapped offset differs by whole copies.
    for (const x of [5, 400, -805, -1599]) {
      const w = wrapX(x, T, 1);
      expect(Number.isInteger((x - w) / T)).toBe(true);
      expect(w).toBeLessThanOrEqual(0);
      expect(w).toBeGreaterThanOrEqual(-T);
    }
  });

  it.each([
    [10, 400, 300, 1, 0],
    [-150, 400, 300, 1, -100],
    [-500, 400, 300, 2, -500],
    [-600, 400, 300, 2, -500],
  ])('y %d stays on the map (R %d, h %d, k %d)', (y, R, h, k, out) => expect(clampY(y, R, h, k)).toBe(out));

  it.each([
    [1, 0],
    [1.79, 0],
    [1.8, 0.3],
    [2.4, 0.54],
    [2.99, 0.776],
    [3, 0.8],
    [8, 0.8],
  ])('label opacity at zoom %d is %d', (k, o) => expect(labelOpacity(k)).toBeCloseTo(o, 5));

});

describe('popup placement', () => {
  const card = { width: 320, height: 364 };
  const inside = (p: ReturnType<typeof placePopup>, map: { width: number; height: number }) =>
    p.left >= 8 && p.top >= 8 && p.left + p.width <= map.width - 8 && p.top + p.height <= map.height - 8;

  it.each([
    // marker, map, expected side, left, top, height
    ['above with room', [500, 400], [1000, 800], 'above', 340, 20, 364],
    ['below near the top', [500, 379], [1000, 800], 'below', 340, 395, 364],
    ['moved in from the left edge', [20, 500], [1000, 800], 'above', 8, 120, 364],
    ['moved in from the right edge', [990, 100], [1000, 800], 'below', 672, 116, 364],
    ['beside when neither above nor below fits', [100, 200], [1000, 420], 'right', 116, 18, 364],
    ['left of a marker near the right edge', [900, 200], [1000, 420], 'left', 564, 18, 364],
    ['over the marker on a map too small for either', [268, 120], [536, 383], 'over', 108, 8, 364],
    ['shrunk to a short map', [180, 100], [356, 234], 'over', 20, 8, 218],
  ] as const)('%s', (_, [x, y], [w, h], side, left, top, height) => {
    const map = { width: w, height: h };
    const p = placePopup(x, y, card, map);
    expect(inside(p, map)).toBe(true);
    expect(p).toEqual({ side, left, top, height, width: Math.min(320, w - 16) });
  });

  // Every marker position of a grid over maps from the smallest window to a large one.
  it('always lies wholly inside the map', () => {
    for (const [w, h] of [
      [356, 160],
      [356, 234],
      [536, 383],
      [743, 311],
      [1200, 700],
    ]) {
      for (let x = 0; x <= w; x += w / 20) {
        for (let y = 0; y <= h; y += h / 20) {
          for (const size of [card, { width: 220, height: 252 }]) {
            const p = placePopup(x, y, size, { width: w, height: h });
            expect(inside(p, { width: w, height: h }), `${x},${y} on ${w}x${h}`).toBe(true);
          }
        }
      }
    }
  });
});

describe('clusters', () => {
  const line = (d: number) => ([lon]: [number, number]) => [lon === 0 ? 100 : 100 + d, 50] as [number, number];

  it.each([
    [14, 1],
    [14.9, 1],
    [15, 2],
  ])('two servers %d px apart form %d cluster(s)', (d, n) => {
    const list = [S('a', { longitude: 0 }), S('b', { longitude: 1 })];
    expect(clusterServers(list, line(d))).toHaveLength(n);
  });

  it('takes servers in list order, seeds by the first and leaves unprojectable ones out', () => {
    const list = [S('a', { longitude: 0, city: 'Berlin' }), S('b', { longitude: 1 }), S('c', { longitude: NaN }), S('d', { longitude: 0 })];
    const clusters = clusterServers(list, line(10));
    expect(clusters).toHaveLength(1);
    expect(clusters[0].servers.map((s) => s.id)).toEqual(['a', 'b', 'd']);
    expect(clusterLabel(clusters[0])).toBe('Berlin +2');
  });

  it('real projected distances: 14 px apart at zoom 1 stay one cluster', () => {
    const p = makeProjection(mapSize(1000, 400));
    const perDegree = 1000 / 360;
    const a = S('a', { longitude: 0, latitude: 0 });
    const b = S('b', { longitude: 14 / perDegree, latitude: 0 });
    const c = S('c', { longitude: 15 / perDegree + 1e-9, latitude: 0 });
    expect(clusterServers([a, b], (ll) => p(ll))).toHaveLength(1);
    expect(clusterServers([a, c], (ll) => p(ll))).toHaveLength(2);
  });

  const info = (entry: string, exit = entry) =>
    ({ entry_server: { id: entry }, exit_server: { id: exit } }) as unknown as ConnectionInfo;
  it.each([
    [[S('a', { current_clients: 10, max_clients: 100 })], null, null, '#10b981'],
    [[S('a', { current_clients: 10, max_clients: 0 }), S('b', { current_clients: 90, max_clients: 100 })], null, null, '#10b981'],
    [[S('a', { current_clients: 60, max_clients: 100 })], null, null, '#f59e0b'],
    [[S('a', { current_clients: 80, max_clients: 100 })], null, null, '#ef4444'],
    [[S('a', { current_clients: 80, max_clients: 100 })], 'a', null, '#3b82f6'],
    [[S('a', { current_clients: 80, max_clients: 100 })], null, info('x', 'a'), '#3b82f6'],
  ])('marker colour %#', (servers, selected, conn, colour) => {
    const c = { servers, x: 0, y: 0, latitude: 0, longitude: 0 };
    expect(markerColor(c, selected, conn)).toBe(colour);
  });
});

describe('server list', () => {
  const list = [
    S('1', { city: 'Frankfurt', country_code: 'DE', region: 'Europe', hostname: 'de-1' }),
    S('2', { city: 'Tokyo', country_code: 'JP', region: 'Asia', hostname: 'jp-1', status: 'degraded' }),
    S('3', { city: 'Berlin', country_code: 'DE', region: '', hostname: 'de-2', current_clients: 50 }),
    S('4', { city: 'Osaka', country_code: 'JP', region: 'Asia', hostname: 'jp-2', max_clients: 0, current_clients: 0 }),
  ];

  it.each([
    ['', ['1', '2', '3', '4']],
    ['de', ['1', '3']],
    ['  DE ', ['1', '3']],
    ['asia', ['2', '4']],
    ['jp-2', ['4']],
    ['nowhere', []],
  ])('search %j', (q, ids) => expect(filterServers(list, q).map((s) => s.id)).toEqual(ids));

  it('groups by region in first-seen order, an empty region under "other"', () => {
    expect(regionGroups(list).map((g) => [g.region, g.servers.map((s) => s.id)])).toEqual([
      ['Europe', ['1']],
      ['Asia', ['2', '4']],
      ['other', ['3']],
    ]);
  });

  it('header figures count all servers', () => {
    expect(headerFigures(list)).toEqual({ nodes: 3, load: 23, capacity: 300 });
    expect(headerFigures([S('x', { max_clients: 0, current_clients: 3 })])).toEqual({ nodes: 1, load: 0, capacity: 0 });
  });

  it.each([
    [null, 'Auto (Best Server)'],
    ['3', 'Berlin, DE'],
    ['gone', 'Auto (Best Server)'],
  ])('location name for %j', (id, text) => expect(locationName(list, id)).toBe(text));
});

describe('recent connections', () => {
  const info = (id: string) =>
    ({ session_id: 's', entry_server: { id, city: `C${id}`, country_code: 'DE' }, exit_server: { id } }) as unknown as ConnectionInfo;
  it('puts the entry server first, once, and keeps ten', () => {
    const now = new Date('2026-12-16T10:00:00Z');
    let list = Array.from({ length: 10 }, (_, i) => ({ server_id: `${i}`, city: '', country_code: '', connected_at: '' }));
    list = withRecent(list, info('5'), now);
    expect(list.map((r) => r.server_id)).toEqual(['5', '0', '1', '2', '3', '4', '6', '7', '8', '9']);
    expect(list[0]).toEqual({ server_id: '5', city: 'C5', country_code: 'DE', connected_at: '2026-12-16T10:00:00.000Z' });
    list = withRecent(list, info('new'), now);
    expect(list).toHaveLength(10);
    expect(list.map((r) => r.server_id)).toEqual(['new', '5', '0', '1', '2', '3', '4', '6', '7', '8']);
  });
});

describe('settings texts', () => {
  const sub = (status: string, cancel = false, features: unknown = ['a']) =>
    ({ status, cancel_at_period_end: cancel, plan: { features } }) as unknown as Subscription;
  it.each([
    [sub('active'), 'Active', 'var(--success)'],
    [sub('trialing'), 'Trial', 'var(--success)'],
    [sub('past_due', true), 'Past Due · Cancels at period end', 'var(--warning)'],
    [sub('canceled'), 'Canceled', 'var(--text-dim)'],
    [sub('incomplete'), 'Free Plan', 'var(--text-dim)'],
    [null, 'Free Plan', 'var(--text-dim)'],
  ])('subscription line %#', (s, text, color) => expect(subscriptionLine(s)).toEqual({ text, color }));

  it('shows at most five features, anything but a text as its JSON text', () => {
    expect(planFeatures(sub('active', false, ['a', { b: 1 }, 3, 'd', 'e', 'f']))).toEqual(['a', '{"b":1}', '3', 'd', 'e']);
    expect(planFeatures(sub('active', false, { not: 'a list' }))).toEqual([]);
  });

  it.each([
    [undefined, '0 B'],
    [0, '0 B'],
    [1536, '1.5 KB'],
    [100, '0.1 KB'],
  ])('%j bytes saved read %s', (b, t) => expect(dataSaved(b)).toBe(t));

  it('live-log times are local 24-hour clock times', () => {
    const d = new Date(2026, 11, 16, 7, 5, 9);
    expect(clockTime(d.toISOString().replace('Z', '+00:00'))).toBe('07:05:09');
    expect(clockTime('not a time')).toBe('--:--:--');
  });
});

describe('signal strength', () => {
  const lat = [
    { server_id: 'a', latency_ms: 49 },
    { server_id: 'b', latency_ms: 50 },
    { server_id: 'c', latency_ms: 150 },
  ];
  it.each([
    ['the server measured below 50 ms', 'a', 300, '49ms', 'Excellent', '#10b981', 4],
    ['50 ms is no longer excellent', 'b', null, '50ms', 'Good', '#f59e0b', 3],
    ['150 ms is poor', 'c', 10, '150ms', 'Poor', '#ef4444', 1],
    ['an unmeasured server takes the monitor\'s figure, rounded', 'z', 23.6, '24ms', 'Excellent', '#10b981', 4],
    ['no server yet: the monitor', null, 151, '151ms', 'Poor', '#ef4444', 1],
    ['nothing measured', 'z', null, '--', '--', '#52525b', 0],
  ] as const)('%s', (_, id, monitor, text, word, color, bars) =>
    expect(signalReading(lat, id, monitor)).toEqual({ text, word, color, bars }),
  );
});
