// Warm page loads in Debian's chromium, one browser per way of reaching the origin, the loads
// taken in turn (one of each, then the next round) so that every way meets the same machine.
// Run by bench/proxy_compare.sh inside its network namespace (names from its hosts file).
//
// Usage: node bench/proxy_pageload.mjs WEB_DIR LOADS WARMUP NAME=URL,CA_PEM[,PROXY] ...
//   WEB_DIR  the repository's web/ folder (playwright-core is installed there)
//   each browser gets a throw-away HOME whose NSS database trusts CA_PEM only, and
//   --proxy-server=http://PROXY when PROXY is given.
// Prints one line per way: NAME median_ms p25_ms p75_ms resources protocol
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

const [webDir, loadsArg, warmupArg, ...ways] = process.argv.slice(2);
const require = createRequire(path.join(webDir, 'package.json'));
const { chromium } = require('playwright-core');
const LOADS = Number(loadsArg);
const WARMUP = Number(warmupArg);

function makeHome(ca) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'corvane-pageload-'));
  const db = `sql:${path.join(home, '.pki', 'nssdb')}`;
  mkdirSync(path.join(home, '.pki', 'nssdb'), { recursive: true });
  execFileSync('certutil', ['-N', '--empty-password', '-d', db]);
  execFileSync('certutil', ['-A', '-t', 'C,,', '-n', 'bench-root', '-i', ca, '-d', db]);
  return home;
}

const browsers = [];
for (const way of ways) {
  const [name, settings] = way.split('=');
  const [url, ca, proxy] = settings.split(',');
  const home = makeHome(ca);
  const args = ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking'];
  if (proxy) args.push(`--proxy-server=http://${proxy}`);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    env: { ...process.env, HOME: home },
    args,
  });
  const page = await browser.newPage();
  browsers.push({ name, url, home, browser, page, times: [], resources: 0, protocols: new Set() });
}

// One load: until the load event has ended (every script, style and image finished).
async function load(b) {
  await b.page.goto(b.url, { waitUntil: 'load' });
  const seen = await b.page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const res = performance.getEntriesByType('resource');
    return {
      ms: nav.loadEventEnd - nav.startTime,
      done: res.filter((r) => r.responseEnd > 0 && r.decodedBodySize > 0).length,
      protocols: [nav.nextHopProtocol, ...res.map((r) => r.nextHopProtocol)],
    };
  });
  if (!(seen.ms > 0)) throw new Error(`${b.name}: the load event never ended`);
  return seen;
}

try {
  for (let i = 0; i < WARMUP; i++) for (const b of browsers) await load(b);
  for (let i = 0; i < LOADS; i++) {
    for (const b of browsers) {
      const seen = await load(b);
      b.times.push(seen.ms);
      b.resources = seen.done;
      seen.protocols.forEach((p) => b.protocols.add(p));
    }
  }
} finally {
  for (const b of browsers) {
    await b.browser.close();
    rmSync(b.home, { recursive: true, force: true });
  }
}

const at = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * q))];
for (const b of browsers) {
  console.log([b.name, at(b.times, 0.5).toFixed(1), at(b.times, 0.25).toFixed(1), at(b.times, 0.75).toFixed(1),
               b.resources, [...b.protocols].join('+')].join(' '));
}
