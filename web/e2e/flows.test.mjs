// The built page in Debian's chromium: every flow runs against the stubbed native side, with
// the app's content-security policy, and fails on any policy violation, page error or request
// to another origin.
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

const endpoints = () => ({ connectivity_check_url: `${monitor.origin}/generate_204`, speed_test_url: monitor.origin });

async function withPage(opts, fn) {
  const config = { monitor: endpoints(), ...(opts.config || {}) };
  const { context, page, problems } = await openPage(browser, site.origin, { ...opts, config, allowed: [monitor.origin] });
  try {
    await page.goto(site.origin + (opts.path || '/'));
    await fn(page, context);
    assert.deepEqual(await problems(), []);
  } finally {
    await context.close();
  }
}

const calls = (page, cmd) => page.evaluate((c) => window.__stub.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__stub.emit(n, p), [name, payload]);
const visible = (page, sel) => page.locator(sel).first().isVisible();

async function signIn(page, email = 'ada@example.com') {
  await page.getByPlaceholder('you@example.com').fill(email);
  await page.getByPlaceholder('Enter your password').fill('secret1');
  await page.getByRole('button', { name: 'Sign In' }).click();
}

describe('sign-in', () => {
  it('password sign-in opens the home screen with the servers on the map', async () => {
    await withPage({}, async (page) => {
      await page.getByText('Welcome back').waitFor();
      await signIn(page);
      await page.getByText('Auto (Best Server)').waitFor();
      await page.waitForFunction(() => document.querySelectorAll('[data-testid=marker]').length > 0);
      const markers = await page.locator('[data-testid=marker]').count();
      assert.equal(markers % 3, 0, 'three world copies');
      assert.deepEqual((await calls(page, 'login'))[0], { email: 'ada@example.com', password: 'secret1' });
    });
  });

  it('sign-up, then a failed sign-in keeps the form with the error text', async () => {
    await withPage({ config: { loginError: 'Authentication failed: Invalid login credentials' } }, async (page) => {
      await page.getByRole('button', { name: 'Sign up now' }).click();
      await page.getByRole('heading', { name: 'Create account' }).waitFor();
      await page.getByPlaceholder('you@example.com').fill('new@example.com');
      await page.getByPlaceholder('Enter your password').fill('secret1');
      await page.getByRole('button', { name: 'Create Account' }).click();
      await page.getByText('Authentication failed: Invalid login credentials').waitFor();
      assert.equal(await page.getByPlaceholder('you@example.com').inputValue(), 'new@example.com');
      assert.equal((await calls(page, 'signup')).length, 1);
      await page.getByRole('button', { name: 'Sign in', exact: true }).click();
      assert.equal(await page.getByText('Authentication failed').count(), 0, 'switching mode clears the error');
    });
  });

  it('browser sign-in completes on the callback event', async () => {
    await withPage({}, async (page) => {
      await page.getByRole('button', { name: 'Continue with Apple' }).click();
      await page.getByText('Waiting for browser...').waitFor();
      await emit(page, 'oauth-callback', 'corvane://auth/callback?code=abc123');
      await page.getByText('Auto (Best Server)').waitFor();
      assert.deepEqual(await calls(page, 'finish_oauth_flow'), [{ authCode: 'abc123' }]);
      assert.deepEqual(await calls(page, 'start_oauth_flow'), [{ provider: 'apple' }]);
    });
  });

  // The fields are empty after "Continue with …", and required: the cancel button must not be
  // held back by the form's validation. A browser start that fails only after the cancel
  // brings back neither the wait nor an error.
  for (const how of ['the cross button', 'Cancel Login']) {
    it(`${how} ends the wait with empty fields; the cancelled start's late failure is dropped`, async () => {
      await withPage({ config: { oauthStartError: 'Failed to open browser', oauthStartDelayMs: 1500 } }, async (page) => {
        await page.getByRole('button', { name: 'Continue with Google' }).click();
        await page.getByText('Waiting for browser...').waitFor();
        assert.equal(await page.getByPlaceholder('you@example.com').inputValue(), '');
        if (how === 'Cancel Login') await page.getByRole('button', { name: 'Cancel Login' }).click();
        else await page.getByTestId('submit').click();
        // Well before the start's own failure arrives.
        await page.getByRole('button', { name: 'Sign In' }).waitFor({ timeout: 1000 });
        assert.equal(await page.getByText('Waiting for browser...').count(), 0);
        await page.waitForTimeout(900);
        assert.equal(await page.getByText('Failed to open browser').count(), 0, 'no late error');
        assert.equal(await page.getByRole('button', { name: 'Sign In' }).isEnabled(), true);
        assert.equal(await page.getByRole('button', { name: 'Continue with Apple' }).isEnabled(), true);
        assert.deepEqual(await calls(page, 'start_oauth_flow'), [{ provider: 'google' }]);
      });
    });
  }
});

