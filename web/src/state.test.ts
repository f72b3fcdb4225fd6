import { describe, expect, it } from 'vitest';
import { effect } from '@preact/signals';
import { sameData, servers, setServers, resetPageState, setPreferences, preferences } from './state';
import { server } from './test-bridge';

describe('setting a value the page already holds', () => {
  it('compares data, not references: keys in any order, nested lists, null and missing keys apart', () => {
    const cases: [unknown, unknown, boolean][] = [
      [{ a: 1, b: [1, { c: 'x' }] }, { b: [1, { c: 'x' }], a: 1 }, true],
      [{ a: 1, b: [1, { c: 'x' }] }, { a: 1, b: [1, { c: 'y' }] }, false],
      [[1, 2], [1, 2, 3], false],
      [[], {}, false],
      [{ a: null }, {}, false],
      [{ a: undefined }, { b: undefined }, false],
      [null, {}, false],
      [NaN, NaN, true],
      ['1', 1, false],
    ];
    for (const [a, b, same] of cases) expect([a, b, sameData(a, b)]).toEqual([a, b, same]);
  });

  it('keeps the held value, and tells no one, when the same data comes again; a change replaces it', () => {
    resetPageState();
    let seen = 0;
    const stop = effect(() => {
      if (servers.value) seen++;
    });
    const first = [server('a'), server('b')];
    setServers(first);
    setServers(structuredClone(first));
    expect(servers.value).toBe(first);
    expect(seen).toBe(2);
    const busier = [server('a'), { ...server('b'), current_clients: first[1].current_clients + 1 }];
    setServers(busier);
    expect(servers.value).toBe(busier);
    expect(seen).toBe(3);
    // A whole record replaced by the same record in other key order is no change either.
    const prefs = preferences.value;
    setPreferences(Object.fromEntries(Object.entries(prefs).reverse()) as typeof prefs);
    expect(preferences.value).toBe(prefs);
    stop();
  });
});
