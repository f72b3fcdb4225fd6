#!/usr/bin/env python3
"""Corvane's filter engine next to @ghostery/adblocker, in one run, on the same input.

Both engines get the same list text (the EasyList, EasyPrivacy and uBlock lists shipped by the
Debian package webext-ublock-origin-chromium; local files only) and the same request corpus:

  * 6,000 requests to hosts taken from the lists' "||host^" rules (a deterministic sample),
    each with a typical path and a resource type, from a page on an unrelated site;
  * 14,000 requests that the lists should let through: first-party page resources of
    synthetic sites (scripts, styles, images, API calls, documents) and common CDN and font
    hosts;
shuffled with a fixed seed. Each engine parses the lists (timed), checks every request once to
warm up, then once more timing each check on its own: median and p99 per request, and the
resident memory of the process with the engine loaded. Both engines run three times in turn and
each keeps its best run, so a busy machine disturbs the ratio less.

Usage: bench/filter_compare.py [--build-dir DIR] [--no-build]
"""
import argparse
import hashlib
import json
import os
import random
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ASSETS = "/usr/share/chromium/extensions/ublock-origin/assets"
LISTS = [
    f"{ASSETS}/thirdparties/easylist/easylist.txt",
    f"{ASSETS}/thirdparties/easylist/easyprivacy.txt",
    f"{ASSETS}/ublock/filters.min.txt",
    f"{ASSETS}/ublock/privacy.min.txt",
    f"{ASSETS}/ublock/badware.min.txt",
    f"{ASSETS}/ublock/quick-fixes.min.txt",
    f"{ASSETS}/ublock/unbreak.min.txt",
]

# Targets the run must meet.
MAX_MEDIAN_RATIO = 0.25   # our median / peer median
MAX_P99_NS = 50_000
MAX_BUILD_MS = 1_500
MAX_RSS_MB = 80