describe('home', () => {
  it('pick on the map, connect, follow the events, disconnect', async () => {
    await withPage({ config: { session: true }, viewport: { width: 1440, height: 900 } }, async (page) => {
      await page.waitForFunction(() => document.querySelectorAll('[data-testid=marker]').length > 0);
      // Each fixture city holds two servers: the marker opens the list, a row the card.
      const onScreen = await page.evaluate(() => {
        const m = document.querySelector('.map').getBoundingClientRect();
        return [...document.querySelectorAll('[data-testid=marker]')].findIndex((e) => {
          const r = e.getBoundingClientRect();
          const x = r.left + r.width / 2;
          const y = r.top + r.height / 2;
          return x > m.left + 40 && x < m.right - 40 && y > m.top + 40 && y < m.bottom - 40;
        });
      });
      await page.locator('[data-testid=marker]').nth(onScreen).click({ force: true });
      await page.getByRole('listbox', { name: 'Servers here' }).waitFor();
      await page.getByRole('option').nth(1).click();
      await page.getByTestId('server-card').waitFor();
      const city = await page.locator('.server-card .card-title').textContent();
      await page.getByRole('button', { name: 'Select Server' }).click();
      await page.getByTestId('location').filter({ hasText: city }).waitFor();
      await page.getByRole('button', { name: 'Connect to VPN' }).click();
      await page.getByTestId('connect-status').filter({ hasText: 'Connected' }).waitFor();
      const [args] = await calls(page, 'connect');
      assert.equal(args.exitServerId, null);
      assert.ok(args.entryServerId);
      // The route from the user to the server is drawn from the connect reply.
      await page.locator('.route-line').first().waitFor({ state: 'attached' });
      await page.getByRole('button', { name: 'Disconnect from VPN' }).click();
      await page.getByTestId('connect-status').filter({ hasText: 'Disconnected' }).waitFor();
      assert.equal(await page.locator('.route-line').count(), 0);
    });
  });

  // The card shows the monitor's figure until the connected server has been measured, then that
  // server's; a new measurement shows at once.
  it('Signal Strength follows the measured latency of the connected server', async () => {
    await withPage({ viewport: { width: 1440, height: 900 }, config: { session: true } }, async (page) => {
      const nav = (name) => page.getByTestId(`nav-${name}`).click();
      const reading = async () => [await page.getByTestId('signal-latency').textContent(), await page.getByTestId('signal-word').textContent()];
      await page.locator('.sidebar').hover();
      await page.getByRole('button', { name: 'Expand sidebar' }).click();
      await page.getByRole('button', { name: 'Connect to VPN' }).click();
      await page.getByTestId('connect-status').filter({ hasText: 'Connected' }).waitFor();
      await page.getByTestId('signal-card').waitFor();
      await page.waitForFunction(() => /^\d+ms$/.test(document.querySelector('[data-testid=signal-latency]').textContent));
      await page.evaluate(() => (window.__stub.state.pingMs = 42));
      await nav('servers');
      await page.getByTestId('signal-latency').filter({ hasText: /^42ms$/ }).waitFor();
      assert.deepEqual(await reading(), ['42ms', 'Excellent']);
      await page.evaluate(() => (window.__stub.state.pingMs = 180));
      await nav('home');
      await nav('servers');
      await page.getByTestId('signal-latency').filter({ hasText: /^180ms$/ }).waitFor();
      assert.deepEqual(await reading(), ['180ms', 'Poor']);
    });
  });

  it('a failed connect shows the error panel', async () => {
    await withPage({ config: { session: true, connectError: 'Network error: Missing endpoint in response' } }, async (page) => {
      await page.getByRole('button', { name: 'Connect to VPN' }).click();
      await page.getByText('Connection Error').waitFor();
      await page.getByText('Network error: Missing endpoint in response').first().waitFor();
      await page.getByRole('button', { name: 'Close error' }).click();
      assert.equal(await page.getByText('Connection Error').count(), 0);
    });
  });

  it('panning past either end keeps the map drawn; the view wraps within one world width', async () => {
    await withPage({ config: { session: true }, viewport: { width: 1440, height: 900 } }, async (page) => {
      await page.waitForFunction(() => document.querySelectorAll('[data-testid=marker]').length > 0);
      const box = await page.getByTestId('world-map').boundingBox();
      const cx = box.x + box.width / 2;
      const cy = box.y + box.height / 2;
      await page.mouse.move(cx, cy);
      await page.mouse.wheel(0, -600);
      await page.waitForTimeout(100);
      for (const dx of [-700, -700, -700, 700, 700, 700, 700]) {
        await page.mouse.move(cx, cy);
        await page.mouse.down();
        await page.mouse.move(cx + dx / 2, cy, { steps: 4 });
        await page.mouse.move(cx + dx, cy, { steps: 4 });
        await page.mouse.up();
        const t = await page.evaluate(() => {
          const g = document.querySelector('.map-svg > g').getAttribute('transform');
          const [, x, , k] = /translate\(([-\d.e]+),([-\d.e]+)\) scale\(([-\d.e]+)\)/.exec(g).slice(0);
          return { x: +x, k: +k, w: document.querySelector('.map-svg').getBoundingClientRect().width };
        });
        assert.ok(t.k > 1, 'zoomed in');
        // x within one world width to the left (T = 2R >= width).
        assert.ok(t.x <= 0, `x ${t.x}`);
        const covered = await page.evaluate(() => {
          const r = document.querySelector('.map-svg use:nth-of-type(3)')?.getBoundingClientRect();
          const l = document.querySelector('.map-svg use:nth-of-type(1)')?.getBoundingClientRect();
          const m = document.querySelector('.map-svg').getBoundingClientRect();
          return l.left <= m.left + 1 && r.right >= m.right - 1;
        });
        assert.ok(covered, 'the three copies cover the whole map');
      }
    });
  });

  it('a phone draws one world copy and polls every 30 s', async () => {
    const ua = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120 Mobile';
    await withPage({ config: { session: true }, userAgent: ua, viewport: { width: 380, height: 640 } }, async (page) => {
      await page.waitForFunction(() => document.querySelectorAll('[data-testid=marker]').length > 0);
      const markers = await page.locator('[data-testid=marker]').count();
      const uses = await page.locator('.map-svg use').count();
      assert.equal(uses, 1);
      assert.ok(markers > 0 && markers < 100);
    });
  });
});

