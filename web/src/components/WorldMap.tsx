import { computed, useSignal, useSignalEffect } from '@preact/signals';
import { geoEquirectangular, geoPath, type GeoProjection } from 'd3-geo';
import { select } from 'd3-selection';
import { zoom as d3zoom, zoomIdentity, type ZoomBehavior, type ZoomTransform } from 'd3-zoom';
import type { Ref } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import type { ConnectionInfo, RelayServer } from '../api';
import {
  AMBER,
  BLUE,
  GREEN,
  RED,
  clampY,
  clusterLabel,
  clusterServers,
  initialView,
  labelOpacity,
  latencyOf,
  loadColor,
  loadPercent,
  mapSize,
  markerColor,
  placePopup,
  wrapX,
  type Box,
  type Cluster,
  type MapSize,
} from '../rules';
import {
  connectionInfo,
  isConnected,
  selectedServerId,
  serverLatencies,
  servers,
  setSelectedServerId,
  userLocation,
} from '../state';
import { worldCountries } from '../world';
import { loopProgress, pulseAt, useAmbientClock } from '../ambient';
import { CapacityBar, LatencyTile, LoadTile, ServerPlace } from './widgets';
import './WorldMap.css';

export function makeProjection(size: MapSize): GeoProjection {
  return geoEquirectangular()
    .scale(size.T / (2 * Math.PI))
    .translate([size.T / 2, size.R / 2]);
}

const PULSE_MS = 2400;

type Popup = { kind: 'card' | 'list'; cluster: Cluster; serverId: string; x: number; y: number } | null;

// Hops of the live connection: the user, the entry server, the known inner relays, the exit.
function routeHops(info: ConnectionInfo, list: RelayServer[], you: [number, number]) {
  const byId = new Map(list.map((s) => [s.id, s]));
  const split = info.entry_server.id !== info.exit_server.id;
  const hops: { at: [number, number]; label: string; color: string }[] = [{ at: you, label: 'YOU', color: 'var(--accent)' }];
  const entry = byId.get(info.entry_server.id);
  if (entry) hops.push({ at: [entry.longitude, entry.latitude], label: split ? 'GUARD' : 'SERVER', color: GREEN });
  if (split && info.relay_path.length > 2) {
    for (const id of info.relay_path.slice(1, -1)) {
      const r = byId.get(id);
      if (r) hops.push({ at: [r.longitude, r.latitude], label: 'RELAY', color: AMBER });
    }
  }
  const exit = byId.get(info.exit_server.id);
  if (split && exit) hops.push({ at: [exit.longitude, exit.latitude], label: 'EXIT', color: RED });
  return { hops, split };
}

