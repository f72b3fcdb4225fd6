#!/usr/bin/env bash
# End-to-end: a bonded tunnel. Our client (tools/tunnel_harness) in a client namespace with
# three links, eth0, wlan0 and wwan0, each with its own default route and metric; in the server
# namespace the aggregator stand-in (tools/test_aggregator), a wireguard-go server behind it and
# iperf3. Rates and queues by tc tbf, loss by nftables, one-way delay by the aggregator, cuts
# by nftables and by taking a link down. Prints PASS lines with their timings.
# Usage: bonding_netns.sh HARNESS AGGREGATOR
set -uo pipefail
HARNESS=$1
AGGREGATOR=$2
HERE=$(cd "$(dirname "$0")" && pwd)

source "$HERE/tunnel_lib.sh"
trap bond_cleanup EXIT
trap "exit 130" INT TERM
tn_require ip wg wireguard-go iperf3 nft tc ping python3

AGG_IP=10.60.0.1
BOND_PORT=51900
TOKEN=5f0c2a1e-7d43-4b8a-9c61-0e2f3a4b5c6d
TOKEN_HEX=${TOKEN//-/}
CTL=$TN_DIR/aggregator.ctl
ALOG=$TN_DIR/aggregator.log
LOG=$TN_DIR/client.log
T_START=$(date +%s.%N)

# Link name, subnet's third octet, rate, route metric, one-way delay (ms).
LINKS=("eth0 1 50mbit 100 2" "wlan0 2 30mbit 200 10" "wwan0 3 20mbit 300 20")

bond_cleanup() {
  exec 7>&- 2>/dev/null
  tn_cleanup
}

now() { date +%s.%N; }
since() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.2f", a - b }'; }
agg() { "$AGGREGATOR" ctl "$CTL" "$@" >/dev/null; }
cns() { ip netns exec "$CNS" "$@"; }

# A link: veth pair, the client end renamed to the link's name, rate limits at both ends, and
# the client's default route through it (no address yet when $2 is "later").
add_link() {  # name octet rate metric [later]
  local name=$1 o=$2 rate=$3 metric=$4 peer=cvb$2s$TN_ID tmp=cvb$2c$TN_ID
  ip link add $tmp type veth peer name $peer
  ip link set $tmp netns "$CNS"
  ip link set $peer netns "$SNS"
  ip -n "$CNS" link set $tmp name $name
  ip -n "$SNS" addr add 10.61.$o.1/24 dev $peer
  ip -n "$SNS" link set $peer up
  tc -n "$SNS" qdisc add dev $peer root tbf rate $rate burst 64kb latency 50ms
  tc -n "$CNS" qdisc add dev $name root tbf rate $rate burst 64kb latency 50ms
  [ "${5:-}" = later ] || address_link $name $o $metric
}
address_link() {  # name octet metric [host]
  ip -n "$CNS" addr add 10.61.$2.${4:-2}/24 dev $1
  ip -n "$CNS" link set $1 up
  ip -n "$CNS" route add default via 10.61.$2.1 dev $1 metric $3
}

bond_setup() {
  ip netns add "$CNS"
  ip netns add "$SNS"
  ip -n "$CNS" link set lo up
  ip -n "$SNS" link set lo up
  ip -n "$SNS" addr add $AGG_IP/32 dev lo
  local l
  for l in "${LINKS[@]:0:2}"; do set -- $l; add_link $1 $2 $3 $4; done
  set -- ${LINKS[2]}; add_link $1 $2 $3 $4 later
  # The server takes nothing from the links but the bonding port, so the tunnel's traffic
  # can only come through the aggregator.
  ip netns exec "$SNS" nft -f - <<NFT
table inet cvbond {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "cvb*" udp dport $BOND_PORT accept
    iifname "cvb*" drop
  }
}
NFT
  # Cuts and loss on the client's side; rules are added and flushed per step.
  ip netns exec "$CNS" nft -f - <<NFT
table inet cvcut {
  chain out { type filter hook output priority 0; policy accept; }
  chain in { type filter hook input priority 0; policy accept; }
}
NFT
  mkdir -p "/etc/netns/$CNS"
  echo "nameserver 10.99.0.53" > "/etc/netns/$CNS/resolv.conf"
  tn_make_keys
}

