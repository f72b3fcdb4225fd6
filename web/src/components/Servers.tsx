import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import * as api from '../api';
import type { RelayServer } from '../api';
import { loadStoredFavorites, toggleFavorite } from '../actions';
import {
  filterServers,
  headerFigures,
  latencyColor,
  latencyOf,
  loadColor,
  loadPercent,
  regionGroups,
  statusColor,
} from '../rules';
import {
  favorites,
  isConnected,
  recentConnections,
  selectedServerId,
  serverLatencies,
  servers,
  setSelectedServerId,
  setServerLatencies,
  setServers,
} from '../state';
import { usePoll, viewportWidth } from '../hooks';
import { ChevronIcon, CrossIcon, SearchIcon } from './icons';
import { CapacityBar, LatencyTile, LoadTile, ServerPlace } from './widgets';
import './Servers.css';

export const PING_REFRESH_MS = 60_000;
export const LIST_REFRESH_MS = 30_000;

const refreshServers = () => api.fetchServers().then(setServers, (e) => console.error('Failed to fetch servers:', e));
const refreshLatencies = () =>
  api.pingServers().then(setServerLatencies, (e) => console.error('Failed to ping servers:', e));

function select(id: string) {
  if (isConnected.value) return;
  setSelectedServerId(id);
}

function Star({ id, labels }: { id: string; labels: [string, string] }) {
  const fav = favorites.value.includes(id);
  return (
    <button
      class={`star ${fav ? 'on' : ''}`}
      aria-label={fav ? labels[0] : labels[1]}
      title={fav ? labels[0] : labels[1]}
      onClick={(e) => {
        e.stopPropagation();
        toggleFavorite(id);
      }}
      onKeyDown={(e) => e.stopPropagation()}
    >
      {fav ? '★' : '☆'}
    </button>
  );
}

function Row({ s }: { s: RelayServer }) {
  const selected = selectedServerId.value === s.id;
  const locked = isConnected.value && !selected;
  const lat = latencyOf(serverLatencies.value, s.id);
  const pct = loadPercent(s);
  return (
    <div
      role="button"
      tabIndex={locked ? -1 : 0}
      aria-label={`Select ${s.city} server`}
      aria-disabled={locked}
      class={`server-row ${selected ? 'selected' : ''} ${locked ? 'locked' : ''}`}
      onClick={() => select(s.id)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') select(s.id);
      }}
      data-testid="server-row"
    >
      <span class="dot" style={{ background: statusColor(s.status) }} />
      <span class="city">{s.city}</span>
      <span class="host mono">{s.hostname}</span>
      <span class="spacer" />
      {lat !== undefined && (
        <span class="mono lat" style={{ color: latencyColor(lat) }}>
          {lat}ms
        </span>
      )}
      <span class="mono load">
        <span class="dot small" style={{ background: loadColor(pct) }} />
        {pct}%
      </span>
      <Star id={s.id} labels={['Unfavorite', 'Favorite']} />
    </div>
  );
}

function Section({ id, title, count, open, onToggle, list }: { id: string; title: string; count: number; open: boolean; onToggle: () => void; list: RelayServer[] }) {
  return (
    <section class="server-section" data-section={id}>
      <button class={`section-title ${open ? 'open' : ''}`} aria-expanded={open} onClick={onToggle}>
        <ChevronIcon size={14} class="arrow" />
        <span>{title}</span>
        <span class="count mono">{count}</span>
      </button>
      {open && list.map((s) => <Row key={s.id} s={s} />)}
    </section>
  );
}

