#!/usr/bin/env python3
"""The ad blocker's proxy under pages built to make it hold memory or time, on loopback:

  stall: 300 browsers each load an HTML page whose origin sends 5 MiB (chunked) and then
         nothing; the proxy's resident memory at its peak, while they wait, and 3 s after
         they have given up;
  bombs: 20 browsers at once load an HTML page of ~1 MB gzip that decodes to 1 GiB; the peak
         memory and how long until every one has its answer;
  idle:  200 intercepted (TLS) tunnels, in two halves, each fetch a few files from a TLS origin
         (chunked, content-length, split into small writes, 1 MiB) and then stay open, idle:
         the resident memory each idle connection of the second half adds (browser side and
         kept origin side).

Meanwhile a small unrelated request goes through the proxy every 100 ms: its latency (p50,
max) tells whether the proxy still serves others.

Usage: bench/proxy_memory.py BUILD_DIR [LISTS_DIR]  (bench_proxy_server from BUILD_DIR/bench)
Environment: STALLED (300), BOMBS (20), IDLE (200), PARTS (stall,bombs,idle: what to run)
"""
import asyncio
import os
import shutil
import socket
import ssl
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
IDLE = int(os.environ.get("IDLE", 200))
PARTS = os.environ.get("PARTS", "stall,bombs,idle").split(",")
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


def body_of(size):
    return bytes((i * 7) % 26 + 97 for i in range(256)) * (size // 256)


PAGE, SCRIPT, PIECES, FILE = body_of(32 << 10), body_of(192 << 10), body_of(64 << 10), body_of(MIB)


async def send_page(writer):
    # Read by the response hook (HTML), then answered from it.
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n" % len(PAGE) + PAGE)
    await writer.drain()


async def send_chunked(writer):
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\nTransfer-Encoding: chunked\r\n\r\n")
    for i in range(0, len(SCRIPT), 8192):
        piece = SCRIPT[i:i + 8192]
        writer.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        await writer.drain()
    writer.write(b"0\r\n\r\n")
    await writer.drain()


async def send_pieces(writer):
    # A length-framed body that arrives in many small segments.
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n"
                 % len(PIECES))
    for i in range(0, len(PIECES), 1024):
        writer.write(PIECES[i:i + 1024])
        await writer.drain()


async def send_file(writer):
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n"
                 % len(FILE) + FILE)
    await writer.drain()


IDLE_FILES = {b"/page": send_page, b"/chunked": send_chunked, b"/pieces": send_pieces, b"/file": send_file}
IDLE_BODIES = {"/page": PAGE, "/chunked": SCRIPT, "/pieces": PIECES, "/file": FILE}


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
            elif path in IDLE_FILES:
                await IDLE_FILES[path](writer)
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
    if not os.path.exists(os.path.join(tmp, "trust.pem")):
        open(os.path.join(tmp, "trust.pem"), "w").close()
    proxy = subprocess.Popen([server_bin, LISTS, os.path.join(tmp, name), os.path.join(tmp, "trust.pem"),
                              "127.0.0.1", str(port), "2"], stdout=subprocess.PIPE, text=True)
    for line in proxy.stdout:
        if line.startswith("listening"):
            proxy.root = line.split()[1]  # the proxy's own CA, which browsers trust
            break
        if line.startswith("failed"):
            raise SystemExit(f"proxy did not start: {line}")
    else:
        raise SystemExit("proxy did not start")
    # Its log goes on to the same pipe: drained so that it never blocks.
    threading.Thread(target=lambda: [None for _ in proxy.stdout], daemon=True).start()
    return proxy


async def measured(tmp, name, origin_port, scenario):
    """Runs `scenario(proxy_port, pid, proxy_root)` against a fresh proxy, with its memory sampled and the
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
        said = await scenario(proxy_port, proxy.pid, proxy.root)
        stop.set()
        await probing
        sampling.cancel()
        print(f"{said}; RSS {idle:.0f} MiB idle, peak {sampler.peak:.0f} MiB; unrelated request {summary(latencies)}")
    finally:
        proxy.terminate()
        proxy.wait()


async def stalled_pages(tmp, origin_port):
    async def scenario(proxy_port, pid, _):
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
    async def scenario(proxy_port, pid, _):
        t = time.monotonic()
        results = await asyncio.gather(*[get(proxy_port, f"http://127.0.0.1:{origin_port}/bomb/{i}")
                                         for i in range(BOMBS)], return_exceptions=True)
        took = time.monotonic() - t
        await asyncio.sleep(0.5)
        intact = sum(1 for r in results if not isinstance(r, Exception) and r[1] == BOMB)
        return (f"{BOMBS} gzip bombs ({len(BOMB) / 1e6:.2f} MB each, 1 GiB decoded): all answered in {took:.1f} s "
                f"({intact} passed on intact)")
    await measured(tmp, "bombs", origin_port, scenario)


async def read_response(reader):
    """One response's body, whichever framing the proxy chose."""
    head = await reader.readuntil(b"\r\n\r\n")
    length, chunked = None, False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
        elif name.strip().lower() == b"transfer-encoding" and b"chunked" in value.lower():
            chunked = True
    if not chunked:
        return await reader.readexactly(length or 0)
    body = bytearray()
    while True:
        size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
        if size == 0:
            while (await reader.readuntil(b"\r\n")) != b"\r\n":
                pass
            return bytes(body)
        body += await reader.readexactly(size)
        await reader.readexactly(2)