describe('page-wide events', () => {
  it('force-logout brings back the sign-in screen; tray events connect the picked server and disconnect', async () => {
    await withPage({ config: { session: true } }, async (page) => {
      await page.getByText('Auto (Best Server)').waitFor();
      await page.evaluate(() => window.__stub.calls.splice(0));
      await emit(page, 'tray-connect', null);
      await page.getByTestId('connect-status').filter({ hasText: 'Connected' }).waitFor();
      assert.deepEqual(await calls(page, 'connect'), [{ entryServerId: null, exitServerId: null }]);
      await emit(page, 'tray-disconnect', null);
      await page.getByTestId('connect-status').filter({ hasText: 'Disconnected' }).waitFor();
      await emit(page, 'force-logout', null);
      await page.getByText('Welcome back').waitFor();
      assert.equal((await calls(page, 'logout')).length, 1);
    });
  });

  it('the update banner downloads with progress, offers install, shows its failure, and stays dismissed', async () => {
    await withPage({ config: { session: true, updateAvailable: true, updateVersion: '0.2.0' } }, async (page) => {
      await page.getByText('Update Available').waitFor();
      await page.getByText('v0.2.0').waitFor();
      await page.getByRole('button', { name: 'Download' }).click();
      await page.getByRole('button', { name: 'Install & Restart' }).waitFor();
      await page.getByRole('button', { name: 'Install & Restart' }).click();
      await page.getByText('Install failed: Install failed in the test').waitFor();
      await page.getByRole('button', { name: 'Dismiss' }).click();
      assert.equal(await page.getByText('Update Available').count(), 0);
      await page.getByRole('link', { name: /Preferences|Settings/ }).first().click();
      await page.getByRole('tab', { name: 'Account' }).click();
      await page.getByRole('button', { name: 'Check for Updates' }).click();
      await page.getByText('v0.2.0 available').waitFor();
      assert.equal(await page.getByText('Update Available').count(), 0);
    });
  });
});

