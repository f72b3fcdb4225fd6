// One wrapper per native command, named after the command, with its argument keys and reply
// record. The records are read as the commands write them.
import { invoke } from './bridge';

export interface UserProfile {
  id: string;
  email: string;
}

export interface Plan {
  id: string;
  name: string;
  slug: string;
  description: string | null;
  price_monthly: number;
  price_yearly: number;
  features: unknown;
  max_devices: number;
  bandwidth_limit_gb: number | null;
  server_access: string;
}

export interface Subscription {
  id: string;
  plan: Plan | null;
  status: string;
  billing_interval: string;
  current_period_end: string | null;
  cancel_at_period_end: boolean;
}

export interface RelayServer {
  id: string;
  hostname: string;
  region: string;
  city: string;
  country_code: string;
  public_ip: string;
  wireguard_port: number;
  quic_port: number;
  current_clients: number;
  max_clients: number;
  status: string;
  latitude: number;
  longitude: number;
}

export interface ServerLatency {
  server_id: string;
  latency_ms: number;
}

export interface ServerSummary {
  id: string;
  hostname: string;
  city: string;
  region: string;
  country_code: string;
}

export interface ConnectionInfo {
  session_id: string;
  assigned_ip: string;
  server_public_key: string;
  endpoint: string;
  entry_server: ServerSummary;
  exit_server: ServerSummary;
  relay_path: string[];
  dns: string[];
  bonding_enabled: boolean;
  bonding_session_token: string | null;
}

export type ConnectionState =
  | 'disconnected'
  | 'connecting'
  | 'connected'
  | 'disconnecting'
  | 'reconnecting'
  | { error: { message: string } };

export interface ConnectionStats {
  bytes_tx: number;
  bytes_rx: number;
  duration_secs: number;
  connected_since: string | null;
}

export interface ConnectionStatus {
  state: ConnectionState;
  info: ConnectionInfo | null;
  stats: ConnectionStats | null;
}

export interface ChannelStatus {
  id: number;
  name: string;
  interface_type: string;
  state: string;
  rtt_ms: number;
  throughput_kbps: number;
  loss_pct: number;
  enabled: boolean;
}

export interface LocalInterface {
  name: string;
  interface_type: string;
  ip: string;
}

export interface UserLocation {
  latitude: number;
  longitude: number;
  city: string;
  country_code: string;
}

export interface AppPreferences {
  auto_connect_on_launch?: boolean;
  launch_on_startup?: boolean;
  kill_switch_enabled?: boolean;
  notifications_enabled?: boolean;
  custom_dns?: string | null;
  minimize_to_tray_on_close?: boolean;
  bonding_mode?: string;
  adblock_enabled?: boolean;
  adblock_filter_level?: string;
  theme?: string;
}

export interface RecentConnection {
  server_id: string;
  city: string;
  country_code: string;
  connected_at: string;
}

export interface UpdateInfo {
  update_available: boolean;
  latest_version: string;
  download_url: string;
  release_notes: string;
  file_name: string;
  file_size: number;
}

export interface DownloadProgress {
  downloaded_bytes: number;
  total_bytes: number;
  percent: number;
}

export interface AdblockStatus {
  enabled: boolean;
  ca_installed: boolean;
  ca_cert_path: string;
}

export interface BlockedEntry {
  url: string;
  source_url: string;
  request_type: string;
  filter_rule: string | null;
  timestamp: string;
}

export interface AdblockStatsSnapshot {
  requests_total: number;
  requests_blocked: number;
  bytes_saved: number;
  block_rate_percent: number;
  recent_blocked: BlockedEntry[];
  debug_logging_enabled: boolean;
}

export const getAuthState = () => invoke<UserProfile | null>('get_auth_state');
export const login = (email: string, password: string) => invoke<UserProfile>('login', { email, password });
// null: the account waits for its e-mail confirmation; nothing was signed in.
export const signup = (email: string, password: string) =>
  invoke<UserProfile | null>('signup', { email, password });
export const startOAuthFlow = (provider: 'apple' | 'google') => invoke<null>('start_oauth_flow', { provider });
export const finishOAuthFlow = (authCode: string) => invoke<UserProfile>('finish_oauth_flow', { authCode });
export const refreshAuthToken = () => invoke<null>('refresh_auth_token');
export const logout = () => invoke<null>('logout');
export const getSubscription = () => invoke<Subscription>('get_subscription');
export const fetchServers = () => invoke<RelayServer[]>('fetch_servers');
export const getRecommendedServer = () => invoke<RelayServer | null>('get_recommended_server');
export const connect = (entryServerId: string | null) =>
  invoke<ConnectionInfo>('connect', { entryServerId, exitServerId: null });
export const disconnect = () => invoke<null>('disconnect');
export const getConnectionStatus = () => invoke<ConnectionStatus>('get_connection_status');
export const getUserLocation = () => invoke<UserLocation>('get_user_location');
export const pingServers = () => invoke<ServerLatency[]>('ping_servers');
export const loadFavorites = () => invoke<string[]>('load_favorites');
export const saveFavorites = (serverIds: string[]) => invoke<null>('save_favorites', { serverIds });
export const loadRecents = () => invoke<RecentConnection[]>('load_recents');
export const saveRecents = (recents: RecentConnection[]) => invoke<null>('save_recents', { recents });
export const loadPreferences = () => invoke<AppPreferences>('load_preferences');
export const savePreferences = (prefs: AppPreferences) => invoke<null>('save_preferences', { prefs });
export const getLocalInterfaces = () => invoke<LocalInterface[]>('get_local_interfaces');
export const getBondingStatus = () => invoke<ChannelStatus[]>('get_bonding_status');
export const toggleChannelEnabled = (channelId: number, enabled: boolean) =>
  invoke<null>('toggle_channel_enabled', { channelId, enabled });
export const setBondingMode = (mode: string) => invoke<null>('set_bonding_mode', { mode });
export const enableAdblock = () => invoke<null>('enable_adblock');
export const disableAdblock = () => invoke<null>('disable_adblock');
export const getAdblockStatus = () => invoke<AdblockStatus>('get_adblock_status');
export const getAdblockStats = () => invoke<AdblockStatsSnapshot>('get_adblock_stats');
export const resetAdblockStats = () => invoke<null>('reset_adblock_stats');
export const setAdblockDebugLogging = (enabled: boolean) => invoke<null>('set_adblock_debug_logging', { enabled });
export const getAdblockDebugLogging = () => invoke<boolean>('get_adblock_debug_logging');
export const installAdblockCa = () => invoke<string>('install_adblock_ca');
export const getAdblockCaPath = () => invoke<string>('get_adblock_ca_path');
export const updateAdblockFilters = () => invoke<number>('update_adblock_filters');
export const setAdblockFilterLevel = (level: string) => invoke<null>('set_adblock_filter_level', { level });
export const getAdblockFilterLevel = () => invoke<string>('get_adblock_filter_level');
export const getAdblockWhitelist = () => invoke<string[]>('get_adblock_whitelist');
export const addAdblockWhitelist = (domain: string) => invoke<null>('add_adblock_whitelist', { domain });
export const removeAdblockWhitelist = (domain: string) => invoke<null>('remove_adblock_whitelist', { domain });
export const checkForUpdates = () => invoke<UpdateInfo>('check_for_updates');
export const downloadUpdate = (downloadUrl: string, fileName: string) =>
  invoke<string>('download_update', { downloadUrl, fileName });
export const installUpdate = (filePath: string) => invoke<null>('install_update', { filePath });
