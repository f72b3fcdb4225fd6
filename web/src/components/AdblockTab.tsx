import { useSignal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import * as api from '../api';
import { refreshAdblock, savePreference } from '../actions';
import { clockTime, dataSaved } from '../rules';
import { adblockStats, adblockWhitelist, preferences } from '../state';
import { RefreshIcon } from './icons';
import { Card, ChoiceRow, SettingRow, SwitchRow } from './widgets';

export const CA_RESET_MS = 3_000;
export const FILTER_LINE_MS = 4_000;

// A short-lived text that goes back to its resting value after `ms`; the timer dies with the tab.
function useTransient<T>(rest: T, ms: number) {
  const value = useSignal<T>(rest);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const set = (v: T, reset: boolean) => {
    clearTimeout(timer.current);
    value.value = v;
    if (reset) timer.current = setTimeout(() => (value.value = rest), ms);
  };
  return [value, set] as const;
}

export function AdblockTab() {
  const enabled = !!preferences.value.adblock_enabled;
  const stats = adblockStats.value;
  const error = useSignal<string | null>(null);
  const domain = useSignal('');
  const [caText, setCaText] = useTransient('Install Root CA', CA_RESET_MS);
  const [filterLine, setFilterLine] = useTransient<string | null>(null, FILTER_LINE_MS);

  const toggle = async (on: boolean) => {
    error.value = null;
    savePreference('adblock_enabled', on);
    try {
      await (on ? api.enableAdblock() : api.disableAdblock());
    } catch (e) {
      console.error(on ? 'Failed to enable the ad blocker:' : 'Failed to disable the ad blocker:', e);
      error.value = String(e);
    }
    await refreshAdblock();
  };

  const setLevel = (level: string) => {
    savePreference('adblock_filter_level', level);
    api.setAdblockFilterLevel(level).catch((e) => console.error('Failed to set the filter level:', e));
  };

  const installCa = async () => {
    setCaText('Installing...', false);
    try {
      await api.installAdblockCa();
      setCaText('Installed!', true);
    } catch {
      setCaText('Failed', true);
    }
  };

  const updateFilters = async () => {
    setFilterLine('Updating...', false);
    try {
      const n = await api.updateAdblockFilters();
      setFilterLine(`Loaded ${n} rules`, true);
    } catch {
      setFilterLine('Failed', true);
    }
  };

  const setDebug = async (on: boolean) => {
    try {
      await api.setAdblockDebugLogging(on);
    } catch (e) {
      console.error('Failed to switch the live log:', e);
    }
    await refreshAdblock();
  };

  const add = async (e: Event) => {
    e.preventDefault();
    const d = domain.value.trim();
    if (!d) return;
    try {
      await api.addAdblockWhitelist(d);
    } catch {
      return;
    }
    domain.value = '';
    await refreshAdblock();
  };

  const remove = async (d: string) => {
    try {
      await api.removeAdblockWhitelist(d);
    } catch (e) {
      console.error('Failed to remove the domain:', e);
    }
    await refreshAdblock();
  };

  const debug = !!stats?.debug_logging_enabled;
  const entries = [...(stats?.recent_blocked ?? [])].reverse();
  return (
    <>
      <Card title="Ad Blocker" testid="adblock-card">
        <SwitchRow label="Enable Ad Blocker" description="Block ads and trackers system-wide" on={enabled} onChange={(v) => void toggle(v)} />
        {error.value && (
          <div class="form-error" role="alert">
            {error.value}
          </div>
        )}
        {enabled && (
          <ChoiceRow
            label="Filter Level"
            description="How aggressively to block traffic"
            value={preferences.value.adblock_filter_level || 'Standard'}
            options={[
              ['Basic (Fastest)', 'Basic'],
              ['Standard (Recommended)', 'Standard'],
              ['Strict (Max privacy)', 'Strict'],
            ]}
            onChange={setLevel}
          />
        )}
      </Card>
      {enabled && (
        <>
          <Card title="Statistics" testid="adblock-stats">
            <div class="stats">
              <div class="figure">
                <span class="label">Blocked</span>
                <span class="mono value">{stats?.requests_blocked ?? 0}</span>
              </div>
              <div class="figure">
                <span class="label">Block Rate</span>
                <span class="mono value">{stats?.block_rate_percent ?? 0}%</span>
              </div>
              <div class="figure">
                <span class="label">Data Saved</span>
                <span class="mono value">{dataSaved(stats?.bytes_saved)}</span>
              </div>
            </div>
          </Card>
          <Card title="Advanced">
            <SettingRow label="Cosmetic Filtering" description="HTTPS content filtering via root CA">
              <button class="outline" disabled={caText.value === 'Installing...'} onClick={() => void installCa()}>
                {caText.value}
              </button>
            </SettingRow>
            <SettingRow label="Filter Lists" description={filterLine.value && <span class="mono">{filterLine.value}</span>}>
              <button class="outline" onClick={() => void updateFilters()}>
                Update Now
              </button>
            </SettingRow>
            <SwitchRow label="Debug Live Log" description="View blocked/allowed requests in real-time" on={debug} onChange={(v) => void setDebug(v)} />
          </Card>
          <Card title="Whitelist Domains" testid="whitelist">
            <p class="setting-desc">Domains that bypass all blocking.</p>
            <form class="whitelist-form" onSubmit={(e) => void add(e)}>
              <input
                type="text"
                class="mono"
                aria-label="Domain"
                placeholder="example.com"
                value={domain.value}
                onInput={(e) => (domain.value = e.currentTarget.value)}
              />
              <button type="submit" class="primary small">
                Add
              </button>
            </form>
            <ul class="whitelist">
              {adblockWhitelist.value.map((d) => (
                <li key={d}>
                  <span class="mono">{d}</span>
                  <button class="icon-btn" aria-label={`Remove ${d}`} onClick={() => void remove(d)}>
                    ×
                  </button>
                </li>
              ))}
            </ul>
          </Card>
          {debug && (
            <Card title="Live Traffic" testid="live-traffic">
              <button class="outline small refresh" onClick={() => void refreshAdblock()}>
                <RefreshIcon size={12} />
                Refresh
              </button>
              {entries.length === 0 ? (
                <div class="dim">No recent activity</div>
              ) : (
                <ul class="live-log mono">
                  {entries.map((e, i) => (
                    <li key={i}>
                      <span class="time">{clockTime(e.timestamp)}</span>
                      {e.filter_rule !== null ? <span class="block">BLOCK</span> : <span class="allow">ALLOW</span>}
                      <span class="url">{e.url}</span>
                      {e.filter_rule !== null && <span class="rule">{e.filter_rule}</span>}
                    </li>
                  ))}
                </ul>
              )}
            </Card>
          )}
        </>
      )}
    </>
  );
}
