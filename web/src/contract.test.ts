// The browser suite's stand-in for the program (e2e/stub-bridge.js) answers every command of
// the generated contract: a command renamed or added on the program's side shows up here, not
// as a silently unanswered call in a browser test.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { COMMAND_NAMES } from './generated/contract';

// Tests run in the page's folder (web/).
const STUB = readFileSync(resolve(process.cwd(), 'e2e/stub-bridge.js'), 'utf8');

async function post(cmd: string, args: Record<string, unknown> = {}) {
  const reply = await window.webkit!.messageHandlers!.corvane!.postMessage(JSON.stringify({ cmd, args }));
  return JSON.parse(reply as string) as { ok?: unknown; err?: unknown };
}

describe('the browser suite\'s stand-in', () => {
  afterEach(() => {
    delete window.webkit;
  });

  it('answers each command of the contract', async () => {
    new Function(STUB)();
    const unanswered: string[] = [];
    for (const name of COMMAND_NAMES) {
      const r = await post(name);
      if (r.err === `unknown command ${name}`) unanswered.push(name);
    }
    expect(unanswered).toEqual([]);
    expect(await post('fetch_server')).toEqual({ err: 'unknown command fetch_server' });
  });
});