start_aggregator() {
  ip netns exec "$SNS" "$AGGREGATOR" --listen $AGG_IP:$BOND_PORT --wireguard 127.0.0.1:$WG_PORT \
    --seq-start 4294967000 --control "$CTL" --reorder-timeout-ms 30 \
    --delay 10.61.1.0/24=2 --delay 10.61.2.0/24=10 --delay 10.61.3.0/24=20 >> "$ALOG" 2>&1 &
  AGG_PID=$!
  TN_PIDS+=($AGG_PID)
  tn_wait_for "$ALOG" '^LISTENING' 5
}

# The newest counter line of a type, as "key=value" words (channel lines: of one channel id).
# A few rounds of lines hold the newest of every kind.
agg_counters() {  # type [channel]
  python3 - <(tail -n 400 "$ALOG") "$1" "${2:-}" <<'PY'
import json, sys
kind, ch = sys.argv[2], sys.argv[3]
last = None
for line in open(sys.argv[1], errors="replace"):
    try:
        o = json.loads(line)
    except ValueError:  # not a counter line, or one being written
        continue
    if isinstance(o, dict) and o.get("type") == kind and (not ch or str(o.get("channel")) == ch):
        last = o
if last:
    print(" ".join("%s=%s" % kv for kv in last.items()))
PY
}
counter() { agg_counters "$1" "${3:-}" | tr ' ' '\n' | grep "^$2=" | cut -d= -f2; }
# Sum of one channel counter over every channel of every session.
counter_sum() {
  python3 - <(tail -n 400 "$ALOG") "$1" <<'PY'
import json, sys
latest = {}
for line in open(sys.argv[1], errors="replace"):
    try:
        o = json.loads(line)
    except ValueError:
        continue
    if isinstance(o, dict) and o.get("type") == "channel":
        latest[(o["session"], o["channel"])] = o.get(sys.argv[2], 0)
print(sum(latest.values()))
PY
}

# The client's newest channel table: "id name state enabled" per line.
channels() {
  grep '^CHANNELS ' "$LOG" | tail -1 | cut -d' ' -f2- | python3 -c '
import json, sys
for c in json.load(sys.stdin):
    print(c["id"], c["name"], c["state"], str(c["enabled"]).lower())' 2>/dev/null
}
channel_id() { channels | awk -v n="$1" '$2 == n {print $1}' | tail -1; }
wait_fresh_pings() {  # name count timeout_s -> 0 once the aggregator counted `count` more pings
  local id p0 p end=$(( $(date +%s) + $3 ))
  id=$(channel_id "$1"); p0=$(counter channel rx_pings "$id")
  while [ "$(date +%s)" -lt $end ]; do
    p=$(counter channel rx_pings "$id")
    [ "${p:-0}" -ge $(( ${p0:-0} + $2 )) ] && return 0
    sleep 0.2
  done
  return 1
}
wait_state() {  # name state timeout_s -> 0 once the snapshot shows the link in that state
  local end=$(( $(date +%s) + $3 ))
  while [ "$(date +%s)" -lt $end ]; do
    [ "$(channels | awk -v n="$1" '$2 == n {print $3}' | tail -1)" = "$2" ] && return 0
    sleep 0.2
  done
  return 1
}
# Seconds from `since` (epoch seconds) to the client's first log line that contains `text` and
# is stamped at or after `since`, read from the line's own time stamp: a loaded machine delays
# the polling, not the measurement.
log_delay() {  # text timeout_s since
  python3 - "$LOG" "$1" "$2" "$3" <<'PY'
import datetime, sys, time
path, text, timeout, since = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
deadline = time.time() + timeout
with open(path, errors="replace") as f:
    while True:
        line = f.readline()
        if not line:
            if time.time() > deadline:
                sys.exit(1)
            time.sleep(0.05)
            continue
        if text not in line or not line[:4].isdigit():
            continue
        stamp = datetime.datetime.strptime(line.split()[0], "%Y-%m-%dT%H:%M:%S.%fZ")
        t = stamp.replace(tzinfo=datetime.timezone.utc).timestamp()
        if t >= since:
            print("%.2f" % (t - since))
            sys.exit(0)
PY
}
within() { awk -v t="$1" -v l="$2" 'BEGIN { exit !(t <= l) }'; }
last_stat() { grep '^STATS' "$LOG" | tail -1 | tr ' ' '\n' | grep "^$1=" | cut -d= -f2; }