function Detail() {
  const all = servers.value;
  const s = all.find((x) => x.id === selectedServerId.value) ?? all[0];
  if (!s) {
    return (
      <aside class="detail card">
        <div class="dim">Select a server</div>
      </aside>
    );
  }
  const pct = loadPercent(s);
  const lat = latencyOf(serverLatencies.value, s.id);
  const selected = selectedServerId.value === s.id;
  const healthy = s.status === 'online';
  return (
    <aside class="detail card" data-testid="server-detail">
      <h2 class="detail-title">{s.city}</h2>
      <ServerPlace server={s} />
      <div class="tiles four">
        <div class="tile">
          <span class="label">Connections</span>
          <span class="mono value">
            {s.current_clients} / {s.max_clients}
          </span>
        </div>
        <LoadTile pct={pct} />
        <LatencyTile lat={lat} />
        <div class="tile">
          <span class="label">Status</span>
          <span class={`mono value ${healthy ? 'healthy' : 'unhealthy'}`}>
            {healthy ? 'Healthy' : 'Degraded'}
          </span>
        </div>
      </div>
      <CapacityBar label="Capacity Usage" pct={pct} figure />
      <div class="label section-label">Node Details</div>
      <dl class="rows mono">
        <dt>Hostname</dt>
        <dd>{s.hostname}</dd>
        <dt>Public IP</dt>
        <dd>{s.public_ip}</dd>
        <dt>Port (WireGuard)</dt>
        <dd>{s.wireguard_port}</dd>
        <dt>Port (QUIC)</dt>
        <dd>{s.quic_port}</dd>
        <dt>Coordinates</dt>
        <dd>
          {s.latitude.toFixed(2)}, {s.longitude.toFixed(2)}
        </dd>
      </dl>
      <div class="detail-actions">
        <button class="primary" disabled={isConnected.value} onClick={() => select(s.id)}>
          {selected ? 'Selected' : 'Select Server'}
        </button>
        <Star id={s.id} labels={['Remove from favorites', 'Add to favorites']} />
      </div>
    </aside>
  );
}

export function Servers() {
  const search = useSignal('');
  const closed = useSignal<Record<string, boolean>>({});
  useEffect(() => {
    void refreshServers().then(() => void refreshLatencies());
    loadStoredFavorites().catch(() => {});
  }, []);
  usePoll(() => void refreshServers(), LIST_REFRESH_MS, { now: false, whileHidden: true });
  usePoll(() => void refreshLatencies(), PING_REFRESH_MS, { now: false, whileHidden: true });
  const all = servers.value;
  const filtered = filterServers(all, search.value);
  const favs = filtered.filter((s) => favorites.value.includes(s.id));
  const byId = new Map(all.map((s) => [s.id, s]));
  const recent = search.value.trim()
    ? []
    : recentConnections.value
        .map((r) => byId.get(r.server_id))
        .filter((s): s is RelayServer => s !== undefined)
        .slice(0, 5);
  const groups = regionGroups(filtered);
  const figures = headerFigures(all);
  const wide = viewportWidth.value >= 768;
  const isOpen = (k: string) => !closed.value[k];
  const toggle = (k: string) => (closed.value = { ...closed.value, [k]: isOpen(k) });
  return (
    <div class={`servers ${wide ? 'wide' : ''}`}>
      <div class="servers-main">
        <header class="servers-head">
          <div>
            <h1>Global Servers</h1>
            <div class="sub mono">Live Node Readout</div>
          </div>
          {wide && (
            <div class="figures">
              <div class="figure">
                <span class="label">Nodes</span>
                <span class="mono value nodes">
                  {figures.nodes}
                </span>
              </div>
              <div class="figure">
                <span class="label">Load</span>
                <span class="mono value" style={{ color: loadColor(figures.load) }}>
                  {figures.load}%
                </span>
              </div>
              <div class="figure">
                <span class="label">Capacity</span>
                <span class="mono value">{figures.capacity}</span>
              </div>
            </div>
          )}
        </header>
        <div class="search">
          <SearchIcon size={14} />
          <input
            type="search"
            aria-label="Search servers"
            placeholder="Search..."
            value={search.value}
            onInput={(e) => (search.value = e.currentTarget.value)}
          />
          {search.value && (
            <button class="icon-btn" aria-label="Clear" onClick={() => (search.value = '')}>
              <CrossIcon size={12} />
            </button>
          )}
        </div>
        <div class="server-list">
          {favs.length > 0 && (
            <Section id="favorites" title="Favorites" count={favs.length} open={isOpen('favorites')} onToggle={() => toggle('favorites')} list={favs} />
          )}
          {recent.length > 0 && (
            <Section id="recent" title="Recent" count={recent.length} open={isOpen('recent')} onToggle={() => toggle('recent')} list={recent} />
          )}
          {groups.map((g) => (
            <Section key={g.region} id={g.region} title={g.region} count={g.servers.length} open={isOpen(g.region)} onToggle={() => toggle(g.region)} list={g.servers} />
          ))}
          {filtered.length === 0 && <div class="empty dim">{search.value ? 'No match' : 'No relays'}</div>}
        </div>
      </div>
      {wide && <Detail />}
    </div>
  );
}
