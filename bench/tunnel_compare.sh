#!/usr/bin/env bash
# Side-by-side tunnel throughput in one run, same namespaces, same iperf3:
#   (a) our client      <-> wireguard-go server   vs  wireguard-go client <-> wireguard-go server
#   (b) our client      <-> our engine (responder) vs  wireguard-go on both ends
# Prints single-stream TCP throughput (client -> server) and the client process's CPU time per
# GB carried, then the ratios. Usage: bench/tunnel_compare.sh BUILD_DIR [seconds] [rounds]
set -uo pipefail
BUILD=${1:?build dir}
SECS=${2:-6}
ROUNDS=${3:-3}
HARNESS=$BUILD/tools/tunnel_harness/tunnel_harness
HERE=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 1; }
[ -x "$HARNESS" ] || { echo "build tunnel_harness first"; exit 1; }

source "$HERE/../tests/netns/tunnel_lib.sh"
trap tn_cleanup EXIT
trap "exit 130" INT TERM
tn_setup
SERVER_PUB=$(cat "$TN_DIR/server.pub")
CLIENT_PUB=$(cat "$TN_DIR/client.pub")

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)

stop_pid() { kill "$1" 2>/dev/null; wait "$1" 2>/dev/null; }

start_wg_server() {
  tn_start_wg_server
  WG_SERVER_PID=${TN_PIDS[-1]}
}
stop_wg_server() {
  stop_pid "$WG_SERVER_PID"
  for i in $(seq 30); do ip -n "$SNS" link show $WG_IF >/dev/null 2>&1 || break; sleep 0.1; done
}
start_our_server() {
  ip netns exec "$SNS" "$HARNESS" --responder --listen-address $SERVER_WG --listen-port $WG_PORT --private-key-file "$TN_DIR/server.key" \
    --peer-public-key "$CLIENT_PUB" --assigned-ip $SERVER_TUN --stats-interval-ms 100000 > "$TN_DIR/our-server.log" 2>&1 &
  OUR_SERVER_PID=$!
  TN_PIDS+=($OUR_SERVER_PID)
  tn_wait_for "$TN_DIR/our-server.log" LISTENING 10
  ip -n "$SNS" route replace $CLIENT_TUN/32 dev utun99
}
start_our_client() {
  ip netns exec "$CNS" "$HARNESS" --private-key-file "$TN_DIR/client.key" --peer-public-key "$SERVER_PUB" \
    --endpoint $SERVER_WG:$WG_PORT --assigned-ip $CLIENT_TUN --resolved-socket "$TN_DIR/none" --tunnel-record "$TN_DIR/record" \
    --stats-interval-ms 100000 > "$TN_DIR/our-client.log" 2>&1 &
  CLIENT_PID=$!
  TN_PIDS+=($CLIENT_PID)
  tn_wait_for "$TN_DIR/our-client.log" '^CONNECTED' 10
}
start_wg_client() {
  ip netns exec "$CNS" env WG_PROCESS_FOREGROUND=1 wireguard-go -f cvwc$TN_ID > "$TN_DIR/wg-client.log" 2>&1 &
  CLIENT_PID=$!
  TN_PIDS+=($CLIENT_PID)
  for i in $(seq 50); do ip -n "$CNS" link show cvwc$TN_ID >/dev/null 2>&1 && break; sleep 0.1; done
  ip netns exec "$CNS" wg set cvwc$TN_ID private-key "$TN_DIR/client.key" \
    peer "$SERVER_PUB" endpoint $SERVER_WG:$WG_PORT allowed-ips 0.0.0.0/0
  ip -n "$CNS" addr add $CLIENT_TUN/32 dev cvwc$TN_ID
  ip -n "$CNS" link set cvwc$TN_ID mtu 1420 up
  ip -n "$CNS" route add $SERVER_TUN/32 dev cvwc$TN_ID
}

# One iperf3 run through the tunnel: prints "Mbit/s cpu_s_per_GB".
measure() {
  for i in $(seq 20); do ip netns exec "$CNS" ping -c 1 -W 1 $SERVER_TUN >/dev/null 2>&1 && break; done
  local t0 t1 json
  t0=$(cpu_ticks "$CLIENT_PID")
  json=$(ip netns exec "$CNS" iperf3 -c $SERVER_TUN -t "$SECS" -J 2>/dev/null)
  t1=$(cpu_ticks "$CLIENT_PID")
  python3 - "$t0" "$t1" "$HZ" <<PY
import json, sys
d = json.loads('''$json''')
t0, t1, hz = map(float, sys.argv[1:4])
bits = d["end"]["sum_received"]["bits_per_second"]
sent = d["end"]["sum_sent"]["bytes"]
cpu = (t1 - t0) / hz
print("%.1f %.2f" % (bits / 1e6, cpu / (sent / 1e9)))
PY
}

ip netns exec "$SNS" iperf3 -s > "$TN_DIR/iperf-server.log" 2>&1 &
TN_PIDS+=($!)

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
echo "load average at start: $(loadavg)"
declare -a A_OURS A_WG B_OURS
for r in $(seq "$ROUNDS"); do
  start_wg_server
  start_our_client;  A_OURS+=("$(measure)"); stop_pid "$CLIENT_PID"
  start_wg_client;   A_WG+=("$(measure)");   stop_pid "$CLIENT_PID"; ip -n "$CNS" link del cvwc$TN_ID 2>/dev/null
  stop_wg_server
  start_our_server
  start_our_client;  B_OURS+=("$(measure)"); stop_pid "$CLIENT_PID"
  stop_pid "$OUR_SERVER_PID"
  echo "round $r: (a) ours ${A_OURS[-1]} | wireguard-go ${A_WG[-1]} | (b) ours both ends ${B_OURS[-1]}   [Mbit/s cpu_s/GB]"
done

echo "load average at end: $(loadavg)"
python3 - "${A_OURS[@]}" -- "${A_WG[@]}" -- "${B_OURS[@]}" <<'PY'
import statistics, sys
args = sys.argv[1:]
groups, cur = [], []
for a in args:
    if a == "--":
        groups.append(cur); cur = []
    else:
        cur.append(a)
groups.append(cur)
def parse(g):
    vals = [tuple(map(float, x.split())) for x in g if x.strip()]
    return statistics.median(v[0] for v in vals), statistics.median(v[1] for v in vals)
ours_a, wg, ours_b = map(parse, groups)
print("median (a) ours client <-> wireguard-go server: %.0f Mbit/s, client %.2f CPU-s/GB" % ours_a)
print("median      wireguard-go client <-> server:      %.0f Mbit/s, client %.2f CPU-s/GB" % wg)
print("median (b) ours on both ends:                    %.0f Mbit/s, client %.2f CPU-s/GB" % ours_b)
print("(a) throughput ratio ours/wireguard-go: %.2f" % (ours_a[0] / wg[0]))
print("(a) client CPU per GB ratio ours/wireguard-go: %.2f" % (ours_a[1] / wg[1]))
print("(b) throughput ratio ours-both/wireguard-go-both: %.2f" % (ours_b[0] / wg[0]))
PY