pings_ok() {  # count size -> 0 when every echo came back once
  local out
  out=$(cns ping -c $1 -i 0.2 -W 2 -M do -s $2 $SERVER_TUN 2>&1)
  grep -q ' 0% packet loss' <<<"$out" && ! grep -q 'DUP!' <<<"$out" || { echo "$out" | tail -3; return 1; }
}
# The server takes one test at a time and may still be closing the last one: "busy" is
# asked again, any other failure is reported.
iperf_mbps() {  # seconds [-R] -> Mbit/s received; iperf3's own error on stderr
  local out try
  for try in 1 2 3 4 5; do
    out=$(cns iperf3 -c $SERVER_TUN -t "$1" ${2:-} -J 2>&1)
    grep -q '"error":.*busy' <<<"$out" || break
    sleep 0.3
  done
  printf '%s' "$out" |
    python3 -c '
import json, sys
text = sys.stdin.read()
try:
    d = json.loads(text)
    print("%.1f" % (d["end"]["sum_received"]["bits_per_second"] / 1e6))
except (ValueError, KeyError):
    err = d.get("error") if isinstance(locals().get("d"), dict) else None
    print("iperf3 failed:", err or text.strip()[-300:], file=sys.stderr)'
}
send_client() { echo "$*" >&7; }
cut_link() { cns nft add rule inet cvcut out oifname "$1" drop; cns nft add rule inet cvcut in iifname "$1" drop; }
heal_links() { cns nft flush chain inet cvcut out; cns nft flush chain inet cvcut in; }

bond_setup
tn_start_wg_server
start_aggregator || { fail "aggregator did not start"; cat "$ALOG"; exit 1; }
ip netns exec "$SNS" iperf3 -s -B $SERVER_TUN > "$TN_DIR/iperf-server.log" 2>&1 &
TN_PIDS+=($!)

echo "== every link reaches the aggregator, with its delay both ways"
# A client of our own, written with struct: announce, then ping, on a socket pinned to the link.
probe_link() {  # name id delay_ms
  cns python3 - $AGG_IP $BOND_PORT "$1" "$2" "$3" <<'PY'
import socket, struct, sys, time
agg, port, name, cid, delay = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, name.encode())
s.settimeout(2)
s.connect((agg, port))
token = bytes(range(0xA0, 0xB0))
body = struct.pack("<I", 0) + token + struct.pack("<HQ", cid, len(name)) + name.encode() + struct.pack("<II", 0, 0)
s.send(struct.pack(">BBHIIHH", 0xB0, 2, cid, 0, 0, len(body), 0) + body)
time.sleep(0.1)
ts = int(time.time() * 1e6) % (1 << 32)
ping = struct.pack("<IHI", 2, cid, ts)
t0 = time.monotonic()
s.send(struct.pack(">BBHIIHH", 0xB0, 2, cid, 0, 0, len(ping), 0) + ping)
reply = s.recv(100)
rtt = (time.monotonic() - t0) * 1000
want = struct.pack(">BBHIIHH", 0xB0, 2, cid, 0, 0, 14, 0) + struct.pack("<IHII", 3, cid, 0, ts)
print("%.1f" % rtt)
sys.exit(0 if reply == want and 2 * delay <= rtt < 2 * delay + 50 else 1)
PY
}
for l in "${LINKS[@]:0:2}"; do
  set -- $l
  RTT=$(probe_link $1 $2 $5)
  check "$1: pong as expected, RTT ${RTT:-none} ms for ${5} ms each way" test $? -eq 0
done
check "the aggregator forgets the probe's session" agg forget

echo "== the first announce and ping on the wire (read with struct)"
WIRE=$TN_DIR/wire.log
ip netns exec "$SNS" python3 "$HERE/bonding_wire.py" cvb1s$TN_ID $BOND_PORT $TOKEN_HEX eth0 8 > "$WIRE" 2>&1 &
WIRE_PID=$!
tn_wait_for "$WIRE" READY 5
mkfifo "$TN_DIR/client.in"
exec 7<>"$TN_DIR/client.in"
T0=$(now)
# Not through cns: the PID must be the client's own, for the signal that disconnects it.
ip netns exec "$CNS" "$HARNESS" --private-key-file "$TN_DIR/client.key" --peer-public-key "$(cat "$TN_DIR/server.pub")" \
  --endpoint $AGG_IP:$WG_PORT --assigned-ip $CLIENT_TUN --dns 10.99.0.53 \
  --resolv-backup "$TN_DIR/resolv.backup" --resolved-socket "$TN_DIR/no-resolved" \
  --tunnel-record "$TN_DIR/tunnel.record" --stats-interval-ms 250 \
  --bonding-mode Speed --bonding-port $BOND_PORT --bonding-token $TOKEN <&7 > "$LOG" 2>&1 &
