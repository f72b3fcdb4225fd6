import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import * as api from '../api';
import type { ChannelStatus } from '../api';
import { connectTo } from '../actions';
import { useMonitor } from '../monitor';
import { bondingStateColor, connectionStatusColor, connectionStatusText, isHandheld, locationName } from '../rules';
import {
  connectionState,
  isConnected,
  isConnecting,
  preferences,
  selectedServerId,
  servers,
  setServers,
  setUserLocation,
  userLocation,
} from '../state';
import { usePoll, viewportWidth } from '../hooks';
import { CrossIcon, PowerIcon } from './icons';
import { InterfaceIcon, Switch } from './widgets';
import { LatencyChart, Speeds, StatusLine } from './MonitorViews';
import { WorldMap } from './WorldMap';
import './Home.css';

export const SERVER_REFRESH_MS = 30_000;

function ConnectButton({ wide, round }: { wide: boolean; round: number }) {
  const error = useSignal<string | null>(null);
  const state = connectionState.value;
  const text = connectionStatusText(state);
  const color = connectionStatusColor(state);
  const connected = isConnected.value;
  const connecting = isConnecting.value;
  const click = async () => {
    error.value = null;
    try {
      if (connected) await api.disconnect();
      else if (connecting) return;
      else await connectTo(selectedServerId.value);
    } catch (e) {
      error.value = String(e);
    }
  };
  const label = connected ? 'Disconnect from VPN' : 'Connect to VPN';
  const disabled = state === 'disconnecting';
  return (
    <div class={`connect ${wide ? 'round' : 'bar'}`}>
      {wide ? (
        <>
          <button
            class={`connect-button ${connected ? 'on' : ''} ${connecting ? 'pulsing' : ''}`}
            style={{ width: `${round}px`, height: `${round}px`, borderColor: color, color }}
            aria-label={label}
            title={label}
            disabled={disabled}
            onClick={() => void click()}
          >
            {connecting && <span class="ring" style={{ borderColor: color }} />}
            <PowerIcon size={round / 3} />
          </button>
          <div class="connect-status" style={{ color }} data-testid="connect-status">
            {text}
          </div>
        </>
      ) : (
        <button
          class={`connect-bar ${connecting ? 'pulsing' : ''}`}
          style={{ borderColor: color }}
          aria-label={label}
          disabled={disabled}
          onClick={() => void click()}
        >
          <PowerIcon size={18} style={{ color }} />
          <span class="connect-status" style={{ color }} data-testid="connect-status">
            {text}
          </span>
          <span class="bar-location">{locationName(servers.value, selectedServerId.value)}</span>
        </button>
      )}
      {error.value && (
        <div class="connect-error" role="alert">
          <div>
            <div class="err-title">Connection Error</div>
            <div class="err-text">{error.value}</div>
          </div>
          <button class="icon-btn" aria-label="Close error" onClick={() => (error.value = null)}>
            <CrossIcon size={14} />
          </button>
        </div>
      )}
    </div>
  );
}

export function BondingPanel({ channels, onToggled }: { channels: ChannelStatus[]; onToggled?: () => void }) {
  if (channels.length === 0) {
    return (
      <div class="card bonding-panel" data-testid="bonding-panel">
        <div class="dim">Bonding Disabled</div>
      </div>
    );
  }
  return (
    <div class="card bonding-panel" data-testid="bonding-panel">
      <div class="card-heading">Network Interfaces</div>
      {channels.map((c) => (
        <div key={c.id} class={`channel ${c.enabled ? '' : 'off'}`}>
          <InterfaceIcon type={c.interface_type} />
          <span class="name">{c.name}</span>
          <span class="state mono" style={{ color: bondingStateColor(c.state) }}>
            {c.state}
          </span>
          <span class="figures mono">
            {c.rtt_ms}ms {c.throughput_kbps} kbps {c.loss_pct.toFixed(1)}% loss
          </span>
          <Switch
            on={c.enabled}
            label={`${c.enabled ? 'Disable' : 'Enable'} ${c.name} interface`}
            title={c.enabled ? 'Disable interface' : 'Enable interface'}
            onChange={() =>
              api
                .toggleChannelEnabled(c.id, !c.enabled)
                .then(() => onToggled?.(), (e) => console.error('Failed to toggle the channel:', e))
            }
          />
        </div>
      ))}
    </div>
  );
}

export function Home() {
  const monitor = useMonitor();
  useEffect(() => {
    api.fetchServers().then(setServers, (e) => console.error('Failed to fetch servers:', e));
    if (!userLocation.value) {
      api.getUserLocation().then(setUserLocation, (e) => console.error('Failed to get user location:', e));
    }
  }, []);
  usePoll(() => void api.fetchServers().then(setServers, () => {}), SERVER_REFRESH_MS, { now: false, whileHidden: true });
  const width = viewportWidth.value;
  const wide = width >= 768;
  const mode = preferences.value.bonding_mode;
  const showBonding = wide && isConnected.value && !!mode && mode !== 'None';
  return (
    <div class={`home ${wide ? 'wide' : 'narrow'}`}>
      <div class="home-top">
        <WorldMap handheld={isHandheld(navigator.userAgent)} />
        <div class="home-side">
          <ConnectButton wide={wide} round={width >= 1024 ? 176 : 144} />
          {wide && (
            <div class="card location-card">
              <div class="label">Location</div>
              <div class="location" data-testid="location">
                {locationName(servers.value, selectedServerId.value)}
              </div>
            </div>
          )}
          {showBonding && (
            <BondingPanel channels={monitor.bondingChannels.value} onToggled={() => void monitor.refreshChannels()} />
          )}
        </div>
      </div>
      <div class="home-monitor card">
        <StatusLine monitor={monitor} />
        <LatencyChart monitor={monitor} />
        <Speeds monitor={monitor} />
      </div>
    </div>
  );
}
