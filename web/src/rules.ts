// The pure rules behind what the screens show: texts, colours, geometry of the map and lists.
import type { ConnectionInfo, ConnectionState, RecentConnection, RelayServer, ServerLatency, Subscription } from './api';

import { SHARED } from './palette';

export const GREEN = SHARED.success;
export const AMBER = SHARED.warning;
export const RED = SHARED.danger;
export const BLUE = SHARED.accent;
export const GREY = SHARED.grey;
export const DIM = SHARED.dim;
export const NONE = SHARED.none;
export const VIOLET = SHARED.violet;

const KB = 1024;
const MB = 1024 * 1024;

export function speedText(bytesPerSecond: number): string {
  if (bytesPerSecond < KB) return `${Math.round(bytesPerSecond)}B/s`;
  if (bytesPerSecond < MB) return `${(bytesPerSecond / KB).toFixed(1)}KB/s`;
  return `${(bytesPerSecond / MB).toFixed(1)}MB/s`;
}

export function isHandheld(userAgent: string): boolean {
  return /android|iphone|ipad|ipod/i.test(userAgent);
}

export function loadPercent(s: Pick<RelayServer, 'current_clients' | 'max_clients'>): number {
  if (!(s.max_clients > 0)) return 0;
  return Math.round((s.current_clients / s.max_clients) * 100);
}

export function loadColor(percent: number): string {
  return percent < 50 ? GREEN : percent < 80 ? AMBER : RED;
}

export function latencyColor(ms: number): string {
  return ms < 50 ? GREEN : ms < 150 ? AMBER : RED;
}

export function statusColor(status: string): string {
  return status === 'online' ? BLUE : status === 'degraded' ? RED : GREY;
}

export function latencyOf(latencies: ServerLatency[], id: string): number | undefined {
  return latencies.find((l) => l.server_id === id)?.latency_ms;
}

// The sidebar's signal card: the measured latency of the server of the connection (the chosen
// one until the connection's record is known), else the network monitor's latest, with the
// word and colour of the latency thresholds above and the number of bars lit.
export interface SignalReading {
  text: string;
  word: string;
  color: string;
  bars: number;
}

export function signalReading(
  latencies: ServerLatency[],
  serverId: string | null,
  monitorMs: number | null,
): SignalReading {
  const measured = serverId === null ? undefined : latencyOf(latencies, serverId);
  const ms = measured ?? (monitorMs === null ? null : Math.round(monitorMs));
  if (ms === null) return { text: '--', word: '--', color: NONE, bars: 0 };
  const color = latencyColor(ms);
  const [word, bars] = ms < 50 ? ['Excellent', 4] : ms < 150 ? ['Good', 3] : ['Poor', 1];
  return { text: `${ms}ms`, word, color, bars };
}

// ---- network monitor views -------------------------------------------------------------------

export type NetworkQuality = 'good' | 'degraded' | 'offline';

export function qualityLine(q: NetworkQuality): { color: string; label: string } {
  switch (q) {
    case 'good':
      return { color: GREEN, label: 'All systems operational' };
    case 'degraded':
      return { color: AMBER, label: 'Degraded performance' };
    default:
      return { color: RED, label: 'Connection offline' };
  }
}

export const CHART_W = 320;
export const CHART_H = 80;

export interface ChartGeometry {
  points: [number, number][];
  line: string;
  area: string;
  min: number;
  avg: number;
  max: number;
}

export function latencyChart(samples: number[]): ChartGeometry {
  const nonZero = samples.filter((v) => v > 0);
  const peak = nonZero.length ? Math.max(...nonZero) : 0;
  const step = samples.length > 1 ? CHART_W / (samples.length - 1) : 0;
  const points = samples.map((v, i): [number, number] => [
    i * step,
    v > 0 && peak > 0 ? CHART_H - (v / (1.2 * peak)) * CHART_H : CHART_H,
  ]);
  const line = points.map(([x, y], i) => `${i ? 'L' : 'M'}${x.toFixed(1)},${y.toFixed(1)}`).join('');
  const area = points.length ? `${line}L${CHART_W},${CHART_H}L0,${CHART_H}Z` : '';
  const sum = nonZero.reduce((a, b) => a + b, 0);
  return {
    points,
    line,
    area,
    min: nonZero.length ? Math.round(Math.min(...nonZero)) : 0,
    avg: nonZero.length ? Math.round(sum / nonZero.length) : 0,
    max: nonZero.length ? Math.round(peak) : 0,
  };
}

// ---- connection ------------------------------------------------------------------------------

export function connectionStatusText(s: ConnectionState): string {
  if (typeof s === 'object') return 'Error';
  switch (s) {
    case 'connected':
      return 'Connected';
    case 'connecting':
      return 'Connecting...';
    case 'disconnecting':
      return 'Disconnecting...';
    case 'reconnecting':
      return 'Reconnecting...';
    default:
      return 'Disconnected';
  }
}

