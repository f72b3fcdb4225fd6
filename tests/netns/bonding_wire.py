#!/usr/bin/env python3
"""Reads a bonded client's first channel announce and first ping off one interface and checks
every byte against the wire layout, written out here with struct (independent of the C++
encoder). Run inside the namespace that owns IFACE.
Usage: bonding_wire.py IFACE PORT TOKEN_HEX IFNAME TIMEOUT_S
Prints one line per finding; exits 0 when both datagrams were seen and correct."""
import socket
import struct
import sys
import time

ETH_P_IP = 0x0800


def udp_payloads(sock, port, deadline):
    while time.time() < deadline:
        sock.settimeout(max(0.05, deadline - time.time()))
        try:
            frame = sock.recv(65535)
        except socket.timeout:
            return
        if len(frame) < 14 + 20 + 8 or struct.unpack("!H", frame[12:14])[0] != ETH_P_IP:
            continue
        ip = frame[14:]
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != 17:  # UDP
            continue
        udp = ip[ihl:]
        _sport, dport, length, _sum = struct.unpack("!HHHH", udp[:8])
        if dport != port:
            continue
        yield udp[8:length]


def check_header(d, problems):
    magic, kind, channel, seq, res1, plen, res2 = struct.unpack(">BBHIIHH", d[:16])
    if magic != 0xB0:
        problems.append("magic %#x" % magic)
    if kind != 2:
        problems.append("kind %d, want 2 (control)" % kind)
    if seq != 0 or res1 != 0 or res2 != 0:
        problems.append("sequence/reserved not zero: %d %d %d" % (seq, res1, res2))
    if plen != len(d) - 16:
        problems.append("payload_len %d but %d payload bytes" % (plen, len(d) - 16))
    return channel


def main():
    iface, port, token_hex, ifname, timeout = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], float(sys.argv[5])
    token = bytes.fromhex(token_hex)
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_IP))
    sock.bind((iface, 0))
    print("READY", flush=True)
    announce_ok = ping_ok = None  # None: not seen yet; only the first of each is judged
    announce_channel = None
    for d in udp_payloads(sock, port, time.time() + timeout):
        if len(d) < 20:
            continue
        variant = struct.unpack("<I", d[16:20])[0]
        problems = []
        if variant == 0 and announce_ok is None:
            channel = check_header(d, problems)
            body = d[16:]
            if len(body) != 38 + len(ifname):
                problems.append("announce is %d bytes, want %d" % (len(body), 38 + len(ifname)))
            else:
                got_token = body[4:20]
                cid, name_len = struct.unpack("<HQ", body[20:30])
                name = body[30:30 + name_len]
                itype, mode = struct.unpack("<II", body[30 + name_len:38 + name_len])
                if got_token != token:
                    problems.append("token %s, want %s" % (got_token.hex(), token.hex()))
                if cid != channel:
                    problems.append("channel id %d in the message, %d in the header" % (cid, channel))
                if name != ifname.encode():
                    problems.append("name %r" % name)
                if itype != 0:
                    problems.append("interface type %d, want 0 (Ethernet)" % itype)
                if mode != 0:
                    problems.append("mode %d, want 0" % mode)
            print("ANNOUNCE channel=%d bytes=%d %s" % (channel, len(d), "; ".join(problems) or "ok"), flush=True)
            announce_ok = not problems
            announce_channel = channel
        elif variant == 2 and ping_ok is None:
            channel = check_header(d, problems)
            body = d[16:]
            if len(body) != 10:
                problems.append("ping is %d bytes, want 10" % len(body))
            else:
                cid, ts = struct.unpack("<HI", body[4:10])
                now = int(time.time() * 1_000_000) % (1 << 32)
                skew = (now - ts) % (1 << 32)
                if cid != channel:
                    problems.append("channel id %d in the ping, %d in the header" % (cid, channel))
                if announce_channel is not None and channel != announce_channel:
                    problems.append("ping on channel %d, announce was %d" % (channel, announce_channel))
                if skew > 5_000_000:
                    problems.append("timestamp %d is %d us away from the clock" % (ts, skew))
            print("PING channel=%d bytes=%d %s" % (channel, len(d), "; ".join(problems) or "ok"), flush=True)
            ping_ok = not problems
        if announce_ok is not None and ping_ok is not None:
            return 0 if announce_ok and ping_ok else 1
    print("MISSING announce=%s ping=%s" % (announce_ok is not None, ping_ok is not None), flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
