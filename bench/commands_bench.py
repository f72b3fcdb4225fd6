#!/usr/bin/env python3
"""The timing half of bench/commands_compare.sh; it runs inside the client namespace.

It drives tools/command_harness over pipes and times everything on this process's monotonic
clock (time.monotonic): a command's start is when its line is written to the harness, a reply
or an event counts when its line is read back, a ping when the ping program exits.

  1. connect -> first ping answered through the tunnel, against `wg-quick up` (wireguard-go) +
     the same ping, cycles interleaved so that both see the same load;
  2. disconnect -> the "disconnected" event;
  3. get_connection_status, one call every 10 ms whether or not the earlier ones replied, while
     the stand-in holds the first heartbeat and a disconnect's session termination (10 s each),
     so a disconnect is under way the whole time.

The harness's log lines (CORVANE_LOG) are kept with their arrival times: --steps prints the
median time of each connect and disconnect step after the command was sent.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time
import urllib.request


def pct(values, p):
    """The p-th percentile, nearest rank."""
    s = sorted(values)
    k = max(0, min(len(s) - 1, int(-(-p * len(s) // 100)) - 1))
    return s[k]


class Harness:
    def __init__(self, argv, env, stderr):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                     env=env, bufsize=0)
        self.cv = threading.Condition()
        self.replies = {}
        self.events = []  # (t, name, payload)
        self.logs = []    # (t, text)
        self.next_id = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        decoder = json.JSONDecoder()
        for raw in self.proc.stdout:
            t = time.monotonic()
            line = raw.decode("utf-8", "replace").rstrip("\n")
            obj = None
            if line.startswith("{"):
                try:
                    obj, _ = decoder.raw_decode(line)
                except ValueError:
                    obj = None
            with self.cv:
                if isinstance(obj, dict) and "event" in obj:
                    self.events.append((t, obj["event"], obj.get("payload")))
                elif isinstance(obj, dict) and "id" in obj:
                    self.replies[obj["id"]] = (t, obj)
                else:
                    self.logs.append((t, line))
                self.cv.notify_all()

    def send(self, command, args=None):
        """Writes one call; returns (id, time written)."""
        self.next_id += 1
        line = json.dumps({"id": self.next_id, "command": command, "args": args or {}}) + "\n"
        t = time.monotonic()
        self.proc.stdin.write(line.encode())
        return self.next_id, t

    def wait_reply(self, call_id, timeout=30.0):
        with self.cv:
            if not self.cv.wait_for(lambda: call_id in self.replies, timeout):
                raise RuntimeError("no reply to call %d" % call_id)
            return self.replies[call_id]

    def call(self, command, args=None, timeout=30.0):
        call_id, t0 = self.send(command, args)
        t1, reply = self.wait_reply(call_id, timeout)
        return t0, t1, reply

    def wait_event(self, name, payload, after, timeout=30.0):
        def found():
            for t, n, p in self.events:
                if t >= after and n == name and p == payload:
                    return t
            return None
        with self.cv:
            if not self.cv.wait_for(lambda: found() is not None, timeout):
                raise RuntimeError("no %s %s event" % (name, payload))
            return found()

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=40)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def ok(reply, what):
    if "ok" not in reply:
        raise RuntimeError("%s failed: %s" % (what, reply.get("err")))
    return reply["ok"]


def first_ping(address):
    """Pings every 50 ms until the first reply (5 s at most); True when one came."""
    r = subprocess.run(["ping", "-n", "-q", "-c", "1", "-i", "0.05", "-w", "5", address],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0


def link_exists(name):
    return subprocess.run(["ip", "link", "show", name], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def http(base, method, path, body=None):
    req = urllib.request.Request(base + path, method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=5) as r:
        data = r.read()
    return json.loads(data) if data else None


# Log lines look like "2026-12-16T21:00:00.123456Z  INFO target: message key=value ...";
# a step is its message without the key=value pairs.
LOG_STEP = re.compile(r"^\S+Z\s+([A-Z]+)\s+(.*)$")
COMMAND_FIELD = re.compile(r'command="([^"]*)"')


def step_name(text):
    m = LOG_STEP.match(text)
    if not m:
        return None
    words = []
    for w in m.group(2).split(" "):
        if "=" in w:
            break
        words.append(w)
    # Each command run is a step of its own.
    c = COMMAND_FIELD.search(m.group(2))
    return " ".join(words) + (": " + c.group(1) if c else "")


def steps_between(logs, spans):
    """Median and count of each log step's offset (ms) from the start of its span."""
    seen = {}
    order = []
    for start, end in spans:
        for t, text in logs:
            if start <= t <= end:
                name = step_name(text)
                if not name:
                    continue
                if name not in seen:
                    seen[name] = []
                    order.append(name)
                seen[name].append((t - start) * 1000)
    return [(n, statistics.median(seen[n]), len(seen[n])) for n in sorted(order, key=lambda n: statistics.median(seen[n]))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--harness", required=True)
    ap.add_argument("--relay-address", required=True, help="the relay's tunnel address, pinged")
    ap.add_argument("--wg-quick-config", required=True)
    ap.add_argument("--standin", required=True, help="the stand-in's base URL")
    ap.add_argument("--cycles", type=int, default=20)
    ap.add_argument("--hold-ms", type=int, default=10000)
    ap.add_argument("--harness-log", required=True)
    ap.add_argument("--steps", action="store_true", help="print the median time of each logged step")
    a = ap.parse_args()

    wg_if = os.path.basename(a.wg_quick_config)[:-len(".conf")]
    wg_env = dict(os.environ, WG_QUICK_USERSPACE_IMPLEMENTATION="wireguard-go")
    wg_log = open(os.path.join(os.path.dirname(a.harness_log), "wg-quick.log"), "w")

    def wg_quick(verb):
        r = subprocess.run(["wg-quick", verb, a.wg_quick_config], env=wg_env, stdout=wg_log, stderr=wg_log)
        if r.returncode != 0:
            raise RuntimeError("wg-quick %s failed (see wg-quick.log)" % verb)

    with open(a.harness_log, "w") as err:
        h = Harness([a.harness], os.environ.copy(), err)
        try:
            ok(h.call("login", {"email": "demo@corvane.test", "password": "demo-password"})[2], "login")
            ok(h.call("fetch_servers")[2], "fetch_servers")

            ours_connect, wg_connect, ours_disconnect = [], [], []
            ours_up, wg_up = [], []  # until the connect reply / wg-quick's exit
            connect_spans, disconnect_spans = [], []
            userspace = []

            def ours_cycle(record):
                t0, tr, reply = h.call("connect", {})
                ok(reply, "connect")
                if not first_ping(a.relay_address):
                    raise RuntimeError("no ping reply through our tunnel")
                t1 = time.monotonic()
                time.sleep(0.3)  # the first heartbeat goes out; the tunnel settles
                d_id, d0 = h.send("disconnect")
                d1 = h.wait_event("connection-state-changed", "disconnected", d0)
                ok(h.wait_reply(d_id)[1], "disconnect")
                if record:
                    ours_connect.append((t1 - t0) * 1000)
                    ours_up.append((tr - t0) * 1000)
                    ours_disconnect.append((d1 - d0) * 1000)
                    connect_spans.append((t0, t1))
                    disconnect_spans.append((d0, d1))
                time.sleep(0.2)

            def wg_cycle(record):
                t0 = time.monotonic()
                wg_quick("up")
                tr = time.monotonic()
                if not first_ping(a.relay_address):
                    raise RuntimeError("no ping reply through wg-quick's tunnel")
                t1 = time.monotonic()
                if record:
                    userspace.append(os.path.exists("/var/run/wireguard/%s.sock" % wg_if))
                wg_quick("down")
                for _ in range(50):
                    if not link_exists(wg_if):
                        break
                    time.sleep(0.02)
                if record:
                    wg_connect.append((t1 - t0) * 1000)
                    wg_up.append((tr - t0) * 1000)
                time.sleep(0.5)

            # One unrecorded cycle of each warms caches, then the two alternate.
            ours_cycle(False)
            wg_cycle(False)
            for c in range(a.cycles):
                if c % 2 == 0:
                    ours_cycle(True)
                    wg_cycle(True)
                else:
                    wg_cycle(True)
                    ours_cycle(True)

            # 3. The stand-in holds the first two PATCHes to user_sessions: the heartbeat's first
            # beat, then the disconnect's session termination.
            http(a.standin, "POST", "/__control/reset")
            http(a.standin, "POST", "/__control/fault",
                 {"method": "PATCH", "path": "/rest/v1/user_sessions", "kind": "slow",
                  "delay_ms": a.hold_ms, "times": 2})
            ok(h.call("connect", {})[2], "connect")
            held = time.monotonic()
            while not any(r["method"] == "PATCH" and "last_handshake" in r.get("body", "")
                          for r in http(a.standin, "GET", "/__control/requests")):
                if time.monotonic() - held > 5:
                    raise RuntimeError("the first heartbeat never reached the stand-in")
                time.sleep(0.02)
            d_id, d0 = h.send("disconnect")
            # Open loop: a call every 10 ms whether or not the earlier ones replied, so a stall
            # shows in every call it holds, not just in one.
            sent = []
            tick = d0
            while d_id not in h.replies and time.monotonic() - d0 < a.hold_ms / 1000 + 10:
                sent.append(h.send("get_connection_status"))
                tick += 0.01
                time.sleep(max(0.0, tick - time.monotonic()))
            status_ms, status_starts, states = [], [], set()
            for call_id, t0 in sent:
                t1, reply = h.wait_reply(call_id, a.hold_ms / 1000 + 20)
                states.add(ok(reply, "get_connection_status")["state"])
                status_ms.append((t1 - t0) * 1000)
                status_starts.append(t0)
            d1, d_reply = h.wait_reply(d_id, a.hold_ms / 1000 + 20)
            ok(d_reply, "disconnect")
            held_disconnect_ms = (d1 - d0) * 1000
            torn_down = h.wait_event("connection-state-changed", "disconnected", d0)
            slow = [i for i, ms in enumerate(status_ms) if ms > 20]
            slow_in_teardown = sum(1 for i in slow if status_starts[i] < torn_down)
            # What one route process costs at this load: the tunnel's set-up runs several.
            ip_ms = []
            for _ in range(20):
                t0 = time.monotonic()
                subprocess.run(["ip", "-4", "route", "show", "default"], stdout=subprocess.DEVNULL)
                ip_ms.append((time.monotonic() - t0) * 1000)
        finally:
            h.close()
            wg_log.close()
            with open(os.path.join(os.path.dirname(a.harness_log), "harness-out.log"), "w") as f:
                f.writelines(text + "\n" for _, text in h.logs)

    p50 = lambda v: statistics.median(v)
    print()
    print("Clock: the benchmark script's monotonic clock (time.monotonic), in the client namespace.")
    print("%d cycles each, interleaved; wg-quick ran wireguard-go (userspace) in %d of %d cycles."
          % (a.cycles, sum(userspace), len(userspace)))
    print()
    print("| measure | ours p50 | ours p90 | wg-quick p50 | wg-quick p90 | ratio / target |")
    print("|---|---|---|---|---|---|")
    ratio = p50(ours_connect) / p50(wg_connect)
    print("| connect -> first ping answered (ms) | %.0f | %.0f | %.0f | %.0f | p50 ratio %.2f (target <= 1.0%s) |"
          % (p50(ours_connect), pct(ours_connect, 90), p50(wg_connect), pct(wg_connect, 90), ratio,
             "" if ratio <= 1.0 else ", MISSED"))
    print("| of which: until the connect reply / wg-quick up exits (ms) | %.0f | %.0f | %.0f | %.0f | |"
          % (p50(ours_up), pct(ours_up, 90), p50(wg_up), pct(wg_up, 90)))
    d50 = p50(ours_disconnect)
    print("| disconnect -> \"disconnected\" event (ms) | %.0f | %.0f | | | target p50 <= 200 ms%s |"
          % (d50, pct(ours_disconnect, 90), "" if d50 <= 200 else ", MISSED"))
    s99 = pct(status_ms, 99)
    print("| get_connection_status, first heartbeat held %d s, disconnect under way (ms; %d calls) | %.1f | %.1f | | | p99 %.1f, max %.1f (target p99 <= 20 ms%s) |"
          % (a.hold_ms // 1000, len(status_ms), p50(status_ms), pct(status_ms, 90), s99, max(status_ms),
             "" if s99 <= 20 else ", MISSED"))
    print()
    print("States seen by get_connection_status during the held disconnect: %s; the disconnect replied after %.0f ms."
          % (", ".join(sorted(states)), held_disconnect_ms))
    print("Calls over 20 ms: %d of %d, %d of them sent before the \"disconnected\" event (%.0f ms after the disconnect)%s"
          % (len(slow), len(status_ms), slow_in_teardown, (torn_down - d0) * 1000,
             ": " + ", ".join("%.0f ms at +%.0f" % (status_ms[i], (status_starts[i] - d0) * 1000) for i in slow[:12])
             + (", ..." if len(slow) > 12 else "") if slow else "."))
    print("One `ip -4 route show default` process from this script at the same time: p50 %.0f ms, p90 %.0f ms."
          % (p50(ip_ms), pct(ip_ms, 90)))
    during = [ms for ms, t in zip(status_ms, status_starts) if t < torn_down]
    after = [ms for ms, t in zip(status_ms, status_starts) if t >= torn_down]
    for what, v in (("sent before the \"disconnected\" event (teardown under way)", during),
                    ("sent after it (only the backend requests held)", after)):
        if v:
            print("Status calls %s: %d, p50 %.1f ms, p99 %.1f ms, max %.1f ms." % (what, len(v), p50(v), pct(v, 99), max(v)))
    if a.steps:
        for title, spans in (("connect", connect_spans), ("disconnect", disconnect_spans)):
            print()
            print("Median time of each logged step after `%s` was sent (ms, %d cycles):" % (title, len(spans)))
            for name, ms, n in steps_between(h.logs, spans):
                print("  %7.1f  %s%s" % (ms, name, "" if n == len(spans) else "  (%d times)" % n))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as e:
        print("commands_bench: %s" % e, file=sys.stderr)
        sys.exit(1)
