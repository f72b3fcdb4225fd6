#!/usr/bin/env bash
# Interoperability of the WireGuard engine with wireguard-go, inside two network namespaces that
# this script creates (joined by a veth pair; every address lives only inside them) and removes
# on exit.
#
#   bash tests/wireguard/interop_netns.sh path/to/wg_harness
#
# 1. The harness initiates towards wireguard-go: handshake, ping, iperf3 both ways.
# 2. wireguard-go is restarted mid-session and has traffic for us: it initiates, the engine
#    answers as responder, and traffic flows again.
# 3. The harness runs as responder only; wireguard-go initiates: ping and iperf3.
# Exit 77 (skipped) when the machine cannot host the test.
set -euo pipefail

HARNESS=${1:?usage: interop_netns.sh path/to/wg_harness}
SKIP=77

if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root to create network namespaces"; exit $SKIP; fi
if [ ! -c /dev/net/tun ]; then echo "SKIP: /dev/net/tun is missing"; exit $SKIP; fi
for tool in wireguard-go wg iperf3 ping ip python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup installs it)"; exit $SKIP; }
done

ID=$$
NSA=cvwg-a-$ID            # our engine (the client side)
NSB=cvwg-b-$ID            # wireguard-go (the server side)
WGIF=cvwg$((ID % 100000)) # wireguard-go's interface; its control socket is global, so unique
WORK=$(mktemp -d)
chmod 700 "$WORK"
PIDS=()

cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.2
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  ip netns del "$NSA" 2>/dev/null
  ip netns del "$NSB" 2>/dev/null
  rm -f "/var/run/wireguard/$WGIF.sock"
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$WORK"/*.log; do [ -f "$f" ] && { echo "---- $(basename "$f")"; tail -40 "$f"; }; done
  exit 1
}

wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

A() { ip netns exec "$NSA" "$@"; }
B() { ip netns exec "$NSB" "$@"; }

ip netns add "$NSA"
ip netns add "$NSB"
ip link add va netns "$NSA" type veth peer name vb netns "$NSB"
A ip link set lo up; B ip link set lo up
A ip addr add 10.201.0.1/24 dev va; A ip link set va up
B ip addr add 10.201.0.2/24 dev vb; B ip link set vb up

umask 077
wg genkey >"$WORK/a.key"
wg genkey >"$WORK/b.key"
APUB=$(wg pubkey <"$WORK/a.key")
BPUB=$(wg pubkey <"$WORK/b.key")

start_wireguard_go() {  # start_wireguard_go LOGNAME
  WG_PROCESS_FOREGROUND=1 ip netns exec "$NSB" wireguard-go -f "$WGIF" >"$WORK/$1.log" 2>&1 &
  WGPID=$!
  PIDS+=("$WGPID")
  wait_for 10 test -S "/var/run/wireguard/$WGIF.sock" || fail "wireguard-go did not start"
  B wg set "$WGIF" private-key "$WORK/b.key" listen-port 51820 \
    peer "$APUB" allowed-ips 10.99.0.2/32 endpoint 10.201.0.1:51821
  B ip addr add 10.99.0.1/32 dev "$WGIF"
  B ip link set "$WGIF" mtu 1420 up
  B ip route add 10.99.0.2/32 dev "$WGIF"
}

stop_wireguard_go() {
  kill "$WGPID"
  wait "$WGPID" 2>/dev/null || true
  wait_for 10 bash -c "! ip netns exec $NSB ip link show $WGIF" || fail "wireguard-go interface stayed"
}

start_harness() {  # start_harness MODE LOGNAME [extra args]
  local mode=$1 log=$2; shift 2
  ip netns exec "$NSA" "$HARNESS" --mode "$mode" --private-key-file "$WORK/a.key" \
    --peer-public-key "$BPUB" --address 10.99.0.2 --tun utun99 --mtu 1420 --listen-port 51821 \
    "$@" 2>"$WORK/$log.log" &
  HPID=$!
  PIDS+=("$HPID")
  wait_for 10 grep -q "TUN device created" "$WORK/$log.log" || fail "harness did not create its device"
  A ip route add 10.99.0.1/32 dev utun99
}

stop_harness() {
  kill "$HPID"
  wait "$HPID" 2>/dev/null || true
}

