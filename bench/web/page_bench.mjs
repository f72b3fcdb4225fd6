// Figures of the built page in Debian's chromium (stubbed native side, the app's policy):
// asset sizes, time to a usable sign-in form, stored session to a drawn map, the map's first
// draw, a zoom-and-drag sweep, and memory over many screen changes.
// Usage: node bench/web/page_bench.mjs [--dist DIR] [--soak-seconds N]
import { readdirSync, readFileSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import { DIST, launch, openPage, startMonitorService, startPageServer } from '../../web/e2e/harness.mjs';

const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : dflt;
};
const dist = arg('--dist', DIST);
const soakSeconds = Number(arg('--soak-seconds', 60));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];
const f1 = (x) => x.toFixed(1);

console.log(`load average ${loadavg().map((x) => x.toFixed(1)).join(' ')} on ${cpus().length} cores`);

// ---- sizes ------------------------------------------------------------------------------------
for (const f of readdirSync(join(dist, 'assets'))) {
  const raw = readFileSync(join(dist, 'assets', f));
  const br = brotliCompressSync(raw, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
  const kind = f.endsWith('.js') ? 'script' : 'stylesheet';
  console.log(`size ${kind}: ${f1(raw.length / 1024)} KB raw, ${f1(br.length / 1024)} KB brotli (target ${kind === 'script' ? 110 : 100} KB)`);
}

const monitor = await startMonitorService();
const site = await startPageServer([monitor.origin], dist);
const browser = await launch();
const endpoints = { connectivity_check_url: `${monitor.origin}/generate_204`, speed_test_url: monitor.origin };

// Records when the first element matching a selector appears, in ms since navigation start.
const WATCH = `
  window.__seen = {};
  new MutationObserver(() => {
    for (const [k, sel] of [['form', 'input[name=email]'], ['map', '[data-testid=marker]']]) {
      if (!window.__seen[k] && document.querySelector(sel)) window.__seen[k] = performance.now();
    }
  }).observe(document, { childList: true, subtree: true });
  // Live timers and listeners, to see that screens leave none behind.
  const live = new Set();
  const si = window.setInterval, ci = window.clearInterval;
  window.setInterval = (...a) => { const id = si(...a); live.add(id); return id; };
  window.clearInterval = (id) => { live.delete(id); return ci(id); };
  window.__liveIntervals = () => live.size;
  let listeners = 0;
  for (const t of [window, document]) {
    const add = t.addEventListener.bind(t), rem = t.removeEventListener.bind(t);
    t.addEventListener = (...a) => { listeners++; return add(...a); };
    t.removeEventListener = (...a) => { listeners--; return rem(...a); };
  }
  window.__listeners = () => listeners;
`;

async function session(config, viewport = { width: 1440, height: 900 }) {
  const o = await openPage(browser, site.origin, { config: { monitor: endpoints, ...config }, allowed: [monitor.origin], viewport });
  await o.context.addInitScript(WATCH);
  return o;
}

// ---- start to a usable sign-in form, and stored session to a drawn map ------------------------
const formTimes = [];
const mapTimes = [];
for (let i = 0; i < 5; i++) {
  let o = await session({});
  await o.page.goto(site.origin + '/');
  await o.page.waitForFunction(() => window.__seen.form);
  await o.page.getByPlaceholder('you@example.com').fill('typed@example.com');
  formTimes.push(await o.page.evaluate(() => window.__seen.form));
  await o.context.close();
  o = await session({ session: true });
  await o.page.goto(site.origin + '/');
  await o.page.waitForFunction(() => window.__seen.map);
  mapTimes.push(await o.page.evaluate(() => window.__seen.map));
  await o.context.close();
}
console.log(`navigation -> sign-in form: median ${f1(median(formTimes))} ms of 5 [${formTimes.map(f1).join(', ')}] (target 150 ms)`);
console.log(`stored session -> map drawn: median ${f1(median(mapTimes))} ms of 5 [${mapTimes.map(f1).join(', ')}] (target 1000 ms)`);

// ---- the map: first draw, then a sweep --------------------------------------------------------
{
  const { context, page } = await session({ session: true, initialState: 'disconnected' });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.goto(site.origin + '/servers');
  await page.getByText('Live Node Readout').waitFor();
  await page.waitForTimeout(500);
  const scriptNow = async () =>
    (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ScriptDuration').value * 1000;
  const draws = [];
  for (let i = 0; i < 5; i++) {
    const before = await scriptNow();
    await page.evaluate(() => {
      history.pushState(null, '', '/');
      window.dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=marker]').length > 0);
    draws.push((await scriptNow()) - before);
    await page.evaluate(() => {
      history.pushState(null, '', '/servers');
      window.dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.getByText('Live Node Readout').waitFor();
  }
  console.log(`map first draw (home screen with 100 servers): median ${f1(median(draws))} ms of script [${draws.map(f1).join(', ')}] (target 40 ms)`);

  await page.evaluate(() => {
    history.pushState(null, '', '/');
    window.dispatchEvent(new PopStateEvent('popstate'));
  });
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=marker]').length > 0);
  await page.evaluate(() => {
    window.__frames = [];
    window.__long = [];
    new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__long.push(e.duration))).observe({ entryTypes: ['longtask'] });
    let last = performance.now();
    const tick = (t) => {
      window.__frames.push(t - last);
      last = t;
      if (!window.__stopFrames) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const box = await page.getByTestId('world-map').boundingBox();
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  const end = Date.now() + 5000;
  let step = 0;
  while (Date.now() < end) {
    await page.mouse.move(cx, cy);
    await page.mouse.wheel(0, step % 8 < 4 ? -120 : 120);
    await page.mouse.down();
    for (let s = 1; s <= 6; s++) await page.mouse.move(cx + s * 40 * (step % 2 ? 1 : -1), cy + s * 5);
    await page.mouse.up();
    step++;
  }
  const { frames, long } = await page.evaluate(() => {
    window.__stopFrames = true;
    return { frames: window.__frames.slice(1), long: window.__long };
  });
  console.log(
    `map sweep 5 s (${step} wheel+drag rounds): ${frames.length} frames, p95 ${f1(pct(frames, 95))} ms, max ${f1(Math.max(...frames))} ms ` +
      `(target p95 16.7 ms); tasks over 50 ms: ${long.length}${long.length ? ` [${long.map(f1).join(', ')}]` : ''}`,
  );
  await context.close();
}

// ---- memory: connected on home, then screen changes -------------------------------------------
{
  const { context, page } = await session({ session: true, bondingMode: 'Speed' });
  const cdp = await context.newCDPSession(page);
  await page.goto(site.origin + '/');
  await page.waitForFunction(() => window.__seen.map);
  await page.getByRole('button', { name: 'Connect to VPN' }).click();
  await page.getByTestId('connect-status').filter({ hasText: 'Connected' }).waitFor();
  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Runtime.getHeapUsage')).usedSize / 1024 / 1024;
  };
  const counts = () => page.evaluate(() => [window.__liveIntervals(), window.__listeners()]);
  await page.waitForTimeout(1000);
  const base = await heap();
  const baseCounts = await counts();
  await page.waitForTimeout(soakSeconds * 1000);
  const afterSoak = await heap();
  for (let i = 0; i < 100; i++) {
    for (const p of ['/', '/servers', '/settings']) {
      await page.evaluate((to) => {
        history.pushState(null, '', to);
        window.dispatchEvent(new PopStateEvent('popstate'));
      }, p);
      await page.waitForTimeout(5);
    }
  }
  await page.evaluate(() => {
    history.pushState(null, '', '/');
    window.dispatchEvent(new PopStateEvent('popstate'));
  });
  await page.waitForTimeout(1500);
  const end = await heap();
  const endCounts = await counts();
  console.log(
    `memory: heap after GC ${f1(base)} MB connected on home; ${f1(afterSoak)} MB after ${soakSeconds} s; ${f1(end)} MB after 100 rounds ` +
      `home -> servers -> settings (growth ${f1(end - base)} MB, target 2 MB); intervals ${baseCounts[0]} -> ${endCounts[0]}, ` +
      `window/document listeners ${baseCounts[1]} -> ${endCounts[1]}`,
  );
  await context.close();
}

await browser.close();
site.close();
monitor.close();
