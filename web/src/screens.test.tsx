import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from './app';
import { Settings } from './components/Settings';
import { Servers } from './components/Servers';
import { Home } from './components/Home';
import { Frame, sidebarOpen } from './components/Shell';
import { SignIn } from './components/SignIn';
import { AMBIENT_FRAME_MS } from './ambient';
import { navigate } from './router';
import { viewportWidth } from './hooks';
import { deferred, installBridge, server, USER } from './test-bridge';
import { byLabel, byText, click, hasText, mount, settle, type, unmount } from './test-render';
import {
  authLoading,
  connectionInfo,
  connectionState,
  favorites,
  preferences,
  resetPageState,
  selectedServerId,
  subscription,
  user,
} from './state';

function signedIn() {
  user.value = USER;
  authLoading.value = false;
  subscription.value = null;
}

beforeEach(() => {
  resetPageState();
  viewportWidth.value = 1024;
  sidebarOpen.value = false;
  history.replaceState(null, '', '/');
  navigate('/');
  for (const m of ['log', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});
afterEach(() => {
  unmount();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('sign-in screen', () => {
  it('a failed sign-in keeps what was typed and shows the command\'s error text', async () => {
    const bridge = installBridge({ login: () => { throw 'Authentication failed: Invalid login credentials'; } });
    mount(<SignIn />);
    await type(document.querySelector('input[name=email]')!, 'ada@example.com');
    await type(document.querySelector('input[name=password]')!, 'secret1');
    document.querySelector('form')!.dispatchEvent(new Event('submit', { cancelable: true }));
    await settle();
    expect(bridge.calls.find((c) => c.cmd === 'login')!.args).toEqual({ email: 'ada@example.com', password: 'secret1' });
    expect(byText('Authentication failed: Invalid login credentials')).toBeTruthy();
    expect((document.querySelector('input[name=email]') as HTMLInputElement).value).toBe('ada@example.com');
    expect((document.querySelector('input[name=password]') as HTMLInputElement).value).toBe('secret1');
    expect(user.value).toBeNull();
    expect(byText('Sign In')).toBeTruthy();
  });

  it('moves the backdrop particles on the ambient clock, not with CSS animations, and stops it with the screen', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'performance'] });
    installBridge();
    mount(<SignIn />);
    const particles = [...document.querySelectorAll<HTMLElement>('.particle')];
    expect(particles).toHaveLength(24);
    expect(particles.filter((p) => p.style.animationName || p.style.animationDuration)).toEqual([]);
    // Every particle has started by 6 s; each is at a different point of its own loop.
    vi.advanceTimersByTime(7000);
    const lit = particles.filter((p) => Number(p.style.opacity) > 0 && p.style.transform.startsWith('translateY(-'));
    expect(lit.length).toBeGreaterThan(12);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('moves a third of the particles at a time and every one of them once per ambient frame', () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'performance'] });
    installBridge();
    mount(<SignIn />);
    const particles = [...document.querySelectorAll<HTMLElement>('.particle')];
    vi.advanceTimersByTime(7000);
    const looks = () => particles.map((p) => `${p.style.opacity} ${p.style.transform}`);
    // The particles each tick of the clock changed, over two ambient frames.
    const moved: number[][] = [];
    for (let t = 0; t < 6; t++) {
      const before = looks();
      vi.advanceTimersByTime(Math.ceil(AMBIENT_FRAME_MS / 3));
      const after = looks();
      moved.push(particles.flatMap((_, i) => (after[i] !== before[i] ? [i] : [])));
    }
    for (const m of moved) expect(m.length).toBeLessThanOrEqual(8);
    for (const frame of [moved.slice(0, 3), moved.slice(3)]) {
      const all = frame.flat();
      expect(new Set(all).size).toBe(all.length);
      expect(all.length).toBeGreaterThanOrEqual(20);
    }
    // A particle moves on the same turn in every frame.
    for (let t = 0; t < 3; t++) expect(moved[t + 3].every((i) => !moved[(t + 1) % 3].includes(i) && !moved[(t + 2) % 3].includes(i))).toBe(true);
  });

  it('signs up in the other mode and then fetches the subscription', async () => {
    const bridge = installBridge({ signup: () => USER, get_subscription: () => ({ status: 'trialing' }) });
    mount(<SignIn />);
    await click(byText('Sign up now'));
    expect(hasText('Create account')).toBe(true);
    await type(document.querySelector('input[name=email]')!, 'ada@example.com');
    await type(document.querySelector('input[name=password]')!, 'secret1');
    document.querySelector('form')!.dispatchEvent(new Event('submit', { cancelable: true }));
    await settle();
    expect(bridge.names()).toEqual(expect.arrayContaining(['signup', 'get_subscription']));
    expect(user.value).toEqual(USER);
    expect(subscription.value).toEqual({ status: 'trialing' });
  });

  it('a sign-up that waits for its e-mail confirmation says so and stays signed out on sign-in', async () => {
    const bridge = installBridge({ signup: () => null });
    mount(<SignIn />);
    await click(byText('Sign up now'));
    await type(document.querySelector('input[name=email]')!, 'ada@example.com');
    await type(document.querySelector('input[name=password]')!, 'secret1');
    document.querySelector('form')!.dispatchEvent(new Event('submit', { cancelable: true }));
    await settle();
    expect(document.querySelector('[data-testid=signin-notice]')?.textContent).toContain(
      'We sent a confirmation e-mail to ada@example.com',
    );
    expect(hasText('Welcome back')).toBe(true);
    expect(user.value).toBeNull();
    expect(bridge.names()).toEqual(['signup']);
  });

  it('the browser sign-in can be cancelled on the page', async () => {
    const bridge = installBridge({ start_oauth_flow: () => null });
    mount(<SignIn />);
    await click(byLabel('Continue with Google'));
    expect(bridge.calls.find((c) => c.cmd === 'start_oauth_flow')!.args).toEqual({ provider: 'google' });
    expect(hasText('Waiting for browser...')).toBe(true);
    expect((byLabel('Continue with Apple') as HTMLButtonElement).disabled).toBe(true);
    await click(byText('Cancel Login'));
    expect(hasText('Waiting for browser...')).toBe(false);
    expect(hasText('Sign In')).toBe(true);
  });

  it('a callback signs in with its code and never logs the code', async () => {
    const bridge = installBridge({ finish_oauth_flow: () => USER, get_subscription: () => { throw 'x'; } });
    mount(<SignIn />);
    await settle();
    bridge.emit('oauth-callback', 'corvane://auth/callback?code=one-time-code-123&state=s');
    await settle();
    expect(bridge.calls.find((c) => c.cmd === 'finish_oauth_flow')!.args).toEqual({ authCode: 'one-time-code-123' });
    expect(user.value).toEqual(USER);
    const logged = JSON.stringify([...vi.mocked(console.log).mock.calls, ...vi.mocked(console.error).mock.calls]);
    expect(logged).toContain('Deep link payload received:');
    expect(logged).not.toContain('one-time-code-123');
  });

  it('a callback without a code says so and does not call the system', async () => {
    const bridge = installBridge();
    mount(<SignIn />);
    await settle();
    bridge.emit('oauth-callback', 'corvane://auth/callback?error=access_denied');
    await settle();
    expect(hasText('No authorization code received from provider')).toBe(true);
    expect(bridge.names()).not.toContain('finish_oauth_flow');
  });
});