CLIENT_PID=$!
TN_PIDS+=($CLIENT_PID)
wait $WIRE_PID
WIRE_RC=$?
cat "$WIRE"
check "first announce and ping on eth0 byte for byte" test $WIRE_RC -eq 0
check "connect reported" tn_wait_for "$LOG" '^CONNECTED' 10
for i in $(seq 40); do cns ping -c 1 -W 1 $SERVER_TUN >/dev/null 2>&1 && break; sleep 0.1; done
echo "FIGURE first_ping_after_start_s $(since $T0)"
has_first_links() { [ -n "$(channel_id eth0)" ] && [ -n "$(channel_id wlan0)" ]; }
for i in $(seq 30); do has_first_links && break; sleep 0.1; done
check "eth0 and wlan0 have channels" has_first_links

echo "== a link that comes up mid-session gets a channel"
set -- ${LINKS[2]}
T0=$(now)
address_link $1 $2 $4
if T=$(log_delay "for interface wwan0" 4 $T0); then
  check "wwan0 channel after ${T}s (limit 2.5)" within $T 2.5
else
  fail "wwan0 got no channel within 4 s"
fi
sleep 1

for MODE in Speed Redundant Quality; do
  echo "== mode $MODE"
  send_client mode $MODE
  sleep 0.3
  C0=$(counter_sum rx_copies)
  check "$MODE: ping" pings_ok 5 56
  check "$MODE: 1376-byte ping with DF" pings_ok 3 1348
  UP=$(iperf_mbps 2)
  DOWN=$(iperf_mbps 2 -R)
  echo "FIGURE ${MODE}_iperf3_mbps up=${UP:-none} down=${DOWN:-none}"
  check "$MODE: iperf3 upload" test -n "$UP"
  check "$MODE: iperf3 download" test -n "$DOWN"
  C1=$(counter_sum rx_copies)
  if [ $MODE = Redundant ]; then
    check "Redundant: kind-1 copies reach the aggregator ($C0 -> $C1)" test "$C1" -gt $(( C0 + 100 ))
  else
    check "$MODE: no kind-1 copies" test "$C1" -eq "$C0"
  fi
done

echo "== Redundant with 20% loss on wlan0 and copies downstream: every ping once"
send_client mode Redundant
agg policy all
cns nft add rule inet cvcut out oifname wlan0 numgen random mod 100 '<' 20 drop
# A copy that comes after its packet was delivered counts as late, one that comes while it
# waits behind a gap as a duplicate: both are dropped.
D0=$(( $(last_stat late) + $(last_stat duplicate) ))
check "Redundant over a lossy link: no loss, no duplicate reply" pings_ok 20 56
sleep 0.5
D1=$(( $(last_stat late) + $(last_stat duplicate) ))
check "the client dropped the downstream copies ($D0 -> $D1)" test "$D1" -ge $(( D0 + 20 ))
check "the aggregator forwarded no sequence number twice" test "$(counter session redelivered)" = 0
heal_links
agg policy rr
send_client mode Speed

echo "== cut wlan0 silently, then restore"
# Pings lost in the lossy step still count as misses at the next ticks, and can mark wlan0
# Degraded after the snapshot has shown it Active. Once the aggregator has counted pings sent
# after the heal, those misses are behind us; the cut is then timed from Active.
check "wlan0 pinged after the heal" wait_fresh_pings wlan0 3 10
check "wlan0 Active before the cut" wait_state wlan0 Active 15
WID=$(channel_id wlan0)
T0=$(now)
cut_link wlan0
if T=$(log_delay "Channel $WID (wlan0) marked DEGRADED" 4 $T0); then
  check "DEGRADED after ${T}s (limit 2.0)" within $T 2.0
else fail "no DEGRADED within 4 s"; fi
if T=$(log_delay "Channel $WID (wlan0) marked FAILED" 6 $T0); then
  check "FAILED after ${T}s (limit 4.0)" within $T 4.0
else fail "no FAILED within 6 s"; fi
check "traffic continues on the other links" pings_ok 5 56
T0=$(now)
heal_links
if T=$(log_delay "Channel $WID (wlan0) RECOVERED to Active" 7 $T0); then
  check "RECOVERED after ${T}s (limit 5.0)" within $T 5.0
