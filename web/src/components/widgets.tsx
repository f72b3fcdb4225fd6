// The small pieces several screens share: titled cards, setting rows, the switch, the figure
// tiles and the interface symbol. Screens import from here; nothing here imports a screen.
import type { ComponentChildren } from 'preact';
import type { RelayServer } from '../api';
import { latencyColor, loadColor, statusColor } from '../rules';
import { CellularIcon, EthernetIcon, PlugIcon, WifiIcon } from './icons';
import './widgets.css';

export function Card({ title, children, testid }: { title: string; children: ComponentChildren; testid?: string }) {
  return (
    <section class="card settings-card" data-testid={testid}>
      <h2 class="card-heading">{title}</h2>
      {children}
    </section>
  );
}

// A setting: its label and description on the left, its control on the right.
export function SettingRow({ label, description, children }: { label: string; description?: ComponentChildren; children: ComponentChildren }) {
  return (
    <div class="setting-row">
      <div class="setting-text">
        <div class="setting-label">{label}</div>
        {description && <div class="setting-desc">{description}</div>}
      </div>
      {children}
    </div>
  );
}

export function SwitchRow({ label, description, on, onChange }: { label: string; description: string; on: boolean; onChange: (v: boolean) => void }) {
  return (
    <SettingRow label={label} description={description}>
      <Switch on={on} label={label} onChange={onChange} />
    </SettingRow>
  );
}

export function ChoiceRow({
  label,
  description,
  value,
  options,
  onChange,
}: {
  label: string;
  description: string;
  value: string;
  options: [string, string][];
  onChange: (v: string) => void;
}) {
  return (
    <SettingRow label={label} description={description}>
      <select aria-label={label} value={value} onChange={(e) => onChange(e.currentTarget.value)}>
        {options.map(([text, v]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
    </SettingRow>
  );
}

export function Switch({ on, label, title, onChange }: { on: boolean; label: string; title?: string; onChange: (on: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      title={title}
      class={`switch ${on ? 'on' : ''}`}
      onClick={() => onChange(!on)}
    >
      <span class="knob" />
    </button>
  );
}

export function InterfaceIcon({ type, size = 16 }: { type: string; size?: number }) {
  if (type === 'WiFi') return <WifiIcon size={size} />;
  if (type === 'Ethernet') return <EthernetIcon size={size} />;
  if (type === 'Cellular') return <CellularIcon size={size} />;
  return <PlugIcon size={size} />;
}

// The figure tiles of the server card on the map and the server list's detail panel.
export function LoadTile({ pct }: { pct: number }) {
  return (
    <div class="tile">
      <span class="label">Load</span>
      <span class="mono value" style={{ color: loadColor(pct) }}>
        {pct}%
      </span>
    </div>
  );
}

// `lat` is undefined until the server has been measured.
export function LatencyTile({ lat }: { lat: number | undefined }) {
  return (
    <div class="tile">
      <span class="label">Latency</span>
      {lat === undefined ? (
        <span class="mono value unmeasured">
          --
        </span>
      ) : (
        <span class="mono value" style={{ color: latencyColor(lat) }}>
          {lat}ms
        </span>
      )}
    </div>
  );
}

// Where a server is ("{region} · {country_code}") and its status: a dot and the status text,
// both in the status colour.
export function ServerPlace({ server: s }: { server: RelayServer }) {
  const color = statusColor(s.status);
  return (
    <>
      <div class="card-sub">
        {s.region} · {s.country_code}
      </div>
      <div class="card-status">
        <span class="dot" style={{ background: color }} />
        <span style={{ color }}>{s.status}</span>
      </div>
    </>
  );
}

// A bar filled to the load percent in the load colour, under its label (and the figure, when
// `figure` is set).
export function CapacityBar({ label, pct, figure = false }: { label: string; pct: number; figure?: boolean }) {
  return (
    <div class="capacity">
      <span class="label">{label}</span>
      {figure && <span class="mono">{pct}%</span>}
      <span class="bar">
        <span style={{ width: `${Math.min(100, pct)}%`, background: loadColor(pct) }} />
      </span>
    </div>
  );
}