describe('sign-out', () => {
  const connected = () => {
    connectionState.value = 'connected';
    const at = { id: 'a', hostname: 'a.relay.test', city: 'Berlin', region: 'Europe', country_code: 'DE' };
    connectionInfo.value = {
      session_id: 'x', assigned_ip: '10.64.0.2', server_public_key: 'k', endpoint: '10.0.0.1:51820', entry_server: at,
      exit_server: at, relay_path: [], dns: [], bonding_enabled: false, bonding_session_token: null,
    };
  };

  it.each([
    ['the sidebar', async () => {
      if (!sidebarOpen.value) await click(byLabel('Expand sidebar'));
      await click(byText('Sign Out'));
    }],
    ['settings', async () => {
      await click(byText('Account'));
      await click(byText('Sign Out'));
    }],
  ])('from %s: a failure keeps the user signed in, success clears user, plan and connection', async (_where, act) => {
    viewportWidth.value = 1200;
    signedIn();
    subscription.value = { status: 'active' } as never;
    const bridge = installBridge({ logout: () => { throw 'Keychain error: denied'; } });
    connected();
    mount(<Frame><Settings /></Frame>);
    await settle();
    await act();
    expect(console.error).toHaveBeenCalledWith('Logout failed:', 'Keychain error: denied');
    expect(user.value).toEqual(USER);
    expect(subscription.value).not.toBeNull();
    expect(connectionState.value).toBe('connected');

    bridge.set('logout', () => null);
    await act();
    expect([user.value, subscription.value, connectionState.value, connectionInfo.value]).toEqual([null, null, 'disconnected', null]);
  });
});

