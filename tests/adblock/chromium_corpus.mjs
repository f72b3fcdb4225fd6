// Real pages, loaded by Debian's chromium straight from their origin and through the ad
// blocker's proxy: the same text, the same scripts run (the same globals defined), the same
// resources loaded, and no request that fails through the proxy but not directly. Run by the
// corpus test of test_adblock_corpus, which starts nginx and the proxy and passes ORIGIN
// (host:port of the HTTPS origin, reached directly through a resolver rule), ORIGIN_CA, PROXY,
// ROOT_CA (the proxy's root), PAGES (paths, one a line) and CORVANE_WEB_DIR (playwright-core).
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(path.join(process.env.CORVANE_WEB_DIR, 'package.json'));
const { chromium } = require('playwright-core');

const origin = process.env.ORIGIN;
const host = origin.split(':')[0];
const pages = process.env.PAGES.split('\n').filter(Boolean);

function makeHome(root) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'corvane-corpus-'));
  const db = `sql:${path.join(home, '.pki', 'nssdb')}`;
  mkdirSync(path.join(home, '.pki', 'nssdb'), { recursive: true });
  execFileSync('certutil', ['-N', '--empty-password', '-d', db]);
  execFileSync('certutil', ['-A', '-t', 'C,,', '-n', 'corvane-corpus-root', '-i', root, '-d', db]);
  return home;
}

async function withBrowser(root, args, fn) {
  const home = makeHome(root);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    env: { ...process.env, HOME: home },
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking', ...args],
  });
  try {
    return await fn(browser);
  } finally {
    await browser.close();
    rmSync(home, { recursive: true, force: true });
  }
}

// What one load of a page shows. A fresh context per page: nothing comes from a cache.
async function load(browser, url) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const failed = [];
  const statuses = [];
  page.on('requestfailed', (r) => failed.push(`${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => statuses.push(`${r.status()} ${r.url()}`));
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e.message)));
  try {
    await page.goto(url, { waitUntil: 'networkidle', timeout: 60000 });
    // Scripts go on after the network is idle (the search page renders its results a few at a
    // time): read once the text has stopped changing.
    let last = -1;
    for (let i = 0; i < 40; ++i) {
      const now = await page.evaluate(() => (document.body ? document.body.innerText.length : 0));
      if (now === last) break;
      last = now;
      await page.waitForTimeout(250);
    }
    const seen = await page.evaluate(() => ({
      text: document.body ? document.body.innerText : '',
      globals: Object.getOwnPropertyNames(window).sort(),
      // Each address once: the icon is fetched a second time, or not, as the browser pleases.
      resources: [...new Set(performance.getEntriesByType('resource').map((e) => e.name))].sort(),
      scripts: document.scripts.length,
    }));
    return { ...seen, failed: failed.sort(), statuses: [...new Set(statuses)].sort(), errors };
  } catch (e) {
    return { error: String(e), failed, statuses, errors };
  } finally {
    await context.close();
  }
}

const direct = {};
// No name but the origin's resolves: nothing the browser asks for by itself leaves the machine.
const resolverRules = `--host-resolver-rules=MAP ${host} 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1`;
await withBrowser(process.env.ORIGIN_CA, [resolverRules], async (browser) => {
  for (const p of pages) direct[p] = await load(browser, `https://${origin}${p}`);
});
const proxied = {};
await withBrowser(process.env.ROOT_CA, [resolverRules, `--proxy-server=http://${process.env.PROXY}`], async (browser) => {
  for (const p of pages) proxied[p] = await load(browser, `https://${origin}${p}`);
});

if (process.env.DUMP_DIR) {
  const { writeFileSync } = await import('node:fs');
  for (const p of pages) {
    const name = p.replace(/[^a-z0-9]/gi, '_');
    writeFileSync(path.join(process.env.DUMP_DIR, `${name}.direct.json`), JSON.stringify(direct[p], null, 1));
    writeFileSync(path.join(process.env.DUMP_DIR, `${name}.proxied.json`), JSON.stringify(proxied[p], null, 1));
  }
}
const differences = [];
let resources = 0;
for (const p of pages) {
  const a = direct[p];
  const b = proxied[p];
  if (a.error) {
    differences.push(`${p}: the direct load itself failed: ${a.error}`);
    continue;
  }
  if (b.error) {
    differences.push(`${p}: ${b.error}`);
    continue;
  }
  resources += a.resources.length + 1;
  if (a.text !== b.text) differences.push(`${p}: text differs (${a.text.length} vs ${b.text.length} characters)`);
  const extra = (x, y) => x.filter((g) => !y.includes(g));
  const lostGlobals = extra(a.globals, b.globals);
  const newGlobals = extra(b.globals, a.globals);
  if (lostGlobals.length || newGlobals.length)
    differences.push(`${p}: globals differ: missing ${lostGlobals.join(',')}; extra ${newGlobals.join(',')}`);
  if (a.resources.join('\n') !== b.resources.join('\n'))
    differences.push(`${p}: resources differ: ${a.resources.length} vs ${b.resources.length}: ` +
                     `missing ${extra(a.resources, b.resources).join(',')}; extra ${extra(b.resources, a.resources).join(',')}`);
  const newFailures = extra(b.failed, a.failed);
  if (newFailures.length) differences.push(`${p}: failed only through the proxy: ${newFailures.join(', ')}`);
  if (a.statuses.join('\n') !== b.statuses.join('\n'))
    differences.push(`${p}: statuses differ: ${extra(b.statuses, a.statuses).join(', ')}`);
  const newErrors = extra(b.errors, a.errors);
  if (newErrors.length) differences.push(`${p}: script errors only through the proxy: ${newErrors.join(' | ')}`);
}
console.log(JSON.stringify({ pages: pages.length, resources, differences: differences.length }));
for (const d of differences) console.log(d);
process.exit(differences.length ? 1 : 0);
