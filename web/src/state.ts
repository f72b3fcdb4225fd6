// The page's shared state: one reactive value per name, each with a setter of the same name
// prefixed by "set". Nothing is stored in the browser; the page starts empty on every load.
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

const setter =
  <T>(s: Signal<T>) =>
  (v: T) => {
    s.value = v;
  };

export const user = signal<UserProfile | null>(null);
export const authLoading = signal(true);
export const subscription = signal<Subscription | null>(null);
export const servers = signal<RelayServer[]>([]);
export const selectedServerId = signal<string | null>(null);
export const connectionState = signal<ConnectionState>('disconnected');
export const connectionInfo = signal<ConnectionInfo | null>(null);
// The latest latency a running network monitor measured (ms); null when it had no answer.
export const networkLatency = signal<number | null>(null);
export const userLocation = signal<UserLocation | null>(null);
export const serverLatencies = signal<ServerLatency[]>([]);
export const favorites = signal<string[]>([]);
export const recentConnections = signal<RecentConnection[]>([]);
export const preferences = signal<PagePreferences>({ ...DEFAULT_PREFERENCES });
export const adblockStatus = signal<AdblockStatus | null>(null);
export const adblockStats = signal<AdblockStatsSnapshot | null>(null);
export const adblockWhitelist = signal<string[]>([]);
export const updateInfo = signal<UpdateInfo | null>(null);
export const updateDownloading = signal(false);
export const updateProgress = signal<DownloadProgress | null>(null);
export const updateDownloadedPath = signal<string | null>(null);
export const updateDismissed = signal(false);
// The application's version as the program reports it (null until it has).
export const appVersion = signal<string | null>(null);

export const setUser = setter(user);
export const setAuthLoading = setter(authLoading);
export const setSubscription = setter(subscription);
export const setServers = setter(servers);
export const setSelectedServerId = setter(selectedServerId);
export const setConnectionState = setter(connectionState);
export const setConnectionInfo = setter(connectionInfo);
export const setUserLocation = setter(userLocation);
export const setServerLatencies = setter(serverLatencies);
export const setFavorites = setter(favorites);
export const setRecentConnections = setter(recentConnections);
export const setPreferences = setter(preferences);
export const setAdblockStatus = setter(adblockStatus);
export const setAdblockStats = setter(adblockStats);
export const setAdblockWhitelist = setter(adblockWhitelist);
export const setUpdateInfo = setter(updateInfo);
export const setUpdateDownloading = setter(updateDownloading);
export const setUpdateProgress = setter(updateProgress);
export const setUpdateDownloadedPath = setter(updateDownloadedPath);
export const setUpdateDismissed = setter(updateDismissed);

export const isConnected = computed(() => connectionState.value === 'connected');
export const isConnecting = computed(
  () => connectionState.value === 'connecting' || connectionState.value === 'reconnecting',
);
export const planDisplayName = computed(() => subscription.value?.plan?.name ?? 'Free');

// Back to the state of a fresh page load (tests, and nothing else, need this).
export function resetPageState(): void {
  user.value = null;
  authLoading.value = true;
  subscription.value = null;
  servers.value = [];
  selectedServerId.value = null;
  connectionState.value = 'disconnected';
  connectionInfo.value = null;
  networkLatency.value = null;
  userLocation.value = null;
  serverLatencies.value = [];
  favorites.value = [];
  recentConnections.value = [];
  preferences.value = { ...DEFAULT_PREFERENCES };
  adblockStatus.value = null;
  adblockStats.value = null;
  adblockWhitelist.value = [];
  updateInfo.value = null;
  updateDownloading.value = false;
  updateProgress.value = null;
  updateDownloadedPath.value = null;
  updateDismissed.value = false;
  appVersion.value = null;
}
