// Layout at the window sizes where it changes, the themes, and screenshots of every screen at
// three widths in both themes (kept as build output, under CORVANE_WEB_SHOTS).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launch, openPage, startMonitorService, startPageServer } from './harness.mjs';

const SHOTS = process.env.CORVANE_WEB_SHOTS || join(process.cwd(), 'e2e-output');
let browser, site, monitor;

before(async () => {
  monitor = await startMonitorService();
  site = await startPageServer([monitor.origin]);
  browser = await launch();
  mkdirSync(SHOTS, { recursive: true });
});
after(async () => {
  await browser?.close();
  site?.close();
  monitor?.close();
});

async function open(width, height, config = {}, path = '/', colorScheme = 'dark') {
  const full = { monitor: { connectivity_check_url: `${monitor.origin}/generate_204`, speed_test_url: monitor.origin }, ...config };
  const o = await openPage(browser, site.origin, { config: full, allowed: [monitor.origin], viewport: { width, height }, colorScheme });
  await o.page.goto(site.origin + path);
  return o;
}

const shown = async (page, sel) => (await page.locator(sel).count()) > 0 && page.locator(sel).first().isVisible();
const width = (page, sel) => page.locator(sel).first().evaluate((e) => e.getBoundingClientRect().width);

describe('layout by window width', () => {
  for (const [w, wide] of [
    [380, false],
    [767, false],
    [768, true],
  ]) {
    it(`${w} px: ${wide ? 'sidebar, Location card, round button, detail panel' : 'bottom bar and a full-width connect bar'}`, async () => {
      const { context, page, problems } = await open(w, 640, { session: true });
      try {
        await page.getByTestId('connect-status').waitFor();
        assert.equal(await shown(page, '.sidebar'), wide);
        assert.equal(await shown(page, '.bottombar'), !wide);
        assert.equal(await shown(page, '.location-card'), wide);
        assert.equal(await shown(page, '.connect-button'), wide);
        assert.equal(await shown(page, '.connect-bar'), !wide);
        if (!wide) assert.deepEqual(await page.locator('.bottom-item span').allTextContents(), ['Home', 'Servers', 'Settings']);
        await page.evaluate(() => history.pushState(null, '', '/servers'));
        await page.evaluate(() => window.dispatchEvent(new PopStateEvent('popstate')));
        await page.getByText('Live Node Readout').waitFor();
        assert.equal(await shown(page, '[data-testid=server-detail]'), wide);
        assert.deepEqual(await problems(), []);
      } finally {
        await context.close();
      }
    });
  }

  for (const [w, size] of [
    [1023, 144],
    [1024, 176],
  ]) {
    it(`${w} px: a ${size}-px connect button`, async () => {
      const { context, page } = await open(w, 700, { session: true });
      try {
        await page.locator('.connect-button').waitFor();
        assert.equal(await width(page, '.connect-button'), size);
      } finally {
        await context.close();
      }
    });
  }

  for (const [w, panel] of [
    [860, false],
    [861, true],
  ]) {
    it(`${w} px: the sign-in monitor panel is ${panel ? 'shown' : 'hidden'}`, async () => {
      const { context, page } = await open(w, 640);
      try {
        await page.getByText('Welcome back').waitFor();
        assert.equal(await shown(page, '[data-testid=signin-monitor]'), panel);
      } finally {
        await context.close();
      }
    });
  }

  it('bonding panel on wide windows while connected with bonding on', async () => {
    const { context, page } = await open(1024, 700, { session: true, bondingMode: 'Speed' });
    try {
      await page.getByRole('button', { name: 'Connect to VPN' }).click();
      await page.getByTestId('connect-status').filter({ hasText: 'Connected' }).waitFor();
      await page.getByText('Network Interfaces').waitFor({ timeout: 10_000 });
      await page.getByRole('switch', { name: 'Enable wlan0 interface' }).waitFor();
      assert.equal(await page.locator('.channel.off').count(), 1);
    } finally {
      await context.close();
    }
  });

  it('the sidebar: 68 px collapsed, 288 px open, with the account card', async () => {
    const { context, page } = await open(1440, 900, { session: true });
    try {
      await page.locator('.sidebar').waitFor();
      assert.equal(await width(page, '.sidebar'), 68);
      assert.equal(await page.locator('.nav-item').first().getAttribute('title'), 'Dashboard');
      await page.locator('.sidebar').hover();
      await page.getByRole('button', { name: 'Expand sidebar' }).click();
      await page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().width === 288);
      await page.getByText('ada@example.com').waitFor();
      await page.getByText('Disconnected', { exact: true }).first().waitFor();
      await page.screenshot({ path: join(SHOTS, 'sidebar-open-1440-dark.png') });
    } finally {
      await context.close();
    }
  });
});

