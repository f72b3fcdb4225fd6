// Quick look: node e2e/shot.mjs <path> <width> <height> <out.png> [json config]
import { launch, openPage, startMonitorService, startPageServer } from './harness.mjs';
const [, , route = '/', w = '900', h = '640', out = '/tmp/shot.png', cfg = '{}'] = process.argv;
const mon = await startMonitorService();
const srv = await startPageServer([mon.origin]);
const browser = await launch();
const config = { session: true, monitor: { connectivity_check_url: `${mon.origin}/generate_204`, speed_test_url: mon.origin }, ...JSON.parse(cfg) };
const { page, problems } = await openPage(browser, srv.origin, { config, allowed: [mon.origin], viewport: { width: +w, height: +h } });
await page.goto(srv.origin + route);
await page.waitForTimeout(1500);
await page.screenshot({ path: out });
console.log(await problems());
await browser.close();
srv.close();
mon.close();