ping_figure() {  # ping_figure NS TARGET COUNT -> "loss% avg_ms"
  local out
  out=$(ip netns exec "$1" ping -c "$3" -i 0.2 -W 2 "$2" 2>&1) || { echo "$out" >&2; return 1; }
  echo "$out" | python3 -c '
import re, sys
t = sys.stdin.read()
loss = re.search(r"([\d.]+)% packet loss", t).group(1)
rtt = re.search(r"= [\d.]+/([\d.]+)/", t).group(1)
print(loss + "% loss, avg rtt " + rtt + " ms")'
}

iperf_figure() {  # iperf_figure SERVER_NS CLIENT_NS SERVER_IP SECONDS [-R] -> "N Gbit/s"
  local sns=$1 cns=$2 ip=$3 secs=$4; shift 4
  ip netns exec "$sns" iperf3 -s -1 -B "$ip" >"$WORK/iperf-server.log" 2>&1 &
  local spid=$!
  PIDS+=("$spid")
  sleep 0.5
  ip netns exec "$cns" iperf3 -c "$ip" -t "$secs" -J "$@" >"$WORK/iperf.json" 2>&1 || {
    cat "$WORK/iperf.json" >&2; return 1; }
  wait "$spid" 2>/dev/null || true
  python3 -c '
import json, sys
j = json.load(open(sys.argv[1]))
e = j["end"]
bps = e["sum_received"]["bits_per_second"]
retr = e.get("sum_sent", {}).get("retransmits", 0)
print("%.2f Gbit/s (%d retransmits)" % (bps / 1e9, retr))' "$WORK/iperf.json"
}

handshake_ms() {  # the first "handshake complete ... in X ms" of a log
  sed -n 's/.*handshake complete (#1) in \([0-9.]*\) ms.*/\1/p' "$1" | head -1
}

echo "== 1. engine initiates, wireguard-go responds"
start_wireguard_go wg-go-1
start_harness initiator harness-1 --endpoint 10.201.0.2:51820
wait_for 10 grep -q "handshake complete (#1)" "$WORK/harness-1.log" || fail "no handshake with wireguard-go"
HS1=$(handshake_ms "$WORK/harness-1.log")
B wg show "$WGIF" latest-handshakes | grep -q "$APUB" || fail "wireguard-go shows no handshake"
PING1=$(ping_figure "$NSA" 10.99.0.1 20) || fail "ping through the tunnel failed"
IPERF_UP=$(iperf_figure "$NSB" "$NSA" 10.99.0.1 5) || fail "iperf3 client->server failed"
IPERF_DOWN=$(iperf_figure "$NSB" "$NSA" 10.99.0.1 5 -R) || fail "iperf3 server->client failed"
echo "handshake ${HS1} ms; ping ${PING1}; iperf3 up ${IPERF_UP}; down ${IPERF_DOWN}"

echo "== 2. wireguard-go restarts mid-session and initiates towards the engine"
stop_wireguard_go
start_wireguard_go wg-go-2
# wireguard-go has no session now; its traffic to us makes it start the handshake.
PING2=$(ping_figure "$NSB" 10.99.0.2 10) || fail "ping from the restarted server failed"
grep -q "handshake complete (#2)" "$WORK/harness-1.log" || fail "the engine did not complete a responder handshake"
PING2B=$(ping_figure "$NSA" 10.99.0.1 10) || fail "ping from the client after the server restart failed"
echo "server-initiated handshake done; ping server->client ${PING2}; client->server ${PING2B}"
stop_harness
grep summary "$WORK/harness-1.log" || true
stop_wireguard_go

echo "== 3. engine as responder only, wireguard-go initiates"
start_wireguard_go wg-go-3
start_harness responder harness-3
PING3=$(ping_figure "$NSB" 10.99.0.2 20) || fail "ping with wireguard-go as initiator failed"
grep -q "handshake complete (#1)" "$WORK/harness-3.log" || fail "responder handshake not logged"
IPERF3=$(iperf_figure "$NSA" "$NSB" 10.99.0.2 3) || fail "iperf3 with the engine as responder failed"
stop_harness
grep summary "$WORK/harness-3.log" || true

echo
echo "RESULTS (engine <-> wireguard-go, veth between two namespaces, MTU 1420)"
echo "  handshake (engine initiates):        ${HS1} ms"
echo "  ping client->server:                 ${PING1}"
echo "  iperf3 client->server (5 s):         ${IPERF_UP}"
echo "  iperf3 server->client (5 s):         ${IPERF_DOWN}"
echo "  restarted server initiates, ping:    ${PING2}"
echo "  then client->server ping:            ${PING2B}"
echo "  engine as responder, ping:           ${PING3}"
echo "  engine as responder, iperf3 (3 s):   ${IPERF3}"
echo "PASS"
