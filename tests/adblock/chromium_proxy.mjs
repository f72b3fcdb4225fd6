// Debian's chromium through the ad blocker's proxy. Run by the "Chromium" test of
// test_adblock_proxy, which starts the proxy and the origins and passes PROXY (host:port),
// ROOT_CA (the proxy's root certificate) and CORVANE_WEB_DIR (for playwright-core).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(path.join(process.env.CORVANE_WEB_DIR, 'package.json'));
const { chromium } = require('playwright-core');

// A throw-away HOME whose NSS database trusts the proxy's root, or nothing.
function makeHome(trusted) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'corvane-chromium-'));
  const db = `sql:${path.join(home, '.pki', 'nssdb')}`;
  mkdirSync(path.join(home, '.pki', 'nssdb'), { recursive: true });
  execFileSync('certutil', ['-N', '--empty-password', '-d', db]);
  if (trusted) execFileSync('certutil', ['-A', '-t', 'C,,', '-n', 'corvane-test-root', '-i', process.env.ROOT_CA, '-d', db]);
  return home;
}

async function withBrowser(trusted, fn) {
  const home = makeHome(trusted);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    env: { ...process.env, HOME: home },
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking',
           `--proxy-server=http://${process.env.PROXY}`],
  });
  try {
    return await fn(browser);
  } finally {
    await browser.close();
    rmSync(home, { recursive: true, force: true });
  }
}

await withBrowser(true, async (browser) => {
  const page = await browser.newPage();
  const response = await page.goto('https://site.test/browser');
  assert.equal(response.status(), 200);
  const seen = await page.evaluate(() => {
    const config = {
      iceServers: [
        { urls: 'stun:a.test' },
        { urls: ['turn:b.test', 'stun:c.test'], username: 'u', credential: 'p' },
        { urls: 'turn:d.test', username: 'u', credential: 'p' },
      ],
    };
    const pc = new RTCPeerConnection(config);
    pc.close();
    const original = window.RTCPeerConnection;
    try { window.RTCPeerConnection = function () {}; } catch (e) { /* strict pages throw */ }
    return {
      adScriptRan: window.adLoaded === true,
      hidden: getComputedStyle(document.getElementById('x')).display,
      shown: getComputedStyle(document.getElementById('y')).display,
      scriptlet: window.ads && window.ads.enabled,
      iceServers: config.iceServers.map((s) => s.urls),
      shieldFixed: window.RTCPeerConnection === original,
    };
  });
  console.log(JSON.stringify(seen));
  assert.equal(seen.adScriptRan, false, 'the ad script was blocked');
  assert.equal(seen.hidden, 'none', 'the cosmetic rule hides the ad element');
  assert.equal(seen.shown, 'block');
  assert.equal(seen.scriptlet, false, 'the scriptlet set its constant');
  assert.deepEqual(seen.iceServers, ['turn:d.test'], 'STUN servers were dropped');
  assert.equal(seen.shieldFixed, true, 'the shield cannot be replaced');
});

await withBrowser(false, async (browser) => {
  const page = await browser.newPage();
  await assert.rejects(page.goto('https://site.test/browser'), /ERR_CERT_AUTHORITY_INVALID/);
  console.log('untrusted root: ERR_CERT_AUTHORITY_INVALID');
});