else fail "no RECOVERED within 7 s"; fi

echo "== take wwan0 down, then up"
MID=$(channel_id wwan0)
T0=$(now)
ip -n "$CNS" link set wwan0 down
if T=$(log_delay "Channel $MID (wwan0) marked DEGRADED" 4 $T0); then
  check "link down: DEGRADED after ${T}s (limit 2.0)" within $T 2.0
else fail "link down: no DEGRADED within 4 s"; fi
check "traffic continues with wwan0 down" pings_ok 5 56
ip -n "$CNS" link set wwan0 up
ip -n "$CNS" route replace default via 10.61.3.1 dev wwan0 metric 300

echo "== switch eth0 off: pings only on that link"
EID=$(channel_id eth0)
send_client toggle $EID off
sleep 0.5
R0=$(counter channel rx_data $EID); P0=$(counter channel rx_pings $EID)
UP=$(iperf_mbps 2)
sleep 0.6
R1=$(counter channel rx_data $EID); P1=$(counter channel rx_pings $EID)
check "no data on a switched-off link (rx_data $R0 -> $R1, upload ${UP:-none} Mbit/s)" test "$R1" = "$R0" -a -n "$UP"
check "the switched-off link is still pinged ($P0 -> $P1)" test "$P1" -gt "$P0"
check "the snapshot reports it switched off" test "$(channels | awk -v id=$EID '$1 == id {print $3, $4}')" = "Disabled false"
send_client toggle $EID on
sleep 0.3

echo "== wlan0 re-addressed: a new channel"
WID=$(channel_id wlan0)
T0=$(now)
ip -n "$CNS" addr del 10.61.2.2/24 dev wlan0
address_link wlan0 2 200 7
T=$(log_delay "of interface wlan0 replaced by channel" 5 $T0)
sleep 0.5
NEW=$(channel_id wlan0)
check "wlan0 re-addressed: channel $WID -> ${NEW:-none} after ${T:-?}s" test -n "$T" -a -n "$NEW" -a "$NEW" != "$WID"
check "one channel per interface" test "$(channels | awk '$2 == "wlan0"' | wc -l)" -eq 1
check "traffic after re-addressing" pings_ok 5 56

echo "== downstream sequence wrapped"
NEXT=$(counter session next_seq)
check "downstream numbering crossed 4294967295 -> 0 (next is $NEXT)" test "${NEXT:-4294967295}" -lt 4294967000
check "traffic after the wrap" pings_ok 3 56
echo "FIGURE client_reorder late=$(last_stat late) duplicate=$(last_stat duplicate) gaps=$(last_stat gaps)"

echo "== aggregator killed for 3 s"
# Ten pings a second throughout, each reply stamped by ping itself. (The client drops the
# restarted aggregator's new numbering as late until it has seen eight of those datagrams.)
ip netns exec "$CNS" ping -D -i 0.1 -W 1 $SERVER_TUN > "$TN_DIR/restart_ping.log" 2>&1 &
PING_PID=$!
TN_PIDS+=($PING_PID)
sleep 0.5
kill -9 $AGG_PID
sleep 3
T0=$(now)
start_aggregator
for i in $(seq 80); do
  T=$(python3 - "$TN_DIR/restart_ping.log" $T0 <<'PY'
import re, sys
for line in open(sys.argv[1]):
    m = re.match(r"\[(\d+\.\d+)\] \d+ bytes from", line)
    if m and float(m.group(1)) > float(sys.argv[2]):
        print("%.2f" % (float(m.group(1)) - float(sys.argv[2])))
        break
PY
)
  [ -n "$T" ] && break
  sleep 0.1
done
kill $PING_PID 2>/dev/null
check "traffic back ${T:-never}s after the restart (limit 5)" within "${T:-99}" 5.0

echo "== disconnect"
kill -INT $CLIENT_PID
for i in $(seq 100); do kill -0 $CLIENT_PID 2>/dev/null || break; sleep 0.1; done
check "client stopped" bash -c "! kill -0 $CLIENT_PID 2>/dev/null"