describe('settings', () => {
  it('opening the screen shows the stored bonding mode ("Disabled" for a fresh installation)', async () => {
    signedIn();
    installBridge({ load_preferences: () => ({ bonding_mode: 'None', theme: 'system' }) });
    mount(<Settings />);
    await settle();
    expect((byLabel('Bonding Mode') as HTMLSelectElement).value).toBe('None');
    expect(hasText('Network Interfaces')).toBe(false);
  });

  it('saves keep their order: one save in flight, then only the newest value', async () => {
    signedIn();
    const first = deferred<null>();
    let n = 0;
    const bridge = installBridge({
      load_preferences: () => ({ bonding_mode: 'None', custom_dns: null }),
      save_preferences: () => (n++ === 0 ? first.promise : null),
    });
    mount(<Settings />);
    await settle();
    await click(byText('Security'));
    const field = document.querySelector('input[placeholder="e.g. 1.1.1.1, 8.8.8.8"]')!;
    for (const text of ['1', '1.', '1.1', '1.1.1.1']) await type(field, text);
    let saves = bridge.calls.filter((c) => c.cmd === 'save_preferences');
    expect(saves.map((c) => (c.args.prefs as { custom_dns: string }).custom_dns)).toEqual(['1']);
    first.resolve(null);
    await settle();
    await type(field, '');
    saves = bridge.calls.filter((c) => c.cmd === 'save_preferences');
    expect(saves.map((c) => (c.args.prefs as { custom_dns: string | null }).custom_dns)).toEqual(['1', '1.1.1.1', null]);
  });

  it('a load that returns while a save is on its way does not overwrite the new value', async () => {
    signedIn();
    const load = deferred<{ launch_on_startup: boolean; bonding_mode: string }>();
    const bridge = installBridge({ load_preferences: () => load.promise });
    mount(<Settings />);
    await settle();
    await click(byText('System'));
    await click(byLabel('Launch on startup'));
    load.resolve({ launch_on_startup: false, bonding_mode: 'None' });
    await settle();
    expect(preferences.value.launch_on_startup).toBe(true);
    expect(bridge.calls.filter((c) => c.cmd === 'save_preferences').at(-1)!.args.prefs).toMatchObject({ launch_on_startup: true });
  });

  it('lists the local interfaces while disconnected and stops polling when left', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
    signedIn();
    const bridge = installBridge({
      load_preferences: () => ({ bonding_mode: 'Speed' }),
      get_local_interfaces: () => [{ name: 'eth0', interface_type: 'Ethernet', ip: '192.168.1.20' }],
    });
    mount(<Settings />);
    await settle();
    expect(hasText('These interfaces will be used when you connect')).toBe(true);
    expect(hasText('eth0')).toBe(true);
    expect(hasText('Available')).toBe(true);
    expect(document.querySelector('[data-testid=interfaces] [role=switch]')).toBeNull();
    const polls = () => bridge.names().filter((n) => n === 'get_local_interfaces').length;
    expect(polls()).toBe(1);
    vi.advanceTimersByTime(3000);
    await settle();
    expect(polls()).toBe(2);
    unmount();
    vi.advanceTimersByTime(30_000);
    expect(polls()).toBe(2);
  });
});

