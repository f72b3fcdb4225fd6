#!/usr/bin/env python3
"""Corvane's filter engine next to @ghostery/adblocker, in one run, on the same input.

Both engines get the same list text (the EasyList, EasyPrivacy and uBlock lists shipped by the
Debian package webext-ublock-origin-chromium; local files only) and three request corpora, all
generated here with a fixed seed (no network):

  * pageload (the one that counts): 20,000 requests of page loads as the proxy sees them, shaped
    by published page-load figures rather than by ad calls (see pageload_corpus): a few big
    sites make most loads, a page has about 70 subresources, mostly short URLs of the site's own
    and its CDN's hosts, the tag scripts of the hosts the lists name most often, Sec-Fetch-Dest
    types and Referer-header pages (origin only across origins);
  * realistic (ad-heavy): 20,000 requests of page loads as a browser makes them. Each page (of 300 sites)
    is a document followed by a lognormal number of subresources (median about 30): first-party
    bundles, styles, images, fonts, API and GraphQL calls with their query strings; third-party
    CDN, font, image, video, embed and websocket requests; and the ad and tracker requests of a
    typical page, with the URLs those endpoints really take (analytics beacons, ad auctions and
    ad frames of 500 to 1,400 characters carrying the page address, consent strings and sync
    ids), plus requests to hosts of the lists' own "||host^" rules. Every resource type occurs;
    about 45 % of the requests are blocked; URL length has a median near 90 characters and a p99
    above 1,100, most requests have a query string;
  * synthetic (the earlier corpus, kept for comparison): 6,000 requests to hosts taken from the
    lists' "||host^" rules with short typical paths, and 14,000 first-party and CDN requests that
    the lists let through.

Each engine parses the lists (timed), checks every request once to warm up, then once more
timing each check on its own: median and p99 per request, and the resident memory of the process
with the engine loaded. For each corpus both engines run three times in turn and each keeps its
best run (lowest median), so a busy machine disturbs the ratio less. The load average is printed
before and after.

Usage: bench/filter_compare.py [--build-dir DIR] [--no-build] [--rounds N] [--baseline BENCH_FILTER]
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
import urllib.parse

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
MAX_PAGELOAD_MEDIAN_RATIO = 0.15  # page-load corpus: our median / peer median
MAX_PAGELOAD_P99_RATIO = 0.15
MAX_REAL_MEDIAN_RATIO = 0.18   # realistic corpus: our median / peer median
MAX_REAL_P99_RATIO = 0.15      # realistic corpus: our p99 / peer p99
MAX_MEDIAN_RATIO = 0.25        # synthetic corpus
MAX_P99_NS = 50_000
MAX_BUILD_MS = 1_500
MAX_RSS_MB = 80

def write_corpora(folder):
    """The three corpora as pageload.tsv, realistic.tsv and synthetic.tsv in `folder`; the lists."""
    pageload_corpus(os.path.join(folder, "pageload.tsv"))
    realistic_corpus(os.path.join(folder, "realistic.tsv"))
    synthetic_corpus(os.path.join(folder, "synthetic.tsv"))
    return LISTS


def synthetic_corpus(path):
    """The earlier corpus: hosts of the lists' own rules with short paths, and clean requests."""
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


WORDS = ("news daily world local sport market travel garden recipe kitchen health science tech review "
         "guide home city river mountain ocean forest coffee book music movie game photo design studio "
         "fashion style auto motor bike outdoor camp family money finance invest crypto weather story "
         "people culture art history food wine beer craft pixel cloud data code dev learn school campus "
         "shop store deal price budget smart green solar energy pet dog cat baby kids mother father").split()
TITLES = ("How to", "Best", "Why the", "The new", "Review:", "Watch:", "Opinion:", "Live:")


def blocked_hosts():
    """The hosts of the plain "||host^" rules of EasyList and EasyPrivacy, sorted."""
    hosts = set()
    rx = re.compile(r"^\|\|([a-z0-9.-]+\.[a-z]{2,})\^$")
    for f in LISTS[:2]:
        with open(f, encoding="utf-8") as fh:
            for line in fh:
                m = rx.match(line.strip())
                if m:
                    hosts.add(m.group(1))
    return sorted(hosts)


