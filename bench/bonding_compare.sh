#!/usr/bin/env bash
# Bonded tunnel against its own links and against kernel multipath TCP, in one run.
#
# Namespaces: a client with two links, eth0 (50 Mbit/s) and wlan0 (30 Mbit/s), each shaped by
# tc tbf (50 ms queue) at both ends and each with its own default route; a server with the
# test aggregator, wireguard-go and iperf3. Loss and cuts are nftables rules in the client
# namespace; one-way delay per link comes from the aggregator. A 1,000 pps timestamped UDP
# probe (bench/udp_probe.py) measures loss windows and one-way delay (the namespaces share one
# clock).
#
# Prints, with the load average:
#   1. Speed upload TCP (4 streams, 20 s, last 15 s counted): bond, fast link alone (same
#      client, other channel off), slow link alone, kernel MPTCP (mptcpize iperf3, no tunnel);
#      ratios bond/fast, bond/summed, bond/MPTCP.
#   2. UDP Speed: goodput and loss against the summed single-link goodput.
#   3. Bad second link (10 Mbit/s, +40 ms, 3 % loss): Speed TCP against the good link alone.
#   4. Failover: 5 silent cuts under the upstream probe, Speed and Redundant: loss windows.
#   5. Reorder: downstream round robin, 5 / 20 ms one way: order, copies, p99 one-way delay;
#      again with 1 % loss on the slow link.
#   6. Unshaped links: Speed TCP throughput and client CPU per GB, against the direct tunnel.
#
# Usage: bench/bonding_compare.sh BUILD_DIR [only]   (only: a list such as "1,4" of the parts)
# Diagnosis: BENCH_DIAG=1 prints the links' queue drops around the bonded runs of parts 1 and
# 2; TN_KEEP=1 keeps the run's folder (each client's log as client-N.log, the aggregator's
# counters in aggregator.log); BENCH_PERF=DIR records the client's CPU profile per TCP run.
set -uo pipefail
BUILD=${1:?build dir}
ONLY=${2:-1,2,3,4,5,6}
HARNESS=$BUILD/tools/tunnel_harness/tunnel_harness
AGGREGATOR=$BUILD/tools/test_aggregator/test_aggregator
HERE=$(cd "$(dirname "$0")" && pwd)
PROBE="python3 $HERE/udp_probe.py"
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 1; }
for t in "$HARNESS" "$AGGREGATOR"; do [ -x "$t" ] || { echo "build $(basename "$t") first"; exit 1; }; done
for t in wireguard-go wg iperf3 tc nft mptcpize python3; do
  command -v $t >/dev/null || { echo "$t not installed (scripts/setup)"; exit 1; }
done

TN_ID=${TN_ID:-b$$}
source "$HERE/../tests/netns/tunnel_lib.sh"
trap 'bc_cleanup' EXIT
trap "exit 130" INT TERM

BOND_PORT=51900
FAST=eth0
SLOW=wlan0
FAST_NET=10.201.1
SLOW_NET=10.201.2
FAST_RATE=50
SLOW_RATE=30
SESSION_TOKEN=6f1c2a4e-93b0-4d7e-8a35-0c2d9e71b4aa
SESSION_ID=0b8e3f52-17c4-4a69-9d02-5e6a7c1f8b33
CTL=$TN_DIR/aggregator.ctl
IPERF_SECS=15
IPERF_OMIT=5

bc_cleanup() {
  exec 7>&- 2>/dev/null
  tn_cleanup
}

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
note() { echo "[$(date -u +%H:%M:%S)] $*"; }
want() { [[ ",$ONLY," == *",$1,"* ]]; }

# --- namespaces and links --------------------------------------------------------------------

link_pair() {  # client-name net
  local name=$1 net=$2 peer
  peer=$(server_side "$1")
  ip link add cvt$TN_ID type veth peer name "$peer"
  ip link set cvt$TN_ID netns "$CNS"
  ip link set "$peer" netns "$SNS"
  ip -n "$CNS" link set cvt$TN_ID name "$name"
  ip -n "$CNS" addr add "$net.2/24" dev "$name"
  ip -n "$SNS" addr add "$net.1/24" dev "$peer"
  ip -n "$CNS" link set "$name" up
  ip -n "$SNS" link set "$peer" up
  # Plain segments: no offloads, so tbf sees packets the size the link carries.
  ip netns exec "$CNS" ethtool -K "$name" gro off gso off tso off >/dev/null 2>&1
  ip netns exec "$SNS" ethtool -K "$peer" gro off gso off tso off >/dev/null 2>&1
}
server_side() { echo cvb${1:0:1}$TN_ID; }

