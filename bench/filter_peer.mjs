// The peer engine (@ghostery/adblocker) on the same lists and request corpus as bench_filter.
//   node --expose-gc filter_peer.mjs [--times out.tsv] corpus.tsv list.txt [list.txt...]
// --times writes each request's fastest of the three timed checks (ns), one line per request in
// corpus order, to set beside bench_filter's own.
import fs from 'node:fs';
import { FiltersEngine, Request } from '@ghostery/adblocker';

const args = process.argv.slice(2);
let timesPath = null;
if (args[0] === '--times') {
  timesPath = args[1];
  args.splice(0, 2);
}
const [corpusPath, ...lists] = args;
// Type names of the filter syntax, and the Sec-Fetch-Dest values a proxy sees, as the peer
// names them (the same mapping as the engine under test makes).
const typeMap = {
  document: 'main_frame',
  subdocument: 'sub_frame',
  iframe: 'sub_frame',
  frame: 'sub_frame',
  style: 'stylesheet',
  empty: 'xmlhttprequest',
  audio: 'media',
  video: 'media',
  track: 'media',
  embed: 'object',
  worker: 'script',
  report: 'ping',
  manifest: 'other',
};
const requests = fs
  .readFileSync(corpusPath, 'utf8')
  .split('\n')
  .filter((l) => l !== '')
  .map((l) => {
    const [url, sourceUrl, type] = l.split('\t');
    return { url, sourceUrl, type: typeMap[type] ?? type };
  });

const gc = globalThis.gc ?? (() => {});
gc();
const rssBefore = process.memoryUsage().rss;
const heapBefore = process.memoryUsage().heapUsed;
let text = lists.map((f) => fs.readFileSync(f, 'utf8')).join('\n');
const t0 = process.hrtime.bigint();
const engine = FiltersEngine.parse(text, { loadCosmeticFilters: true, loadNetworkFilters: true, enableOptimizations: true });
const buildMs = Number(process.hrtime.bigint() - t0) / 1e6;
text = null;
gc();
const mem = process.memoryUsage();

let blocked = 0;
for (const r of requests) {
  const m = engine.match(Request.fromRawDetails(r));
  if (m.match && !m.exception) blocked += 1;
}
const ns = new Float64Array(requests.length);
for (let i = 0; i < requests.length; i += 1) {
  const a = process.hrtime.bigint();
  const m = engine.match(Request.fromRawDetails(requests[i]));
  const b = process.hrtime.bigint();
  if (m === undefined) throw new Error('no result');
  ns[i] = Number(b - a);
}
// Two more timed passes: each request's fastest of the three (see bench_filter.cpp).
const best = Float64Array.from(ns);
for (let pass = 0; pass < 2; pass += 1) {
  for (let i = 0; i < requests.length; i += 1) {
    const a = process.hrtime.bigint();
    const m = engine.match(Request.fromRawDetails(requests[i]));
    const b = process.hrtime.bigint();
    if (m === undefined) throw new Error('no result');
    best[i] = Math.min(best[i], Number(b - a));
  }
}
if (timesPath !== null) fs.writeFileSync(timesPath, Array.from(best, (x) => `${x}\n`).join(''));
best.sort();
const bestPct = (p) => best[Math.min(best.length - 1, Math.floor(p * best.length))];
const sorted = Float64Array.from(ns).sort();
const pct = (p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
const mean = ns.reduce((s, x) => s + x, 0) / ns.length;
console.log(
  JSON.stringify({
    engine: '@ghostery/adblocker',
    requests: requests.length,
    blocked,
    build_ms: Math.round(buildMs * 10) / 10,
    median_ns: pct(0.5),
    p99_ns: pct(0.99),
    mean_ns: Math.round(mean),
    max_ns: sorted[sorted.length - 1],
    best3_median_ns: bestPct(0.5),
    best3_p99_ns: bestPct(0.99),
    rss_mb: Math.round((mem.rss / 1048576) * 10) / 10,
    rss_delta_mb: Math.round(((mem.rss - rssBefore) / 1048576) * 10) / 10,
    heap_delta_mb: Math.round(((mem.heapUsed - heapBefore) / 1048576) * 10) / 10,
  }),
);
