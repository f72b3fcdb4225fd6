// Opens each page given on the command line in Debian's chromium through the ad blocker's proxy
// and prints, one JSON line per page, what the page ended up with: which of its two scripts
// ran, whether its ad element is hidden, whether the scriptlet changed its constant, and the
// elements the proxy injected. The test that runs it (test_adblock_proxy's
// AdblockServiceBrowser) decides what is right.
import { withBrowser } from './chromium_browser.mjs';

await withBrowser(true, async (browser) => {
  for (const url of process.argv.slice(2)) {
    const page = await browser.newPage();
    const response = await page.goto(url);
    const seen = await page.evaluate(() => ({
      adScriptRan: window.adLoaded === true,
      strictScriptRan: window.strictLoaded === true,
      adDisplay: getComputedStyle(document.getElementById('x')).display,
      adsEnabled: window.ads.enabled,
      injected: [...document.querySelectorAll('[id^="corvane-"]')].map((e) => e.id),
    }));
    console.log(JSON.stringify({ url, status: response.status(), ...seen }));
    await page.close();
  }
});