shape() {  # link mbit (0: unshaped)
  local link=$1 rate=$2 peer
  peer=$(server_side "$1")
  ip netns exec "$CNS" tc qdisc del dev "$link" root 2>/dev/null
  ip netns exec "$SNS" tc qdisc del dev "$peer" root 2>/dev/null
  [ "$rate" = 0 ] && return
  ip netns exec "$CNS" tc qdisc add dev "$link" root tbf rate ${rate}mbit burst 32kb latency 50ms
  ip netns exec "$SNS" tc qdisc add dev "$peer" root tbf rate ${rate}mbit burst 32kb latency 50ms
}

# Loss and cuts: a set of cut links, and per-link random loss, in both directions.
nft_base() {
  ip netns exec "$CNS" nft -f - <<NFT
table inet cvbond {
  set cut { type ifname; }
  chain out { type filter hook output priority 0; policy accept; oifname @cut drop; }
  chain in { type filter hook input priority 0; policy accept; iifname @cut drop; }
}
NFT
}
cut_link() { ip netns exec "$CNS" nft add element inet cvbond cut "{ \"$1\" }"; }
restore_link() { ip netns exec "$CNS" nft delete element inet cvbond cut "{ \"$1\" }" 2>/dev/null; }
loss() {  # link percent (0: none)
  ip netns exec "$CNS" nft delete table inet cvloss 2>/dev/null
  [ "$2" = 0 ] && return
  ip netns exec "$CNS" nft -f - <<NFT
table inet cvloss {
  chain out { type filter hook output priority 0; policy accept; oifname "$1" numgen random mod 1000 < $(( $2 * 10 )) drop; }
  chain in { type filter hook input priority 0; policy accept; iifname "$1" numgen random mod 1000 < $(( $2 * 10 )) drop; }
}
NFT
}

setup() {
  ip netns add "$CNS"
  ip netns add "$SNS"
  ip -n "$CNS" link set lo up
  ip -n "$SNS" link set lo up
  link_pair $FAST $FAST_NET
  link_pair $SLOW $SLOW_NET
  ip -n "$SNS" addr add $SERVER_WG/32 dev lo
  ip -n "$CNS" route add default via $FAST_NET.1 dev $FAST metric 100
  ip -n "$CNS" route add default via $SLOW_NET.1 dev $SLOW metric 200
  mkdir -p "/etc/netns/$CNS"
  echo "nameserver 10.98.0.53" > "/etc/netns/$CNS/resolv.conf"
  (umask 077
   wg genkey > "$TN_DIR/client.key"; wg pubkey < "$TN_DIR/client.key" > "$TN_DIR/client.pub"
   wg genkey > "$TN_DIR/server.key"; wg pubkey < "$TN_DIR/server.key" > "$TN_DIR/server.pub")
  nft_base
  shape $FAST $FAST_RATE
  shape $SLOW $SLOW_RATE
  # Kernel multipath TCP for the comparison: a second subflow over the slow link.
  ip netns exec "$CNS" sysctl -qw net.mptcp.enabled=1
  ip netns exec "$SNS" sysctl -qw net.mptcp.enabled=1
  ip -n "$CNS" mptcp limits set subflow 4 add_addr_accepted 4
  ip -n "$SNS" mptcp limits set subflow 4 add_addr_accepted 4
  ip -n "$CNS" mptcp endpoint add $SLOW_NET.2 dev $SLOW subflow
}