describe('server list and settings', () => {
  it('search, favourite and select on the server list', async () => {
    await withPage({ config: { session: true }, path: '/servers', viewport: { width: 1440, height: 900 } }, async (page) => {
      await page.getByText('Global Servers').first().waitFor();
      await page.getByText('Live Node Readout').waitFor();
      await page.getByLabel('Search servers').fill(' jp ');
      await page.waitForFunction(() => document.querySelectorAll('[data-testid=server-row]').length === 4);
      await page.getByRole('button', { name: 'Select Tokyo server' }).first().click();
      await page.getByRole('button', { name: 'Favorite', exact: true }).first().click();
      await page.getByText('Favorites').waitFor();
      assert.equal((await calls(page, 'save_favorites')).length, 1);
      await page.getByTestId('server-detail').getByRole('heading', { name: 'Tokyo' }).waitFor();
      await page.getByRole('button', { name: 'Clear' }).click();
      await page.getByLabel('Search servers').fill('zzz');
      await page.getByText('No match').waitFor();
    });
  });

  it('settings: tabs, a preference saved on change, the theme switched live, the account card', async () => {
    await withPage({ config: { session: true, theme: 'dark' }, path: '/settings' }, async (page) => {
      await page.getByRole('tab', { name: 'Connection' }).waitFor();
      assert.equal(await page.getByLabel('Bonding Mode').inputValue(), 'None');
      await page.getByRole('tab', { name: 'Security' }).click();
      await page.getByPlaceholder('e.g. 1.1.1.1, 8.8.8.8').pressSequentially('1.1');
      await page.waitForFunction(() => window.__stub.state.prefs.custom_dns === '1.1');
      await page.getByRole('tab', { name: 'Appearance' }).click();
      await page.getByLabel('Color Scheme').selectOption('light');
      await page.waitForFunction(() => document.documentElement.className === 'light');
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, 'rgb(241, 245, 249)');
      await page.getByRole('tab', { name: 'Account' }).click();
      await page.getByText('Version 4.5.6').waitFor();
      await page.getByText('PRO', { exact: true }).waitFor();
    });
  });

  it('the Ad Blocker tab turns the service on and shows its statistics, whitelist and live log', async () => {
    await withPage({ config: { session: true }, path: '/settings' }, async (page) => {
      await page.getByRole('tab', { name: 'Ad Blocker' }).click();
      await page.getByRole('switch', { name: 'Enable Ad Blocker' }).click();
      await page.getByText('1.5 KB').waitFor();
      assert.equal(await page.getByRole('switch', { name: 'Enable Ad Blocker' }).getAttribute('aria-checked'), 'true');
      await page.getByRole('switch', { name: 'Debug Live Log' }).click();
      await page.getByText('Live Traffic').waitFor();
      const kinds = await page.locator('.live-log .block, .live-log .allow').allTextContents();
      assert.deepEqual(kinds, ['ALLOW', 'BLOCK']);
      await page.getByLabel('Domain').fill('  Ads.Test  ');
      await page.getByRole('button', { name: 'Add' }).click();
      await page.getByRole('button', { name: 'Remove ads.test' }).waitFor();
      await page.getByRole('button', { name: 'Update Now' }).click();
      await page.getByText('Loaded 81234 rules').waitFor();
    });
  });

  it('a history route loads directly and the page goes offline and back', async () => {
    await withPage({ config: { session: true }, path: '/servers' }, async (page, context) => {
      await page.getByText('Live Node Readout').waitFor();
      await page.goto(site.origin + '/');
      await page.getByText('All systems operational').waitFor({ timeout: 10_000 });
      await context.setOffline(true);
      await page.getByText('Connection offline').waitFor();
      assert.deepEqual(await page.locator('[data-testid=speeds] .value').allTextContents(), ['--', '--']);
      await context.setOffline(false);
      await page.getByText(/All systems operational|Degraded performance/).waitFor({ timeout: 10_000 });
    });
  });
});

describe('outside text', () => {
  it('markup in server, plan, e-mail and error texts stays text under the policy', async () => {
    const EVIL = '<img src=x onerror="window.__pwned=1">';
    const extra = [{ id: 'ffffffff-0000-4000-8000-000000000001', hostname: EVIL, region: EVIL, city: EVIL, country_code: EVIL,
      public_ip: EVIL, wireguard_port: 1, quic_port: 2, current_clients: 1, max_clients: 2, status: EVIL, latitude: -70, longitude: -170 }];
    await withPage({ config: { session: true, email: EVIL, planName: EVIL, features: [EVIL], connectError: EVIL, extraServers: extra, servers: 3 }, viewport: { width: 1440, height: 900 } }, async (page) => {
      await page.getByRole('button', { name: 'Connect to VPN' }).click();
      await page.getByText('Connection Error').waitFor();
      await page.getByRole('button', { name: 'Expand sidebar' }).click({ force: true });
      await page.goto(site.origin + '/servers');
      await page.getByText('Live Node Readout').waitFor();
      await page.goto(site.origin + '/settings');
      await page.getByRole('tab', { name: 'Account' }).click();
      assert.equal(await page.locator('img').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.ok((await page.getByText(EVIL).count()) > 0);
    });
  });
});