echo "== a client started again on the same session"
# Same token and channel ids from new sockets, numbering from 0 again, while the aggregator
# still orders that session by the old client's numbers. WireGuard asks for a handshake only
# every 5 s, so each of its first datagrams counts.
T0=$(now)
ip netns exec "$CNS" "$HARNESS" --private-key-file "$TN_DIR/client.key" --peer-public-key "$(cat "$TN_DIR/server.pub")" \
  --endpoint $AGG_IP:$WG_PORT --assigned-ip $CLIENT_TUN --dns 10.99.0.53 \
  --resolv-backup "$TN_DIR/resolv.backup" --resolved-socket "$TN_DIR/no-resolved" \
  --tunnel-record "$TN_DIR/tunnel.record" --stats-interval-ms 250 \
  --bonding-mode Speed --bonding-port $BOND_PORT --bonding-token $TOKEN < /dev/null > "$TN_DIR/client-again.log" 2>&1 &
CLIENT_PID=$!
TN_PIDS+=($CLIENT_PID)
check "connect reported" tn_wait_for "$TN_DIR/client-again.log" '^CONNECTED' 10
T=
for i in $(seq 20); do cns ping -c 1 -W 1 $SERVER_TUN >/dev/null 2>&1 && { T=$(since $T0); break; }; done
SEEN=${T:+${T}s after the start}
check "first ping ${SEEN:-never} (limit 8 s)" within "${T:-99}" 8.0
kill -INT $CLIENT_PID
for i in $(seq 100); do kill -0 $CLIENT_PID 2>/dev/null || break; sleep 0.1; done
check "client stopped" bash -c "! kill -0 $CLIENT_PID 2>/dev/null"

echo "== 10 bonded connect/disconnect cycles"
CYC=$TN_DIR/cycles.log
FDS=$TN_DIR/fds.log
# Runs while each cycle is connected: counts the client's descriptors and pings once.
cat > "$TN_DIR/cycle_check.sh" <<EOF
#!/bin/bash
ls /proc/\$PPID/fd | wc -l >> "$FDS"
ping -c 1 -W 3 $SERVER_TUN
EOF
chmod +x "$TN_DIR/cycle_check.sh"
T0=$(now)
cns "$HARNESS" --private-key-file "$TN_DIR/client.key" --peer-public-key "$(cat "$TN_DIR/server.pub")" \
  --endpoint $AGG_IP:$WG_PORT --assigned-ip $CLIENT_TUN --dns 10.99.0.53 \
  --resolv-backup "$TN_DIR/resolv.backup" --resolved-socket "$TN_DIR/no-resolved" \
  --bonding-mode Speed --bonding-port $BOND_PORT --cycles 10 --cycle-check "$TN_DIR/cycle_check.sh" > "$CYC" 2>&1
RC=$?
check "10 bonded cycles in $(since $T0)s" test $RC -eq 0 -a "$(grep -c '^CYCLE .* ok' "$CYC")" -eq 10
echo "FIGURE cycle_fds $(tr '\n' ' ' < "$FDS")"
check "descriptors back to the first cycle's count" test "$(tail -1 "$FDS")" -le "$(head -1 "$FDS")"
# Each cycle is a session of its own: once the next one appears, the previous one is silent.
check "each cycle silent once the next began" python3 - "$ALOG" $TOKEN_HEX <<'PY'
import json, sys
first_seen, totals = {}, {}
lines = open(sys.argv[1], errors="replace").read().splitlines()
# Only the aggregator's last run: its clock starts again at each start.
last_start = max(i for i, l in enumerate(lines) if l.startswith("LISTENING"))
for line in lines[last_start:]:
    if not line.startswith("{"):
        continue
    o = json.loads(line)
    if o.get("type") != "channel":
        continue
    s = o["session"]
    if s == sys.argv[2]:
        continue
    first_seen.setdefault(s, o["t_ms"])
    totals.setdefault(s, []).append((o["t_ms"], o["channel"], o["rx_pings"] + o["rx_data"] + o["rx_announces"]))
order = sorted(first_seen, key=first_seen.get)[-10:]
bad = 0
for a, b in zip(order, order[1:]):
    start = first_seen[b] + 300  # one counter round of slack
    per = {}
    for t, ch, n in totals[a]:
        if t >= start:
            per.setdefault(ch, set()).add(n)
    grew = [ch for ch, ns in per.items() if len(ns) > 1]
    if grew:
        bad += 1
        print("session", a, "kept sending on channels", grew)
sys.exit(bad != 0)
PY

echo "TOTAL $(since $T_START)s"
[ $FAILS -eq 0 ] || { echo "== client log tail"; grep -v '^STATS\|^CHANNELS' "$LOG" | tail -40; echo "== aggregator"; grep -v '^{' "$ALOG" | tail -20; }
exit $(( FAILS > 0 ))