# wireguard-go here asks for no larger receive buffer than the namespace's default (208 kB),
# which a process that the loaded machine does not schedule for a few milliseconds overflows
# at these rates (UdpRcvbufErrors in the server namespace). A server host would be tuned for
# its traffic; the namespace cannot raise its own defaults (net.core.rmem_* are not writable
# there), so the bench gives the running server's UDP sockets of port $1 a 4 MB receive buffer
# through a duplicate of each descriptor (pidfd_getfd, root). Prints how many it changed.
raise_rcvbuf() {  # pid port
  python3 - "$1" "$2" <<'PY'
import ctypes, os, socket, sys
pid, port = int(sys.argv[1]), int(sys.argv[2])
libc = ctypes.CDLL(None, use_errno=True)
SYS_pidfd_open, SYS_pidfd_getfd, SO_RCVBUFFORCE = 434, 438, 33
pidfd = libc.syscall(SYS_pidfd_open, pid, 0)
changed = 0
if pidfd >= 0:
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            if not os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:"):
                continue
        except OSError:
            continue
        fd = libc.syscall(SYS_pidfd_getfd, pidfd, int(name), 0)
        if fd < 0:
            continue
        s = socket.socket(fileno=fd)
        try:
            if s.type == socket.SOCK_DGRAM and s.getsockname()[1] == port:
                s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 4 << 20)
                changed += 1
        except OSError:
            pass
        finally:
            s.close()
    os.close(pidfd)
print(changed)
PY
}

WG_PID=
AGG_PID=
start_servers() {
  tn_start_wg_server
  WG_PID=${TN_PIDS[-1]}
  # ip netns exec runs wireguard-go as its child; the server is the process that holds the port.
  local wg_server
  wg_server=$(ip netns exec "$SNS" ss -uapn "sport = :$WG_PORT" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)
  [ -n "$wg_server" ] && WG_PID=$wg_server
  echo "  wireguard-go's receive buffer raised to 4 MB on $(raise_rcvbuf "$WG_PID" "$WG_PORT") socket(s) (see raise_rcvbuf)"
  ip netns exec "$SNS" "$AGGREGATOR" --listen $SERVER_WG:$BOND_PORT --wireguard 127.0.0.1:$WG_PORT \
    --control "$CTL" --stats-interval-ms 1000 > "$TN_DIR/aggregator.log" 2> "$TN_DIR/aggregator.err" &
  TN_PIDS+=($!)
  AGG_PID=$!
  tn_wait_for "$TN_DIR/aggregator.log" LISTENING 10 || { echo "aggregator did not start"; cat "$TN_DIR/aggregator.err"; exit 1; }
  ip netns exec "$SNS" iperf3 -s -p 5201 > "$TN_DIR/iperf-server.log" 2>&1 &
  TN_PIDS+=($!)
  ip netns exec "$SNS" mptcpize run iperf3 -s -p 5202 > "$TN_DIR/iperf-mptcp.log" 2>&1 &
  TN_PIDS+=($!)
}
agg() { ip netns exec "$SNS" "$AGGREGATOR" ctl "$CTL" "$@" >/dev/null; }

# --- the clients -----------------------------------------------------------------------------

CLIENT_PID=
start_bonded() {  # mode
  rm -f "$TN_DIR/client.ctl"; mkfifo "$TN_DIR/client.ctl"
  ip netns exec "$CNS" "$HARNESS" --private-key-file "$TN_DIR/client.key" --peer-public-key "$(cat "$TN_DIR/server.pub")" \
    --endpoint $SERVER_WG:$WG_PORT --assigned-ip $CLIENT_TUN --resolved-socket "$TN_DIR/none" --tunnel-record "$TN_DIR/record" \
    --bonding-mode "$1" --bonding-port $BOND_PORT --bonding-token $SESSION_TOKEN --session-id $SESSION_ID \
    --stats-interval-ms 250 < "$TN_DIR/client.ctl" > "$TN_DIR/client.log" 2>&1 &
  CLIENT_PID=$!
  TN_PIDS+=($CLIENT_PID)
  exec 7> "$TN_DIR/client.ctl"
  tn_wait_for "$TN_DIR/client.log" '^CONNECTED' 15 || { echo "bonded client did not connect"; tail -20 "$TN_DIR/client.log"; exit 1; }
  wait_state $FAST Active 10 && wait_state $SLOW Active 10 || { echo "channels not active"; last_channels; exit 1; }
  ping_through
}
start_direct() {
  ip netns exec "$CNS" "$HARNESS" --private-key-file "$TN_DIR/client.key" --peer-public-key "$(cat "$TN_DIR/server.pub")" \
    --endpoint $SERVER_WG:$WG_PORT --assigned-ip $CLIENT_TUN --resolved-socket "$TN_DIR/none" --tunnel-record "$TN_DIR/record" \
    --stats-interval-ms 100000 > "$TN_DIR/client.log" 2>&1 &
  CLIENT_PID=$!
  TN_PIDS+=($CLIENT_PID)
  tn_wait_for "$TN_DIR/client.log" '^CONNECTED' 15 || { echo "direct client did not connect"; exit 1; }
  ping_through
}
RUN_NO=0
stop_client() {
  exec 7>&- 2>/dev/null
  RUN_NO=$((RUN_NO + 1))
  cp "$TN_DIR/client.log" "$TN_DIR/client-$RUN_NO.log" 2>/dev/null
  kill "$CLIENT_PID" 2>/dev/null; wait "$CLIENT_PID" 2>/dev/null
  CLIENT_PID=
}
ping_through() {
  local i
  for i in $(seq 30); do ip netns exec "$CNS" ping -c 1 -W 1 $SERVER_TUN >/dev/null 2>&1 && return 0; done
  echo "no ping through the tunnel"; return 1
}
say() { echo "$*" >&7; }

