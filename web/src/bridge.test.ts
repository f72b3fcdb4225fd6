import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installLinkHandler, invoke, listen } from './bridge';

type Post = (message: string) => Promise<unknown>;

function installNative(post: Post) {
  const postMessage = vi.fn(post);
  window.webkit = { messageHandlers: { corvane: { postMessage } } };
  return postMessage;
}

afterEach(() => {
  delete window.webkit;
});

describe('invoke', () => {
  it('sends the command name and arguments and resolves with the reply value', async () => {
    const post = installNative(async () => JSON.stringify({ ok: { theme: 'dark' } }));
    await expect(invoke('load_preferences')).resolves.toEqual({ theme: 'dark' });
    await expect(invoke('connect', { entryServerId: null, exitServerId: null })).resolves.toEqual({ theme: 'dark' });
    expect(JSON.parse(post.mock.calls[0][0])).toEqual({ cmd: 'load_preferences', args: {} });
    expect(JSON.parse(post.mock.calls[1][0])).toEqual({
      cmd: 'connect',
      args: { entryServerId: null, exitServerId: null },
    });
  });

  it('resolves a command without a result with null, not an empty object', async () => {
    installNative(async () => '{"ok":null}');
    await expect(invoke('save_favorites', { serverIds: [] })).resolves.toBeNull();
  });

  it('rejects with the error text exactly as the command produced it', async () => {
    installNative(async () => JSON.stringify({ err: 'Network error: Missing endpoint in response' }));
    await expect(invoke('connect')).rejects.toBe('Network error: Missing endpoint in response');
  });

  it('rejects with the native error message when the handler itself fails', async () => {
    installNative(async () => {
      throw new Error('unknown command Connect');
    });
    await expect(invoke('Connect')).rejects.toBe('unknown command Connect');
  });

  it.each([['not json'], [42], ['{"neither":1}'], ['null']])('rejects a malformed reply %j', async (raw) => {
    installNative(async () => raw);
    await expect(invoke('load_preferences')).rejects.toBe('Malformed reply from the native side');
  });

  it('rejects when the page runs without the native bridge', async () => {
    await expect(invoke('load_preferences')).rejects.toBe('The native bridge is not available');
  });
});

describe('listen', () => {
  it('delivers payloads to every listener of the event and stops after unlisten', async () => {
    const a = vi.fn();
    const b = vi.fn();
    const other = vi.fn();
    const unA = await listen('oauth-callback', a);
    await listen('oauth-callback', b);
    await listen('tray-connect', other);

    window.__corvaneEmit!('oauth-callback', 'corvane://auth/callback?code=x');
    expect(a).toHaveBeenCalledWith({ event: 'oauth-callback', payload: 'corvane://auth/callback?code=x' });
    expect(b).toHaveBeenCalledTimes(1);
    expect(other).not.toHaveBeenCalled();

    unA();
    window.__corvaneEmit!('oauth-callback', 'second');
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(2);
  });

  it('keeps delivering to the other listeners when one throws', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const after = vi.fn();
    await listen('connection-state-changed', () => {
      throw new Error('boom');
    });
    await listen('connection-state-changed', after);
    window.__corvaneEmit!('connection-state-changed', { error: { message: 'Not connected' } });
    expect(after).toHaveBeenCalledWith({
      event: 'connection-state-changed',
      payload: { error: { message: 'Not connected' } },
    });
    expect(errors).toHaveBeenCalled();
    errors.mockRestore();
  });

  it('ignores events nobody listens to', () => {
    expect(() => window.__corvaneEmit!('force-logout', null)).not.toThrow();
  });
});

describe('link handler', () => {
  let remove: () => void;
  let seen: Map<string, boolean>;
  // Records whether the handler claimed the click, then stops the browser's own navigation so
  // the test never leaves the page.
  const record = (e: Event) => {
    seen.set((e.target as Element).id, e.defaultPrevented);
    e.preventDefault();
  };
  beforeEach(() => {
    seen = new Map();
    document.body.innerHTML = `
      <a id="blank" href="https://help.corvane.invalid/help" target="_blank"><span id="inner">help</span></a>
      <a id="mail" href="mailto:support@corvane.invalid" target="_blank">mail</a>
      <a id="same" href="https://corvane.invalid/">same</a>
      <a id="script" href="javascript:alert(1)" target="_blank">bad</a>`;
    remove = installLinkHandler(document);
    document.addEventListener('click', record);
  });
  afterEach(() => {
    remove();
    document.removeEventListener('click', record);
  });

  const click = (id: string) => {
    document.getElementById(id)!.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    return { defaultPrevented: seen.get(id) };
  };

  it('opens web and mail links meant for a new tab with the system handler', async () => {
    const post = installNative(async () => '{"ok":null}');
    expect(click('inner').defaultPrevented).toBe(true);
    expect(click('mail').defaultPrevented).toBe(true);
    await Promise.resolve();
    const sent = post.mock.calls.map((c) => JSON.parse(c[0]));
    expect(sent).toEqual([
      { cmd: 'builtin:shell:open', args: { path: 'https://help.corvane.invalid/help' } },
      { cmd: 'builtin:shell:open', args: { path: 'mailto:support@corvane.invalid' } },
    ]);
  });

  it('leaves other links alone', () => {
    const post = installNative(async () => '{"ok":null}');
    const same = click('same');
    const script = click('script');
    expect(same.defaultPrevented).toBe(false);
    expect(script.defaultPrevented).toBe(false);
    expect(post).not.toHaveBeenCalled();
  });
});

