#!/usr/bin/env python3
"""The ad blocker's proxy under pages built to make it hold memory or time, on loopback:

  stall: 300 browsers each load an HTML page whose origin sends 5 MiB (chunked) and then
         nothing; the proxy's resident memory at its peak, while they wait, and 3 s after
         they have given up;
  bombs: 20 browsers at once load an HTML page of ~1 MB gzip that decodes to 1 GiB; the peak
         memory and how long until every one has its answer.

Meanwhile a small unrelated request goes through the proxy every 100 ms: its latency (p50,
max) tells whether the proxy still serves others.

Usage: bench/proxy_memory.py BUILD_DIR [LISTS_DIR]  (bench_proxy_server from BUILD_DIR/bench)
"""
import asyncio
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
LISTS = sys.argv[2] if len(sys.argv) > 2 else \
    "/usr/share/chromium/extensions/ublock-origin/assets/thirdparties/easylist"
STALLED = int(os.environ.get("STALLED", 300))
BOMBS = int(os.environ.get("BOMBS", 20))
MIB = 1 << 20


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def make_bomb():
    z = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    block = b"<html><head></head><body>" + b" " * (MIB - 25)
    out = [z.compress(block)]
    zeros = b" " * MIB
    for _ in range(1023):
        out.append(z.compress(zeros))
    out.append(z.flush())
    return b"".join(out)


BOMB = make_bomb()


async def origin(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            path = head.split(b" ", 2)[1]
            if path.startswith(b"/stall"):
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n")
                piece = b"<p>" + b"x" * (64 * 1024 - 3)
                for _ in range(80):  # 5 MiB
                    writer.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    await writer.drain()
                await asyncio.sleep(3600)
            elif path.startswith(b"/bomb"):
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(BOMB))
                writer.write(BOMB)
                await writer.drain()
            else:
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok")
                await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Sampler:
    """The proxy's resident memory every 50 ms; the peak since the last reset."""

    def __init__(self, pid):
        self.pid, self.peak = pid, 0.0

    async def run(self):
        while True:
            self.peak = max(self.peak, rss_mib(self.pid))
            await asyncio.sleep(0.05)


async def get(proxy_port, url, read_body=True, timeout=120):
    reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
    writer.write(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    await writer.drain()
    if not read_body:
        return reader, writer
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    body = await asyncio.wait_for(reader.readexactly(length), timeout)
    writer.close()
    return head, body


async def probe(proxy_port, origin_port, latencies, stop):
    while not stop.is_set():
        t = time.monotonic()
        try:
            await get(proxy_port, f"http://127.0.0.1:{origin_port}/small", timeout=30)
            latencies.append((time.monotonic() - t) * 1000)
        except Exception:
            latencies.append(float("inf"))
        await asyncio.sleep(0.1)


def summary(latencies):
    if not latencies:
        return "no samples"
    return f"p50 {statistics.median(latencies):.1f} ms, max {max(latencies):.1f} ms ({len(latencies)} requests)"


def start_proxy(tmp, name, port):
    server_bin = os.path.join(BUILD, "bench", "bench_proxy_server")
    open(os.path.join(tmp, "trust.pem"), "w").close()
    proxy = subprocess.Popen([server_bin, LISTS, os.path.join(tmp, name), os.path.join(tmp, "trust.pem"),
                              "127.0.0.1", str(port), "2"], stdout=subprocess.PIPE, text=True)
    for line in proxy.stdout:
        if line.startswith("listening"):
            break
        if line.startswith("failed"):
            raise SystemExit(f"proxy did not start: {line}")
    else:
        raise SystemExit("proxy did not start")
    # Its log goes on to the same pipe: drained so that it never blocks.
    threading.Thread(target=lambda: [None for _ in proxy.stdout], daemon=True).start()
    return proxy


async def measured(tmp, name, origin_port, scenario):
    """Runs `scenario(proxy_port, pid)` against a fresh proxy, with its memory sampled and the
    unrelated request probing; prints what the scenario says with those figures."""
    proxy_port = free_port()
    proxy = start_proxy(tmp, name, proxy_port)
    try:
        sampler = Sampler(proxy.pid)
        sampling = asyncio.create_task(sampler.run())
        await asyncio.sleep(0.5)
        idle = rss_mib(proxy.pid)
        latencies, stop = [], asyncio.Event()
        probing = asyncio.create_task(probe(proxy_port, origin_port, latencies, stop))
        said = await scenario(proxy_port, proxy.pid)
        stop.set()
        await probing
        sampling.cancel()
        print(f"{said}; RSS {idle:.0f} MiB idle, peak {sampler.peak:.0f} MiB; unrelated request {summary(latencies)}")
    finally:
        proxy.terminate()
        proxy.wait()


async def stalled_pages(tmp, origin_port):
    async def scenario(proxy_port, pid):
        conns = await asyncio.gather(*[get(proxy_port, f"http://127.0.0.1:{origin_port}/stall/{i}", read_body=False)
                                       for i in range(STALLED)])
        await asyncio.sleep(10)
        held = rss_mib(pid)
        for _, w in conns:
            w.close()
        await asyncio.sleep(3)
        return (f"{STALLED} stalled 5 MiB pages: RSS {held:.0f} MiB after 10 s, "
                f"{rss_mib(pid):.0f} MiB 3 s after the browsers left")
    await measured(tmp, "stall", origin_port, scenario)


async def bombs(tmp, origin_port):
    async def scenario(proxy_port, pid):
        t = time.monotonic()
        results = await asyncio.gather(*[get(proxy_port, f"http://127.0.0.1:{origin_port}/bomb/{i}")
                                         for i in range(BOMBS)], return_exceptions=True)
        took = time.monotonic() - t
        await asyncio.sleep(0.5)
        intact = sum(1 for r in results if not isinstance(r, Exception) and r[1] == BOMB)
        return (f"{BOMBS} gzip bombs ({len(BOMB) / 1e6:.2f} MB each, 1 GiB decoded): all answered in {took:.1f} s "
                f"({intact} passed on intact)")
    await measured(tmp, "bombs", origin_port, scenario)


async def main():
    tmp = tempfile.mkdtemp(prefix="proxy-memory.")
    origin_port = free_port()
    srv = await asyncio.start_server(origin, "127.0.0.1", origin_port, limit=1 << 20)
    try:
        await stalled_pages(tmp, origin_port)
        await bombs(tmp, origin_port)
    finally:
        srv.close()
        shutil.rmtree(tmp, ignore_errors=True)


asyncio.run(main())