last_channels() { grep '^CHANNELS ' "$TN_DIR/client.log" | tail -1 | cut -d' ' -f2-; }
channel_field() {  # interface field (nothing before the client's first CHANNELS line)
  last_channels | python3 -c "import json,sys
for c in json.load(sys.stdin):
    if c['name'] == '$1': print(c['$2'])" 2>/dev/null
}
wait_state() {  # interface state seconds
  local i
  for i in $(seq $(( $3 * 10 ))); do [ "$(channel_field "$1" state)" = "$2" ] && return 0; sleep 0.1; done
  return 1
}
toggle() {  # interface on|off
  say "toggle $(channel_field "$1" id) $2"
  if [ "$2" = off ]; then wait_state "$1" Disabled 5; else wait_state "$1" Active 5; fi
}

# Packets the links' own queues dropped so far (client side, server side), for the diagnosis.
qdisc_drops() {  # link
  local c s
  c=$(ip netns exec "$CNS" tc -s qdisc show dev "$1" | grep -o 'dropped [0-9]*' | head -1 | cut -d' ' -f2)
  s=$(ip netns exec "$SNS" tc -s qdisc show dev "$(server_side "$1")" | grep -o 'dropped [0-9]*' | head -1 | cut -d' ' -f2)
  echo "${c:-0}/${s:-0}"
}
rcvbuf_errors() { ip netns exec "$SNS" nstat -az UdpRcvbufErrors 2>/dev/null | awk '/UdpRcvbufErrors/ {print $2}'; }
drops_note() { [ -n "${BENCH_DIAG:-}" ] && echo "    queue drops client/server: $FAST $(qdisc_drops $FAST), $SLOW $(qdisc_drops $SLOW); server UDP receive-buffer overflows $(rcvbuf_errors) (run $RUN_NO)"; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)

