#!/usr/bin/env bash
# End-to-end: our TunnelManager (tools/tunnel_harness) in a client namespace against a
# wireguard-go server in a server namespace. Prints its figures as it goes.
# Usage: tunnel_netns.sh HARNESS
set -uo pipefail
HARNESS=$1
HERE=$(cd "$(dirname "$0")" && pwd)

source "$HERE/tunnel_lib.sh"
trap tn_cleanup EXIT
trap "exit 130" INT TERM
tn_require ip wg wireguard-go iperf3 nft ping python3

start_client() {  # endpoint log
  ip netns exec "$CNS" "$HARNESS" "${CLIENT_FLAGS[@]}" --endpoint "$1" > "$2" 2>&1 &
  CLIENT_PID=$!
  TN_PIDS+=($CLIENT_PID)
}
stop_client() {
  kill -INT "$CLIENT_PID" 2>/dev/null
  local i
  for i in $(seq 150); do kill -0 "$CLIENT_PID" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$CLIENT_PID" 2>/dev/null; then
    fail "client did not stop within 15 s of SIGINT"
    kill -9 "$CLIENT_PID"
  fi
  wait "$CLIENT_PID"
}
last_stat() {  # log field
  grep '^STATS' "$1" | tail -1 | tr ' ' '\n' | grep "^$2=" | cut -d= -f2
}
iperf_mbps() {  # seconds -> Mbit/s received
  ip netns exec "$CNS" iperf3 -c $SERVER_TUN -t "$1" -J 2>/dev/null |
    python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.1f" % (d["end"]["sum_received"]["bits_per_second"]/1e6))' 2>/dev/null
}

tn_setup
tn_start_wg_server
CLIENT_FLAGS=(--private-key-file "$TN_DIR/client.key" --peer-public-key "$(cat "$TN_DIR/server.pub")"
              --assigned-ip $CLIENT_TUN --dns "10.99.0.53,not-an-ip;rm,1.1.1.1"
              --resolv-backup "$TN_DIR/resolv.backup" --resolved-socket "$TN_DIR/no-resolved"
              --tunnel-record "$TN_DIR/tunnel.record" --stats-interval-ms 300)
ip netns exec "$SNS" iperf3 -s -B $SERVER_TUN > "$TN_DIR/iperf-server.log" 2>&1 &
TN_PIDS+=($!)
ORIG_RESOLV=$(cat "/etc/netns/$CNS/resolv.conf")
ORIG_ROUTES=$(ip -n "$CNS" route show)

echo "== connect, routes, DNS, traffic, statistics"
LOG=$TN_DIR/client.log
start_client $SERVER_WG:$WG_PORT "$LOG"
check "connect reported" tn_wait_for "$LOG" '^CONNECTED' 10
check "route 0.0.0.0/1 into utun99" bash -c "ip -n $CNS route show 0.0.0.0/1 | grep -q 'dev utun99'"
check "route 128.0.0.0/1 into utun99" bash -c "ip -n $CNS route show 128.0.0.0/1 | grep -q 'dev utun99'"
check "host route to the server via the old gateway" \
  bash -c "ip -n $CNS route show $SERVER_WG/32 | grep -q 'via 10.98.0.1 dev veth0'"
check "utun99 has MTU 1420" bash -c "ip -n $CNS link show utun99 | grep -q 'mtu 1420'"
check "resolv.conf points at the tunnel's DNS" bash -c "ip netns exec $CNS cat /etc/resolv.conf | grep -q '^nameserver 10.99.0.53'"
check "a DNS entry that is no address is skipped" bash -c "! ip netns exec $CNS cat /etc/resolv.conf | grep -q 'not-an-ip'"
check "the skip is logged" grep -q 'Skipping DNS server that is not an IP address' "$LOG"
T0=$(date +%s.%N)
FIRST=0
for i in $(seq 15); do
  if ip netns exec "$CNS" ping -c 1 -W 1 $SERVER_TUN >/dev/null 2>&1; then FIRST=1; break; fi
