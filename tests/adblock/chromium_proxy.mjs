// Debian's chromium through the ad blocker's proxy. Run by the "Chromium" test of
// test_adblock_proxy, which starts the proxy and the origins and passes PROXY (host:port),
// ROOT_CA (the proxy's root certificate) and CORVANE_WEB_DIR (for playwright-core).
import assert from 'node:assert/strict';

import { withBrowser } from './chromium_browser.mjs';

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
        { urls: 'stuns:e.test' },
        { urls: ['turn:f.test', 'STUNS:g.test'], username: 'u', credential: 'p' },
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
  assert.deepEqual(seen.iceServers, ['turn:d.test'], 'STUN servers, plain and over TLS, were dropped');
  assert.equal(seen.shieldFixed, true, 'the shield cannot be replaced');

  // Pages whose own text reads like markup: the elements go where the page's tags are, the
  // page's script and doctype stay as they were, and the ad is still hidden.
  for (const [path, note] of [['/hostile-script', true], ['/hostile-attribute', false]]) {
    await page.goto(`https://site.test${path}`);
    const hostile = await page.evaluate(() => ({
      pwned: document.documentElement.getAttribute('data-pwned'),
      compatMode: document.compatMode,
      note: window.note,
      hidden: getComputedStyle(document.getElementById('x')).display,
      injected: [...document.querySelectorAll('[id^="corvane-"]')].map((e) => e.id),
    }));
    console.log(path, JSON.stringify(hostile));
    assert.equal(hostile.pwned, null, `${path}: page text became markup`);
    assert.equal(hostile.compatMode, 'CSS1Compat', `${path}: the doctype is no longer first`);
    if (note) assert.match(hostile.note, /^<head><img src=x onerror=/, `${path}: the page's script was cut`);
    assert.equal(hostile.hidden, 'none', `${path}: the cosmetic rule hides the ad element`);
    assert.deepEqual(hostile.injected.sort(), ['corvane-cosmetic', 'corvane-scriptlet', 'corvane-webrtc-shield'].sort());
  }
});

await withBrowser(false, async (browser) => {
  const page = await browser.newPage();
  await assert.rejects(page.goto('https://site.test/browser'), /ERR_CERT_AUTHORITY_INVALID/);
  console.log('untrusted root: ERR_CERT_AUTHORITY_INVALID');
});