describe('ad blocker tab', () => {
  const openTab = async () => {
    mount(<Settings />);
    await settle();
    await click(byText('Ad Blocker'));
  };

  it('the switch and level follow the service, not the stored record that lacks them', async () => {
    signedIn();
    installBridge({
      load_preferences: () => ({ bonding_mode: 'None' }),
      get_adblock_status: () => ({ enabled: true, ca_installed: false, ca_cert_path: '/x' }),
      get_adblock_filter_level: () => 'Strict',
    });
    await openTab();
    expect(byLabel('Enable Ad Blocker').getAttribute('aria-checked')).toBe('true');
    expect((byLabel('Filter Level') as HTMLSelectElement).value).toBe('Strict');
  });

  it('a failed enable is shown on the card and the switch shows the service is off', async () => {
    signedIn();
    const bridge = installBridge({ enable_adblock: () => { throw 'Failed to start proxy: port 9898 in use'; } });
    await openTab();
    await click(byLabel('Enable Ad Blocker'));
    expect(bridge.names()).toContain('enable_adblock');
    expect(byText('Failed to start proxy: port 9898 in use').closest('[data-testid=adblock-card]')).not.toBeNull();
    expect(byLabel('Enable Ad Blocker').getAttribute('aria-checked')).toBe('false');
  });

  it('statistics, whitelist and live log', async () => {
    signedIn();
    let list = ['example.org'];
    const bridge = installBridge({
      get_adblock_status: () => ({ enabled: true }),
      get_adblock_stats: () => ({
        requests_blocked: 12, block_rate_percent: 30, bytes_saved: 1536, debug_logging_enabled: true,
        recent_blocked: [
          { url: 'https://a.test/old', filter_rule: '||a.test^', timestamp: '2026-12-16T10:00:01+00:00' },
          { url: 'https://b.test/new', filter_rule: null, timestamp: '2026-12-16T10:00:02+00:00' },
        ],
      }),
      get_adblock_whitelist: () => list,
      add_adblock_whitelist: (a) => ((list = [...list, a.domain as string]), null),
    });
    await openTab();
    expect(hasText('1.5 KB')).toBe(true);
    expect(hasText('30%')).toBe(true);
    const urls = [...document.querySelectorAll('.live-log .url')].map((e) => e.textContent);
    expect(urls).toEqual(['https://b.test/new', 'https://a.test/old']);
    expect([...document.querySelectorAll('.live-log .block, .live-log .allow')].map((e) => e.textContent)).toEqual(['ALLOW', 'BLOCK']);

    const field = byLabel('Domain');
    await type(field, '   ');
    document.querySelector('.whitelist-form')!.dispatchEvent(new Event('submit', { cancelable: true }));
    await settle();
    expect(bridge.names()).not.toContain('add_adblock_whitelist');
    await type(field, '  Ads.Example.COM ');
    document.querySelector('.whitelist-form')!.dispatchEvent(new Event('submit', { cancelable: true }));
    await settle();
    expect(bridge.calls.find((c) => c.cmd === 'add_adblock_whitelist')!.args).toEqual({ domain: 'Ads.Example.COM' });
    expect((field as HTMLInputElement).value).toBe('');
    expect(byLabel('Remove Ads.Example.COM')).toBeTruthy();
  });

  it('a refresh where one call fails changes none of the three', async () => {
    signedIn();
    let failStats = false;
    let blocked = 1;
    const bridge = installBridge({
      get_adblock_status: () => ({ enabled: true }),
      get_adblock_stats: () => {
        if (failStats) throw 'x';
        return { requests_blocked: blocked, debug_logging_enabled: true, recent_blocked: [] };
      },
      get_adblock_whitelist: () => (failStats ? ['changed.test'] : ['kept.test']),
    });
    await openTab();
    failStats = true;
    blocked = 99;
    await click(byText('Refresh'));
    expect(bridge.names().filter((n) => n === 'get_adblock_whitelist')).toHaveLength(2);
    expect(hasText('kept.test')).toBe(true);
    expect(hasText('changed.test')).toBe(false);
  });

  it('the certificate and filter buttons show their result for a while', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    signedIn();
    installBridge({ get_adblock_status: () => ({ enabled: true }), install_adblock_ca: () => { throw 'denied'; }, update_adblock_filters: () => 81234 });
    await openTab();
    await click(byText('Install Root CA'));
    expect(hasText('Failed')).toBe(true);
    await click(byText('Update Now'));
    expect(hasText('Loaded 81234 rules')).toBe(true);
    vi.advanceTimersByTime(3000);
    await settle();
    expect(hasText('Install Root CA')).toBe(true);
    expect(hasText('Loaded 81234 rules')).toBe(true);
    vi.advanceTimersByTime(1000);
    await settle();
    expect(hasText('Loaded 81234 rules')).toBe(false);
  });
});