done
check "first packet through the tunnel within 15 s" test $FIRST -eq 1
echo "FIGURE first_ping_after_connect_s $(python3 -c "print(round($(date +%s.%N)-$T0,2))")"
PING=$(ip netns exec "$CNS" ping -c 5 -i 0.2 -W 2 $SERVER_TUN)
check "ping through the tunnel" grep -q ' 0% packet loss' <<<"$PING" || { echo "$PING"; tail -30 "$LOG"; }
echo "FIGURE ping_rtt_ms $(grep -o 'rtt .*' <<<"$PING")"
TX0=$(last_stat "$LOG" bytes_tx); RX0=$(last_stat "$LOG" bytes_rx)
MBPS=$(iperf_mbps 3)
check "iperf3 through the tunnel" test -n "$MBPS"
echo "FIGURE iperf3_tcp_mbps ${MBPS:-none}"
sleep 0.7
TX1=$(last_stat "$LOG" bytes_tx); RX1=$(last_stat "$LOG" bytes_rx)
echo "FIGURE stats before_iperf tx=$TX0 rx=$RX0 after_iperf tx=$TX1 rx=$RX1"
check "bytes_tx grows with traffic" test "${TX1:-0}" -gt $(( ${TX0:-0} + 1000000 ))
check "bytes_rx grows with traffic" test "${RX1:-0}" -gt "${RX0:-0}"
check "duration is counted" test "$(last_stat "$LOG" duration_secs)" -ge 1
stop_client
check "disconnect reported" grep -q '^DISCONNECTED' "$LOG"
check "utun99 removed" bash -c "! ip -n $CNS link show utun99 >/dev/null 2>&1"
check "tunnel routes removed" bash -c "test -z \"\$(ip -n $CNS route show 0.0.0.0/1; ip -n $CNS route show 128.0.0.0/1; ip -n $CNS route show $SERVER_WG/32)\""
check "resolv.conf restored" bash -c "test \"\$(ip netns exec $CNS cat /etc/resolv.conf)\" = '$ORIG_RESOLV'"
check "no DNS backup left behind" test ! -e "$TN_DIR/resolv.backup"

echo "== kill -9 while connected, then what the next start cleans up"
CRASH=$TN_DIR/crash.log
start_client $SERVER_WG:$WG_PORT "$CRASH"
check "connected before the crash" tn_wait_for "$CRASH" '^CONNECTED' 10
check "tunnel record kept while connected" test -s "$TN_DIR/tunnel.record"
kill -9 "$CLIENT_PID"; wait "$CLIENT_PID" 2>/dev/null
check "the crash left the server route behind" \
  bash -c "ip -n $CNS route show $SERVER_WG/32 | grep -q 'via 10.98.0.1 dev veth0'"
check "the crash left the tunnel's DNS behind" bash -c "ip netns exec $CNS cat /etc/resolv.conf | grep -q '^nameserver 10.99.0.53'"
ip netns exec "$CNS" "$HARNESS" --clean-stale "${CLIENT_FLAGS[@]}" > "$TN_DIR/clean.log" 2>&1
check "start-up clean-up ran" grep -q '^CLEANED' "$TN_DIR/clean.log"
check "routes as before the connect" test "$(ip -n $CNS route show)" = "$ORIG_ROUTES"
check "resolv.conf as before the connect" bash -c "test \"\$(ip netns exec $CNS cat /etc/resolv.conf)\" = '$ORIG_RESOLV'"
check "no DNS backup or tunnel record left" test ! -e "$TN_DIR/resolv.backup" -a ! -e "$TN_DIR/tunnel.record"
ip netns exec "$CNS" "$HARNESS" --clean-stale "${CLIENT_FLAGS[@]}" > "$TN_DIR/clean2.log" 2>&1
check "a clean start changes nothing" bash -c "grep -q '^CLEANED' '$TN_DIR/clean2.log' && test \"\$(ip -n $CNS route show)\" = '$ORIG_ROUTES'"
[ $FAILS -eq 0 ] || cat "$TN_DIR/clean.log"

echo "== no gateway: the tunnel socket is pinned to the device"
ip -n "$CNS" route replace default dev veth0
PIN=$TN_DIR/pinned.log
start_client $SERVER_WG:$WG_PORT "$PIN"
tn_wait_for "$PIN" '^CONNECTED' 10
check "socket pinned to veth0" grep -q 'Tunnel socket pinned to device device=veth0' "$PIN"
check "no host route without a gateway" test -z "$(ip -n $CNS route show $SERVER_WG/32)"
OK=0
for i in $(seq 10); do ip netns exec "$CNS" ping -c 1 -W 1 $SERVER_TUN >/dev/null 2>&1 && { OK=1; break; }; done
check "traffic flows with the pinned socket" test $OK -eq 1
stop_client
ip -n "$CNS" route replace default via 10.98.0.1 dev veth0

