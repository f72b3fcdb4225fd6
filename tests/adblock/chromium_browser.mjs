// Debian's chromium, headless, pointed at the ad blocker's proxy (PROXY, host:port), with a
// throw-away HOME whose NSS database trusts the proxy's root (ROOT_CA) or nothing.
// playwright-core comes from the page's packages (CORVANE_WEB_DIR).
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(path.join(process.env.CORVANE_WEB_DIR, 'package.json'));
const { chromium } = require('playwright-core');

function makeHome(trusted) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'corvane-chromium-'));
  const db = `sql:${path.join(home, '.pki', 'nssdb')}`;
  mkdirSync(path.join(home, '.pki', 'nssdb'), { recursive: true });
  execFileSync('certutil', ['-N', '--empty-password', '-d', db]);
  if (trusted) execFileSync('certutil', ['-A', '-t', 'C,,', '-n', 'corvane-test-root', '-i', process.env.ROOT_CA, '-d', db]);
  return home;
}

export async function withBrowser(trusted, fn) {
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
