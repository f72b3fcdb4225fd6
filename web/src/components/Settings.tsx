import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { usePoll } from '../hooks';
import * as api from '../api';
import type { PagePreferences, ChannelStatus, LocalInterface } from '../api';
import { loadAdblock, loadStoredPreferences, savePreference, signOut } from '../actions';
import { checkUpdates } from '../startup';
import { interfaceStateColor, isHandheld, planFeatures, subscriptionLine, userInitial } from '../rules';
import { appVersion, isConnected, planDisplayName, preferences, subscription, updateInfo, user } from '../state';
import { AdblockTab } from './AdblockTab';
import { Card, ChoiceRow, InterfaceIcon, SettingRow, Switch, SwitchRow } from './widgets';
import './Settings.css';

const TABS = [
  ['connection', 'Connection'],
  ['system', 'System'],
  ['adblock', 'Ad Blocker'],
  ['appearance', 'Appearance'],
  ['security', 'Security'],
  ['account', 'Account'],
] as const;
type Tab = (typeof TABS)[number][0];

const pref = <K extends keyof PagePreferences>(k: K) => preferences.value[k];

function Interfaces({ locals, channels }: { locals: LocalInterface[]; channels: ChannelStatus[] }) {
  const live = isConnected.value && channels.length > 0;
  return (
    <Card title="Network Interfaces" testid="interfaces">
      <p class="setting-desc">
        {isConnected.value ? 'Toggle which connections are used for bonding' : 'These interfaces will be used when you connect'}
      </p>
      {live ? (
        channels.map((c) => (
          <div key={c.id} class={`iface ${c.enabled ? '' : 'off'}`}>
            <InterfaceIcon type={c.interface_type} />
            <span class="name">{c.name}</span>
            <span class="state" style={{ color: interfaceStateColor(c.state) }}>
              {c.state}
            </span>
            <span class="figures mono">
              {c.rtt_ms}ms · {c.throughput_kbps} kbps · {c.loss_pct.toFixed(1)}% loss
            </span>
            <Switch
              on={c.enabled}
              label={`${c.enabled ? 'Disable' : 'Enable'} ${c.name}`}
              onChange={() =>
                api
                  .toggleChannelEnabled(c.id, !c.enabled)
                  .catch((e) => console.error('Failed to toggle the channel:', e))
                  .then(() => pollNow?.())
              }
            />
          </div>
        ))
      ) : locals.length === 0 ? (
        <div class="dim">No network interfaces found</div>
      ) : (
        locals.map((i) => (
          <div key={i.name} class="iface">
            <InterfaceIcon type={i.interface_type} />
            <span class="name">{i.name}</span>
            {i.ip && <span class="mono ip">{i.ip}</span>}
            <span class="state" style={{ color: interfaceStateColor('Available') }}>
              Available
            </span>
          </div>
        ))
      )}
    </Card>
  );
}

let pollNow: (() => void) | null = null;

function ConnectionTab({ locals, channels }: { locals: LocalInterface[]; channels: ChannelStatus[] }) {
  const mode = pref('bonding_mode');
  return (
    <>
      <Card title="Channel Bonding">
        <ChoiceRow
          label="Bonding Mode"
          description="How multiple network interfaces are combined"
          value={mode || 'Speed'}
          options={[
            ['Disabled', 'None'],
            ['Speed (Load Balancing)', 'Speed'],
            ['Redundant (Low Latency)', 'Redundant'],
            ['Quality (Smart Routing)', 'Quality'],
          ]}
          onChange={(v) => savePreference('bonding_mode', v)}
        />
      </Card>
      <Card title="Startup">
        <SwitchRow
          label="Auto-connect on launch"
          description="Connect to the last server when the app starts"
          on={!!pref('auto_connect_on_launch')}
          onChange={(v) => savePreference('auto_connect_on_launch', v)}
        />
      </Card>
      {mode && mode !== 'None' && <Interfaces locals={locals} channels={channels} />}
    </>
  );
}

function SystemTab() {
  return (
    <>
      <Card title="Behavior">
        <SwitchRow
          label="Launch on startup"
          description="Start Corvane when you log in"
          on={!!pref('launch_on_startup')}
          onChange={(v) => savePreference('launch_on_startup', v)}
        />
        <SwitchRow
          label="Minimize to tray"
          description="Keep running in the background when closed"
          on={!!pref('minimize_to_tray_on_close')}
          onChange={(v) => savePreference('minimize_to_tray_on_close', v)}
        />
      </Card>
      <Card title="Alerts">
        <SwitchRow
          label="Notifications"
          description="Show alerts on connect and disconnect"
          on={!!pref('notifications_enabled')}
          onChange={(v) => savePreference('notifications_enabled', v)}
        />
      </Card>
    </>
  );
}