# One iperf3 run: prints "Mbit/s cpu_s_per_GB" (CPU of the client process, when there is one).
iperf() {  # extra iperf3 arguments
  local t0=0 t1=0 json
  [ -n "$CLIENT_PID" ] && t0=$(cpu_ticks "$CLIENT_PID")
  # BENCH_PERF=DIR: a CPU profile of the client during the counted seconds, one file per run.
  if [ -n "${BENCH_PERF:-}" ] && [ -n "$CLIENT_PID" ]; then
    (sleep $IPERF_OMIT; perf record -q -F 499 -g -p "$CLIENT_PID" -o "$BENCH_PERF/client-$RUN_NO-$$-$RANDOM.data" -- sleep $((IPERF_SECS - 2)) >/dev/null 2>&1) &
  fi
  json=$(ip netns exec "$CNS" iperf3 -J "$@" 2>/dev/null)
  [ -n "$CLIENT_PID" ] && t1=$(cpu_ticks "$CLIENT_PID")
  python3 -c "
import json, sys
d = json.loads(sys.stdin.read())
e = d['end']
s = e.get('sum_received') or e.get('sum')
bits = s['bits_per_second']
sent = e.get('sum_sent', s)['bytes']
cpu = ($t1 - $t0) / $HZ
print('%.1f %.2f' % (bits / 1e6, cpu / (sent / 1e9) if sent else 0))" <<< "$json" 2>/dev/null || echo "0 0"
}
tcp_up() { iperf -c $SERVER_TUN -p 5201 -P 4 -t $IPERF_SECS -O $IPERF_OMIT; }
# UDP: prints "goodput_mbit loss_pct". The receiving iperf3's socket gets 4 MB (-w): with the
# default, a server process that the loaded machine does not schedule for a few milliseconds
# overflows it, and those drops (UdpRcvbufErrors in the server namespace) are not the links'.
udp_up() {  # offered Mbit/s
  local json
  json=$(ip netns exec "$CNS" iperf3 -J -u -c $SERVER_TUN -p 5201 -b "${1}M" -l 1300 -t 10 -w 4M 2>/dev/null)
  python3 -c "
import json, sys
s = json.loads(sys.stdin.read())['end']['sum']
print('%.1f %.2f' % (s['bits_per_second'] * (1 - s['lost_percent'] / 100) / 1e6, s['lost_percent']))" <<< "$json" 2>/dev/null || echo "0 100"
}
# Kernel multipath TCP over both links, no tunnel: prints Mbit/s.
mptcp_up() {
  ip netns exec "$CNS" mptcpize run iperf3 -J -c $SERVER_WG -p 5202 -P 4 -t $IPERF_SECS -O $IPERF_OMIT 2>/dev/null |
    python3 -c "import json,sys; print('%.1f' % (json.load(sys.stdin)['end']['sum_received']['bits_per_second'] / 1e6))" 2>/dev/null || echo 0
}
ratio() { python3 -c "print('%.2f' % ($1 / $2) if $2 else 'n/a')"; }
first() { echo "${1%% *}"; }

# --- the parts -------------------------------------------------------------------------------

part_tcp() {
  note "1. Speed upload TCP, 4 streams, ${IPERF_SECS}+${IPERF_OMIT} s"
  start_bonded Speed
  drops_note; BOND=$(tcp_up); drops_note
  toggle $SLOW off; FAST_ALONE=$(tcp_up)
  toggle $SLOW on; toggle $FAST off; SLOW_ALONE=$(tcp_up)
  toggle $FAST on
  stop_client
  MPTCP=$(mptcp_up)
  local summed
  summed=$(python3 -c "print($(first "$FAST_ALONE") + $(first "$SLOW_ALONE"))")
  echo "  bond (Speed)              $(first "$BOND") Mbit/s"
  echo "  fast link alone ($FAST)    $(first "$FAST_ALONE") Mbit/s"
  echo "  slow link alone ($SLOW)   $(first "$SLOW_ALONE") Mbit/s"
  echo "  kernel MPTCP, both links  $MPTCP Mbit/s (no tunnel)"
  echo "  bond / fast alone   $(ratio "$(first "$BOND")" "$(first "$FAST_ALONE")")   (target >= 1.35)"
  echo "  bond / summed       $(ratio "$(first "$BOND")" "$summed")"
  echo "  bond / MPTCP        $(ratio "$(first "$BOND")" "$MPTCP")   (target >= 0.8)"
}

part_udp() {
  note "2. UDP Speed"
  start_bonded Speed
  toggle $SLOW off; local fast; fast=$(udp_up $FAST_RATE)
  toggle $SLOW on; toggle $FAST off; local slow; slow=$(udp_up $SLOW_RATE)
  toggle $FAST on
  local summed offered bond share
  summed=$(python3 -c "print('%.1f' % ($(first "$fast") + $(first "$slow")))")
  echo "  fast alone  $fast   slow alone  $slow   [goodput Mbit/s, loss %]"
  for share in 0.8 0.95; do
    offered=$(python3 -c "print('%.0f' % ($summed * $share))")
    drops_note; bond=$(udp_up "$offered"); drops_note
    echo "  bond at ${offered} Mbit/s offered: $bond   goodput / summed $(ratio "$(first "$bond")" "$summed") (target >= 0.9, loss <= 1 %)"
  done
  stop_client
}