def corpus(path):
    hosts = set()
    rx = re.compile(r"^\|\|([a-z0-9.-]+\.[a-z]{2,})\^(\$.*)?$")
    for f in LISTS[:2]:
        with open(f, encoding="utf-8") as fh:
            for line in fh:
                m = rx.match(line.strip())
                if m:
                    hosts.add(m.group(1))
    hosts = sorted(hosts, key=lambda h: hashlib.sha1(h.encode()).hexdigest())[:6000]
    rnd = random.Random(42)
    ad_paths = [("ads.js", "script"), ("pixel.gif?id={n}&ev=view", "image"), ("tag/js/gpt.js", "script"),
                ("collect?v=1&tid=UA-{n}", "xmlhttprequest"), ("frame.html?slot={n}", "subdocument"),
                ("b/ss/track/{n}", "image")]
    reqs = []
    for i, h in enumerate(hosts):
        p, t = ad_paths[i % len(ad_paths)]
        reqs.append((f"https://{h}/{p.format(n=i)}", f"https://www.site{i % 500}.com/article/{i}", t))
    first_party = [("static/js/app.{n}.js", "script"), ("css/main.{n}.css", "stylesheet"),
                   ("images/photo-{n}.jpg", "image"), ("api/v1/items?page={n}", "xmlhttprequest"),
                   ("news/2024/story-{n}", "document"), ("fonts/inter-{n}.woff2", "font")]
    cdn = [("https://cdn.jsdelivr.net/npm/lib{n}@1.2.3/dist/lib.min.js", "script"),
           ("https://fonts.gstatic.com/s/roboto/v{n}/KFOmCnqEu92Fr1Mu4mxK.woff2", "font"),
           ("https://upload.wikimedia.org/wikipedia/commons/thumb/{n}/photo.jpg", "image"),
           ("https://i.ytimg.com/vi/v{n}/hqdefault.jpg", "image"),
           ("https://cdnjs.cloudflare.com/ajax/libs/jquery/3.{n}.0/jquery.min.js", "script")]
    for i in range(14000):
        site = f"www.site{i % 500}.com"
        if i % 3 == 2:
            u, t = cdn[i % len(cdn)]
            reqs.append((u.format(n=i), f"https://{site}/", t))
        else:
            p, t = first_party[i % len(first_party)]
            reqs.append((f"https://{site}/{p.format(n=i)}", f"https://{site}/" if t != "document" else "", t))
    rnd.shuffle(reqs)
    with open(path, "w", encoding="utf-8") as fh:
        for u, s, t in reqs:
            fh.write(f"{u}\t{s}\t{t}\n")
    return len(reqs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--rounds", type=int, default=3, help="runs of each engine; the best is kept")
    args = ap.parse_args()
    for f in LISTS:
        if not os.path.exists(f):
            sys.exit(f"missing {f}: run scripts/setup (package webext-ublock-origin-chromium)")
    if not os.path.isdir(os.path.join(ROOT, "bench", "node_modules", "@ghostery", "adblocker")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=os.path.join(ROOT, "bench"),
                       check=True)
    if not args.no_build:
        subprocess.run(["cmake", "-S", ROOT, "-B", args.build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["ninja", "-C", args.build_dir, "-j4", "bench_filter"], check=True, stdout=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory() as tmp:
        corpus_path = os.path.join(tmp, "corpus.tsv")
        n = corpus(corpus_path)
        # The machine may be busy with other work: run both engines in turn, three times each,
        # and keep each engine's best run (lowest median).
        runs_ours, runs_peer = [], []
        for _ in range(args.rounds):
            runs_ours.append(json.loads(subprocess.run(
                [os.path.join(args.build_dir, "bench", "bench_filter"), "--requests", corpus_path, *LISTS],
                check=True, capture_output=True, text=True).stdout))
            runs_peer.append(json.loads(subprocess.run(
                ["node", "--expose-gc", os.path.join(ROOT, "bench", "filter_peer.mjs"), corpus_path, *LISTS],
                check=True, capture_output=True, text=True, cwd=os.path.join(ROOT, "bench")).stdout))
        ours = min(runs_ours, key=lambda r: r["median_ns"])
        peer = min(runs_peer, key=lambda r: r["median_ns"])
    print(f"lists: {len(LISTS)} files (EasyList, EasyPrivacy, uBlock filters/privacy/badware/quick-fixes/unbreak)")
    print(f"requests: {n} ({ours['blocked']} blocked by corvane, {peer['blocked']} by the peer)")
    print(f"{'':22}{'corvane':>14}{'@ghostery/adblocker':>22}{'ratio':>10}")

    def row(label, key, unit, fmt="{:.1f}"):
        a, b = ours[key], peer[key]
        ratio = a / b if b else float("nan")
        print(f"{label:22}{fmt.format(a) + ' ' + unit:>14}{fmt.format(b) + ' ' + unit:>22}{ratio:>10.3f}")

    row("engine build", "build_ms", "ms")
    row("median per request", "median_ns", "ns", "{:.0f}")
    row("p99 per request", "p99_ns", "ns", "{:.0f}")
    row("mean per request", "mean_ns", "ns", "{:.0f}")
    row("resident memory", "rss_mb", "MB")
    row("memory added by load", "rss_delta_mb", "MB")
    checks = [
        ("median <= 1/4 of the peer's", ours["median_ns"] <= MAX_MEDIAN_RATIO * peer["median_ns"]),
        (f"p99 < {MAX_P99_NS // 1000} us", ours["p99_ns"] < MAX_P99_NS),
        (f"build < {MAX_BUILD_MS} ms", ours["build_ms"] < MAX_BUILD_MS),
        (f"resident memory < {MAX_RSS_MB} MB", ours["rss_mb"] < MAX_RSS_MB),
    ]
    for label, ok in checks:
        print(f"{'PASS' if ok else 'FAIL'}  {label}")
    print(json.dumps({"corvane": ours, "peer": peer}))
    return 0 if all(ok for _, ok in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
