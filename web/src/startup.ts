// What the page does once, when it starts: the sign-in check, preferences, the update check,
// the page-wide listeners and the token refresh timer.
import { effect } from '@preact/signals';
import * as api from './api';
import { app, listen, type UnlistenFn } from './bridge';
import { clearSession, connectTo, loadStoredPreferences, markSessionSeen, onConnectionState } from './actions';
import { every } from './hooks';
import { applyTheme } from './theme';
import {
  appVersion,
  connectionState,
  preferences,
  recentConnections,
  selectedServerId,
  setAuthLoading,
  setConnectionInfo,
  setConnectionState,
  setRecentConnections,
  setSubscription,
  setUpdateInfo,
  setUser,
  user,
} from './state';

export const TOKEN_REFRESH_MS = 3_000_000;

export function checkUpdates(): Promise<void> {
  return api.checkForUpdates().then(
    (info) => {
      setUpdateInfo(info);
      if (info.update_available) console.log(`Update available: v${info.latest_version}`);
    },
    (e) => console.error('Update check failed:', e),
  );
}

// Returns a function that stops everything it started (the page itself never calls it).
export async function startPage(): Promise<() => void> {
  const stops: (() => void)[] = [];
  stops.push(effect(() => applyTheme(preferences.value.theme)));

  try {
    const u = await api.getAuthState();
    if (u) {
      setUser(u);
      try {
        setSubscription(await api.getSubscription());
      } catch (e) {
        console.error('Failed to fetch subscription:', e);
      }
    }
  } catch (e) {
    console.error('Auth restore failed:', e);
  }
  setAuthLoading(false);

  try {
    await loadStoredPreferences();
  } catch (e) {
    console.error('Failed to load preferences on startup:', e);
  }

  void checkUpdates();

  app.getVersion().then(
    (v) => (appVersion.value = v),
    (e) => console.error('Failed to read the application version:', e),
  );

  // The recents feed the server list; losing them costs nothing but that section.
  api.loadRecents().then(
    (r) => {
      if (recentConnections.value.length === 0) setRecentConnections(r);
    },
    (e) => console.error('Failed to load recent connections:', e),
  );

  let eventsSeen = 0;
  const unlisten: UnlistenFn[] = [];
  unlisten.push(
    await listen('connection-state-changed', (e) => {
      eventsSeen++;
      onConnectionState(e.payload);
    }),
  );
  // A reloaded page may sit over a live tunnel: take the state the system holds, unless an
  // event already told a newer one.
  const seenBefore = eventsSeen;
  api.getConnectionStatus().then(
    (status) => {
      if (eventsSeen !== seenBefore) return;
      setConnectionState(status.state);
      setConnectionInfo(status.info);
      markSessionSeen(status.info);
    },
    (e) => console.error('Failed to read the connection state:', e),
  );
  unlisten.push(
    await listen('tray-connect', () => {
      connectTo(selectedServerId.value).catch((e) => console.error('Tray connect failed:', e));
    }),
  );
  unlisten.push(
    await listen('tray-disconnect', () => {
      api.disconnect().catch((e) => console.error('Tray disconnect failed:', e));
    }),
  );
  unlisten.push(
    await listen('force-logout', async () => {
      console.warn('Session expired — logging out');
      try {
        await api.logout();
      } catch {
        // The session is gone either way.
      }
      clearSession();
    }),
  );

  const stopRefresh = every(
    TOKEN_REFRESH_MS,
    () => {
      if (!user.value) return;
      api.refreshAuthToken().catch((e) => console.warn('Proactive token refresh failed:', e));
    },
    { now: false, whileHidden: true },
  );

  return () => {
    stopRefresh();
    unlisten.forEach((u) => u());
    stops.forEach((s) => s());
  };
}

export { connectionState };