export function connectionStatusColor(s: ConnectionState): string {
  if (typeof s === 'object') return RED;
  if (s === 'connected') return GREEN;
  if (s === 'connecting' || s === 'reconnecting') return AMBER;
  return DIM;
}

export function locationName(list: RelayServer[], selected: string | null): string {
  const s = selected === null ? undefined : list.find((x) => x.id === selected);
  return s ? `${s.city}, ${s.country_code}` : 'Auto (Best Server)';
}

// The entry server of a new connection goes first; one entry per server, at most ten.
export function withRecent(list: RecentConnection[], info: ConnectionInfo, now: Date): RecentConnection[] {
  const entry = info.entry_server;
  const first: RecentConnection = {
    server_id: entry.id,
    city: entry.city,
    country_code: entry.country_code,
    connected_at: now.toISOString(),
  };
  return [first, ...list.filter((r) => r.server_id !== entry.id)].slice(0, 10);
}

// ---- map -------------------------------------------------------------------------------------

export interface MapSize {
  w: number;
  h: number;
  R: number;
  T: number;
}

export function mapSize(width: number, height: number): MapSize {
  const w = width || 800;
  const h = height || 400;
  const R = Math.max(h, w / 2);
  return { w, h, R, T: 2 * R };
}

// Keeps the horizontal offset within one world width so panning never runs out of map.
export function wrapX(x: number, T: number, k: number): number {
  if (x > 0) return x - T * k;
  if (x < -T * k) return x + T * k;
  return x;
}

export function clampY(y: number, R: number, h: number, k: number): number {
  return Math.min(0, Math.max(h - R * k, y));
}

export function initialView(size: MapSize): { x: number; y: number; k: number } {
  let x = size.w / 2 - (size.T * 13) / 24;
  if (x > 0) x -= size.T;
  if (x < -size.T) x += size.T;
  return { x, y: -(size.R - size.h) / 2, k: 1 };
}

export function labelOpacity(k: number): number {
  if (k < 1.8) return 0;
  if (k < 3) return 0.3 + (k - 1.8) * 0.4;
  return 0.8;
}

export interface Cluster {
  servers: RelayServer[];
  x: number;
  y: number;
  latitude: number;
  longitude: number;
}

export function clusterServers(list: RelayServer[], project: (lonLat: [number, number]) => [number, number] | null): Cluster[] {
  const placed = list.map((s) => {
    const p = Number.isFinite(s.longitude) && Number.isFinite(s.latitude) ? project([s.longitude, s.latitude]) : null;
    return p && Number.isFinite(p[0]) && Number.isFinite(p[1]) ? p : null;
  });
  const taken = new Array<boolean>(list.length).fill(false);
  const clusters: Cluster[] = [];
  for (let i = 0; i < list.length; i++) {
    const p = placed[i];
    if (taken[i] || !p) continue;
    taken[i] = true;
    const members = [list[i]];
    for (let j = i + 1; j < list.length; j++) {
      const q = placed[j];
      if (taken[j] || !q) continue;
      const dx = q[0] - p[0];
      const dy = q[1] - p[1];
      if (dx * dx + dy * dy < 225) {
        taken[j] = true;
        members.push(list[j]);
      }
    }
    clusters.push({ servers: members, x: p[0], y: p[1], latitude: list[i].latitude, longitude: list[i].longitude });
  }
  return clusters;
}

export function markerColor(c: Cluster, selected: string | null, info: ConnectionInfo | null): string {
  const ids = c.servers.map((s) => s.id);
  const inConnection = info !== null && (ids.includes(info.entry_server.id) || ids.includes(info.exit_server.id));
  if ((selected !== null && ids.includes(selected)) || inConnection) return BLUE;
  const avg = c.servers.reduce((a, s) => a + (s.max_clients > 0 ? s.current_clients / s.max_clients : 0), 0) / c.servers.length;
  return avg < 0.5 ? GREEN : avg < 0.8 ? AMBER : RED;
}

export function clusterLabel(c: Cluster): string {
  const n = c.servers.length;
  return n > 1 ? `${c.servers[0].city} +${n - 1}` : c.servers[0].city;
}

export const CARD_WIDTH = 320;
// Between the marker and its popup, and between a popup and the map's edges.
export const POPUP_GAP = 16;
export const POPUP_MARGIN = 8;

export interface Box {
  width: number;
  height: number;
}

export interface Placement {
  left: number;
  top: number;
  // The popup's size on screen: its own, or less where the map is smaller (its body scrolls).
  width: number;
  height: number;
  side: 'above' | 'below' | 'right' | 'left' | 'over';
}

const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(v, hi));