part_bad() {
  note "3. Bad second link: $SLOW at 10 Mbit/s, +40 ms, 3 % loss"
  shape $SLOW 10; loss $SLOW 3
  agg delay $SLOW_NET.0/24 40
  start_bonded Speed
  local bond good
  bond=$(tcp_up)
  toggle $SLOW off; good=$(tcp_up)
  stop_client
  agg delay $SLOW_NET.0/24 0; loss $SLOW 0; shape $SLOW $SLOW_RATE
  echo "  bond $(first "$bond") Mbit/s   good link alone $(first "$good") Mbit/s   ratio $(ratio "$(first "$bond")" "$(first "$good")") (target >= 0.8)"
}

# Five silent cuts of one link under the upstream probe; prints each cut's loss window.
failover_run() {  # mode
  start_bonded "$1"
  # Long enough for five cuts even when each link takes its whole 6 s to come back; the cuts
  # start only once the probe is seen going out (a Python process may take seconds to start on
  # a loaded machine), and the probe is stopped after the last one.
  local secs=90
  ip netns exec "$SNS" $PROBE recv 6000 --seconds $((secs + 3)) --out "$TN_DIR/probe-$1.json" > "$TN_DIR/probe-recv.log" 2>&1 &
  local recv_pid=$!
  tn_wait_for "$TN_DIR/probe-recv.log" "PROBE LISTENING" 5
  local tx0; tx0=$(grep '^STATS' "$TN_DIR/client.log" | tail -1 | grep -o 'bytes_tx=[0-9]*' | cut -d= -f2)
  ip netns exec "$CNS" $PROBE send $SERVER_TUN 6000 --seconds $secs > /dev/null &
  local send_pid=$!
  local cuts=() link i tx
  for i in $(seq 100); do
    tx=$(grep '^STATS' "$TN_DIR/client.log" | tail -1 | grep -o 'bytes_tx=[0-9]*' | cut -d= -f2)
    [ "${tx:-0}" -gt $(( ${tx0:-0} + 50000 )) ] && break
    sleep 0.1
  done
  sleep 2
  for i in 1 2 3 4 5; do
    link=$([ $((i % 2)) = 1 ] && echo $FAST || echo $SLOW)
    cuts+=("$(date +%s.%N):$link")
    cut_link $link
    sleep 3.5
    restore_link $link
    wait_state $link Active 6 || true
    sleep 1
  done
  sleep 2
  kill $send_pid 2>/dev/null; wait $send_pid 2>/dev/null
  wait $recv_pid
  stop_client
  python3 - "$TN_DIR/probe-$1.json" "$1" "${cuts[@]}" <<'PY'
import json, statistics, sys
d = json.load(open(sys.argv[1]))
mode, cuts = sys.argv[2], [(float(c.split(":")[0]), c.split(":")[1]) for c in sys.argv[3:]]
lost = d["lost_send_times"]
windows, outside = [], 0
for i, (t, link) in enumerate(cuts):
    end = cuts[i + 1][0] if i + 1 < len(cuts) else float("inf")
    in_cut = [x - t for x in lost if t <= x < end]
    windows.append(max(in_cut) if in_cut else 0.0)
outside = sum(1 for x in lost if x < cuts[0][0])
print("  %-9s probes %d, lost %d (%d before the first cut), duplicates %d" % (mode, d["sent"], d["lost"], outside, d["duplicates"]))
print("  %-9s loss window per cut (s): %s   max %.2f  p50 %.2f" % (mode, " ".join("%.2f" % w for w in windows), max(windows), statistics.median(windows)))
PY
}
part_failover() {
  note "4. Failover: 5 silent cuts (alternating links), upstream probe at 1,000 pps"
  failover_run Speed
  failover_run Redundant
  echo "  (targets: Speed loses probes only within 1.6 s of a cut, p50 <= 1.3 s; Redundant loses none)"
}

