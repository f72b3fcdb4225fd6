// A fake native side for tests: commands answered by handlers (a thrown text becomes the
// command's error), every call recorded, events emitted like the native side does. Handlers are
// typed from the generated contract: a command name, an argument key or a reply field that the
// program does not have fails the type check of the test that uses it.
import { vi } from 'vitest';
import type { CommandName, Commands, EventName, Events } from './generated/contract';

// A fake may answer with part of a record: a test builds only what the screen reads.
type Loose<T> = T extends (infer U)[] ? Loose<U>[] : T extends object ? { [P in keyof T]?: Loose<T[P]> } : T;
type Answer<T> = Loose<T> | Promise<Loose<T>> | void | Promise<void>;

export type CommandHandler<K extends CommandName> = (args: Commands[K]['args']) => Answer<Commands[K]['reply']>;
// The desktop layer's own operations ("builtin:window:…", "builtin:app:…") are not part of the
// command contract.
export type BuiltinHandler = (args: Record<string, unknown>) => unknown;
export type Handlers = { [K in CommandName]?: CommandHandler<K> } & { [K in `builtin:${string}`]?: BuiltinHandler };
type AnyHandler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  names: () => string[];
  emit: <E extends EventName>(event: E, payload: Events[E]) => void;
  set: <K extends CommandName>(cmd: K, h: CommandHandler<K>) => void;
}

export function installBridge(handlers: Handlers = {}): FakeBridge {
  const table: Record<string, AnyHandler | undefined> = { ...DEFAULTS, ...handlers } as Record<string, AnyHandler | undefined>;
  const calls: FakeBridge['calls'] = [];
  const postMessage = vi.fn(async (text: string) => {
    const { cmd, args } = JSON.parse(text);
    calls.push({ cmd, args });
    const h = table[cmd];
    if (!h) return JSON.stringify({ err: `unknown command ${cmd}` });
    try {
      const v = await h(args);
      return JSON.stringify({ ok: v === undefined ? null : v });
    } catch (e) {
      return JSON.stringify({ err: String(e) });
    }
  });
  window.webkit = { messageHandlers: { corvane: { postMessage } } };
  return {
    calls,
    names: () => calls.map((c) => c.cmd),
    emit: (event, payload) => window.__corvaneEmit!(event, payload),
    set: (cmd, h) => (table[cmd] = h as AnyHandler),
  };
}

// A promise the test settles by hand.
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

export const USER = { id: '0b5c3a8e-1d2f-4e6a-9b7c-123456789abc', email: 'ada@example.com' };

export function server(id: string, over: Record<string, unknown> = {}) {
  return {
    id,
    hostname: `${id}.relay.test`,
    region: 'Europe',
    city: `City ${id}`,
    country_code: 'DE',
    public_ip: '10.0.0.1',
    wireguard_port: 51820,
    quic_port: 4433,
    current_clients: 10,
    max_clients: 100,
    status: 'online',
    latitude: 50,
    longitude: 8,
    ...over,
  };
}

const DEFAULTS: Handlers = {
  get_auth_state: () => null,
  get_subscription: () => {
    throw 'Not authenticated';
  },
  load_preferences: () => ({ bonding_mode: 'None', theme: 'dark' }),
  save_preferences: () => null,
  check_for_updates: () => ({
    update_available: false,
    latest_version: '1.0.0',
    download_url: '',
    release_notes: '',
    file_name: '',
    file_size: 0,
  }),
  load_recents: () => [],
  save_recents: () => null,
  get_connection_status: () => ({ state: 'disconnected', info: null, stats: null }),
  fetch_servers: () => [],
  get_user_location: () => ({ latitude: 48, longitude: 11, city: 'Munich', country_code: 'DE' }),
  ping_servers: () => [],
  load_favorites: () => [],
  save_favorites: () => null,
  get_local_interfaces: () => [],
  get_bonding_status: () => [],
  get_adblock_status: () => ({ enabled: false, ca_installed: false, ca_cert_path: '/x' }),
  get_adblock_stats: () => ({
    requests_total: 0,
    requests_blocked: 0,
    bytes_saved: 0,
    block_rate_percent: 0,
    recent_blocked: [],
    debug_logging_enabled: false,
  }),
  get_adblock_whitelist: () => [],
  get_adblock_filter_level: () => 'Standard',
  logout: () => null,
  'builtin:window:is_maximized': () => false,
  'builtin:app:version': () => '1.0.0',
  'builtin:app:monitor_endpoints': () => {
    throw 'no monitor in tests';
  },
};
