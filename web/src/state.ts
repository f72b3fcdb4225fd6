// The page's shared state, grouped by concern: one reactive value per name, each with a setter
// of the same name prefixed by "set", and one reset per group. Nothing is stored in the
// browser; the page starts empty on every load.
import { computed, signal, type Signal } from '@preact/signals';
import type {
  AdblockStatsSnapshot,
  AdblockStatus,
  PagePreferences,
  ConnectionInfo,
  ConnectionState,
  DownloadProgress,
  RecentConnection,
  RelayServer,
  ServerLatency,
  Subscription,
  UpdateInfo,
  UserLocation,
  UserProfile,
} from './api';

export const DEFAULT_PREFERENCES: PagePreferences = {
  auto_connect_on_launch: false,
  launch_on_startup: false,
  kill_switch_enabled: false,
  notifications_enabled: true,
  custom_dns: null,
  minimize_to_tray_on_close: true,
  bonding_mode: 'Speed',
  adblock_enabled: false,
  adblock_filter_level: 'Standard',
  theme: 'system',
};

type Signals<T> = { readonly [K in keyof T]: Signal<T[K]> };
type Setters<T> = { readonly [K in keyof T & string as `set${Capitalize<K>}`]: (v: T[K]) => void };

// Whether two values read from the program are the same data: equal primitives, or arrays and
// objects holding the same data under the same keys. A periodic fetch that brings what the page
// already shows then leaves the value as it is, and nothing that shows it is drawn again (the
// server list every 30 s would otherwise lay out the map's every marker anew).
export function sameData(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bs = b as unknown[];
    return a.length === bs.length && a.every((v, i) => sameData(v, bs[i]));
  }
  const ka = Object.keys(a);
  const bo = b as Record<string, unknown>;
  return ka.length === Object.keys(bo).length && ka.every((k) => Object.hasOwn(bo, k) && sameData((a as Record<string, unknown>)[k], bo[k]));
}

// The values of one concern: a signal per name from its initial value, a setter per name, and
// a reset that puts every value of the group back (a value added to a group cannot be missed
// by its reset).
function group<T extends Record<string, unknown>>(initial: () => T): Signals<T> & Setters<T> & { reset: () => void } {
  const first = initial();
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(first)) {
    const s = signal(v);
    out[k] = s;
    out[`set${k[0].toUpperCase()}${k.slice(1)}`] = (next: unknown) => {
      if (!sameData(s.peek(), next)) s.value = next;
    };
  }
  out.reset = () => {
    for (const [k, v] of Object.entries(initial())) (out[k] as Signal<unknown>).value = v;
  };
  return out as Signals<T> & Setters<T> & { reset: () => void };
}

// The page itself: the start-up sign-in check and what the program says of itself.
export const pageGroup = group(() => ({
  authLoading: true,
  appVersion: null as string | null,
}));

// Who is signed in, and the plan.
export const sessionGroup = group(() => ({
  user: null as UserProfile | null,
  subscription: null as Subscription | null,
}));

// The connection as the events tell it, and the latest latency a network monitor measured.
export const connectionGroup = group(() => ({
  connectionState: 'disconnected' as ConnectionState,
  connectionInfo: null as ConnectionInfo | null,
  networkLatency: null as number | null,
}));

// The relay servers, the user's picks among them and their measurements.
export const serversGroup = group(() => ({
  servers: [] as RelayServer[],
  selectedServerId: null as string | null,
  userLocation: null as UserLocation | null,
  serverLatencies: [] as ServerLatency[],
  favorites: [] as string[],
  recentConnections: [] as RecentConnection[],
}));

export const settingsGroup = group(() => ({
  preferences: { ...DEFAULT_PREFERENCES } as PagePreferences,
}));

export const adblockGroup = group(() => ({
  adblockStatus: null as AdblockStatus | null,
  adblockStats: null as AdblockStatsSnapshot | null,
  adblockWhitelist: [] as string[],
}));

export const updatesGroup = group(() => ({
  updateInfo: null as UpdateInfo | null,
  updateDownloading: false,
  updateProgress: null as DownloadProgress | null,
  updateDownloadedPath: null as string | null,
  updateDismissed: false,
}));

export const { authLoading, setAuthLoading, appVersion, setAppVersion } = pageGroup;
export const { user, setUser, subscription, setSubscription } = sessionGroup;
export const {
  connectionState,
  setConnectionState,
  connectionInfo,
  setConnectionInfo,
  networkLatency,
  setNetworkLatency,
} = connectionGroup;
export const {
  servers,
  setServers,
  selectedServerId,
  setSelectedServerId,
  userLocation,
  setUserLocation,
  serverLatencies,
  setServerLatencies,
  favorites,
  setFavorites,
  recentConnections,
  setRecentConnections,
} = serversGroup;
export const { preferences, setPreferences } = settingsGroup;
export const { adblockStatus, setAdblockStatus, adblockStats, setAdblockStats, adblockWhitelist, setAdblockWhitelist } =
  adblockGroup;
export const {
  updateInfo,
  setUpdateInfo,
  updateDownloading,
  setUpdateDownloading,
  updateProgress,
  setUpdateProgress,
  updateDownloadedPath,
  setUpdateDownloadedPath,
  updateDismissed,
  setUpdateDismissed,
} = updatesGroup;

export const isConnected = computed(() => connectionState.value === 'connected');
export const isConnecting = computed(
  () => connectionState.value === 'connecting' || connectionState.value === 'reconnecting',
);
export const planDisplayName = computed(() => subscription.value?.plan?.name ?? 'Free');

const GROUPS = [pageGroup, sessionGroup, connectionGroup, serversGroup, settingsGroup, adblockGroup, updatesGroup];

// Back to the state of a fresh page load (tests, and nothing else, need this).
export function resetPageState(): void {
  for (const g of GROUPS) g.reset();
}