reorder_run() {  # label
  ip netns exec "$CNS" $PROBE recv 6001 --seconds 23 --out "$TN_DIR/reorder.json" > "$TN_DIR/probe-recv.log" 2>&1 &
  local recv_pid=$!
  tn_wait_for "$TN_DIR/probe-recv.log" "PROBE LISTENING" 5
  ip netns exec "$SNS" $PROBE send $CLIENT_TUN 6001 --seconds 20 > /dev/null
  wait $recv_pid
  python3 - "$TN_DIR/reorder.json" "$1" "$(channel_field $FAST rtt_ms)" "$(channel_field $SLOW rtt_ms)" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
fast, slow = (int(x) if x else 0 for x in sys.argv[3:5])
wait = 5 + min(95, abs(slow - fast) * 1000 // 2000)
print("  %-22s probes %d, lost %d, out of order %d, duplicates %d; one-way p50 %.1f ms, p99 %.1f ms, max %.1f ms (channel rtt %d/%d ms, reorder wait ~%d ms)"
      % (sys.argv[2], d["sent"], d["lost"], d["out_of_order"], d["duplicates"], d["delay_ms"]["50"], d["delay_ms"]["99"], d["delay_ms"]["100"], fast, slow, wait))
a = d.get("delay_app_ms")
if a:
    print("  %-22s as the probe process saw them: p50 %.1f ms, p99 %.1f ms, max %.1f ms" % ("", a["50"], a["99"], a["100"]))
PY
}
part_reorder() {
  note "5. Reorder: downstream round robin, one way 5 ms ($FAST) / 20 ms ($SLOW)"
  agg policy rr
  agg delay $FAST_NET.0/24 5
  agg delay $SLOW_NET.0/24 20
  start_bonded Speed
  sleep 3  # round-trip estimates settle
  ip netns exec "$CNS" ping -c 1 -W 1 $SERVER_TUN >/dev/null  # the aggregator learns the downstream
  reorder_run "no loss"
  echo "    (target: nothing out of order or twice, p99 <= 25 ms)"
  loss $SLOW 1
  reorder_run "1 % loss on $SLOW"
  echo "    (target: p99 <= 20 ms + reorder wait + 3 ms)"
  loss $SLOW 0
  # The same path without reordering: every datagram on the fast link, delayed like the slow
  # one. What its p99 adds to 20 ms is the machine's and the path's own tail, not the policy's.
  agg policy "one:$(channel_field $FAST id)"
  agg delay $FAST_NET.0/24 20
  reorder_run "baseline: $FAST only, 20 ms"
  agg policy rr
  stop_client
  agg delay $FAST_NET.0/24 0
  agg delay $SLOW_NET.0/24 0
}

# The share of one core that a server-side process used since `busy_from` was called. The
# aggregator runs on one thread, so near 100 % it would be the bottleneck rather than the
# client; wireguard-go runs several and may go past 100 %.
busy_from() { echo "$(cpu_ticks "$1") $(date +%s.%N)"; }
busy_since() {  # pid "ticks time"
  python3 -c "import sys; t0, s0 = '$2'.split(); print('%.0f %%' % (100 * ($(cpu_ticks "$1") - int(t0)) / $HZ / ($(date +%s.%N) - float(s0))))"
}
part_unshaped() {
  note "6. Unshaped links"
  shape $FAST 0; shape $SLOW 0
  start_bonded Speed
  local bond direct agg wg
  agg=$(busy_from "$AGG_PID"); wg=$(busy_from "$WG_PID")
  bond=$(tcp_up)
  agg=$(busy_since "$AGG_PID" "$agg"); wg=$(busy_since "$WG_PID" "$wg")
  stop_client
  start_direct
  local wg_direct; wg_direct=$(busy_from "$WG_PID")
  direct=$(tcp_up)
  wg_direct=$(busy_since "$WG_PID" "$wg_direct")
  stop_client
  shape $FAST $FAST_RATE; shape $SLOW $SLOW_RATE
  echo "  bond (Speed)   $bond   direct tunnel   $direct   [Mbit/s, client CPU-s per GB]"
  echo "  busy during the run (share of one core): aggregator $agg, wireguard-go $wg (direct: wireguard-go $wg_direct)"
  echo "  CPU per GB bond / direct $(ratio "$(echo "$bond" | cut -d' ' -f2)" "$(echo "$direct" | cut -d' ' -f2)")   (target: bond >= 400 Mbit/s)"
}

echo "load average at start: $(loadavg)"
setup
start_servers
want m && { note "kernel MPTCP alone"; echo "  $(mptcp_up) Mbit/s"; }
want d && { note "direct tunnel over $FAST (shaped)"; start_direct; echo "  $(tcp_up)  [Mbit/s, client CPU-s per GB]"; stop_client; }
want 1 && part_tcp
want 2 && part_udp
want 3 && part_bad
want 4 && part_failover
want 5 && part_reorder
want 6 && part_unshaped
echo "load average at end: $(loadavg)"