// Every marker of a 20-server map at the window sizes the app allows: the card it opens (through
// the cluster list where servers share a marker) lies wholly inside the map, and its "Select
// Server" is visible and picks that server.
const CARD_SIZES = [
  [900, 600],
  [900, 640],
  [1280, 800],
  [1440, 900],
  [380, 640],
  [600, 640],
  [767, 640],
];

async function box(locator) {
  const b = await locator.boundingBox();
  assert.ok(b, 'element has a box');
  return b;
}

function inside(inner, outer, what) {
  const eps = 0.5;
  assert.ok(
    inner.x >= outer.x - eps && inner.y >= outer.y - eps &&
      inner.x + inner.width <= outer.x + outer.width + eps && inner.y + inner.height <= outer.y + outer.height + eps,
    `${what}: ${JSON.stringify(inner)} not inside ${JSON.stringify(outer)}`,
  );
}

// The markers whose centre lies in the visible map, one per cluster (the world is drawn three
// times; only a copy on screen can be clicked), known by their label.
async function visibleMarkers(page, mapBox) {
  return page.evaluate((m) => {
    const seen = new Map();
    document.querySelectorAll('[data-testid=marker]').forEach((marker) => {
      const r = marker.querySelector('.hit').getBoundingClientRect();
      const x = r.x + r.width / 2;
      const y = r.y + r.height / 2;
      if (x < m.x + 2 || x > m.x + m.width - 2 || y < m.y + 2 || y > m.y + m.height - 2) return;
      const label = marker.querySelector('.marker-label').textContent;
      if (!seen.has(label)) seen.set(label, { label, x, y, many: /\+\d+$/.test(label) });
    });
    return [...seen.values()];
  }, mapBox);
}

const locationText = (page) =>
  page.evaluate(() => (document.querySelector('[data-testid=location]') ?? document.querySelector('.bar-location'))?.textContent);

describe('the server card at every window size', () => {
  for (const [w, h] of CARD_SIZES) {
    it(`${w}×${h}: every marker's card lies inside the map and its "Select Server" selects`, async () => {
      const { context, page, problems } = await open(w, h, { session: true, servers: 20 });
      try {
        await page.waitForFunction(() => document.querySelectorAll('[data-testid=marker]').length > 0);
        const servers = await page.evaluate(() => window.__stub.servers.map((s) => [s.city, s.country_code]));
        const countryOf = new Map(servers);
        const mapBox = await box(page.getByTestId('world-map'));
        const markers = await visibleMarkers(page, mapBox);
        assert.ok(markers.length >= 5, `only ${markers.length} markers on screen`);
        const picked = new Set();
        for (const mk of markers) {
          let rows = 1;
          for (let i = 0; i < rows; i++) {
            await page.mouse.click(mk.x, mk.y);
            if (mk.many) {
              const list = page.getByRole('listbox', { name: 'Servers here' });
              await list.waitFor();
              inside(await box(list), mapBox, `list of ${mk.label} at ${w}×${h}`);
              rows = await list.getByRole('option').count();
              await list.getByRole('option').nth(i).click();
            }
            const card = page.getByTestId('server-card');
            await card.waitFor();
            const city = await card.locator('.card-title').textContent();
            inside(await box(card), mapBox, `card of ${city} at ${w}×${h}`);
            const select = card.getByRole('button', { name: /^(Select Server|Selected)$/ });
            inside(await box(select), mapBox, `"Select Server" of ${city} at ${w}×${h}`);
            await select.click({ timeout: 2000 });
            await card.waitFor({ state: 'detached' });
            assert.equal(await locationText(page), `${city}, ${countryOf.get(city)}`);
            picked.add(city);
          }
        }
        const shown = await page.evaluate(() => window.__stub.servers.length);
        assert.ok(picked.size >= markers.length && picked.size <= shown);
        assert.deepEqual(await problems(), []);
      } finally {
        await context.close();
      }
    });
  }
});