echo "== a route tool that cannot run fails the connect"
NOIP=$TN_DIR/noip.log
ip netns exec "$CNS" env PATH=/nonexistent "$HARNESS" "${CLIENT_FLAGS[@]}" --endpoint $SERVER_WG:$WG_PORT > "$NOIP" 2>&1
check "connect fails" grep -q '^CONNECT FAILED Tunnel error: Failed to set VPN routes' "$NOIP"
check "utun99 closed after the failed connect" bash -c "! ip -n $CNS link show utun99 >/dev/null 2>&1"
check "resolv.conf untouched by the failed connect" bash -c "test \"\$(ip netns exec $CNS cat /etc/resolv.conf)\" = '$ORIG_RESOLV'"

echo "== 20 connect/disconnect cycles"
CYC=$TN_DIR/cycles.log
ip netns exec "$CNS" "$HARNESS" "${CLIENT_FLAGS[@]}" --endpoint $SERVER_WG:$WG_PORT --cycles 20 \
  --cycle-check "ping -c 1 -W 3 $SERVER_TUN" > "$CYC" 2>&1
RC=$?
check "20 cycles in a row" test $RC -eq 0 -a "$(grep -c '^CYCLE .* ok' "$CYC")" -eq 20
grep '^CYCLE' "$CYC" | awk '{for(i=1;i<=NF;i++) if ($i ~ /^ms=/) {split($i,a,"="); s+=a[2]; n++}} END {if (n) printf "FIGURE cycle_ms_avg %.0f over %d cycles\n", s/n, n}'
[ $RC -eq 0 ] || grep -E 'CYCLE|WARN|ERROR' "$CYC" | tail -20

echo "== server appears 7 s after connect"
kill "${TN_PIDS[0]}" 2>/dev/null; wait "${TN_PIDS[0]}" 2>/dev/null
for i in $(seq 30); do ip -n "$SNS" link show $WG_IF >/dev/null 2>&1 || break; sleep 0.1; done
LATE=$TN_DIR/late.log
start_client $SERVER_WG:$WG_PORT "$LATE"
tn_wait_for "$LATE" '^CONNECTED' 10
sleep 7
tn_start_wg_server
T0=$(date +%s.%N)
OK=0
for i in $(seq 40); do
  if ip netns exec "$CNS" ping -c 1 -W 1 $SERVER_TUN >/dev/null 2>&1; then OK=1; break; fi
done
T1=$(date +%s.%N)
check "handshake completes with a late server" test $OK -eq 1
echo "FIGURE late_server_first_ping_after_s $(python3 -c "print(round($T1-$T0,1))")"
check "late start logged no fatal error" bash -c "! grep -q 'ERROR' '$LATE'"
stop_client

echo "== 2% loss and 30 ms delay"
IMPAIR_MODE=netem
if ip netns exec "$CNS" tc qdisc add dev veth0 root netem delay 30ms loss 2% 2>/dev/null &&
   ip netns exec "$SNS" tc qdisc add dev veth0 root netem delay 30ms loss 2% 2>/dev/null; then
  ENDPOINT=$SERVER_WG:$WG_PORT
else
  # This kernel has no netem: a relay in the server namespace delays and drops instead.
  IMPAIR_MODE=relay
  ip netns exec "$CNS" tc qdisc del dev veth0 root 2>/dev/null
  ip netns exec "$SNS" python3 "$HERE/udp_impair.py" $SERVER_WG 51900 127.0.0.1 $WG_PORT 30 2 > "$TN_DIR/relay.log" 2>&1 &
  TN_PIDS+=($!)
  tn_wait_for "$TN_DIR/relay.log" 'relay ready' 10
  ENDPOINT=$SERVER_WG:51900
fi
echo "FIGURE impairment_mode $IMPAIR_MODE (30 ms each way, 2% loss each way)"
LOSSY=$TN_DIR/lossy.log
start_client $ENDPOINT "$LOSSY"
tn_wait_for "$LOSSY" '^CONNECTED' 10
for i in $(seq 20); do ip netns exec "$CNS" ping -c 1 -W 1 $SERVER_TUN >/dev/null 2>&1 && break; done
LMBPS=$(iperf_mbps 5)
check "TCP through a lossy, slow path" test -n "$LMBPS"
echo "FIGURE iperf3_tcp_mbps_lossy ${LMBPS:-none}"
stop_client

echo "$FAILS failed checks"
[ $FAILS -eq 0 ]
