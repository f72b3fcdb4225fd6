// Actions shared by several screens: preferences, favourites, recents, sign-out, the ad blocker's
// data and the connection records.
import * as api from './api';
import type { PagePreferences, ConnectionInfo, ConnectionState } from './api';
import { LatestSaver, loadUnlessEdited } from './saver';
import { withRecent } from './rules';
import {
  connectionGroup,
  sessionGroup,
  adblockStats,
  adblockStatus,
  adblockWhitelist,
  connectionInfo,
  connectionState,
  favorites,
  preferences,
  recentConnections,
  setAdblockStats,
  setAdblockStatus,
  setAdblockWhitelist,
  setConnectionInfo,
  setConnectionState,
  setFavorites,
  setPreferences,
  setRecentConnections,
} from './state';
import { signal } from '@preact/signals';

export const preferencesSaver = new LatestSaver<PagePreferences>(api.savePreferences, (e) =>
  console.error('Failed to save preferences:', e),
);
export const favoritesSaver = new LatestSaver<string[]>(api.saveFavorites, (e) => console.error('Failed to save favorites:', e));
export const recentsSaver = new LatestSaver(api.saveRecents, (e) => console.error('Failed to save recent connections:', e));

// What the ad-block service itself reports; the stored preferences record has no ad-block keys.
export const adblockServiceLevel = signal<string | null>(null);

function withServiceAdblock(prefs: PagePreferences): PagePreferences {
  const next = { ...prefs };
  const status = adblockStatus.value;
  if (status) next.adblock_enabled = status.enabled;
  if (adblockServiceLevel.value) next.adblock_filter_level = adblockServiceLevel.value;
  return next;
}

export function savePreference<K extends keyof PagePreferences>(key: K, value: PagePreferences[K]): void {
  const next = { ...preferences.value, [key]: value };
  setPreferences(next);
  preferencesSaver.submit(next);
}

// Replaces the page's preferences with the stored record, unless the user changed one while it
// was read; the ad-block keys keep following the service.
export async function loadStoredPreferences(): Promise<void> {
  await loadUnlessEdited(preferencesSaver, api.loadPreferences, (p) => setPreferences(withServiceAdblock(p)));
}

export function toggleFavorite(id: string): void {
  const list = favorites.value;
  const next = list.includes(id) ? list.filter((x) => x !== id) : [...list, id];
  setFavorites(next);
  favoritesSaver.submit(next);
}

export async function loadStoredFavorites(): Promise<void> {
  await loadUnlessEdited(favoritesSaver, api.loadFavorites, setFavorites);
}

// Signing out leaves no trace of the session on the page: the command emits no state event, so
// the page clears the connection itself.
export async function signOut(): Promise<void> {
  try {
    await api.logout();
  } catch (e) {
    console.error('Logout failed:', e);
    return;
  }
  clearSession();
}

export function clearSession(): void {
  connectionGroup.reset();
  sessionGroup.reset();
}

let recordedSession: string | null = null;

// Marks a connection that was already recorded (or was running before the page loaded).
export function markSessionSeen(info: ConnectionInfo | null): void {
  if (info) recordedSession = info.session_id;
}

// A connection enters the recents once, when it is both "connected" and its record is known.
export function noteConnection(): void {
  const info = connectionInfo.value;
  if (connectionState.value !== 'connected' || !info || recordedSession === info.session_id) return;
  recordedSession = info.session_id;
  const next = withRecent(recentConnections.value, info, new Date());
  setRecentConnections(next);
  recentsSaver.submit(next);
}

export function onConnectionState(state: ConnectionState): void {
  setConnectionState(state);
  if (state === 'disconnected' || typeof state === 'object') setConnectionInfo(null);
  noteConnection();
}

export function onConnectReply(info: ConnectionInfo): void {
  setConnectionInfo(info);
  noteConnection();
}

export async function connectTo(entryServerId: string | null): Promise<void> {
  onConnectReply(await api.connect(entryServerId));
}

// ---- ad blocker ------------------------------------------------------------------------------

function applyAdblockToPreferences(): void {
  setPreferences(withServiceAdblock(preferences.value));
}

// First load when the settings screen opens: each value on its own.
export async function loadAdblock(): Promise<void> {
  await Promise.all([
    api.getAdblockStatus().then(setAdblockStatus, () => {}),
    api.getAdblockStats().then(setAdblockStats, () => {}),
    api.getAdblockWhitelist().then(setAdblockWhitelist, () => {}),
    api.getAdblockFilterLevel().then((l) => (adblockServiceLevel.value = l), () => {}),
  ]);
  applyAdblockToPreferences();
}

// After an action: the three values change together or not at all.
export async function refreshAdblock(): Promise<void> {
  let all;
  try {
    all = await Promise.all([api.getAdblockStatus(), api.getAdblockStats(), api.getAdblockWhitelist()]);
  } catch {
    return;
  }
  setAdblockStatus(all[0]);
  setAdblockStats(all[1]);
  setAdblockWhitelist(all[2]);
  try {
    adblockServiceLevel.value = await api.getAdblockFilterLevel();
  } catch {
    // The level keeps its last known value.
  }
  applyAdblockToPreferences();
}

export { adblockStats, adblockWhitelist };
