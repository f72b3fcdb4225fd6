// The page's only way to the native side: commands with a JSON argument object answered by
// one JSON reply or one error text, and events with a JSON payload.
//
// Native contract (the desktop layer):
//  - commands go to the script message handler "corvane" as the JSON text
//    {"cmd": name, "args": {...}}; its reply is the JSON text {"ok": value} or {"err": value};
//  - events arrive as calls of window.__corvaneEmit(name, payload).

import type { EventName, Events } from './generated/contract';

export type EventCallback<T = unknown> = (event: { event: string; payload: T }) => void;
export type UnlistenFn = () => void;

interface ReplyHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ReplyHandler | undefined> };
    __corvaneEmit?: (event: string, payload: unknown) => void;
  }
}

const HANDLER = 'corvane';

function handler(): ReplyHandler | undefined {
  return window.webkit?.messageHandlers?.[HANDLER];
}

export function isNative(): boolean {
  return handler() !== undefined;
}

// Invokes a native command. Resolves with its reply (null for commands without a result) and
// rejects with the error's message text exactly as the command produced it.
export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const h = handler();
  if (!h) throw 'The native bridge is not available';
  let raw: unknown;
  try {
    raw = await h.postMessage(JSON.stringify({ cmd: command, args }));
  } catch (e) {
    throw e instanceof Error ? e.message : String(e);
  }
  if (typeof raw !== 'string') throw 'Malformed reply from the native side';
  let reply: { ok?: unknown; err?: unknown };
  try {
    reply = JSON.parse(raw);
  } catch {
    throw 'Malformed reply from the native side';
  }
  if (reply !== null && typeof reply === 'object' && 'err' in reply) throw reply.err;
  if (reply !== null && typeof reply === 'object' && 'ok' in reply) return reply.ok as T;
  throw 'Malformed reply from the native side';
}

const listeners = new Map<string, Set<EventCallback<any>>>();

function dispatch(event: string, payload: unknown): void {
  const set = listeners.get(event);
  if (!set) return;
  for (const cb of [...set]) {
    try {
      cb({ event, payload });
    } catch (e) {
      console.error(`Listener for "${event}" failed:`, e);
    }
  }
}

window.__corvaneEmit = dispatch;

// Registers `cb` for `event` (one of the program's events, with its payload's type from the
// generated contract); resolves with a function that removes it again.
export async function listen<E extends EventName>(event: E, cb: EventCallback<Events[E]>): Promise<UnlistenFn> {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const entry = cb as EventCallback<any>;
  set.add(entry);
  return () => {
    const current = listeners.get(event);
    current?.delete(entry);
    if (current && current.size === 0) listeners.delete(event);
  };
}

// The window operations that the page's own title bar uses (the window has no system frame).
export const appWindow = {
  minimize: () => invoke<null>('builtin:window:minimize'),
  maximize: () => invoke<null>('builtin:window:maximize'),
  unmaximize: () => invoke<null>('builtin:window:unmaximize'),
  toggleMaximize: () => invoke<null>('builtin:window:toggle_maximize'),
  close: () => invoke<null>('builtin:window:close'),
  startDragging: () => invoke<null>('builtin:window:start_dragging'),
  isMaximized: () => invoke<boolean>('builtin:window:is_maximized'),
};

export const app = {
  getVersion: () => invoke<string>('builtin:app:version'),
  getName: () => invoke<string>('builtin:app:name'),
};

const OPENABLE = /^(https?:|mailto:|tel:)/i;

// Opens `target` with the system's default handler (outside the app window).
export function openExternal(target: string): Promise<null> {
  return invoke<null>('builtin:shell:open', { path: target });
}

// Links meant for a new tab (target="_blank") with a web, mail or telephone address open in the
// system's default handler instead of navigating the window.
export function installLinkHandler(doc: Document = document): () => void {
  const onClick = (e: MouseEvent) => {
    if (e.defaultPrevented) return;
    let node = e.target as Element | null;
    while (node && node.nodeName !== 'A') node = node.parentElement;
    const a = node as HTMLAnchorElement | null;
    if (!a || a.target !== '_blank') return;
    const href = a.getAttribute('href') ?? '';
    if (!OPENABLE.test(href)) return;
    e.preventDefault();
    openExternal(a.href).catch((err) => console.error('Failed to open link:', err));
  };
  doc.addEventListener('click', onClick);
  return () => doc.removeEventListener('click', onClick);
}
