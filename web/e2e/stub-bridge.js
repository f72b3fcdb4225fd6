// Installed before the page's own script: answers the command table from a fixture the way the
// native side does ({"ok": …} / {"err": …} JSON text) and emits events through
// window.__corvaneEmit. window.__stub.calls records every command; window.__stub.config (set
// by an earlier init script) changes the fixture per test.
(() => {
  const cfg = Object.assign(
    {
      session: false,
      loginError: null,
      connectError: null,
      logoutError: null,
      enableAdblockError: null,
      updateAvailable: false,
      monitor: null,
      servers: 100,
      latencyMs: 20,
      adblockRunning: false,
    },
    window.__stubConfig || {},
  );

  const CITIES = [
    ['Frankfurt', 'DE', 'Europe', 50.11, 8.68], ['Amsterdam', 'NL', 'Europe', 52.37, 4.9],
    ['London', 'GB', 'Europe', 51.51, -0.13], ['Paris', 'FR', 'Europe', 48.86, 2.35],
    ['Stockholm', 'SE', 'Europe', 59.33, 18.07], ['Madrid', 'ES', 'Europe', 40.42, -3.7],
    ['Milan', 'IT', 'Europe', 45.46, 9.19], ['Warsaw', 'PL', 'Europe', 52.23, 21.01],
    ['Zurich', 'CH', 'Europe', 47.38, 8.54], ['Vienna', 'AT', 'Europe', 48.21, 16.37],
    ['Dublin', 'IE', 'Europe', 53.35, -6.26], ['Helsinki', 'FI', 'Europe', 60.17, 24.94],
    ['New York', 'US', 'North America', 40.71, -74.01], ['Ashburn', 'US', 'North America', 39.04, -77.49],
    ['Chicago', 'US', 'North America', 41.88, -87.63], ['Dallas', 'US', 'North America', 32.78, -96.8],
    ['Los Angeles', 'US', 'North America', 34.05, -118.24], ['Seattle', 'US', 'North America', 47.61, -122.33],
    ['Miami', 'US', 'North America', 25.76, -80.19], ['Toronto', 'CA', 'North America', 43.65, -79.38],
    ['Montreal', 'CA', 'North America', 45.5, -73.57], ['Vancouver', 'CA', 'North America', 49.28, -123.12],
    ['Mexico City', 'MX', 'North America', 19.43, -99.13], ['Sao Paulo', 'BR', 'South America', -23.55, -46.63],
    ['Buenos Aires', 'AR', 'South America', -34.6, -58.38], ['Santiago', 'CL', 'South America', -33.45, -70.67],
    ['Bogota', 'CO', 'South America', 4.71, -74.07], ['Tokyo', 'JP', 'Asia', 35.68, 139.69],
    ['Osaka', 'JP', 'Asia', 34.69, 135.5], ['Seoul', 'KR', 'Asia', 37.57, 126.98],
    ['Singapore', 'SG', 'Asia', 1.35, 103.82], ['Hong Kong', 'HK', 'Asia', 22.32, 114.17],
    ['Mumbai', 'IN', 'Asia', 19.08, 72.88], ['Bangalore', 'IN', 'Asia', 12.97, 77.59],
    ['Taipei', 'TW', 'Asia', 25.03, 121.57], ['Jakarta', 'ID', 'Asia', -6.2, 106.85],
    ['Dubai', 'AE', 'Middle East', 25.2, 55.27], ['Tel Aviv', 'IL', 'Middle East', 32.09, 34.78],
    ['Istanbul', 'TR', 'Middle East', 41.01, 28.98], ['Johannesburg', 'ZA', 'Africa', -26.2, 28.05],
    ['Lagos', 'NG', 'Africa', 6.52, 3.38], ['Nairobi', 'KE', 'Africa', -1.29, 36.82],
    ['Cairo', 'EG', 'Africa', 30.04, 31.24], ['Sydney', 'AU', 'Oceania', -33.87, 151.21],
    ['Melbourne', 'AU', 'Oceania', -37.81, 144.96], ['Auckland', 'NZ', 'Oceania', -36.85, 174.76],
    ['Perth', 'AU', 'Oceania', -31.95, 115.86], ['Reykjavik', 'IS', 'Europe', 64.15, -21.94],
    ['Honolulu', 'US', 'Oceania', 21.31, -157.86], ['Anchorage', 'US', 'North America', 61.22, -149.9],
  ];
  const hex = (n, w) => n.toString(16).padStart(w, '0');
  const uuid = (i) => `${hex(0x5e000000 + i, 8)}-0000-4000-8000-${hex(i, 12)}`;
  const servers = [];
  for (let i = 0; i < cfg.servers; i++) {
    const [city, cc, region, lat, lon] = CITIES[i % CITIES.length];
    const n = Math.floor(i / CITIES.length);
    const max = i % 17 === 0 ? 0 : 100 + (i % 5) * 50;
    servers.push({
      id: uuid(i + 1), hostname: `${cc.toLowerCase()}-${city.toLowerCase().replace(/ /g, '')}-${n + 1}.relay.test`,
      region, city, country_code: cc, public_ip: `10.${i >> 8}.${i & 255}.${n + 1}`,
      wireguard_port: 51820, quic_port: 4433, current_clients: (i * 37) % (max || 1), max_clients: max,
      status: i % 11 === 5 ? 'degraded' : 'online', latitude: lat + n * 0.02, longitude: lon + n * 0.02,
    });
  }
  if (cfg.extraServers) servers.push(...cfg.extraServers);
  const user = { id: '0b5c3a8e-1d2f-4e6a-9b7c-123456789abc', email: cfg.email || 'ada@example.com' };
  const plan = {
    id: '00000000-0000-0000-0000-000000000001', name: cfg.planName || 'Pro', slug: 'pro', description: null,
    price_monthly: 9.99, price_yearly: 99, features: cfg.features || ['All servers', 'Bonding', 'Ad blocking'],
    max_devices: 5, bandwidth_limit_gb: null, server_access: 'all',
  };
  const subscription = {
    id: '00000000-0000-0000-0000-000000000002', plan, status: 'active', billing_interval: 'month',
    current_period_end: null, cancel_at_period_end: false,
  };
  const S = {
    user: cfg.session ? user : null,
    state: cfg.initialState || 'disconnected',
    info: null,
    prefs: { auto_connect_on_launch: false, launch_on_startup: false, kill_switch_enabled: false,
      notifications_enabled: true, custom_dns: null, minimize_to_tray_on_close: true,
      bonding_mode: cfg.bondingMode || 'None', theme: cfg.theme || 'system' },
    favorites: [], recents: [], whitelist: cfg.whitelist || ['example.org'],
    adblock: cfg.adblockRunning, level: 'Standard', debug: !!cfg.debugLog, maximized: false,
    rx: 0, tx: 0,
  };
  const calls = [];
  const emit = (name, payload, ms = 30) => setTimeout(() => window.__corvaneEmit && window.__corvaneEmit(name, payload), ms);
  const summary = (s) => ({ id: s.id, hostname: s.hostname, city: s.city, region: s.region, country_code: s.country_code });
  const err = (m) => { throw { msg: m }; };

  const handlers = {
    get_auth_state: () => S.user,
    login: (a) => (cfg.loginError ? err(cfg.loginError) : (S.user = { ...user, email: a.email })),
    signup: (a) => (cfg.loginError ? err(cfg.loginError) : (S.user = { ...user, email: a.email })),
    start_oauth_flow: () =>
      new Promise((resolve, reject) =>
        setTimeout(() => (cfg.oauthStartError ? reject({ msg: cfg.oauthStartError }) : resolve(null)), cfg.oauthStartDelayMs || 0)),
    finish_oauth_flow: (a) => (a.authCode ? (S.user = user) : err('Invalid request: missing code')),
    refresh_auth_token: () => null,
    logout: () => {
      if (cfg.logoutError) err(cfg.logoutError);
      S.user = null; S.state = 'disconnected'; S.info = null;
      return null;
    },
    get_subscription: () => (S.user ? subscription : err('Not authenticated')),
    fetch_servers: () => servers,
    get_recommended_server: () => servers[0],
    ping_servers: () => servers.slice(0, 60).map((s, i) => ({ server_id: s.id, latency_ms: S.pingMs ?? 12 + ((i * 29) % 220) })),
    get_user_location: () => ({ latitude: 48.14, longitude: 11.58, city: 'Munich', country_code: 'DE' }),
    connect: (a) => {
      if (cfg.connectError) { emit('connection-state-changed', { error: { message: cfg.connectError } }, 5); err(cfg.connectError); }
      const s = servers.find((x) => x.id === a.entryServerId) || servers[0];
      S.state = 'connected';
      S.info = { session_id: '7d1f0c2e-0000-4000-8000-000000000001', assigned_ip: '10.64.0.2', server_public_key: 'AAAA',
        endpoint: `${s.public_ip}:51820`, entry_server: summary(s), exit_server: summary(s), relay_path: [],
        dns: ['10.64.0.1'], bonding_enabled: false, bonding_session_token: null };
      emit('connection-state-changed', 'connecting', 0);
      emit('connection-state-changed', 'connected', 40);
      return new Promise((r) => setTimeout(() => r(S.info), 60));
    },
    disconnect: () => {
      S.state = 'disconnected'; S.info = null;
      emit('connection-state-changed', 'disconnecting', 0);
      emit('connection-state-changed', 'disconnected', 40);
      return null;
    },
    get_connection_status: () => {
      S.rx += 250000; S.tx += 40000;
      return { state: S.state, info: S.info, stats: S.state === 'connected'
        ? { bytes_tx: S.tx, bytes_rx: S.rx, duration_secs: 5, connected_since: '2026-12-16T10:00:00+00:00' } : null };
    },
    get_bonding_status: () => (S.state === 'connected' && S.prefs.bonding_mode !== 'None'
      ? [{ id: 1, name: 'eth0', interface_type: 'Ethernet', state: 'Active', rtt_ms: 12, throughput_kbps: 84000, loss_pct: 0.1, enabled: true },
         { id: 2, name: 'wlan0', interface_type: 'WiFi', state: 'Degraded', rtt_ms: 38, throughput_kbps: 21000, loss_pct: 2.25, enabled: false }]
      : []),
    get_local_interfaces: () => [{ name: 'eth0', interface_type: 'Ethernet', ip: '192.168.1.20' }, { name: 'wlan0', interface_type: 'WiFi', ip: '192.168.1.21' }],
    toggle_channel_enabled: () => null,
    set_bonding_mode: () => null,
    load_preferences: () => ({ ...S.prefs }),
    save_preferences: (a) => {
      const { adblock_enabled, adblock_filter_level, ...kept } = a.prefs;
      S.prefs = kept;
      return null;
    },
    load_favorites: () => S.favorites,
    save_favorites: (a) => ((S.favorites = a.serverIds), null),
    load_recents: () => S.recents,
    save_recents: (a) => ((S.recents = a.recents), null),
    enable_adblock: () => (cfg.enableAdblockError ? err(cfg.enableAdblockError) : ((S.adblock = true), null)),
    disable_adblock: () => ((S.adblock = false), null),
    get_adblock_status: () => ({ enabled: S.adblock, ca_installed: false, ca_cert_path: '/tmp/rootCA.pem' }),
    get_adblock_stats: () => ({ requests_total: 40, requests_blocked: 12, bytes_saved: 1536, block_rate_percent: 30,
      recent_blocked: cfg.recentBlocked || [
        { url: 'https://ads.example.net/a.js', source_url: '', request_type: 'script', filter_rule: '||ads.example.net^', timestamp: '2026-12-16T10:00:01+00:00' },
        { url: 'https://example.com/', source_url: '', request_type: 'document', filter_rule: null, timestamp: '2026-12-16T10:00:02.5+00:00' }],
      debug_logging_enabled: S.debug }),
    reset_adblock_stats: () => null,
    set_adblock_debug_logging: (a) => ((S.debug = a.enabled), null),
    get_adblock_debug_logging: () => S.debug,
    install_adblock_ca: () => 'Root CA installed to macOS System Keychain.',
    get_adblock_ca_path: () => '/tmp/rootCA.pem',
    update_adblock_filters: () => 81234,
    set_adblock_filter_level: (a) => ((S.level = a.level), null),
    get_adblock_filter_level: () => S.level,
    get_adblock_whitelist: () => S.whitelist,
    add_adblock_whitelist: (a) => ((S.whitelist = [...S.whitelist, a.domain.toLowerCase()]), null),
    remove_adblock_whitelist: (a) => ((S.whitelist = S.whitelist.filter((d) => d !== a.domain)), null),
    check_for_updates: () => ({ update_available: !!cfg.updateAvailable, latest_version: cfg.updateVersion || '0.2.0',
      download_url: '/corvane-0.2.0.deb', release_notes: 'Fixes', file_name: 'corvane-0.2.0.deb', file_size: 1000 }),
    download_update: () => {
      [25, 50, 100].forEach((p, i) => emit('update-download-progress', { downloaded_bytes: p * 10, total_bytes: 1000, percent: p }, 20 + i * 20));
      return new Promise((r) => setTimeout(() => r('/tmp/corvane-0.2.0.deb'), 120));
    },
    install_update: () => err('Install failed in the test'),
    'builtin:window:minimize': () => null,
    'builtin:window:maximize': () => ((S.maximized = true), null),
    'builtin:window:unmaximize': () => ((S.maximized = false), null),
    'builtin:window:toggle_maximize': () => ((S.maximized = !S.maximized), null),
    'builtin:window:close': () => null,
    'builtin:window:start_dragging': () => null,
    'builtin:window:is_maximized': () => S.maximized,
    'builtin:app:version': () => cfg.version || '4.5.6',
    'builtin:app:monitor_endpoints': () => cfg.monitor || err('no monitor in this test'),
  };

  window.__stub = { calls, state: S, servers, emit: (n, p) => window.__corvaneEmit && window.__corvaneEmit(n, p), config: cfg };
  window.webkit = { messageHandlers: { corvane: { postMessage: async (text) => {
    const { cmd, args } = JSON.parse(text);
    calls.push({ cmd, args });
    const h = handlers[cmd];
    if (!h) return JSON.stringify({ err: `unknown command ${cmd}` });
    try {
      const v = await h(args || {});
      return JSON.stringify({ ok: v === undefined ? null : v });
    } catch (e) {
      return JSON.stringify({ err: e && e.msg !== undefined ? e.msg : String(e) });
    }
  } } } };
})();