describe('the server card, seen', () => {
  for (const [w, h] of [
    [900, 600],
    [600, 640],
  ]) {
    // The whole fixture, whose servers reach down to the southern hemisphere (near the map's
    // bottom edge).
    it(`${w}×${h}: the card of the top-most, a middle and the bottom-most marker`, async () => {
      const { context, page } = await open(w, h, { session: true });
      try {
        await page.waitForFunction(() => document.querySelectorAll('[data-testid=marker]').length > 0);
        const mapBox = await box(page.getByTestId('world-map'));
        const all = (await visibleMarkers(page, mapBox)).sort((a, b) => a.y - b.y);
        const picks = { top: all[0], middle: all[Math.floor(all.length / 2)], bottom: all.at(-1) };
        for (const [where, mk] of Object.entries(picks)) {
          await page.mouse.click(mk.x, mk.y);
          if (mk.many) await page.getByRole('listbox', { name: 'Servers here' }).getByRole('option').first().click();
          const card = page.getByTestId('server-card');
          await card.waitFor();
          inside(await box(card), mapBox, `card of ${mk.label}`);
          await page.screenshot({ path: join(SHOTS, `card-${w}x${h}-${where}.png`) });
          await card.getByRole('button', { name: 'Close' }).click();
          await card.waitFor({ state: 'detached' });
        }
      } finally {
        await context.close();
      }
    });
  }
});

describe('themes', () => {
  it('"system" follows the emulated scheme live; "dark" and "light" hold', async () => {
    const { context, page } = await open(900, 640, { theme: 'system' }, '/', 'light');
    try {
      await page.getByText('Welcome back').waitFor();
      const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      await page.waitForFunction(() => document.documentElement.className === 'light');
      assert.equal(await bg(), 'rgb(241, 245, 249)');
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.waitForFunction(() => document.documentElement.className === 'dark');
      assert.equal(await bg(), 'rgb(9, 9, 11)');
    } finally {
      await context.close();
    }
    for (const theme of ['dark', 'light']) {
      const o = await open(900, 640, { theme }, '/', theme === 'dark' ? 'light' : 'dark');
      await o.page.waitForFunction((t) => document.documentElement.className === t, theme);
      await o.context.close();
    }
  });
});

describe('screenshots', () => {
  for (const theme of ['dark', 'light']) {
    for (const w of [380, 900, 1440]) {
      it(`every screen at ${w} px, ${theme}`, async () => {
        const h = w === 1440 ? 900 : 640;
        const signedOut = await open(w, h, { theme }, '/', theme);
        await signedOut.page.getByText('Welcome back').waitFor();
        await signedOut.page.waitForTimeout(400);
        await signedOut.page.screenshot({ path: join(SHOTS, `signin-${w}-${theme}.png`) });
        assert.deepEqual(await signedOut.problems(), []);
        await signedOut.context.close();
        const { context, page, problems } = await open(w, h, { session: true, theme }, '/', theme);
        try {
          for (const [path, ready] of [
            ['/', '[data-testid=marker]'],
            ['/servers', '[data-testid=server-row]'],
            ['/settings', 'text=Channel Bonding'],
          ]) {
            await page.evaluate((p) => {
              history.pushState(null, '', p);
              window.dispatchEvent(new PopStateEvent('popstate'));
            }, path);
            await page.locator(ready).first().waitFor({ state: 'attached' });
            await page.waitForTimeout(300);
            const name = path === '/' ? 'home' : path.slice(1);
            await page.screenshot({ path: join(SHOTS, `${name}-${w}-${theme}.png`) });
          }
          assert.deepEqual(await problems(), []);
        } finally {
          await context.close();
        }
      });
    }
  }
});