class Pieces:
    """Random parts of URLs, all drawn from one generator."""

    def __init__(self, rnd):
        self.rnd = rnd

    def word(self):
        return self.rnd.choice(WORDS)

    def hexs(self, n):
        return "".join(self.rnd.choice("0123456789abcdef") for _ in range(n))

    def b64(self, n):
        return "".join(self.rnd.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") for _ in range(n))

    def digits(self, n):
        return str(self.rnd.randrange(10 ** (n - 1), 10 ** n))

    def slug(self, lo, hi):
        return "-".join(self.word() for _ in range(self.rnd.randint(lo, hi)))

    @staticmethod
    def enc(u):
        return urllib.parse.quote(u, safe="")


def realistic_corpus(path, n_requests=20000, seed=7):
    """Page loads as a browser makes them, written to `path` as url TAB source TAB type."""
    rnd = random.Random(seed)
    ad_hosts = blocked_hosts()
    pieces = Pieces(rnd)
    word, hexs, b64, digits, enc = pieces.word, pieces.hexs, pieces.b64, pieces.digits, pieces.enc

    def slug(lo=3, hi=9):
        return pieces.slug(lo, hi)

    def title():
        return enc(f"{rnd.choice(TITLES)} {slug(3, 8).replace('-', ' ')} | {word().title()} {word().title()}")

    sites = []
    for i in range(300):
        tld = rnd.choice(["com", "com", "com", "org", "net", "co.uk", "de", "io", "fr", "com.au"])
        name = f"{word()}{word()}{'' if i % 3 else word()}"
        sites.append(rnd.choice(["www.", "www.", "", "news.", "shop."]) + f"{name}.{tld}")

    def page_url(site):
        kind = rnd.random()
        if kind < 0.35:
            path = f"/{rnd.randint(2019, 2025)}/{rnd.randint(1, 12):02d}/{rnd.randint(1, 28):02d}/{slug(4, 12)}/"
        elif kind < 0.6:
            path = f"/{word()}/{slug(3, 8)}-{digits(rnd.choice([6, 8, 9]))}"
        elif kind < 0.8:
            path = f"/products/{slug(2, 6)}?variant={digits(14)}"
        else:
            path = f"/{word()}/"
        if rnd.random() < 0.2:
            path += ("&" if "?" in path else "?") + f"utm_source={word()}&utm_medium=social&utm_campaign={slug(2, 4)}"
        if rnd.random() < 0.08:
            path += ("&" if "?" in path else "?") + f"fbclid=IwAR{b64(58)}"
        return f"https://{site}{path}"

    def first_party(site, page):
        ver = f"{rnd.randint(1, 7)}.{rnd.randint(0, 9)}.{rnd.randint(0, 9)}"
        t = rnd.random()
        if t < 0.22:
            return rnd.choice([
                f"https://{site}/_next/static/chunks/pages/{word()}-{hexs(16)}.js",
                f"https://{site}/_next/static/chunks/{rnd.randint(100, 9999)}-{hexs(16)}.js",
                f"https://{site}/wp-includes/js/jquery/jquery.min.js?ver={ver}",
                f"https://{site}/wp-content/plugins/{slug(1, 3)}/assets/js/{word()}.min.js?ver={ver}",
                f"https://{site}/assets/js/{word()}.{hexs(8)}.js",
                f"https://{site}/static/js/main.{hexs(8)}.chunk.js",
            ]), "script"
        if t < 0.34:
            return rnd.choice([
                f"https://{site}/wp-content/themes/{word()}/style.css?ver={ver}",
                f"https://{site}/_next/static/css/{hexs(16)}.css",
                f"https://{site}/assets/css/{word()}.{hexs(8)}.css",
            ]), "stylesheet"
        if t < 0.68:
            w = rnd.choice([320, 640, 750, 828, 1080, 1200, 1920])
            return rnd.choice([
                f"https://{site}/wp-content/uploads/{rnd.randint(2018, 2025)}/{rnd.randint(1, 12):02d}/{slug(2, 7)}-{w}x{w * 2 // 3}.jpg",
                f"https://{site}/_next/image?url=%2Fimages%2F{slug(2, 5)}.jpg&w={w}&q=75",
                f"https://{site}/cdn-cgi/image/width={w},quality=80,format=auto/images/{slug(2, 5)}.png",
                f"https://{site}/images/{word()}/{hexs(32)}.webp",
                f"https://{site}/favicon.ico",
            ]), "image"
        if t < 0.72:
            return f"https://{site}/fonts/{word()}-{rnd.choice(['regular', 'bold', 'italic'])}.woff2", "font"
        if t < 0.93:
            return rnd.choice([
                f"https://{site}/api/v{rnd.randint(1, 3)}/{word()}/{digits(7)}?fields=id,title,{word()},{word()}&lang=en&page={rnd.randint(1, 9)}",
                f"https://{site}/wp-json/wp/v2/posts?per_page=10&_embed=1&categories={rnd.randint(1, 99)}",
                f"https://{site}/graphql?operationName={word().title()}{word().title()}&variables="
                + enc('{"id":"' + hexs(24) + '","first":20,"after":"' + b64(24) + '"}')
                + "&extensions=" + enc('{"persistedQuery":{"version":1,"sha256Hash":"' + hexs(64) + '"}}'),
                f"https://{site}/cart.js",
                f"https://{site}/search/suggest.json?q={word()}+{word()}&resources[type]=product&resources[limit]=4",
            ]), "xmlhttprequest"
        if t < 0.95:
            return f"https://{site}/media/{slug(1, 3)}-{hexs(8)}/seg-{rnd.randint(1, 400)}-v1-a1.ts", "media"
        if t < 0.97:
            return f"https://{site}/manifest.json", "other"
        return f"https://{site}/embed/{word()}/{digits(6)}", "subdocument"

    def third_party_clean(site, page):
        t = rnd.random()
        if t < 0.15:
            return f"https://fonts.googleapis.com/css2?family={word().title()}+{word().title()}:wght@400;500;700&display=swap", "stylesheet"
        if t < 0.28:
            return f"https://fonts.gstatic.com/s/{word()}/v{rnd.randint(10, 40)}/{b64(30)}.woff2", "font"
        if t < 0.42:
            return rnd.choice([
                f"https://cdn.jsdelivr.net/npm/{word()}@{rnd.randint(1, 9)}.{rnd.randint(0, 20)}.{rnd.randint(0, 9)}/dist/{word()}.min.js",
                f"https://cdnjs.cloudflare.com/ajax/libs/{word()}/{rnd.randint(1, 5)}.{rnd.randint(0, 9)}.{rnd.randint(0, 9)}/{word()}.min.js",
                f"https://ajax.googleapis.com/ajax/libs/jquery/3.{rnd.randint(0, 7)}.{rnd.randint(0, 1)}/jquery.min.js",
                f"https://js.stripe.com/v3/",
                f"https://www.google.com/recaptcha/api.js?render={b64(40)}&hl=en",
            ]), "script"
        if t < 0.7:
            return rnd.choice([
                f"https://cdn.shopify.com/s/files/1/0{digits(3)}/{digits(4)}/{digits(4)}/products/{slug(2, 5)}.jpg?v={digits(10)}&width={rnd.choice([360, 540, 720, 1080])}",
                f"https://i0.wp.com/{site}/wp-content/uploads/{rnd.randint(2018, 2025)}/{rnd.randint(1, 12):02d}/{slug(2, 6)}.jpg?resize={rnd.randint(300, 1200)}%2C{rnd.randint(200, 800)}&ssl=1",
                f"https://images.{site.split('.', 1)[-1]}/{hexs(2)}/{hexs(32)}/{slug(1, 3)}.jpg?auto=format&fit=crop&w={rnd.randint(300, 1600)}&q=80",
                f"https://i.ytimg.com/vi/{b64(11)}/hqdefault.jpg",
                f"https://upload.wikimedia.org/wikipedia/commons/thumb/{hexs(1)}/{hexs(2)}/{slug(1, 4)}.jpg/{rnd.randint(200, 800)}px-{slug(1, 4)}.jpg",
            ]), "image"
        if t < 0.78:
            return f"https://www.youtube.com/embed/{b64(11)}?rel=0&enablejsapi=1&origin=https%3A%2F%2F{site}&widgetid={rnd.randint(1, 9)}", "subdocument"
        if t < 0.86:
            return f"https://video.{word()}cdn.net/hls/{hexs(32)}/{rnd.choice([360, 720, 1080])}p/segment{rnd.randint(1, 900)}.ts?token={b64(43)}&expires={digits(10)}", "media"
        if t < 0.9:
            return f"wss://realtime.{word()}{word()}.io/socket.io/?EIO=4&transport=websocket&sid={b64(20)}", "websocket"
        if t < 0.95:
            return f"https://api.{word()}{word()}.com/v1/{word()}?key={b64(39)}&client={word()}", "xmlhttprequest"
        return f"https://player.{word()}{word()}.com/{word()}.swf?id={digits(6)}", "object"

    def tracker(site, page):
        p = enc(page)
        cid = f"{digits(9)}.{digits(10)}"
        t = rnd.random()
        if t < 0.11:
            gid = "G-" + "".join(rnd.choice("ABCDEFGHJKLMNPQRSTUVWXYZ0123456789") for _ in range(10))
            return (f"https://www.google-analytics.com/g/collect?v=2&tid={gid}&gtm=45je4{b64(6)}&_p={digits(10)}"
                    f"&gcd=13l3l3l3l1&npa=0&dma=0&cid={cid}&ul=en-us&sr=1920x1080&uaa=x86&uab=64"
                    f"&uafvl=Chromium%3B120.0.6099.224%7CNot_A%2520Brand%3B8.0.0.0&uamb=0&uam=&uap=Linux&uapv=6.1.0"
                    f"&uaw=0&are=1&frm=0&pscdl=noapi&_s={rnd.randint(1, 9)}&sid={digits(10)}&sct={rnd.randint(1, 40)}&seg=1"
                    f"&dl={p}&dr=https%3A%2F%2Fwww.google.com%2F&dt={title()}&en=page_view&_fv=1&_ss=1&tfd={digits(4)}"), rnd.choice(["ping", "xmlhttprequest"])
        if t < 0.17:
            return f"https://www.googletagmanager.com/gtag/js?id=G-{b64(10).upper()}&l=dataLayer&cx=c", "script"
        if t < 0.25:
            return (f"https://securepubads.g.doubleclick.net/gampad/ads?pvsid={digits(16)}&correlator={digits(16)}&eid={','.join(digits(8) for _ in range(rnd.randint(4, 14)))}"
                    f"&output=ldjh&gdfp_req=1&vrg=202401{digits(2)}&ptt=17&impl=fifs&iu_parts={digits(8)}%2C{word()}%2C{word()}"
                    f"&enc_prev_ius=%2F0%2F1%2F2%2C%2F0%2F1%2F3&prev_iu_szs=300x250%7C336x280%2C728x90%7C970x90"
                    f"&ifi=1&dids={word()}-top&adfs=1&sfv=1-0-40&eri=1&sc=1&cookie_enabled=1&abxe=1&dt={digits(13)}"
                    f"&lmt={digits(10)}&adxs=0&adys=0&biw=1905&bih=969&scr_x=0&scr_y=0&btvi=0&ucis=1&oid=2&u_his=2"
                    f"&u_h=1080&u_w=1920&u_ah=1053&u_aw=1920&u_cd=24&u_sd=1&dmc=8&bc=31&nvt=1&url={p}"
                    f"&ref=https%3A%2F%2Fwww.google.com%2F&vis=1&psz=1200x{rnd.randint(100, 4000)}&msz=1200x0&fws=4&ohw=1920"
                    f"&ga_vid={cid}&ga_sid={digits(10)}&ga_hid={digits(9)}&ga_fc=true&td=1&topics={rnd.randint(1, 9)}&tps={rnd.randint(1, 9)}&htps=10"), "xmlhttprequest"
        if t < 0.30:
            return f"https://pagead2.googlesyndication.com/pagead/js/adsbygoogle.js?client=ca-pub-{digits(16)}", "script"
        if t < 0.36:
            return (f"https://googleads.g.doubleclick.net/pagead/ads?client=ca-pub-{digits(16)}&output=html&h=280&slotname={digits(10)}"
                    f"&adk={digits(10)}&adf={digits(10)}&pi=t.ma~as.{digits(10)}&w=336&fwrn=4&fwrnh=100&lmt={digits(10)}&rafmt=1"
                    f"&format=336x280&url={p}&fwr=0&fwrattr=true&rpe=1&resp_fmts=3&wgl=1&uach=WyJMaW51eCIsIjYuMS4wIiwieDg2Il0."
                    f"&dt={digits(13)}&bpp=2&bdt={digits(4)}&idt={digits(4)}&shv=r{digits(8)}&mjsv=m{digits(8)}&ptt=9&saldr=aa"
                    f"&abxe=1&cookie=ID%3D{hexs(16)}%3AT%3D{digits(10)}%3ART%3D{digits(10)}%3AS%3D{b64(34)}&correlator={digits(16)}"
                    f"&frm=20&pv=2&ga_vid={cid}&ga_sid={digits(10)}&ga_hid={digits(9)}&ga_fc=1&u_tz=60&u_his=2&u_h=1080&u_w=1920"
                    f"&u_ah=1053&u_aw=1920&u_cd=24&u_sd=1&dmc=8&adx=0&ady={rnd.randint(100, 3000)}&biw=1905&bih=969&scr_x=0&scr_y=0"
                    f"&eid={','.join(digits(8) for _ in range(rnd.randint(3, 10)))}&oid=2&pvsid={digits(16)}&tmod={digits(9)}"
                    f"&uas=0&nvt=1&ref=https%3A%2F%2Fwww.google.com%2F&fc=1920&brdim=0%2C27%2C0%2C27%2C1920%2C27%2C1920%2C1053%2C1920%2C969"
                    f"&vis=1&rsz=%7C%7CeEbr%7C&abl=CS&pfx=0&fu=128&bc=31&bz=1&td=1&psd=W251bGwsbnVsbCxudWxsLDNd&nt=1"
                    f"&ifi=1&uci=a!1&btvi=1&fsb=1&dtd={rnd.randint(10, 900)}"), "subdocument"
        if t < 0.40:
            return "https://connect.facebook.net/en_US/fbevents.js", "script"
        if t < 0.47:
            return (f"https://www.facebook.com/tr/?id={digits(15)}&ev={rnd.choice(['PageView', 'ViewContent', 'AddToCart'])}"
                    f"&dl={p}&rl=https%3A%2F%2Fwww.google.com%2F&if=false&ts={digits(13)}&sw=1920&sh=1080&v=2.9.{rnd.randint(100, 160)}"
                    f"&r=stable&ec={rnd.randint(0, 4)}&o=4126&fbp=fb.1.{digits(13)}.{digits(10)}&ler=empty&cdl=API_unavailable"
                    f"&it={digits(13)}&coo=false&rqm=GET"), "image"
        if t < 0.51:
            return (f"https://bat.bing.com/action/0?ti={digits(8)}&tm=gtm002&Ver=2&mid={hexs(8)}-{hexs(4)}-{hexs(4)}-{hexs(4)}-{hexs(12)}"
                    f"&bo=1&sid={hexs(32)}&vid={hexs(32)}&vids=0&msclkid=N&pi=918639831&lg=en-US&sw=1920&sh=1080&sc=24"
                    f"&tl={title()}&p={p}&r=&lt={rnd.randint(300, 9000)}&evt=pageLoad&sv=1&cdb=AQAQ&rn={digits(6)}"), "image"
        if t < 0.56:
            return (f"https://sb.scorecardresearch.com/b?c1=2&c2={digits(8)}&ns_type=hidden&cs_ucfr=1&ns__t={digits(13)}"
                    f"&ns_c=UTF-8&c7={p}&c8={title()}&c9=https%3A%2F%2Fwww.google.com%2F&cs_fpid={hexs(32)}&cs_fpit=o&cs_fpdm=*null&cs_fpdt=*null"), "image"
        if t < 0.62:
            return (f"https://fastlane.rubiconproject.com/a/api/fastlane.json?account_id={digits(5)}&site_id={digits(6)}&zone_id={digits(7)}"
                    f"&size_id=15&alt_size_ids=10%2C2&p_pos=atf&rp_floor=0.01&rf={p}&tk_flint=pbjs_lite_v8.{rnd.randint(1, 40)}.0"
                    f"&x_source.tid={hexs(8)}-{hexs(4)}-{hexs(4)}-{hexs(4)}-{hexs(12)}&x_imp.ext.tid={hexs(8)}-{hexs(4)}&l_pb_bid_id={hexs(15)}"
                    f"&p_screen_res=1920x1080&rp_secure=1&slots=1&rand=0.{digits(16)}"), "xmlhttprequest"
        if t < 0.68:
            return rnd.choice([
                f"https://cm.g.doubleclick.net/pixel?google_nid={word()}&google_cm&google_sc&google_hm={b64(32)}&gdpr=0&gdpr_consent=",
                f"https://match.adsrvr.org/track/cmf/generic?ttd_pid={word()}&ttd_tpi=1&gdpr=0&gdpr_consent=",
                f"https://pixel.rubiconproject.com/exchange/sync.php?p={word()}&gdpr=0&gdpr_consent=",
                f"https://ib.adnxs.com/getuid?https%3A%2F%2F{word()}.{word()}.com%2Fsync%3Fuid%3D%24UID",
            ]), "image"
        if t < 0.72:
            return f"https://static.hotjar.com/c/hotjar-{digits(7)}.js?sv=6", "script"
        if t < 0.76:
            return f"https://cdn.taboola.com/libtrc/{word()}{word()}-network/loader.js", "script"
        if t < 0.80:
            return (f"https://aax.amazon-adsystem.com/e/dtb/bid?src={digits(4)}&u={p}&pid={b64(12)}&cb=0&ws=1920x969&v=24.{rnd.randint(100, 999)}.1"
                    f"&t=1500&slots=" + enc('[{"sd":"div-gpt-ad-' + digits(13) + '-0","s":["300x250","336x280"],"sn":"/' + digits(8) + '/' + word() + '"}]')
                    + "&pj=" + enc('{"us_privacy":"1---"}') + "&gdprl=" + enc('{"status":"tcfv2"}')), "script"
        # Anything else: a host the lists block, with the kind of path ad and tracker servers use.
        host = rnd.choice(ad_hosts)
        kind = rnd.random()
        if kind < 0.3:
            return f"https://{host}/{rnd.choice(['js', 'tag', 'lib', 'sdk'])}/{word()}{rnd.choice(['', '.min'])}.js?v={digits(6)}", "script"
        if kind < 0.6:
            return f"https://{host}/{rnd.choice(['pixel', 'p', 'track', 'event', 'imp'])}?id={hexs(12)}&ev={word()}&url={p}&ref=&ts={digits(13)}&cb={digits(9)}", rnd.choice(["image", "ping"])
        if kind < 0.8:
            return f"https://{host}/{word()}/{hexs(24)}?{'&'.join(f'{word()}={b64(rnd.randint(4, 30))}' for _ in range(rnd.randint(2, 12)))}", "xmlhttprequest"
        return f"https://{host}/{rnd.choice(['ad', 'ads', 'banner', 'serve'])}/{digits(6)}.html?size=300x250&pub={digits(8)}&page={p}", "subdocument"

    reqs = []
    while len(reqs) < n_requests:
        site = rnd.choice(sites)
        page = page_url(site)
        reqs.append((page, "", "document"))
        count = int(rnd.lognormvariate(3.4, 0.6))  # requests per page: median ~30, long tail
        for _ in range(min(count, 250)):
            r = rnd.random()
            if r < 0.355:
                u, t = first_party(site, page)
            elif r < 0.53:
                u, t = third_party_clean(site, page)
            else:
                u, t = tracker(site, page)
            reqs.append((u, page, t))
    reqs = reqs[:n_requests]
    with open(path, "w", encoding="utf-8") as fh:
        for u, s, t in reqs:
            fh.write(f"{u}\t{s}\t{t}\n")
    return len(reqs)



def pageload_corpus(path, n_requests=20000, seed=11):
    """Page loads shaped by what real ones measure (HTTP Archive's page-weight and third-party
    figures; no recorded traffic is used), written to `path` as url TAB source TAB type.

    What the ad-heavy corpus above lacks and real browsing has:
      * a few big sites make most page loads (site popularity follows a Zipf law), and a page
        has a median of about 70 subresources, most from its own hosts: the same hosts, paths
        and page domains come back again and again;
      * big sites serve from their own CDN hosts under another registrable domain (images and
        bundles on "static.sitecdn.net", "dXXXX.cloudfront.net", "site.akamaized.net"): third
        party by name, never blocked;
      * short URLs: asset paths with content hashes and at most a "?v=" cache buster; about a
        third of the requests carry a query string (URL length median near 75, p99 near 700);
      * images and scripts are two thirds of the requests; documents, frames and media few;
      * trackers and ads are about a fifth of the requests, and most are the tag scripts every
        page loads (tag managers, analytics, ad and video-ad SDKs, consent and reCAPTCHA): hosts
        that the lists name in dozens or hundreds of rules each.
    """
    rnd = random.Random(seed)
    ad_hosts = blocked_hosts()
    pieces = Pieces(rnd)
    word, hexs, b64, digits, enc = pieces.word, pieces.hexs, pieces.b64, pieces.digits, pieces.enc

    def slug(lo=2, hi=6):
        return pieces.slug(lo, hi)

    class Site:
        pass

    sites = []
    for i in range(150):
        st = Site()
        tld = rnd.choice(["com", "com", "com", "com", "org", "net", "co.uk", "de", "fr", "com.br", "jp", "io"])
        name = f"{word()}{word()}"
        st.domain = f"{name}.{tld}"
        st.host = ("www." if rnd.random() < 0.7 else "") + st.domain
        # Own hosts: a static and an image host, under the site's name or a CDN's.
        cdn = rnd.random()
        if cdn < 0.3:
            st.static, st.images = f"static.{st.domain}", f"img.{st.domain}"
        elif cdn < 0.55:
            st.static, st.images = f"static.{name}cdn.net", f"i.{name}img.com"
        elif cdn < 0.7:
            st.static = st.images = f"d{b64(13).lower().replace('-', 'a').replace('_', 'b')}.cloudfront.net"
        elif cdn < 0.8:
            st.static, st.images = f"{name}.akamaized.net", f"{name}-images.akamaized.net"
        else:
            st.static = st.images = st.host
        st.api = rnd.choice([st.host, f"api.{st.domain}", f"gql.{st.domain}"])
        st.build = hexs(8)
        st.kind = rnd.choice(["news", "news", "shop", "blog", "video", "forum", "docs"])
        st.sections = [word() for _ in range(6)]
        st.bundles = [f"{rnd.choice(['main', 'vendor', 'runtime', 'app', 'polyfills', word()])}.{hexs(rnd.choice([8, 16, 20]))}.js"
                      for _ in range(12)]
        st.ad_tags = rnd.random() < 0.7  # pages with ad tags
        sites.append(st)
    weights = [1.0 / (k + 1) ** 1.1 for k in range(len(sites))]

    def page_url(st):
        k = rnd.random()
        if st.kind == "news" and k < 0.7:
            path = f"/{rnd.choice(st.sections)}/{rnd.randint(2022, 2026)}/{rnd.randint(1, 12):02d}/{rnd.randint(1, 28):02d}/{slug(4, 9)}"
            path += rnd.choice(["", ".html", "/", f"-{digits(8)}"])
        elif st.kind == "shop" and k < 0.7:
            path = f"/{rnd.choice(['p', 'dp', 'product', 'item'])}/{slug(2, 5)}/{digits(rnd.choice([6, 8, 10]))}"
        elif st.kind == "video" and k < 0.7:
            path = f"/watch?v={b64(11)}"
        elif st.kind == "forum" and k < 0.7:
            path = f"/{rnd.choice(['r', 't', 'threads'])}/{word()}/{rnd.choice(['comments/', ''])}{b64(6).lower()}/{slug(3, 7).replace('-', '_')}/"
        elif k < 0.85:
            path = f"/{rnd.choice(st.sections)}/{slug(2, 6)}"
        else:
            path = "/"
        if rnd.random() < 0.12:
            path += ("&" if "?" in path else "?") + f"utm_source={word()}&utm_medium={rnd.choice(['social', 'email', 'referral'])}&utm_campaign={slug(1, 3)}"
        return f"https://{st.host}{path}"

    def own(st):
        """A request to the site's own hosts (its registrable domain or its CDN's)."""
        t = rnd.random()
        if t < 0.42:
            w = rnd.choice([96, 160, 320, 480, 640, 800, 1024, 1280])
            return rnd.choice([
                f"https://{st.images}/{rnd.choice(['images', 'img', 'media', 'uploads'])}/{hexs(2)}/{hexs(2)}/{hexs(rnd.choice([16, 32]))}.{rnd.choice(['jpg', 'jpg', 'webp', 'png', 'avif'])}",
                f"https://{st.images}/{rnd.choice(st.sections)}/{rnd.randint(2022, 2026)}/{rnd.randint(1, 12):02d}/{slug(1, 4)}-{w}x{w * 9 // 16}.jpg",
                f"https://{st.images}/{digits(7)}/{w}x{w * 3 // 4}/{slug(1, 3)}.jpg?quality=80&width={w}",
                f"https://{st.static}/icons/{word()}.svg",
                f"https://{st.host}/favicon.ico",
            ]), "image"
        if t < 0.68:
            return rnd.choice([
                f"https://{st.static}/{rnd.choice(['assets', 'static/js', '_next/static/chunks', 'build', 'dist'])}/{rnd.choice(st.bundles)}",
                f"https://{st.static}/{rnd.choice(['assets', 'js'])}/{rnd.choice(st.bundles)}",
                f"https://{st.host}/{rnd.choice(['js', 'scripts'])}/{word()}.js?v={st.build}",
            ]), "script"
        if t < 0.76:
            return rnd.choice([
                f"https://{st.static}/{rnd.choice(['assets', 'css', '_next/static/css'])}/{word()}.{hexs(8)}.css",
                f"https://{st.host}/css/{word()}.css?ver={rnd.randint(1, 9)}.{rnd.randint(0, 9)}",
            ]), "stylesheet"
        if t < 0.81:
            return f"https://{st.static}/fonts/{word()}-{rnd.choice(['regular', 'bold', 'medium', 'italic'])}.{hexs(8)}.woff2", "font"
        if t < 0.95:
            return rnd.choice([
                f"https://{st.api}/api/{rnd.choice(['v1', 'v2'])}/{word()}/{digits(rnd.choice([4, 7]))}",
                f"https://{st.api}/api/{word()}?id={digits(6)}&lang=en",
                f"https://{st.api}/graphql?operationName={word().title()}{word().title()}&variables=" + enc('{"id":"' + digits(8) + '"}'),
                f"https://{st.host}/{word()}/{word()}.json",
            ]), "xmlhttprequest"
        if t < 0.97:
            return f"https://{st.static}/video/{hexs(16)}/{rnd.choice([480, 720, 1080])}/seg{rnd.randint(1, 300)}.m4s", "media"
        if t < 0.985:
            return f"https://{st.host}/manifest.json", "other"
        return f"https://{st.host}/{rnd.choice(['embed', 'widget'])}/{word()}/{digits(5)}", "subdocument"

    def common_clean(st, page):
        """Third-party hosts that most sites use and the lists let through."""
        t = rnd.random()
        if t < 0.14:
            return f"https://fonts.googleapis.com/css2?family={word().title()}:wght@400;700&display=swap", "stylesheet"
        if t < 0.3:
            return f"https://fonts.gstatic.com/s/{word()}/v{rnd.randint(10, 40)}/{b64(24)}.woff2", "font"
        if t < 0.42:
            return rnd.choice([
                f"https://cdn.jsdelivr.net/npm/{word()}@{rnd.randint(1, 9)}.{rnd.randint(0, 9)}.{rnd.randint(0, 9)}/dist/{word()}.min.js",
                f"https://cdnjs.cloudflare.com/ajax/libs/{word()}/{rnd.randint(1, 5)}.{rnd.randint(0, 9)}.{rnd.randint(0, 9)}/{word()}.min.js",
                f"https://ajax.googleapis.com/ajax/libs/jquery/3.{rnd.randint(0, 7)}.{rnd.randint(0, 1)}/jquery.min.js",
                f"https://code.jquery.com/jquery-3.{rnd.randint(0, 7)}.{rnd.randint(0, 1)}.min.js",
                "https://js.stripe.com/v3/",
                "https://cdn.cookielaw.org/scripttemplates/otSDKStub.js",
            ]), "script"
        if t < 0.52:
            return rnd.choice([
                "https://www.google.com/recaptcha/api.js?render=explicit",
                f"https://www.gstatic.com/recaptcha/releases/{b64(24)}/recaptcha__en.js",
                f"https://www.gstatic.com/firebasejs/10.{rnd.randint(0, 9)}.0/firebase-app.js",
            ]), "script"
        if t < 0.66:
            return rnd.choice([
                f"https://i.ytimg.com/vi/{b64(11)}/{rnd.choice(['hqdefault', 'mqdefault', 'maxresdefault'])}.jpg",
                f"https://upload.wikimedia.org/wikipedia/commons/thumb/{hexs(1)}/{hexs(2)}/{slug(1, 3)}.jpg/{rnd.randint(200, 800)}px-{slug(1, 3)}.jpg",
                f"https://cdn.shopify.com/s/files/1/0{digits(3)}/{digits(4)}/files/{slug(1, 3)}.jpg?v={digits(10)}",
                f"https://i0.wp.com/{st.host}/wp-content/uploads/{rnd.randint(2020, 2026)}/{rnd.randint(1, 12):02d}/{slug(1, 4)}.jpg?w={rnd.randint(300, 1200)}",
                f"https://www.gstatic.com/images/icons/material/system/1x/{word()}_black_24dp.png",
                f"https://maps.googleapis.com/maps/api/staticmap?center={word()}&zoom={rnd.randint(8, 16)}&size=600x300&key={b64(39)}",
            ]), "image"
        if t < 0.76:
            return rnd.choice([
                f"https://www.youtube.com/embed/{b64(11)}?rel=0",
                f"https://player.vimeo.com/video/{digits(9)}?h={hexs(10)}",
                f"https://www.google.com/maps/embed?pb=!1m18!1m12!1m3!1d{digits(6)}!2d{digits(2)}.{digits(6)}",
            ]), "subdocument"
        if t < 0.84:
            return rnd.choice([
                "https://www.youtube.com/iframe_api",
                f"https://www.youtube.com/s/player/{hexs(8)}/www-widgetapi.vflset/www-widgetapi.js",
                "https://player.vimeo.com/api/player.js",
            ]), "script"
        if t < 0.9:
            return f"https://rr{rnd.randint(1, 8)}---sn-{b64(8).lower()}.googlevideo.com/videoplayback?expire={digits(10)}&id={hexs(16)}&itag={rnd.choice([18, 22, 137, 248])}", "media"
        if t < 0.95:
            return f"https://{rnd.choice(['s3.amazonaws.com', 'storage.googleapis.com'])}/{word()}-{word()}/{hexs(12)}/{slug(1, 3)}.{rnd.choice(['jpg', 'png', 'js'])}", rnd.choice(["image", "script"])
        return f"https://{rnd.choice(['api', 'widget', 'cdn'])}.{word()}{word()}.com/{rnd.choice(['v1', 'embed', 'js'])}/{word()}.js", "script"

    def tag(st, page):
        """Tag scripts, pixels and ad calls: mostly short, a few with long query strings."""
        p = enc(page)
        t = rnd.random()
        if t < 0.1:
            return f"https://www.googletagmanager.com/gtm.js?id=GTM-{b64(7).upper()}", "script"
        if t < 0.17:
            return f"https://www.googletagmanager.com/gtag/js?id=G-{b64(10).upper()}", "script"
        if t < 0.21:
            return "https://www.google-analytics.com/analytics.js", "script"
        if t < 0.3:
            return (f"https://region1.google-analytics.com/g/collect?v=2&tid=G-{b64(10).upper()}&gtm=45je4{b64(6)}&_p={digits(10)}"
                    f"&cid={digits(9)}.{digits(10)}&ul=en-us&sr=1920x1080&_s={rnd.randint(1, 9)}&sid={digits(10)}&sct={rnd.randint(1, 40)}"
                    f"&seg=1&dl={p}&dt={enc(slug(3, 8))}&en={rnd.choice(['page_view', 'scroll', 'user_engagement'])}"), rnd.choice(["ping", "xmlhttprequest"])
        if t < 0.36 and st.ad_tags:
            return rnd.choice([
                f"https://pagead2.googlesyndication.com/pagead/js/adsbygoogle.js?client=ca-pub-{digits(16)}",
                f"https://pagead2.googlesyndication.com/pagead/managed/js/adsense/m2024{digits(8)}/show_ads_impl_fy2021.js",
                "https://securepubads.g.doubleclick.net/tag/js/gpt.js",
                f"https://securepubads.g.doubleclick.net/pagead/managed/js/gpt/m2024{digits(8)}/pubads_impl.js",
                "https://c.amazon-adsystem.com/aax2/apstag.js",
                f"https://cdn.{word()}{word()}.com/prebid/prebid.{digits(5)}.js",
            ]), "script"
        if t < 0.41:
            return rnd.choice([
                "https://imasdk.googleapis.com/js/sdkloader/ima3.js",
                f"https://imasdk.googleapis.com/js/core/bridge3.{rnd.randint(600, 680)}.0_en.html",
                "https://imasdk.googleapis.com/js/sdkloader/ima3_dai.js",
            ]), rnd.choice(["script", "script", "subdocument"])
        if t < 0.46:
            return rnd.choice([
                f"https://fundingchoicesmessages.google.com/i/pub-{digits(16)}?ers=1",
                f"https://cdn.privacy-mgmt.com/wrapperMessagingWithoutDetection.js",
                f"https://consent.cookiebot.com/uc.js?cbid={hexs(8)}-{hexs(4)}-{hexs(4)}",
            ]), "script"
        if t < 0.52:
            return rnd.choice([
                "https://connect.facebook.net/en_US/fbevents.js",
                f"https://connect.facebook.net/signals/config/{digits(15)}?v=2.9.{rnd.randint(100, 180)}&r=stable",
                f"https://www.facebook.com/tr/?id={digits(15)}&ev=PageView&dl={p}&rl=&if=false&ts={digits(13)}&sw=1920&sh=1080&v=2.9.{rnd.randint(100, 180)}&r=stable",
            ]), rnd.choice(["script", "image"])
        if t < 0.58:
            return rnd.choice([
                f"https://static.hotjar.com/c/hotjar-{digits(7)}.js?sv=7",
                f"https://www.clarity.ms/tag/{b64(10).lower()}",
                "https://static.cloudflareinsights.com/beacon.min.js",
                f"https://snap.licdn.com/li.lms-analytics/insight.min.js",
                f"https://s.pinimg.com/ct/core.js",
                f"https://analytics.tiktok.com/i18n/pixel/events.js?sdkid={b64(20).upper()}&lib=ttq",
                f"https://sb.scorecardresearch.com/beacon.js",
                f"https://cdn.segment.com/analytics.js/v1/{b64(32)}/analytics.min.js",
            ]), "script"
        if t < 0.66:
            return rnd.choice([
                f"https://tpc.googlesyndication.com/simgad/{digits(19)}",
                f"https://tpc.googlesyndication.com/sodar/{b64(8)}.js",
                f"https://s0.2mdn.net/simgad/{digits(19)}",
                f"https://googleads.g.doubleclick.net/pagead/viewthroughconversion/{digits(9)}/?random={digits(10)}&cv=11&fst={digits(13)}&num=1&label={b64(20)}&bg=ffffff&hl=en&guid=ON&resp=GooglemKTybQhCsO&u_h=1080&u_w=1920&frm=0&url={p}&tiba={enc(slug(2, 5))}",
                f"https://stats.g.doubleclick.net/g/collect?v=2&tid=G-{b64(10).upper()}&cid={digits(9)}.{digits(10)}&gtm=45je4{b64(6)}&aip=1",
            ]), "image"
        if t < 0.72:
            return rnd.choice([
                f"https://cm.g.doubleclick.net/pixel?google_nid={word()}&google_cm&google_sc&google_hm={b64(32)}",
                f"https://ib.adnxs.com/getuid?https%3A%2F%2F{word()}.{word()}.com%2Fsync%3Fuid%3D%24UID",
                f"https://match.adsrvr.org/track/cmf/generic?ttd_pid={word()}&ttd_tpi=1",
                f"https://pixel.rubiconproject.com/exchange/sync.php?p={word()}",
                f"https://sync.{word()}{word()}.com/usersync?gdpr=0&us_privacy=1---",
            ]), rnd.choice(["image", "subdocument"])
        if t < 0.8:
            # A host the lists block, with the short paths ad and tracker servers take.
            host = rnd.choice(ad_hosts)
            return rnd.choice([
                (f"https://{host}/{rnd.choice(['js', 'tag', 'lib', 'sdk'])}/{word()}.js", "script"),
                (f"https://{host}/{rnd.choice(['pixel', 'p', 'track', 'event', 'imp'])}?id={hexs(12)}&ts={digits(13)}", rnd.choice(["image", "ping"])),
                (f"https://{host}/{word()}/{hexs(16)}", "xmlhttprequest"),
            ])
        if t < 0.9:
            # Ad auctions and ad frames with the page address, consent strings and ids.
            return rnd.choice([
                (f"https://securepubads.g.doubleclick.net/gampad/ads?pvsid={digits(16)}&correlator={digits(16)}"
                 f"&eid={','.join(digits(8) for _ in range(rnd.randint(3, 10)))}&output=ldjh&gdfp_req=1&vrg=2024{digits(4)}&ptt=17"
                 f"&impl=fifs&iu_parts={digits(8)}%2C{word()}&prev_iu_szs=300x250%7C336x280&ifi=1&dids={word()}-top&adfs=1"
                 f"&sfv=1-0-40&eri=1&sc=1&cookie_enabled=1&abxe=1&dt={digits(13)}&lmt={digits(10)}&biw=1905&bih=969"
                 f"&u_h=1080&u_w=1920&url={p}&vis=1&psz=1200x{rnd.randint(100, 4000)}&msz=1200x0&ga_vid={digits(9)}.{digits(10)}", "xmlhttprequest"),
                (f"https://googleads.g.doubleclick.net/pagead/ads?client=ca-pub-{digits(16)}&output=html&h=280&slotname={digits(10)}"
                 f"&adk={digits(10)}&adf={digits(10)}&w=336&lmt={digits(10)}&format=336x280&url={p}&wgl=1&dt={digits(13)}"
                 f"&bpp=2&bdt={digits(4)}&idt={digits(4)}&correlator={digits(16)}&frm=20&pv=2&u_tz=60&u_h=1080&u_w=1920"
                 f"&eid={','.join(digits(8) for _ in range(rnd.randint(3, 8)))}&oid=2&pvsid={digits(16)}&nvt=1&ifi=1", "subdocument"),
                (f"https://fastlane.rubiconproject.com/a/api/fastlane.json?account_id={digits(5)}&site_id={digits(6)}&zone_id={digits(7)}"
                 f"&size_id=15&p_pos=atf&rf={p}&tk_flint=pbjs_lite_v8.{rnd.randint(1, 40)}.0&rand=0.{digits(16)}", "xmlhttprequest"),
                (f"https://aax.amazon-adsystem.com/e/dtb/bid?src={digits(4)}&u={p}&pid={b64(12)}&cb=0&ws=1920x969&v=24.{rnd.randint(100, 999)}.1"
                 f"&t=1500&slots=" + enc('[{"sd":"div-gpt-ad-' + digits(13) + '-0","s":["300x250"]}]'), "script"),
            ])
        return rnd.choice([
            (f"https://bat.bing.com/bat.js", "script"),
            (f"https://bat.bing.com/action/0?ti={digits(8)}&Ver=2&mid={hexs(8)}-{hexs(4)}-{hexs(4)}-{hexs(4)}-{hexs(12)}&evt=pageLoad&p={p}", "image"),
            (f"https://cdn.taboola.com/libtrc/{word()}{word()}-network/loader.js", "script"),
            (f"https://widgets.outbrain.com/outbrain.js", "script"),
            (f"https://sb.scorecardresearch.com/p?c1=2&c2={digits(8)}&ns__t={digits(13)}&c7={p}", "image"),
        ])

    # As the proxy sees a request: its type is the Sec-Fetch-Dest header's value, its page the
    # Referer header's, which under the browsers' default policy (strict-origin-when-cross-origin)
    # is the whole page URL for a request to the page's own origin and only the origin for any
    # other; a style sheet's fonts and images name the style sheet's origin, and some requests
    # carry none (a "no-referrer" policy or attribute).
    dest = {"stylesheet": "style", "xmlhttprequest": "empty", "ping": "empty", "subdocument": "iframe",
            "media": "video", "other": "manifest"}

    def origin(u):
        parts = urllib.parse.urlsplit(u)
        return f"{parts.scheme}://{parts.netloc}/"

    def referer(u, t, page):
        if rnd.random() < 0.08:
            return ""
        if t == "font" and u.startswith("https://fonts.gstatic.com/"):
            return "https://fonts.googleapis.com/"
        if origin(u) == origin(page):
            return page
        return origin(page)

    reqs = []
    while len(reqs) < n_requests:
        st = rnd.choices(sites, weights)[0]
        page = page_url(st)
        # Typed, bookmarked or opened from another app: no Referer; from a search: its origin.
        reqs.append((page, "" if rnd.random() < 0.6 else "https://www.google.com/", "document"))
        count = int(rnd.lognormvariate(4.25, 0.7))  # requests per page: median ~70, long tail
        for _ in range(min(count, 400)):
            r = rnd.random()
            if r < 0.58:
                u, t = own(st)
            elif r < 0.8:
                u, t = common_clean(st, page)
            else:
                u, t = tag(st, page)
            reqs.append((u, referer(u, t, page), dest.get(t, t)))
    reqs = reqs[:n_requests]
    with open(path, "w", encoding="utf-8") as fh:
        for u, s, t in reqs:
            fh.write(f"{u}\t{s}\t{t}\n")
    return len(reqs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--rounds", type=int, default=3, help="runs of each engine; the best is kept")
    ap.add_argument("--baseline", metavar="BENCH_FILTER",
                    help="a bench_filter of an earlier engine, run in the same rounds: before and after in one run")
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
    print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"lists: {len(LISTS)} files (EasyList, EasyPrivacy, uBlock filters/privacy/badware/quick-fixes/unbreak)")
    results = {}
    all_ok = True
    with tempfile.TemporaryDirectory() as tmp:
        for name, make, checks_of in (("pageload", pageload_corpus, pageload_checks),
                                      ("realistic", realistic_corpus, realistic_checks),
                                      ("synthetic", synthetic_corpus, synthetic_checks)):
            corpus_path = os.path.join(tmp, f"{name}.tsv")
            n = make(corpus_path)
            ours, peer, base = run_pair(args, corpus_path)
            results[name] = {"corvane": ours, "peer": peer}
            if base:
                results[name]["baseline"] = base
            print()
            print(f"== {name} corpus: {n} requests ({ours['blocked']} blocked by corvane, {peer['blocked']} by the peer)")
            print(describe_corpus(corpus_path))
            print_table(ours, peer)
            if base:
                print("earlier engine (--baseline), same rounds:")
                print_table(base, peer)
            for label, ok in checks_of(ours, peer):
                print(f"{'PASS' if ok else 'FAIL'}  {label}")
                all_ok = all_ok and ok
    print()
    print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(json.dumps(results))
    return 0 if all_ok else 1


def run_pair(args, corpus_path):
    # The machine may be busy with other work: run the engines in turn, three times each,
    # and keep each engine's best run (lowest median).
    runs_ours, runs_peer, runs_base = [], [], []
    for _ in range(args.rounds):
        runs_ours.append(json.loads(subprocess.run(
            [os.path.join(args.build_dir, "bench", "bench_filter"), "--requests", corpus_path, *LISTS],
            check=True, capture_output=True, text=True).stdout))
        if args.baseline:
            runs_base.append(json.loads(subprocess.run(
                [args.baseline, "--requests", corpus_path, *LISTS], check=True, capture_output=True, text=True).stdout))
        runs_peer.append(json.loads(subprocess.run(
            ["node", "--expose-gc", os.path.join(ROOT, "bench", "filter_peer.mjs"), corpus_path, *LISTS],
            check=True, capture_output=True, text=True, cwd=os.path.join(ROOT, "bench")).stdout))
    best = lambda runs: min(runs, key=lambda r: r["median_ns"]) if runs else None  # noqa: E731
    return best(runs_ours), best(runs_peer), best(runs_base)


def describe_corpus(path):
    rows = []
    with open(path, encoding="utf-8") as fh:
        for line in fh:
            url, source, kind = line.rstrip("\n").split("\t")
            rows.append((url, source, kind))
    lengths = sorted(len(u) for u, _, _ in rows)

    def pct(p):
        return lengths[min(len(lengths) - 1, int(p * len(lengths)))]

    def site(url):
        # Registrable part, near enough for a summary: the last two labels, three under a
        # two-level public suffix.
        host = urllib.parse.urlsplit(url).hostname or ""
        labels = host.split(".")
        keep = 3 if len(labels) > 2 and labels[-2] in ("co", "com", "org", "net") else 2
        return ".".join(labels[-keep:])

    with_query = sum("?" in u for u, _, _ in rows) / len(rows)
    third = [site(u) != site(s) for u, s, _ in rows if s]
    kinds = {}
    for _, _, k in rows:
        kinds[k] = kinds.get(k, 0) + 1
    mix = ", ".join(f"{k} {v}" for k, v in sorted(kinds.items(), key=lambda kv: -kv[1]))
    return (f"URL length: median {pct(0.5)}, p90 {pct(0.9)}, p99 {pct(0.99)}, max {lengths[-1]}; "
            f"with a query string {with_query:.0%}; third-party {sum(third) / max(1, len(third)):.0%} of subresources\n"
            f"types: {mix}")


def print_table(ours, peer):
    print(f"{'':22}{'corvane':>14}{'@ghostery/adblocker':>22}{'ratio':>10}")

    def row(label, key, unit, fmt="{:.1f}"):
        if key not in ours or key not in peer:
            return  # a figure an older build of bench_filter does not give
        a, b = ours[key], peer[key]
        ratio = a / b if b else float("nan")
        print(f"{label:22}{fmt.format(a) + ' ' + unit:>14}{fmt.format(b) + ' ' + unit:>22}{ratio:>10.3f}")

    row("engine build", "build_ms", "ms")
    row("median per request", "median_ns", "ns", "{:.0f}")
    row("p99 per request", "p99_ns", "ns", "{:.0f}")
    row("mean per request", "mean_ns", "ns", "{:.0f}")
    row("median, best of 3", "best3_median_ns", "ns", "{:.0f}")
    row("p99, best of 3", "best3_p99_ns", "ns", "{:.0f}")
    row("resident memory", "rss_mb", "MB")
    if "fixed_p99_ns" in ours:
        # Not an engine's figure: the machine's tail in the same run (see bench_filter.cpp).
        print(f"{'fixed work, median':22}{ours['fixed_median_ns']:>11.0f} ns")
        print(f"{'fixed work, p99':22}{ours['fixed_p99_ns']:>11.0f} ns   (a computation as long as our median check, timed the same way)")
    row("memory added by load", "rss_delta_mb", "MB")


def common_checks(ours):
    return [
        (f"build < {MAX_BUILD_MS} ms", ours["build_ms"] < MAX_BUILD_MS),
        (f"resident memory < {MAX_RSS_MB} MB", ours["rss_mb"] < MAX_RSS_MB),
    ]


def pageload_checks(ours, peer):
    return [
        (f"median <= {MAX_PAGELOAD_MEDIAN_RATIO} of the peer's", ours["median_ns"] <= MAX_PAGELOAD_MEDIAN_RATIO * peer["median_ns"]),
        (f"p99 <= {MAX_PAGELOAD_P99_RATIO} of the peer's", ours["p99_ns"] <= MAX_PAGELOAD_P99_RATIO * peer["p99_ns"]),
        (f"p99, best of 3, <= {MAX_PAGELOAD_P99_RATIO} of the peer's",
         ours.get("best3_p99_ns", float("inf")) <= MAX_PAGELOAD_P99_RATIO * peer["best3_p99_ns"]),
    ] + common_checks(ours)


def realistic_checks(ours, peer):
    return [
        (f"median <= {MAX_REAL_MEDIAN_RATIO} of the peer's", ours["median_ns"] <= MAX_REAL_MEDIAN_RATIO * peer["median_ns"]),
        (f"p99 <= {MAX_REAL_P99_RATIO} of the peer's", ours["p99_ns"] <= MAX_REAL_P99_RATIO * peer["p99_ns"]),
        (f"p99, best of 3, <= {MAX_REAL_P99_RATIO} of the peer's",
         ours.get("best3_p99_ns", float("inf")) <= MAX_REAL_P99_RATIO * peer["best3_p99_ns"]),
    ] + common_checks(ours)


def synthetic_checks(ours, peer):
    return [
        ("median <= 1/4 of the peer's", ours["median_ns"] <= MAX_MEDIAN_RATIO * peer["median_ns"]),
        (f"p99 < {MAX_P99_NS // 1000} us", ours["p99_ns"] < MAX_P99_NS),
    ] + common_checks(ours)

if __name__ == "__main__":
    sys.exit(main())
