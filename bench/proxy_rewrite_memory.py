#!/usr/bin/env python3
"""The ad blocker's proxy rewriting compressed pages for many browsers at once, on loopback:
its resident memory at the peak, against the budget of buffered bodies (256 MiB).

  stalled:  N browsers each ask for a gzip page of ~3.5 MB that decodes to 63 MiB, read the
            reply's first bytes and then nothing more (their receive window stays a few KiB),
            so the proxy holds every reply until it is written;
  parallel: N browsers load a gzip page of ~1.3 MB (24 MiB decoded) at once and read it whole.

For each N in CLIENTS the proxy is started afresh; its resident memory is sampled every 20 ms
from before the first request until every browser has its answer (parallel) or the proxy has
been idle for a second (stalled). Meanwhile nothing else runs through it.

Usage: bench/proxy_rewrite_memory.py PROXY_BIN [PROXY_BIN_OLD]
  PROXY_BIN is bench_proxy_server (build/bench/); with a second binary both are measured in
  the same run, one after the other, and printed side by side.
Environment: CLIENTS (8,24,48), PARTS (stalled,parallel)
"""
import asyncio
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

BINS = sys.argv[1:3]
CLIENTS = [int(n) for n in os.environ.get("CLIENTS", "8,24,48").split(",")]
PARTS = os.environ.get("PARTS", "stalled,parallel").split(",")
MIB = 1 << 20


def page(decoded, every=16):
    """HTML that decodes to `decoded` bytes and compresses about 18:1 (a letter in every 16 bytes)."""
    head = b'<html><head><title>t</title></head><body><div class="ad">x</div><p>'
    rnd = random.Random(7)
    body = bytearray(b" " * (decoded - len(head) - 16))
    for i in range(0, len(body), every):
        body[i] = 97 + rnd.randrange(16)
    return gzip(head + bytes(body) + b"</p></body></html>")


def gzip(data):
    z = zlib.compressobj(6, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    return z.compress(data) + z.flush()


PAGES = {}


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


async def origin(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            name = head.split(b" ", 2)[1].split(b"/")[1].decode()
            body = PAGES[name]
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body))
            writer.write(body)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except FileNotFoundError:
        pass
    return 0.0


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def start_proxy(binary, lists, data, port):
    trust = os.path.join(data, "trust.pem")
    open(trust, "w").close()
    proxy = subprocess.Popen([binary, lists, data, trust, "127.0.0.1", str(port), "2"], stdout=subprocess.PIPE,
                             text=True)
    for line in proxy.stdout:
        if line.startswith("listening"):
            break
        if line.startswith("failed"):
            raise SystemExit(f"proxy did not start: {line}")
    threading.Thread(target=lambda: [None for _ in proxy.stdout], daemon=True).start()
    return proxy


async def sample(pid, peak, stop):
    while not stop.is_set():
        peak[0] = max(peak[0], rss_mib(pid))
        await asyncio.sleep(0.02)


async def stalled(proxy_port, origin_port, n, pid):
    socks = []
    for i in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        await asyncio.get_running_loop().sock_connect(s, ("127.0.0.1", proxy_port))
        await asyncio.get_running_loop().sock_sendall(
            s, f"GET http://127.0.0.1:{origin_port}/big/{i} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        socks.append(s)
    # Until the proxy has been idle for a second: every page buffered, rewritten (or passed on)
    # and its reply stuck in front of its browser.
    last, idle_since = cpu_ticks(pid), time.monotonic()
    while time.monotonic() - idle_since < 1.0:
        await asyncio.sleep(0.25)
        now = cpu_ticks(pid)
        if now != last:
            last, idle_since = now, time.monotonic()
    for s in socks:
        s.close()


async def parallel(proxy_port, origin_port, n, pid):
    async def one(i):
        reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port, limit=1 << 20)
        writer.write(f"GET http://127.0.0.1:{origin_port}/mid/{i} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:"))
        body = await reader.readexactly(length)
        writer.close()
        return b"corvane-cosmetic" in zlib.decompress(body, 16 + zlib.MAX_WBITS)
    filtered = await asyncio.gather(*[one(i) for i in range(n)])
    return sum(filtered)


async def measure(binary, part, n, lists, origin_port):
    data = tempfile.mkdtemp(prefix="rewrite-memory.")
    port = free_port()
    proxy = start_proxy(binary, lists, data, port)
    try:
        await asyncio.sleep(0.3)
        idle = rss_mib(proxy.pid)
        peak, stop = [idle], asyncio.Event()
        sampler = asyncio.create_task(sample(proxy.pid, peak, stop))
        t = time.monotonic()
        filtered = await (stalled if part == "stalled" else parallel)(port, origin_port, n, proxy.pid)
        took = time.monotonic() - t
        stop.set()
        await sampler
        return idle, peak[0], took, filtered
    finally:
        proxy.terminate()
        proxy.wait()


async def main():
    PAGES["big"] = page(63 * MIB)
    PAGES["mid"] = page(24 * MIB)
    lists = tempfile.mkdtemp(prefix="rewrite-memory-lists.")
    with open(os.path.join(lists, "rules.txt"), "w") as f:
        f.write("##.ad\n")
    origin_port = free_port()
    srv = await asyncio.start_server(origin, "127.0.0.1", origin_port, limit=1 << 20)
    print(f"pages: stalled {len(PAGES['big']) / 1e6:.1f} MB gzip (63 MiB decoded), "
          f"parallel {len(PAGES['mid']) / 1e6:.1f} MB gzip (24 MiB decoded); budget 256 MiB")
    labels = ["new", "old"][:len(BINS)]
    print("| scenario | clients | " + " | ".join(f"{l}: peak RSS (idle) MiB" for l in labels) + " |")
    print("|---|---|" + "---|" * len(BINS))
    try:
        for part in PARTS:
            for n in CLIENTS:
                cells = []
                for binary in BINS:
                    idle, peak, took, filtered = await measure(binary, part, n, lists, origin_port)
                    extra = f", {filtered}/{n} filtered" if filtered is not None else ""
                    cells.append(f"{peak:.0f} ({idle:.0f}){extra}, {took:.1f} s")
                print(f"| {part} | {n} | " + " | ".join(cells) + " |", flush=True)
    finally:
        srv.close()


asyncio.run(main())
