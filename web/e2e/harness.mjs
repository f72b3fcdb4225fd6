// Serves the built page on 127.0.0.1 the way the app does (its content-security policy, any
// unknown path answered with the page), plus a stand-in monitor service on a second origin,
// and drives Debian's chromium through playwright-core.
import { createServer } from 'node:http';
import { readFileSync, existsSync, statSync } from 'node:fs';
import { extname, join, normalize, dirname, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = process.env.CORVANE_WEB_DIST || join(here, '..', 'dist');
const STUB = readFileSync(join(here, 'stub-bridge.js'), 'utf8');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json' };

export function pagePolicy(monitorOrigins) {
  const connect = ["'self'", ...monitorOrigins].join(' ');
  return (
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
    `img-src 'self' data: blob:; font-src 'self' data:; connect-src ${connect}; frame-src 'none'; ` +
    "child-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'"
  );
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// The connectivity check and the transfer endpoints, open to any origin like the public ones.
export async function startMonitorService({ delayMs = 0 } = {}) {
  const server = createServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.setHeader('Cache-Control', 'no-store');
    if (req.method === 'OPTIONS') {
      res.setHeader('Access-Control-Allow-Methods', 'GET, POST');
      res.setHeader('Access-Control-Allow-Headers', '*');
      res.writeHead(204).end();
      return;
    }
    const answer = () => {
      const m = /^\/bytes\/(\d+)$/.exec(req.url);
      if (req.url === '/generate_204') res.writeHead(204).end();
      else if (m && Number(m[1]) <= 1 << 20) res.writeHead(200, { 'Content-Type': 'application/octet-stream' }).end(Buffer.alloc(Number(m[1])));
      else if (req.url === '/post' && req.method === 'POST') {
        let n = 0;
        req.on('data', (c) => (n += c.length));
        req.on('end', () => res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ received: n })));
      } else res.writeHead(404).end();
    };
    setTimeout(answer, delayMs);
  });
  const port = await listen(server);
  return { origin: `http://127.0.0.1:${port}`, close: () => server.close() };
}

export async function startPageServer(monitorOrigins = [], dist = DIST) {
  const root = resolve(dist);
  if (!existsSync(join(root, 'index.html'))) throw new Error(`no built page in ${root} (npm run build)`);
  const policy = pagePolicy(monitorOrigins);
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    let file = normalize(join(root, decodeURIComponent(url.pathname)));
    if (!file.startsWith(root + sep) || !existsSync(file) || statSync(file).isDirectory()) file = join(root, 'index.html');
    const type = TYPES[extname(file)] || 'application/octet-stream';
    const headers = { 'Content-Type': type };
    if (type.startsWith('text/html')) headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers).end(readFileSync(file));
  });
  const port = await listen(server);
  return { origin: `http://127.0.0.1:${port}`, close: () => server.close() };
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

// A page with the bridge stubbed; every request to an origin other than `allowed` is aborted,
// and policy violations and page errors are collected for the test to check.
export async function openPage(browser, origin, { config = {}, allowed = [], viewport = { width: 900, height: 640 }, userAgent, colorScheme = 'dark' } = {}) {
  const context = await browser.newContext({ viewport, userAgent, colorScheme });
  const problems = [];
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url());
    if (u.origin === origin || allowed.includes(u.origin) || u.protocol === 'data:') return route.continue();
    problems.push(`request to another origin: ${u.href}`);
    return route.abort();
  });
  await context.addInitScript(`window.__stubConfig = ${JSON.stringify(config)};`);
  await context.addInitScript(STUB);
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  const page = await context.newPage();
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) problems.push(`policy: ${m.text()}`);
  });
  const check = async () => {
    const v = await page.evaluate(() => window.__violations).catch(() => []);
    return [...problems, ...v.map((x) => `policy violation: ${x}`)];
  };
  return { context, page, problems: check };
}