// Where a popup of `size` opened at (x, y) goes on a map of `map`: wholly inside the map, at
// least POPUP_MARGIN from each edge. Above the marker when there is room, else below it, else
// beside it, else over it; each time moved inwards along the other axis. A popup bigger than
// the map is shrunk to it.
export function placePopup(x: number, y: number, size: Box, map: Box): Placement {
  const width = Math.max(0, Math.min(size.width, map.width - 2 * POPUP_MARGIN));
  const height = Math.max(0, Math.min(size.height, map.height - 2 * POPUP_MARGIN));
  const maxLeft = map.width - POPUP_MARGIN - width;
  const maxTop = map.height - POPUP_MARGIN - height;
  const centredLeft = clamp(x - width / 2, POPUP_MARGIN, maxLeft);
  const centredTop = clamp(y - height / 2, POPUP_MARGIN, maxTop);
  if (y - POPUP_GAP - height >= POPUP_MARGIN)
    return { left: centredLeft, top: y - POPUP_GAP - height, width, height, side: 'above' };
  if (y + POPUP_GAP + height <= map.height - POPUP_MARGIN)
    return { left: centredLeft, top: y + POPUP_GAP, width, height, side: 'below' };
  if (x + POPUP_GAP + width <= map.width - POPUP_MARGIN)
    return { left: x + POPUP_GAP, top: centredTop, width, height, side: 'right' };
  if (x - POPUP_GAP - width >= POPUP_MARGIN)
    return { left: x - POPUP_GAP - width, top: centredTop, width, height, side: 'left' };
  return { left: centredLeft, top: centredTop, width, height, side: 'over' };
}

export function bondingStateColor(state: string): string {
  switch (state.toLowerCase()) {
    case 'active':
      return BLUE;
    case 'degraded':
      return AMBER;
    case 'failed':
      return RED;
    case 'initializing':
      return VIOLET;
    case 'disabled':
      return 'rgba(255,255,255,0.3)';
    default:
      return 'rgba(255,255,255,0.5)';
  }
}

export function interfaceStateColor(state: string): string {
  switch (state) {
    case 'Active':
      return 'var(--accent)';
    case 'Available':
      return 'var(--success)';
    case 'Degraded':
      return 'var(--warning)';
    case 'Failed':
      return 'var(--danger)';
    case 'Initializing':
      return VIOLET;
    default:
      return 'var(--text-dim)';
  }
}

// ---- server list -----------------------------------------------------------------------------

export function filterServers(list: RelayServer[], search: string): RelayServer[] {
  const q = search.trim().toLowerCase();
  if (!q) return list;
  return list.filter((s) =>
    [s.city, s.country_code, s.hostname, s.region].some((f) => (f ?? '').toLowerCase().includes(q)),
  );
}

export function regionGroups(list: RelayServer[]): { region: string; servers: RelayServer[] }[] {
  const groups = new Map<string, RelayServer[]>();
  for (const s of list) {
    const region = s.region || 'other';
    let g = groups.get(region);
    if (!g) groups.set(region, (g = []));
    g.push(s);
  }
  return [...groups].map(([region, members]) => ({ region, servers: members }));
}

export function headerFigures(list: RelayServer[]): { nodes: number; load: number; capacity: number } {
  const clients = list.reduce((a, s) => a + s.current_clients, 0);
  const capacity = list.reduce((a, s) => a + s.max_clients, 0);
  return {
    nodes: list.filter((s) => s.status === 'online').length,
    load: capacity > 0 ? Math.round((clients / capacity) * 100) : 0,
    capacity,
  };
}

// ---- settings --------------------------------------------------------------------------------

export function subscriptionLine(sub: Subscription | null): { text: string; color: string } {
  const status = sub?.status;
  const label =
    status === 'active'
      ? 'Active'
      : status === 'trialing'
        ? 'Trial'
        : status === 'past_due'
          ? 'Past Due'
          : status === 'canceled'
            ? 'Canceled'
            : 'Free Plan';
  const color =
    status === 'active' || status === 'trialing' ? 'var(--success)' : status === 'past_due' ? 'var(--warning)' : 'var(--text-dim)';
  return { text: sub?.cancel_at_period_end ? `${label} · Cancels at period end` : label, color };
}

export function planFeatures(sub: Subscription | null): string[] {
  const f = sub?.plan?.features;
  if (!Array.isArray(f)) return [];
  // Features come from the backend as any JSON: anything but a text is shown as its JSON text.
  return f.slice(0, 5).map((x) => (typeof x === 'string' ? x : JSON.stringify(x)));
}

export function userInitial(email: string | undefined | null): string {
  return email ? email.charAt(0).toUpperCase() : 'U';
}

export function dataSaved(bytes: number | undefined): string {
  if (!bytes) return '0 B';
  return `${(bytes / 1024).toFixed(1)} KB`;
}

export function clockTime(timestamp: string): string {
  const d = new Date(timestamp);
  if (Number.isNaN(d.getTime())) return '--:--:--';
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}