describe('server list', () => {
  const list = [
    server('a', { city: 'Frankfurt', country_code: 'DE', region: 'Europe' }),
    server('b', { city: 'Tokyo', country_code: 'JP', region: 'Asia' }),
    server('c', { city: 'Nowhere', region: '', country_code: 'XX' }),
  ];

  it('stars save in order and still show when saving fails; connected rows cannot change the selection', async () => {
    signedIn();
    const bridge = installBridge({ fetch_servers: () => list, save_favorites: () => { throw 'IO error: disk full'; } });
    mount(<Servers />);
    await settle();
    expect(hasText('other')).toBe(true);
    const rows = () => [...document.querySelectorAll('[data-testid=server-row]')];
    await click(rows()[1].querySelector('[aria-label=Favorite]')!);
    expect(favorites.value).toEqual(['b']);
    expect(selectedServerId.value).toBeNull();
    expect(hasText('Favorites')).toBe(true);
    expect(console.error).toHaveBeenCalledWith('Failed to save favorites:', 'IO error: disk full');
    expect(bridge.calls.filter((c) => c.cmd === 'save_favorites').map((c) => c.args)).toEqual([{ serverIds: ['b'] }]);

    await click(byLabel('Select Frankfurt server'));
    expect(selectedServerId.value).toBe('a');
    connectionState.value = 'connected';
    await settle();
    await click(byLabel('Select Tokyo server'));
    expect(selectedServerId.value).toBe('a');
  });

  it('a favourite filtered out by the search leaves no Favorites section', async () => {
    signedIn();
    installBridge({ fetch_servers: () => list, load_favorites: () => ['b'] });
    mount(<Servers />);
    await settle();
    expect(hasText('Favorites')).toBe(true);
    await type(byLabel('Search servers'), ' de ');
    expect(hasText('Favorites')).toBe(false);
    expect(document.querySelectorAll('[data-testid=server-row]')).toHaveLength(1);
    await type(byLabel('Search servers'), 'zzz');
    expect(hasText('No match')).toBe(true);
  });

  it('refreshes servers every 30 s and latencies every 60 s until left', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    signedIn();
    const bridge = installBridge({ fetch_servers: () => list });
    mount(<Servers />);
    await settle();
    const count = (n: string) => bridge.names().filter((x) => x === n).length;
    expect([count('fetch_servers'), count('ping_servers')]).toEqual([1, 1]);
    vi.advanceTimersByTime(60_000);
    await settle();
    expect([count('fetch_servers'), count('ping_servers')]).toEqual([3, 2]);
    unmount();
    vi.advanceTimersByTime(120_000);
    expect([count('fetch_servers'), count('ping_servers')]).toEqual([3, 2]);
  });
});

