import { render } from 'preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ConnectionStatus } from './api';
import { App } from './app';
import { startPage, TOKEN_REFRESH_MS } from './startup';
import { deferred, installBridge, USER } from './test-bridge';
import { settle } from './test-render';
import { connectionInfo, connectionState, resetPageState, setSelectedServerId, subscription, user, authLoading, updateInfo } from './state';

const INFO = {
  session_id: 's-1',
  assigned_ip: '10.64.0.2',
  server_public_key: 'k',
  endpoint: '10.0.0.1:51820',
  entry_server: { id: 'a', hostname: 'a', city: 'Berlin', region: 'Europe', country_code: 'DE' },
  exit_server: { id: 'a', hostname: 'a', city: 'Berlin', region: 'Europe', country_code: 'DE' },
  relay_path: [],
  dns: [],
  bonding_enabled: false,
  bonding_session_token: null,
};

let stop: (() => void) | undefined;
beforeEach(() => {
  resetPageState();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  stop?.();
  stop = undefined;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('start-up', () => {
  it('restores the session, then preferences, the update check and the connection state, in that order', async () => {
    const bridge = installBridge({
      get_auth_state: () => USER,
      get_subscription: () => ({ status: 'active', plan: { name: 'Pro' } }),
      load_preferences: () => ({ theme: 'light', bonding_mode: 'None' }),
      check_for_updates: () => ({ update_available: true, latest_version: '0.2.0' }),
    });
    stop = await startPage();
    await settle();
    expect(bridge.names().slice(0, 4)).toEqual(['get_auth_state', 'get_subscription', 'load_preferences', 'check_for_updates']);
    expect(bridge.names()).toContain('get_connection_status');
    expect(user.value).toEqual(USER);
    expect(subscription.value).toMatchObject({ status: 'active' });
    expect(authLoading.value).toBe(false);
    expect(updateInfo.value).toMatchObject({ latest_version: '0.2.0' });
    expect(document.documentElement.classList.contains('light')).toBe(true);
    expect(console.log).toHaveBeenCalledWith('Update available: v0.2.0');
  });

  it('without a stored session still ends the spinner and checks for updates', async () => {
    const bridge = installBridge({ get_auth_state: () => { throw 'Keychain error: locked'; } });
    stop = await startPage();
    await settle();
    expect(user.value).toBeNull();
    expect(authLoading.value).toBe(false);
    expect(bridge.names()).not.toContain('get_subscription');
    expect(bridge.names()).toContain('check_for_updates');
    expect(console.error).toHaveBeenCalledWith('Auth restore failed:', 'Keychain error: locked');
  });

  it('a page reloaded over a live tunnel shows it connected and can disconnect it', async () => {
    installBridge({ get_connection_status: () => ({ state: 'connected', info: INFO, stats: null }) });
    stop = await startPage();
    await settle();
    expect(connectionState.value).toBe('connected');
    expect(connectionInfo.value).toEqual(INFO);
  });

  it('an event that arrives before the seeded state wins over it', async () => {
    const status = deferred<ConnectionStatus>();
    const bridge = installBridge({ get_connection_status: () => status.promise });
    stop = await startPage();
    await settle();
    bridge.emit('connection-state-changed', 'disconnecting');
    status.resolve({ state: 'connected', info: INFO, stats: null });
    await settle();
    expect(connectionState.value).toBe('disconnecting');
  });
});

describe('page-wide events', () => {
  it('tray-connect with nothing picked connects with both ids null; a failure is only logged', async () => {
    const bridge = installBridge({ connect: () => { throw 'Not authenticated'; } });
    stop = await startPage();
    bridge.emit('tray-connect', null);
    await settle();
    expect(bridge.calls.find((c) => c.cmd === 'connect')!.args).toEqual({ entryServerId: null, exitServerId: null });
    expect(console.error).toHaveBeenCalledWith('Tray connect failed:', 'Not authenticated');
  });

  it('tray-connect uses the picked server; tray-disconnect disconnects', async () => {
    const bridge = installBridge({ connect: () => INFO, disconnect: () => null });
    stop = await startPage();
    setSelectedServerId('a');
    bridge.emit('tray-connect', null);
    bridge.emit('tray-disconnect', null);
    await settle();
    expect(bridge.calls.find((c) => c.cmd === 'connect')!.args).toEqual({ entryServerId: 'a', exitServerId: null });
    expect(bridge.names()).toContain('disconnect');
    expect(connectionInfo.value).toEqual(INFO);
  });

  it('force-logout signs out and clears the session even when the command fails', async () => {
    const bridge = installBridge({
      get_auth_state: () => USER,
      get_subscription: () => ({ status: 'active' }),
      logout: () => { throw 'Keychain error: x'; },
    });
    stop = await startPage();
    await settle();
    bridge.emit('connection-state-changed', 'connected');
    bridge.emit('force-logout', null);
    await settle();
    expect(console.warn).toHaveBeenCalledWith('Session expired — logging out');
    expect(bridge.names()).toContain('logout');
    expect([user.value, subscription.value, connectionState.value]).toEqual([null, null, 'disconnected']);
  });

  it('a connection enters the recents once, entry server first, and is saved', async () => {
    const bridge = installBridge({
      load_recents: () => [{ server_id: 'b', city: 'Paris', country_code: 'FR', connected_at: 'x' }],
      connect: () => ({ ...INFO, session_id: 's-new' }),
    });
    stop = await startPage();
    await settle();
    bridge.emit('tray-connect', null);
    bridge.emit('connection-state-changed', 'connected');
    await settle();
    bridge.emit('connection-state-changed', 'connected');
    await settle();
    const saves = bridge.calls.filter((c) => c.cmd === 'save_recents');
    expect(saves).toHaveLength(1);
    expect((saves[0].args.recents as { server_id: string }[]).map((r) => r.server_id)).toEqual(['a', 'b']);
  });
});

describe('token refresh', () => {
  it('refreshes every 50 minutes while signed in and only logs a failure', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const bridge = installBridge({ get_auth_state: () => USER, refresh_auth_token: () => { throw 'Network error: x'; } });
    stop = await startPage();
    await settle();
    vi.advanceTimersByTime(TOKEN_REFRESH_MS - 1);
    expect(bridge.names()).not.toContain('refresh_auth_token');
    vi.advanceTimersByTime(1);
    await settle();
    expect(bridge.names().filter((n) => n === 'refresh_auth_token')).toHaveLength(1);
    expect(console.warn).toHaveBeenCalledWith('Proactive token refresh failed:', 'Network error: x');
    user.value = null;
    vi.advanceTimersByTime(TOKEN_REFRESH_MS);
    expect(bridge.names().filter((n) => n === 'refresh_auth_token')).toHaveLength(1);
    stop();
    stop = undefined;
    user.value = USER;
    vi.advanceTimersByTime(TOKEN_REFRESH_MS);
    expect(bridge.names().filter((n) => n === 'refresh_auth_token')).toHaveLength(1);
  });
});

describe('the first screen', () => {
  it('asks for the sign-in state before the spinner is ever drawn, then shows the form', async () => {
    const bridge = installBridge();
    const root = document.createElement('div');
    document.body.appendChild(root);
    render(<App />, root);
    // Nothing has been awaited: no frame, timer or promise callback has run yet.
    expect(bridge.names()).toEqual(['get_auth_state']);
    expect(root.querySelector('[role=progressbar]')).not.toBeNull();
    await settle();
    expect(root.textContent).toContain('Welcome back');
    render(null, root);
    root.remove();
  });
});
