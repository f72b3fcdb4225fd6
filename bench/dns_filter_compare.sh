#!/usr/bin/env bash
# The in-tunnel DNS filter against a resolver across the tunnel, in one run, same namespaces:
#   (a) iperf3 through our tunnel with the filter on (84,000 hosts) vs off: throughput ratio;
#   (b) dnsperf on blocked names: filter on (answered in the client) vs filter off with dnsmasq
#       answering the same list (address=/host/0.0.0.0) behind the tunnel: queries/s and
#       median latency ratios.
# Usage: bench/dns_filter_compare.sh BUILD_DIR [dnsperf_seconds] [iperf_seconds] [rounds]
set -uo pipefail
BUILD=${1:?build dir}
DNSPERF_SECS=${2:-20}
IPERF_SECS=${3:-8}
ROUNDS=${4:-2}
HARNESS=$BUILD/tools/tunnel_harness/tunnel_harness
HERE=$(cd "$(dirname "$0")" && pwd)
LISTS=${LISTS:-/usr/share/chromium/extensions/ublock-origin/assets/thirdparties/easylist}
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 1; }
[ -x "$HARNESS" ] || { echo "build tunnel_harness first"; exit 1; }
for t in dnsmasq dnsperf iperf3 wireguard-go; do command -v $t >/dev/null || { echo "$t missing (scripts/setup)"; exit 1; }; done

source "$HERE/../tests/netns/tunnel_lib.sh"
trap tn_cleanup EXIT
trap "exit 130" INT TERM
DNS_IP=10.99.0.53
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

tn_setup
tn_start_wg_server
ip -n "$SNS" addr add $DNS_IP/32 dev lo

# The plain "||host^" rules of the two lists, as the filter's block list and as dnsmasq's.
cat "$LISTS/easylist.txt" "$LISTS/easyprivacy.txt" | tr -d '\r' |
  sed -n 's/^||\([^/^$*|]*\)\^$/\1/p' | sort -u > "$TN_DIR/block.txt"
HOSTS=$(wc -l < "$TN_DIR/block.txt")
sed 's|.*|address=/&/0.0.0.0|' "$TN_DIR/block.txt" > "$TN_DIR/dnsmasq.conf"
# dnsperf's queries: blocked names spread over the list.
awk 'NR % 40 == 1 { print $0 " A" }' "$TN_DIR/block.txt" > "$TN_DIR/queries.txt"
echo "block list: $HOSTS hosts; dnsperf cycles through $(wc -l < "$TN_DIR/queries.txt") of them"

ip netns exec "$SNS" dnsmasq --keep-in-foreground --conf-file="$TN_DIR/dnsmasq.conf" --no-resolv --no-hosts \
  --listen-address=$DNS_IP --bind-interfaces --user=root --pid-file= --cache-size=10000 \
  > "$TN_DIR/dnsmasq.log" 2>&1 &
TN_PIDS+=($!)
ip netns exec "$SNS" iperf3 -s -B $SERVER_TUN > "$TN_DIR/iperf-server.log" 2>&1 &
TN_PIDS+=($!)

mkfifo "$TN_DIR/control"
exec 3<>"$TN_DIR/control"
LOG=$TN_DIR/client.log
ip netns exec "$CNS" "$HARNESS" --private-key-file "$TN_DIR/client.key" \
  --peer-public-key "$(cat "$TN_DIR/server.pub")" --endpoint $SERVER_WG:$WG_PORT \
  --assigned-ip $CLIENT_TUN --resolved-socket "$TN_DIR/none" --resolv-backup "$TN_DIR/resolv.backup" \
  --stats-interval-ms 100000 --dns-filter-block "$TN_DIR/block.txt" <"$TN_DIR/control" >"$LOG" 2>&1 &
TN_PIDS+=($!)
tn_wait_for "$LOG" '^CONNECTED' 20 || { echo "client did not connect"; cat "$LOG"; exit 1; }
for i in $(seq 50); do ip netns exec "$CNS" ping -c1 -W1 $SERVER_TUN >/dev/null 2>&1 && break; done
# dnsmasq ready across the tunnel
for i in $(seq 50); do ip netns exec "$CNS" dig @$DNS_IP +short +tries=1 +time=1 warmup.invalid >/dev/null 2>&1 && break; sleep 0.2; done

filter() {  # on|off
  local n
  n=$(grep -c "^DNSFILTER $1" "$LOG")
  echo "dns-filter $1" >&3
  for i in $(seq 50); do [ "$(grep -c "^DNSFILTER $1" "$LOG")" -gt "$n" ] && return 0; sleep 0.1; done
  echo "the harness did not switch the filter $1"; exit 1
}
iperf_mbps() {
  ip netns exec "$CNS" iperf3 -c $SERVER_TUN -t "$IPERF_SECS" -J 2>/dev/null |
    python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.1f" % (d["end"]["sum_received"]["bits_per_second"]/1e6))'
}
dnsperf_run() {  # -> "qps median_ms"
  ip netns exec "$CNS" dnsperf -s $DNS_IP -d "$TN_DIR/queries.txt" -l "$DNSPERF_SECS" -t 2 -v > "$TN_DIR/dnsperf.out" 2>&1
  local qps median
  qps=$(sed -n 's/^ *Queries per second: *\([0-9.]*\).*/\1/p' "$TN_DIR/dnsperf.out")
  median=$(awk '/^> NOERROR / { print $5 }' "$TN_DIR/dnsperf.out" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) printf "%.3f", 1000 * v[int((NR + 1) / 2)]; else print "nan" }')
  echo "$qps $median"
}

echo "== (a) iperf3 through the tunnel, ${IPERF_SECS} s per run, filter on and off alternating"
ON=(); OFF=()
for r in $(seq "$ROUNDS"); do
  filter on;  ON+=("$(iperf_mbps)")
  filter off; OFF+=("$(iperf_mbps)")
  echo "round $r: on ${ON[-1]} Mbit/s, off ${OFF[-1]} Mbit/s"
done

echo "== (b) dnsperf ${DNSPERF_SECS} s on blocked names"
filter on
read -r QPS_ON MED_ON <<<"$(dnsperf_run)"
grep -q '^ *Queries lost: *0 ' "$TN_DIR/dnsperf.out" || grep '^ *Queries lost' "$TN_DIR/dnsperf.out"
echo "filter on (answered in the client):   $QPS_ON queries/s, median latency $MED_ON ms"
filter off
read -r QPS_OFF MED_OFF <<<"$(dnsperf_run)"
grep -q '^ *Queries lost: *0 ' "$TN_DIR/dnsperf.out" || grep '^ *Queries lost' "$TN_DIR/dnsperf.out"
echo "filter off (dnsmasq behind the tunnel): $QPS_OFF queries/s, median latency $MED_OFF ms"

python3 - "${ON[*]}" "${OFF[*]}" "$QPS_ON" "$QPS_OFF" "$MED_ON" "$MED_OFF" <<'EOF'
import sys
on = [float(x) for x in sys.argv[1].split()]
off = [float(x) for x in sys.argv[2].split()]
qon, qoff, mon, moff = map(float, sys.argv[3:7])
print("iperf3 filter on / off:        %.3f  (mean %.1f vs %.1f Mbit/s)" % (sum(on) / sum(off), sum(on) / len(on), sum(off) / len(off)))
print("dnsperf queries/s on / off:    %.2fx" % (qon / qoff))
print("dnsperf median latency on/off: %.2fx" % (mon / moff))
EOF
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