describe('home screen', () => {
  it('connects with no server picked as both ids null, then ignores clicks while connecting', async () => {
    signedIn();
    const connect = deferred<never>();
    const bridge = installBridge({ connect: () => connect.promise });
    mount(<Home />);
    await settle();
    expect(hasText('Auto (Best Server)')).toBe(true);
    await click(byLabel('Connect to VPN'));
    expect(bridge.calls.filter((c) => c.cmd === 'connect').map((c) => c.args)).toEqual([{ entryServerId: null, exitServerId: null }]);
    bridge.emit('connection-state-changed', 'connecting');
    connectionState.value = 'connecting';
    await settle();
    await click(byLabel('Connect to VPN'));
    expect(bridge.names().filter((n) => n === 'connect')).toHaveLength(1);
    connectionState.value = 'disconnecting';
    await settle();
    expect((byLabel('Connect to VPN') as HTMLButtonElement).disabled).toBe(true);
    connect.reject('Network error: timeout');
    await settle();
    expect(hasText('Connection Error')).toBe(true);
    expect(hasText('Network error: timeout')).toBe(true);
    await click(byLabel('Close error'));
    expect(hasText('Connection Error')).toBe(false);
  });

  it('draws one marker per cluster in each of the three world copies and stops refreshing when left', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    signedIn();
    const list = [server('a', { longitude: 8, latitude: 50 }), server('b', { longitude: 8.01, latitude: 50 }), server('c', { longitude: 139, latitude: 35 })];
    const bridge = installBridge({ fetch_servers: () => list });
    mount(<Home />);
    await settle();
    expect(document.querySelectorAll('[data-testid=marker]')).toHaveLength(6);
    expect(document.querySelectorAll('.marker .count')[0].textContent).toBe('2');
    expect(bridge.names()).toContain('get_user_location');
    vi.advanceTimersByTime(30_000);
    await settle();
    expect(bridge.names().filter((n) => n === 'fetch_servers')).toHaveLength(2);
    unmount();
    vi.advanceTimersByTime(90_000);
    expect(bridge.names().filter((n) => n === 'fetch_servers')).toHaveLength(2);
  });

  it("pulses the two rings at the user's position one after the other on the ambient clock, which ends with the screen", async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'performance'] });
    signedIn();
    installBridge();
    mount(<Home />);
    await settle();
    const rings = [...document.querySelectorAll<SVGElement>('.you .pulse')];
    const late = rings.filter((r) => r.classList.contains('late'));
    const first = rings.filter((r) => !r.classList.contains('late'));
    expect([first.length, late.length]).toEqual([3, 3]);
    const scale = (r: SVGElement) => Number(/^scale\(([\d.]+)\)$/.exec(r.style.transform)?.[1] ?? 0);
    const shown = (r: SVGElement) => Number(r.style.opacity) > 0 && scale(r) > 1;
    vi.advanceTimersByTime(600);
    expect([first.every(shown), late.some(shown)]).toEqual([true, false]);
    vi.advanceTimersByTime(1200);
    expect([first.every(shown), late.every(shown)]).toEqual([true, true]);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a channel switched on the bonding panel shows its new state at once, not at the next tick', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    signedIn();
    const wlan = { id: 2, name: 'wlan0', interface_type: 'WiFi', state: 'Active', rtt_ms: 3, throughput_kbps: 10, loss_pct: 0, enabled: true };
    const bridge = installBridge({
      load_preferences: () => ({ bonding_mode: 'Speed' }),
      get_connection_status: () => ({ state: 'connected', info: null, stats: { bytes_rx: 0, bytes_tx: 0 } }),
      get_bonding_status: () => [{ ...wlan }],
      toggle_channel_enabled: (args) => {
        const { channelId, enabled } = args as { channelId: number; enabled: boolean };
        if (channelId === wlan.id) Object.assign(wlan, { enabled, state: enabled ? 'Active' : 'Disabled' });
        return null;
      },
    });
    preferences.value = { ...preferences.value, bonding_mode: 'Speed' };
    connectionState.value = 'connected';
    mount(<Home />);
    await settle();
    await click(byLabel('Disable wlan0 interface'));
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === 'toggle_channel_enabled').map((c) => c.args)).toEqual([{ channelId: 2, enabled: false }]);
    expect(byLabel('Enable wlan0 interface').getAttribute('aria-checked')).toBe('false');
    expect(document.querySelector('[data-testid=bonding-panel]')!.textContent).toContain('Disabled');
    await click(byLabel('Enable wlan0 interface'));
    await settle();
    expect(byLabel('Disable wlan0 interface').getAttribute('aria-checked')).toBe('true');
  });

  it('a marker opens the card; while connected its select button is disabled', async () => {
    signedIn();
    installBridge({ fetch_servers: () => [server('a', { city: 'Frankfurt', max_clients: 0 })] });
    mount(<Home />);
    await settle();
    await click(document.querySelector('[data-testid=marker]')!);
    expect(hasText('0%')).toBe(true);
    await click(byText('Select Server'));
    expect(selectedServerId.value).toBe('a');
    expect(hasText('Frankfurt, DE')).toBe(true);
    connectionState.value = 'connected';
    await settle();
    await click(document.querySelector('[data-testid=marker]')!);
    expect((byText('Selected') as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('outside text is never markup', () => {
  const EVIL = '<img src=x onerror="window.__pwned=1">';
  it('servers, plan, features, e-mail, errors, update version, whitelist and live log all show as text', async () => {
    const evilServer = server('a', { city: EVIL, region: EVIL, country_code: EVIL, hostname: EVIL, public_ip: EVIL, status: EVIL });
    installBridge({
      get_auth_state: () => ({ id: 'u', email: EVIL }),
      get_subscription: () => ({ status: EVIL, plan: { name: EVIL, features: [EVIL, { x: EVIL }] } }),
      check_for_updates: () => ({ update_available: true, latest_version: EVIL, download_url: EVIL, file_name: EVIL, file_size: 1 }),
      download_update: () => { throw EVIL; },
      fetch_servers: () => [evilServer],
      connect: () => { throw EVIL; },
      load_preferences: () => ({ bonding_mode: 'Speed' }),
      get_local_interfaces: () => [{ name: EVIL, interface_type: EVIL, ip: EVIL }],
      get_adblock_status: () => ({ enabled: true }),
      get_adblock_whitelist: () => [EVIL],
      get_adblock_stats: () => ({
        requests_blocked: 1, debug_logging_enabled: true,
        recent_blocked: [{ url: EVIL, filter_rule: EVIL, timestamp: EVIL }],
      }),
    });
    viewportWidth.value = 1200;
    // Checked after every step: each screen replaces the last one's elements.
    const noMarkup = async (step: string) => {
      await settle();
      expect([step, document.querySelectorAll('img').length]).toEqual([step, 0]);
      expect([step, hasText(EVIL)]).toEqual([step, true]);
    };
    mount(<App />);
    await noMarkup('home');
    await click(byText('Download'));
    await noMarkup('update banner');
    await click(byLabel('Connect to VPN'));
    await noMarkup('connect error');
    await click(document.querySelector('[data-testid=marker]')!);
    await noMarkup('server card');
    await click(byLabel('Expand sidebar'));
    await noMarkup('sidebar');
    navigate('/servers');
    await noMarkup('server list');
    navigate('/settings');
    await noMarkup('settings');
    await click(byText('Ad Blocker'));
    await noMarkup('ad blocker');
    await click(byText('Account'));
    await noMarkup('account');
    await click(byText('Connection'));
    await noMarkup('interfaces');
    navigate('/');
    await settle();
    mount(<SignIn />);
    installBridge({ login: () => { throw EVIL; } });
    document.querySelector('form')!.dispatchEvent(new Event('submit', { cancelable: true }));
    await noMarkup('sign-in error');
    expect((window as { __pwned?: number }).__pwned).toBeUndefined();
    expect(hasText(EVIL)).toBe(true);
  });
});
