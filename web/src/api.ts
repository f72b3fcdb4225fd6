// One wrapper per native command, named after the command. Command names, argument keys and
// reply records come from src/generated/contract.ts, which the program's own registrations
// generate: a key or record renamed on either side fails the type check of this file or of
// the generated file's staleness test.
import { invoke } from './bridge';
import type { AppPreferences, CommandName, Commands, RecentConnection } from './generated/contract';

export type * from './generated/contract';

type Args<K extends CommandName> = Commands[K]['args'];
export type Reply<K extends CommandName> = Commands[K]['reply'];

// Invokes command `name` with its argument object (none for a command without arguments).
export function call<K extends CommandName>(
  name: K,
  ...[args]: Record<string, never> extends Args<K> ? [args?: Args<K>] : [args: Args<K>]
): Promise<Reply<K>> {
  return invoke<Reply<K>>(name, { ...args });
}

// The preferences as the page holds them: the stored record plus the ad blocker's two keys,
// which the page keeps beside it (the stored record has no place for them).
export interface PagePreferences extends AppPreferences {
  adblock_enabled?: boolean;
  adblock_filter_level?: string;
}

export const getAuthState = () => call('get_auth_state');
export const login = (email: string, password: string) => call('login', { email, password });
export const signup = (email: string, password: string) => call('signup', { email, password });
export const startOAuthFlow = (provider: 'apple' | 'google') => call('start_oauth_flow', { provider });
export const finishOAuthFlow = (authCode: string) => call('finish_oauth_flow', { authCode });
export const refreshAuthToken = () => call('refresh_auth_token');
export const logout = () => call('logout');
export const getSubscription = () => call('get_subscription');
export const fetchServers = () => call('fetch_servers');
export const getRecommendedServer = () => call('get_recommended_server');
export const connect = (entryServerId: string | null) =>
  call('connect', { entryServerId, exitServerId: null });
export const disconnect = () => call('disconnect');
export const getConnectionStatus = () => call('get_connection_status');
export const getUserLocation = () => call('get_user_location');
export const pingServers = () => call('ping_servers');
export const loadFavorites = () => call('load_favorites');
export const saveFavorites = (serverIds: string[]) => call('save_favorites', { serverIds });
export const loadRecents = () => call('load_recents');
export const saveRecents = (recents: RecentConnection[]) => call('save_recents', { recents });
export const loadPreferences = () => call('load_preferences');
export const savePreferences = (prefs: AppPreferences) => call('save_preferences', { prefs });
export const getLocalInterfaces = () => call('get_local_interfaces');
export const getBondingStatus = () => call('get_bonding_status');
export const toggleChannelEnabled = (channelId: number, enabled: boolean) =>
  call('toggle_channel_enabled', { channelId, enabled });
export const setBondingMode = (mode: string) => call('set_bonding_mode', { mode });
export const enableAdblock = () => call('enable_adblock');
export const disableAdblock = () => call('disable_adblock');
export const getAdblockStatus = () => call('get_adblock_status');
export const getAdblockStats = () => call('get_adblock_stats');
export const resetAdblockStats = () => call('reset_adblock_stats');
export const setAdblockDebugLogging = (enabled: boolean) => call('set_adblock_debug_logging', { enabled });
export const getAdblockDebugLogging = () => call('get_adblock_debug_logging');
export const installAdblockCa = () => call('install_adblock_ca');
export const getAdblockCaPath = () => call('get_adblock_ca_path');
export const updateAdblockFilters = () => call('update_adblock_filters');
export const setAdblockFilterLevel = (level: string) => call('set_adblock_filter_level', { level });
export const getAdblockFilterLevel = () => call('get_adblock_filter_level');
export const getAdblockWhitelist = () => call('get_adblock_whitelist');
export const addAdblockWhitelist = (domain: string) => call('add_adblock_whitelist', { domain });
export const removeAdblockWhitelist = (domain: string) => call('remove_adblock_whitelist', { domain });
export const checkForUpdates = () => call('check_for_updates');
export const downloadUpdate = (downloadUrl: string, fileName: string) =>
  call('download_update', { downloadUrl, fileName });
export const installUpdate = (filePath: string) => call('install_update', { filePath });