function AppearanceTab() {
  return (
    <Card title="Theme">
      <ChoiceRow
        label="Color Scheme"
        description="Choose the application theme"
        value={pref('theme') || 'system'}
        options={[
          ['System Default', 'system'],
          ['Dark', 'dark'],
          ['Light', 'light'],
        ]}
        onChange={(v) => savePreference('theme', v)}
      />
    </Card>
  );
}

function SecurityTab() {
  return (
    <>
      <Card title="Protection">
        <SwitchRow
          label="Kill Switch"
          description="Block all internet if VPN connection drops"
          on={!!pref('kill_switch_enabled')}
          onChange={(v) => savePreference('kill_switch_enabled', v)}
        />
      </Card>
      <Card title="DNS">
        <label class="field">
          <span>Custom DNS Servers</span>
          <input
            type="text"
            class="mono"
            placeholder="e.g. 1.1.1.1, 8.8.8.8"
            value={pref('custom_dns') ?? ''}
            onInput={(e) => {
              const text = e.currentTarget.value;
              savePreference('custom_dns', text === '' ? null : text);
            }}
          />
        </label>
      </Card>
    </>
  );
}

function AccountTab() {
  const email = user.value?.email;
  const line = subscriptionLine(subscription.value);
  const features = planFeatures(subscription.value);
  const info = updateInfo.value;
  return (
    <>
      <Card title="Profile" testid="profile">
        <div class="profile">
          <span class="avatar big">{userInitial(email)}</span>
          <div>
            <div class="email">{email}</div>
            <div class="sub-status">
              <span class="dot" style={{ background: line.color }} />
              <span>{line.text}</span>
            </div>
          </div>
        </div>
        {features.length > 0 && (
          <ul class="features">
            {features.map((f, i) => (
              <li key={i}>{f}</li>
            ))}
          </ul>
        )}
        <button class="danger-outline" onClick={() => void signOut()}>
          Sign Out
        </button>
      </Card>
      <Card title="Application">
        <div class="app-line">
          <span class="brand">Corvane</span>
          <span class="mono dim">Version {appVersion.value ?? '--'}</span>
          <span class="mono plan-badge">{planDisplayName.value.toUpperCase()}</span>
        </div>
      </Card>
      <Card title="Updates">
        <SettingRow label="Software Updates" description={info?.update_available ? `v${info.latest_version} available` : "You're up to date"}>
          <button class="outline" onClick={() => void checkUpdates()}>
            Check for Updates
          </button>
        </SettingRow>
      </Card>
    </>
  );
}

export function Settings() {
  const tab = useSignal<Tab>('connection');
  const locals = useSignal<LocalInterface[]>([]);
  const channels = useSignal<ChannelStatus[]>([]);
  const pollInterfaces = async () => {
    try {
      locals.value = await api.getLocalInterfaces();
    } catch {
      // The last list stays.
    }
    if (isConnected.value) {
      try {
        channels.value = await api.getBondingStatus();
      } catch {
        // The last list stays.
      }
    } else {
      channels.value = [];
    }
  };
  useEffect(() => {
    loadStoredPreferences().catch(() => {});
    pollNow = () => void pollInterfaces();
    return () => {
      pollNow = null;
    };
  }, []);
  usePoll(() => void pollInterfaces(), isHandheld(navigator.userAgent) ? 10_000 : 3_000);
  useEffect(() => void loadAdblock(), []);
  return (
    <div class="settings">
      <div class="tabs" role="tablist">
        {TABS.map(([id, label]) => (
          <button key={id} role="tab" aria-selected={tab.value === id} class={`tab ${tab.value === id ? 'active' : ''}`} onClick={() => (tab.value = id)}>
            {label}
          </button>
        ))}
      </div>
      <div class="tab-body">
        {tab.value === 'connection' && <ConnectionTab locals={locals.value} channels={channels.value} />}
        {tab.value === 'system' && <SystemTab />}
        {tab.value === 'adblock' && <AdblockTab />}
        {tab.value === 'appearance' && <AppearanceTab />}
        {tab.value === 'security' && <SecurityTab />}
        {tab.value === 'account' && <AccountTab />}
      </div>
    </div>
  );
}
