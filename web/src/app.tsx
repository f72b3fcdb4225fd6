import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { app, appWindow, invoke, listen } from './bridge';
import { applyTheme } from './theme';

export type ConnectionState =
  | 'disconnected'
  | 'connecting'
  | 'connected'
  | 'disconnecting'
  | 'reconnecting'
  | { error: { message: string } };

export interface AppPreferences {
  auto_connect_on_launch?: boolean;
  launch_on_startup?: boolean;
  kill_switch_enabled?: boolean;
  notifications_enabled?: boolean;
  custom_dns?: string | null;
  minimize_to_tray_on_close?: boolean;
  bonding_mode?: string;
  theme?: string;
  [key: string]: unknown;
}

export const version = signal<string | null>(null);
export const preferences = signal<AppPreferences | null>(null);
export const preferencesError = signal<string | null>(null);
export const connectionState = signal<ConnectionState>('disconnected');
export const maximized = signal(false);
export const eventLog = signal<{ name: string; text: string }[]>([]);

function logEvent(name: string, text: string) {
  eventLog.value = [...eventLog.value.slice(-19), { name, text }];
}

// The authorization code is one-time and is never shown; the page notes only that it came.
export function describeCallback(url: string): string {
  try {
    const u = new URL(url);
    const code = u.searchParams.get('code');
    const where = `${u.protocol}//${u.host}${u.pathname}`;
    return code ? `${where} (authorization code received)` : `${where} (no authorization code)`;
  } catch {
    return 'unreadable URL';
  }
}

export function describeState(s: ConnectionState): string {
  return typeof s === 'string' ? s : `error: ${s.error.message}`;
}

async function refreshMaximized() {
  try {
    maximized.value = await appWindow.isMaximized();
  } catch (e) {
    console.error('Failed to read the window state:', e);
  }
}

export async function startPage(): Promise<() => void> {
  applyTheme(undefined);
  const unlisten: (() => void)[] = [];
  try {
    version.value = await app.getVersion();
  } catch (e) {
    console.error('Failed to read the version:', e);
  }
  try {
    const prefs = await invoke<AppPreferences>('load_preferences');
    preferences.value = prefs;
    applyTheme(prefs.theme);
  } catch (e) {
    preferencesError.value = String(e);
    console.error('Failed to load preferences on startup:', e);
  }
  unlisten.push(
    await listen<ConnectionState>('connection-state-changed', (e) => {
      connectionState.value = e.payload;
      logEvent(e.event, describeState(e.payload));
    }),
  );
  unlisten.push(await listen<null>('tray-connect', (e) => logEvent(e.event, 'requested from the tray')));
  unlisten.push(await listen<null>('tray-disconnect', (e) => logEvent(e.event, 'requested from the tray')));
  unlisten.push(await listen<string>('oauth-callback', (e) => logEvent(e.event, describeCallback(e.payload))));
  await refreshMaximized();
  const onResize = () => void refreshMaximized();
  window.addEventListener('resize', onResize);
  return () => {
    window.removeEventListener('resize', onResize);
    unlisten.forEach((u) => u());
  };
}

function TitleBar() {
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0) return;
    if (e.detail === 2) {
      appWindow.toggleMaximize().catch((err) => console.error(err));
    } else {
      appWindow.startDragging().catch((err) => console.error(err));
    }
  };
  const isMax = maximized.value;
  return (
    <div class="titlebar">
      <div class="drag" onMouseDown={onMouseDown}>
        <span class="dot" />
        Corvane
      </div>
      <button title="Minimize" aria-label="Minimize window" onClick={() => appWindow.minimize()}>
        <svg width="10" height="10" viewBox="0 0 10 10"><path d="M0 5h10" stroke="currentColor" /></svg>
      </button>
      <button
        title={isMax ? 'Restore Down' : 'Maximize'}
        aria-label={isMax ? 'Restore down window' : 'Maximize window'}
        onClick={() => (isMax ? appWindow.unmaximize() : appWindow.maximize())}
      >
        <svg width="10" height="10" viewBox="0 0 10 10">
          <rect x="0.5" y="0.5" width="9" height="9" fill="none" stroke="currentColor" />
        </svg>
      </button>
      <button class="close" title="Close" aria-label="Close window" onClick={() => appWindow.close()}>
        <svg width="10" height="10" viewBox="0 0 10 10"><path d="M0 0l10 10M10 0L0 10" stroke="currentColor" /></svg>
      </button>
    </div>
  );
}

function PreferencesCard() {
  const prefs = preferences.value;
  return (
    <div class="card" data-testid="preferences">
      <h2>Preferences</h2>
      {preferencesError.value && <div class="err">{preferencesError.value}</div>}
      {!prefs && !preferencesError.value && <div>Loading…</div>}
      {prefs && (
        <div class="kv mono">
          {Object.entries(prefs).map(([k, v]) => (
            <>
              <span class="k">{k}</span>
              <span>{JSON.stringify(v)}</span>
            </>
          ))}
        </div>
      )}
    </div>
  );
}

export function App() {
  useEffect(() => {
    let stop: (() => void) | undefined;
    let cancelled = false;
    startPage().then((s) => (cancelled ? s() : (stop = s)));
    return () => {
      cancelled = true;
      stop?.();
    };
  }, []);
  const state = connectionState.value;
  const stateClass = typeof state === 'string' ? state : 'error';
  return (
    <div class="app">
      <TitleBar />
      <div class="main">
        <div class="hero">
          <div class="badge">C</div>
          <div>
            <h1>Corvane</h1>
            <div class="sub" data-testid="version">
              {version.value ? `Version ${version.value}` : 'Version …'}
            </div>
          </div>
        </div>
        <div class="card">
          <h2>Connection</h2>
          <span class={`state ${stateClass}`} data-testid="connection-state">
            <span class="dot" />
            {describeState(state)}
          </span>
        </div>
        <PreferencesCard />
        <div class="card" data-testid="events">
          <h2>Events</h2>
          {eventLog.value.length === 0 && <div class="sub">No events yet</div>}
          <ul class="log mono">
            {eventLog.value.map((e, i) => (
              <li key={i}>
                <span class="name">{e.name}</span>
                {e.text}
              </li>
            ))}
          </ul>
        </div>
      </div>
    </div>
  );
}
