#!/usr/bin/env python3
"""A timestamped UDP probe for the bonding benchmark.

  udp_probe.py send HOST PORT --rate 1000 --seconds S
  udp_probe.py recv PORT --seconds S --out FILE.json

The sender puts its sequence number and send time (CLOCK_REALTIME, nanoseconds) in every
datagram; the receiver notes the arrival time. Both ends run in network namespaces of one
machine, so they share one clock and the difference is the one-way delay. The receiver writes
a summary: sent (highest number seen + 1), received, lost, duplicated, out of order, one-way
delay percentiles, and the send times of the lost probes (for failover windows).

The arrival time is the kernel's receive timestamp (SO_TIMESTAMPNS): on a busy machine the
receiving Python process may be scheduled tens of milliseconds after the datagram arrived, and
that wait is the probe's, not the path's. The delays as the process saw them are reported too
(delay_app_ms).
"""
import argparse
import json
import socket
import struct
import sys
import time

FMT = "!QQ"  # sequence, send time in ns
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # also the control message's type
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)
SIZE = 64


def send(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.connect((args.host, args.port))
    period = 1.0 / args.rate
    start = time.monotonic()
    pad = b"\0" * (SIZE - struct.calcsize(FMT))
    seq = 0
    end = start + args.seconds
    while True:
        due = start + seq * period
        now = time.monotonic()
        if due >= end:
            break
        if due > now:
            time.sleep(due - now)
        try:
            sock.send(struct.pack(FMT, seq, time.time_ns()) + pad)
        except OSError:
            pass  # a route that is gone for a moment: the probe counts as lost
        seq += 1
    print(json.dumps({"sent": seq}))


def percentile(sorted_values, p):
    if not sorted_values:
        return None
    k = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * (len(sorted_values) - 1)))))
    return sorted_values[k]


def recv(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", args.port))
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    # Room for a few seconds of probes: a receiver that the loaded machine does not schedule for
    # a few hundred milliseconds would otherwise overflow the default buffer and count the
    # path as lossy. Root may go past the system's maximum.
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    sock.settimeout(0.2)
    print("PROBE LISTENING", flush=True)
    deadline = time.monotonic() + args.seconds
    seen = {}
    order_breaks = 0
    duplicates = 0
    highest = -1
    app_delays = []
    while time.monotonic() < deadline:
        try:
            data, anc, _, _ = sock.recvmsg(2048, socket.CMSG_SPACE(16))
        except socket.timeout:
            continue
        seen_ns = time.time_ns()
        arrived = seen_ns
        for level, kind, value in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                sec, nsec = struct.unpack_from("qq", value)
                arrived = sec * 1_000_000_000 + nsec
        if len(data) < struct.calcsize(FMT):
            continue
        seq, sent_ns = struct.unpack_from(FMT, data)
        if seq in seen:
            duplicates += 1
            continue
        if seq < highest:
            order_breaks += 1
        highest = max(highest, seq)
        seen[seq] = (sent_ns, arrived - sent_ns)
        app_delays.append(seen_ns - sent_ns)
    delays = sorted(d for _, d in seen.values())
    app_delays.sort()
    total = highest + 1
    # Send times of the lost probes are those of their neighbours: interpolate from the
    # received probes around each gap.
    lost_times = []
    received = sorted(seen.items())
    for (a, (ta, _)), (b, (tb, _)) in zip(received, received[1:]):
        for s in range(a + 1, b):
            lost_times.append((ta + (tb - ta) * (s - a) / (b - a)) / 1e9)
    ms = lambda ns: None if ns is None else ns / 1e6
    summary = {
        "sent": total,
        "received": len(seen),
        "lost": total - len(seen),
        "loss_pct": 100.0 * (total - len(seen)) / total if total > 0 else None,
        "duplicates": duplicates,
        "out_of_order": order_breaks,
        "delay_ms": {p: ms(percentile(delays, p)) for p in (50, 90, 99, 100)},
        "delay_app_ms": {p: ms(percentile(app_delays, p)) for p in (50, 90, 99, 100)},
        "lost_send_times": lost_times,
    }
    with open(args.out, "w") as f:
        json.dump(summary, f)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("send")
    s.add_argument("host")
    s.add_argument("port", type=int)
    s.add_argument("--rate", type=float, default=1000)
    s.add_argument("--seconds", type=float, required=True)
    r = sub.add_parser("recv")
    r.add_argument("port", type=int)
    r.add_argument("--seconds", type=float, required=True)
    r.add_argument("--out", required=True)
    args = p.parse_args()
    send(args) if args.cmd == "send" else recv(args)


if __name__ == "__main__":
    sys.exit(main())