export function WorldMap({ handheld }: { handheld: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const svgRef = useRef<SVGSVGElement>(null);
  const layer = useRef<SVGGElement>(null);
  const size = useSignal<MapSize | null>(null);
  const hidden = useSignal(false);
  const popup = useSignal<Popup>(null);
  const zoomRef = useRef<ZoomBehavior<SVGSVGElement, unknown> | null>(null);
  const view = useRef<ZoomTransform>(zoomIdentity);
  const lastK = useRef(0);

  const projection = useMemo(() => computed(() => (size.value ? makeProjection(size.value) : null)), []);
  const clusters = useMemo(
    () =>
      computed(() => {
        const p = projection.value;
        if (!p) return [];
        return clusterServers(servers.value, (ll) => p(ll));
      }),
    [],
  );

  // Zoom events can come several times a frame: the drawing follows once per frame.
  const frame = useRef(0);
  const applyView = (t: ZoomTransform) => {
    view.current = t;
    if (!frame.current) frame.current = requestAnimationFrame(drawView);
  };
  useEffect(() => () => cancelAnimationFrame(frame.current), []);
  const drawView = () => {
    frame.current = 0;
    const t = view.current;
    const g = layer.current;
    const svg = svgRef.current;
    if (!g || !svg) return;
    g.setAttribute('transform', `translate(${t.x},${t.y}) scale(${t.k})`);
    if (t.k !== lastK.current) {
      lastK.current = t.k;
      svg.style.setProperty('--k', String(t.k));
      svg.style.setProperty('--label-opacity', String(labelOpacity(t.k)));
      svg.style.setProperty('--hop-opacity', t.k >= 1.3 ? '0.7' : '0');
    }
  };

  // The two rings at the user's position pulse one after the other, 2.4 s each.
  useAmbientClock((elapsed) => {
    svgRef.current?.querySelectorAll<SVGElement>('.you .pulse').forEach((el) => {
      const p = pulseAt(loopProgress(elapsed, PULSE_MS, el.classList.contains('late') ? PULSE_MS / 2 : 0));
      el.style.opacity = p.opacity.toFixed(3);
      el.style.transform = `scale(${p.scale.toFixed(3)})`;
    });
  });

  // Measure, then follow the container's size; the current view is kept across sizes.
  useEffect(() => {
    const el = box.current!;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const measure = (first: boolean) => {
      const r = el.getBoundingClientRect();
      if (!first && (r.width === 0 || r.height === 0)) return;
      const next = mapSize(r.width, r.height);
      const prev = size.value;
      if (prev && prev.w === next.w && prev.h === next.h) return;
      size.value = next;
      if (!first) {
        hidden.value = true;
        clearTimeout(timer);
        timer = setTimeout(() => (hidden.value = false), 10);
      }
    };
    measure(true);
    if (typeof ResizeObserver === 'undefined') return () => clearTimeout(timer);
    const ro = new ResizeObserver(() => measure(false));
    ro.observe(el);
    return () => {
      ro.disconnect();
      clearTimeout(timer);
    };
  }, []);

  // Zoom and pan: vertical within the map, horizontal without end (it wraps by one world).
  useEffect(() => {
    const svg = svgRef.current!;
    const z = d3zoom<SVGSVGElement, unknown>()
      .scaleExtent([1, 8])
      .extent(() => {
        const s = size.value ?? mapSize(0, 0);
        return [
          [0, 0],
          [s.w, s.h],
        ];
      })
      .clickDistance(5)
      .filter((event: Event) => {
        const e = event as MouseEvent;
        if (e.type === 'wheel') return !e.buttons;
        if (e.type === 'dblclick') return true;
        if (e.ctrlKey || e.button) return false;
        return !(e.target as Element | null)?.closest?.('.marker');
      })
      .constrain((t) => {
        const s = size.value;
        if (!s) return t;
        const x = wrapX(t.x, s.T, t.k);
        const y = clampY(t.y, s.R, s.h, t.k);
        return x === t.x && y === t.y ? t : zoomIdentity.translate(x, y).scale(t.k);
      })
      .on('zoom', (e: { transform: ZoomTransform }) => applyView(e.transform));
    zoomRef.current = z;
    const sel = select(svg);
    sel.call(z);
    const s = size.value;
    if (s) {
      const v = initialView(s);
      sel.call(z.transform, zoomIdentity.translate(v.x, v.y).scale(v.k));
      // The first view is there with the first paint.
      cancelAnimationFrame(frame.current);
      drawView();
    }
    return () => {
      sel.on('.zoom', null);
    };
  }, []);

  // After a size change the same view is constrained again to the new map.
  useSignalEffect(() => {
    const s = size.value;
    const z = zoomRef.current;
    if (!s || !z || !svgRef.current) return;
    const t = view.current;
    select(svgRef.current).call(z.transform, zoomIdentity.translate(t.x, t.y).scale(t.k));
  });

  // A click anywhere but on the open popup or a marker closes it.
  useEffect(() => {
    const onDown = (e: Event) => {
      const t = e.target as Element | null;
      if (t?.closest?.('.map-popup, .marker')) return;
      popup.value = null;
    };
    document.addEventListener('pointerdown', onDown);
    return () => document.removeEventListener('pointerdown', onDown);
  }, []);

  const s = size.value;
  const p = projection.value;
  const path = p ? geoPath(p) : null;
  // One path a country, not one for the world: a repaint of a small area (the pulsing rings,
  // a marker's hover) then fills and outlines the few countries under it, not every coast.
  const countryPaths = useMemo(
    () => (path ? worldCountries().features.map((f) => path(f) ?? '').filter((d) => d !== '') : []),
    [s?.T, s?.R],
  );
  const offsets = !s ? [] : handheld ? [0] : [-s.T, 0, s.T];

  const openCluster = (c: Cluster, copy: number) => {
    const t = view.current;
    const x = (c.x + copy) * t.k + t.x;
    const y = c.y * t.k + t.y;
    popup.value =
      c.servers.length === 1
        ? { kind: 'card', cluster: c, serverId: c.servers[0].id, x, y }
        : { kind: 'list', cluster: c, serverId: c.servers[0].id, x, y };
  };

  const you = userLocation.value;
  const youAt = you && p ? p([you.longitude, you.latitude]) : null;
  const info = connectionInfo.value;
  const route = isConnected.value && info && you && path ? routeHops(info, servers.value, [you.longitude, you.latitude]) : null;

  return (
    <div class="map" ref={box} data-testid="world-map">
      {/* Sized in pixels as measured, not in percent: a drawing of percent height is laid out
          again, every label of every marker with it, whenever anything else on the screen is
          (a figure of the latency chart changing every few seconds). */}
      <svg
        ref={svgRef}
        class={hidden.value ? 'map-svg hidden' : 'map-svg'}
        width={s ? s.w : '100%'}
        height={s ? s.h : '100%'}
        role="img"
        aria-label="World map"
      >
        <defs>
          {path && (
            <g id="world-countries" class="countries">
              {countryPaths.map((d, i) => (
                <path key={i} d={d} vector-effect="non-scaling-stroke" />
              ))}
            </g>
          )}
        </defs>
        <g ref={layer}>
          {offsets.map((dx) => (
            <use key={`w${dx}`} href="#world-countries" x={dx} />
          ))}
          {offsets.map((dx) => (
            <g key={`c${dx}`} transform={`translate(${dx},0)`}>
              {route && p && path && <Route hops={route.hops} split={route.split} project={p} path={path} />}
              {youAt && (
                <g transform={`translate(${youAt[0]},${youAt[1]})`}>
                  <g class="fixed you">
                    <circle r="4" class="pulse" />
                    <circle r="4" class="pulse late" />
                    <circle r="8" opacity="0.06" />
                    <circle r="5.5" fill="none" stroke="var(--accent)" opacity="0.5" />
                    <circle r="4.5" class="halo" />
                    <circle r="3" class="glow-dot" />
                    <circle r="1" class="centre" opacity="0.8" />
                  </g>
                </g>
              )}
              {clusters.value.map((c) => (
                <Marker key={c.servers[0].id} cluster={c} onOpen={() => openCluster(c, dx)} />
              ))}
            </g>
          ))}
        </g>
      </svg>
      {popup.value && s && <MapPopup popup={popup.value} map={{ width: box.current?.clientWidth || s.w, height: box.current?.clientHeight || s.h }} onPick={(id) => (popup.value = { ...popup.value!, kind: 'card', serverId: id })} onClose={() => (popup.value = null)} />}
    </div>
  );
}

function Route({
  hops,
  split,
  project,
  path,
}: {
  hops: { at: [number, number]; label: string; color: string }[];
  split: boolean;
  project: GeoProjection;
  path: ReturnType<typeof geoPath>;
}) {
  return (
    <g class="route">
      {hops.slice(1).map((h, i) => {
        const d = path({ type: 'LineString', coordinates: [hops[i].at, h.at] }) ?? '';
        return (
          <g key={`l${i}`}>
            <path d={d} stroke={h.color} class="route-glow" vector-effect="non-scaling-stroke" />
            <path d={d} stroke={h.color} class="route-line" vector-effect="non-scaling-stroke" />
          </g>
        );
      })}
      {hops.slice(1).map((h, i) => {
        const at = project(h.at);
        if (!at) return null;
        return (
          <g key={`h${i}`} transform={`translate(${at[0]},${at[1]})`}>
            <g class="fixed">
              <circle r="6" fill={h.color} opacity="0.12" />
              <circle r="4" fill="none" stroke={h.color} opacity="0.6" />
              {split && (
                <text y="-8" class="hop-label" fill={h.color}>
                  {h.label}
                </text>
              )}
            </g>
          </g>
        );
      })}
    </g>
  );
}

function Marker({ cluster, onOpen }: { cluster: Cluster; onOpen: () => void }) {
  const selected = selectedServerId.value;
  const info = connectionInfo.value;
  const color = markerColor(cluster, selected, info);
  const ids = cluster.servers.map((s) => s.id);
  const many = ids.length > 1;
  const inConnection = info !== null && (ids.includes(info.entry_server.id) || ids.includes(info.exit_server.id));
  const isSelected = selected !== null && ids.includes(selected);
  return (
    <g transform={`translate(${cluster.x},${cluster.y})`} class="marker" onClick={onOpen} data-testid="marker">
      <g class="fixed">
        {inConnection && <circle r="8" fill="none" stroke={BLUE} stroke-width="1.5" />}
        <circle r={many ? 10 : 8} fill={color} opacity="0.15" class="marker-glow" />
        {isSelected && <circle r="9" fill="none" stroke={BLUE} stroke-width="1.2" stroke-dasharray="2 2" />}
        <circle r={many ? 6 : 5} fill="none" stroke={color} opacity="0.45" />
        <circle r={many ? 4 : 3} fill={color} />
        <circle r={many ? 1.5 : 1} class="centre" opacity="0.3" />
        {many && (
          <text class="count" dy="0.35em">
            {cluster.servers.length}
          </text>
        )}
        <text class="marker-label" y="14">
          {clusterLabel(cluster)}
        </text>
        <circle r="14" fill="transparent" class="hit" />
      </g>
    </g>
  );
}

// The popup is laid out once at its own size, out of sight, then placed from that size and the
// map's: wholly inside the map, shrunk to it when the map is the smaller (its body scrolls and
// the card's button stays in view).
function MapPopup({
  popup,
  map,
  onPick,
  onClose,
}: {
  popup: NonNullable<Popup>;
  map: Box;
  onPick: (id: string) => void;
  onClose: () => void;
}) {
  const el = useRef<HTMLDivElement>(null);
  const content = `${popup.kind}:${popup.serverId}`;
  const natural = useSignal<{ content: string; size: Box } | null>(null);
  const measured = natural.value?.content === content ? natural.value.size : null;
  // Runs after every render; measures only the out-of-sight layout at the popup's own size.
  useLayoutEffect(() => {
    if (measured || !el.current) return;
    const r = el.current.getBoundingClientRect();
    natural.value = { content, size: { width: r.width, height: r.height } };
  });
  const place = measured ? placePopup(popup.x, popup.y, measured, map) : null;
  const style = place
    ? { left: `${place.left}px`, top: `${place.top}px`, width: `${place.width}px`, height: `${place.height}px` }
    : { left: '0px', top: '0px', visibility: 'hidden' };
  if (popup.kind === 'list') {
    return (
      <div ref={el} class="map-popup cluster-list card" style={style} role="listbox" aria-label="Servers here">
        {popup.cluster.servers.map((s) => (
          <button
            key={s.id}
            role="option"
            aria-selected={s.id === selectedServerId.value}
            class={`cluster-row ${s.id === selectedServerId.value ? 'selected' : ''}`}
            onClick={() => onPick(s.id)}
          >
            <span>{s.city}</span>
            <span class="mono" style={{ color: loadColor(loadPercent(s)) }}>
              {loadPercent(s)}%
            </span>
          </button>
        ))}
      </div>
    );
  }
  const s = popup.cluster.servers.find((x) => x.id === popup.serverId) ?? popup.cluster.servers[0];
  return <ServerCard server={s} style={style} cardRef={el} onClose={onClose} />;
}

function ServerCard({
  server: s,
  style,
  cardRef,
  onClose,
}: {
  server: RelayServer;
  style: Record<string, string | undefined>;
  cardRef: Ref<HTMLDivElement>;
  onClose: () => void;
}) {
  const pct = loadPercent(s);
  const lat = latencyOf(serverLatencies.value, s.id);
  const selected = selectedServerId.value === s.id;
  return (
    <div ref={cardRef} class="map-popup server-card card" style={style} data-testid="server-card">
      <div class="card-head">
        <div class="card-title">{s.city}</div>
        <button class="icon-btn close" aria-label="Close" onClick={onClose}>
          ×
        </button>
      </div>
      <div class="card-body">
        <ServerPlace server={s} />
        <div class="tiles">
          <LoadTile pct={pct} />
          <LatencyTile lat={lat} />
          <div class="tile">
            <span class="label">Clients</span>
            <span class="mono value">
              {s.current_clients}/{s.max_clients}
            </span>
          </div>
        </div>
        <CapacityBar label="Capacity" pct={pct} />
        <dl class="rows mono">
          <dt>Hostname</dt>
          <dd>{s.hostname}</dd>
          <dt>IP</dt>
          <dd>{s.public_ip}</dd>
          <dt>Ports</dt>
          <dd>
            WG:{s.wireguard_port} / Q:{s.quic_port}
          </dd>
        </dl>
      </div>
      <button
        class="primary wide"
        disabled={isConnected.value}
        onClick={() => {
          setSelectedServerId(s.id);
          onClose();
        }}
      >
        {selected ? 'Selected' : 'Select Server'}
      </button>
    </div>
  );
}