async def intercepted_tunnel(proxy_port, origin_port, root):
    """A tunnel whose TLS the proxy terminates; every idle file fetched through it once."""
    reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
    authority = f"localhost:{origin_port}"
    writer.write(f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    if b" 200 " not in head.split(b"\r\n")[0]:
        raise RuntimeError(f"CONNECT refused: {head[:60]!r}")
    await writer.start_tls(root, server_hostname="localhost")
    for path, body in IDLE_BODIES.items():
        writer.write(f"GET {path} HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode())
        await writer.drain()
        got = await asyncio.wait_for(read_response(reader), 60)
        if got != body:
            raise RuntimeError(f"{path}: {len(got)} bytes, not the {len(body)} sent")
    return writer


async def idle_tunnels(tmp, origin_port, tls_origin_port):
    async def scenario(proxy_port, pid, proxy_root):
        root = ssl.create_default_context(cafile=proxy_root)
        # One tunnel first: the leaf for the name is minted and cached, and the proxy's
        # one-time state made, outside what is measured.
        (await intercepted_tunnel(proxy_port, tls_origin_port, root)).close()
        await asyncio.sleep(1)
        before = rss_mib(pid)
        # Two halves, each opened at once and left idle: what the second adds is what its
        # connections keep, whatever the allocator still held from the first half's transfers.
        half = IDLE // 2
        writers = await asyncio.gather(*[intercepted_tunnel(proxy_port, tls_origin_port, root) for _ in range(half)])
        await asyncio.sleep(2)
        middle = rss_mib(pid)
        writers += await asyncio.gather(*[intercepted_tunnel(proxy_port, tls_origin_port, root)
                                          for _ in range(IDLE - half)])
        await asyncio.sleep(2)
        after = rss_mib(pid)
        for w in writers:
            w.close()
        per = (after - middle) * 1024 / (IDLE - half)
        return (f"{IDLE} idle intercepted tunnels after {len(IDLE_BODIES)} files each: RSS {before:.1f} -> "
                f"{middle:.1f} ({half} idle) -> {after:.1f} MiB ({IDLE} idle), {per:.1f} KiB per idle connection")
    await measured(tmp, "idle", origin_port, scenario)


def origin_tls(tmp):
    """A CA for the TLS origin (the proxy trusts it upstream) and the origin's certificate."""
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    ca, ca_key, key, csr, cert, ext = (os.path.join(tmp, n) for n in
                                       ("ca.pem", "ca.key", "origin.key", "origin.csr", "origin.pem", "origin.ext"))
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-subj", "/CN=Memory Origin CA", "-keyout", ca_key, "-out", ca,
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
        "-keyout", key, "-out", csr)
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
        "-extfile", ext, "-out", cert)
    shutil.copy(ca, os.path.join(tmp, "trust.pem"))
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    return ctx


async def main():
    tmp = tempfile.mkdtemp(prefix="proxy-memory.")
    origin_port = free_port()
    srv = await asyncio.start_server(origin, "127.0.0.1", origin_port, limit=1 << 20)
    tls_origin_port = free_port()
    tls_srv = await asyncio.start_server(origin, "127.0.0.1", tls_origin_port, ssl=origin_tls(tmp), limit=1 << 20)
    try:
        if "stall" in PARTS:
            await stalled_pages(tmp, origin_port)
        if "bombs" in PARTS:
            await bombs(tmp, origin_port)
        if "idle" in PARTS:
            await idle_tunnels(tmp, origin_port, tls_origin_port)
    finally:
        srv.close()
        tls_srv.close()
        shutil.rmtree(tmp, ignore_errors=True)


asyncio.run(main())
