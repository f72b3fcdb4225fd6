#!/usr/bin/env bash
# End-to-end: the in-tunnel DNS filter. Our tunnel (tools/tunnel_harness with a block list) in
# a client namespace, a wireguard-go server with dnsmasq on 10.99.0.53 behind it. dig and glibc
# in the client namespace ask through the tunnel; blocked names must be answered by the filter
# (and never reach dnsmasq), the rest by dnsmasq.
# Usage: dns_filter_netns.sh HARNESS
set -uo pipefail
HARNESS=$1
HERE=$(cd "$(dirname "$0")" && pwd)

source "$HERE/tunnel_lib.sh"
trap tn_cleanup EXIT
trap "exit 130" INT TERM
tn_require ip wg wireguard-go nft dnsmasq dig getent

DNS_IP=10.99.0.53
tn_setup
tn_start_wg_server
ip -n "$SNS" addr add $DNS_IP/32 dev lo

# dnsmasq answers every name it is asked with an address of its own, so an answer of 0.0.0.0
# can only come from the filter; --log-queries shows which names reached it.
DNSMASQ_LOG=$TN_DIR/dnsmasq.log
ip netns exec "$SNS" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
  --listen-address=$DNS_IP --bind-interfaces --user=root --pid-file= \
  --address=/example.com/10.1.2.5 --address=/test/10.1.2.6 \
  --log-queries --log-facility="$DNSMASQ_LOG" &
TN_PIDS+=($!)

printf '# blocked: every name below these\nAds.Example.COM.\ntracker.test\n' > "$TN_DIR/block.txt"
printf 'allowed.ads.example.com\n' > "$TN_DIR/allow.txt"
printf 'exempt.ads.example.com\n' > "$TN_DIR/exempt.txt"
mkfifo "$TN_DIR/control"
exec 3<>"$TN_DIR/control"

LOG=$TN_DIR/client.log
ip netns exec "$CNS" "$HARNESS" --private-key-file "$TN_DIR/client.key" \
  --peer-public-key "$(cat "$TN_DIR/server.pub")" --endpoint $SERVER_WG:$WG_PORT \
  --assigned-ip $CLIENT_TUN --dns $DNS_IP \
  --resolv-backup "$TN_DIR/resolv.backup" --resolved-socket "$TN_DIR/no-resolved" \
  --stats-interval-ms 200 \
  --dns-filter-block "$TN_DIR/block.txt" --dns-filter-allow "$TN_DIR/allow.txt" \
  --dns-filter-exempt "$TN_DIR/exempt.txt" <"$TN_DIR/control" >"$LOG" 2>&1 &
CLIENT_PID=$!
TN_PIDS+=($CLIENT_PID)
if ! tn_wait_for "$LOG" '^CONNECTED' 10; then
  fail "connect"; cat "$LOG"; exit 1
fi
pass "connected with the filter"

dig_in() { ip netns exec "$CNS" dig @$DNS_IP +tries=1 +time=3 "$@"; }
# Asked once through the tunnel until the handshake is done; this name is not blocked.
for i in $(seq 20); do dig_in +short warmup.test A | grep -q 10.1.2.6 && break; sleep 0.3; done
reached() { grep -q "query\[$2\] $1 from" "$DNSMASQ_LOG"; }
counter() {  # name -> last printed value
  grep '^DNSFILTER' "$LOG" | tail -1 | tr ' ' '\n' | grep "^$1=" | cut -d= -f2
}
wait_counters() {  # query_count blocked_count
  local i
  for i in $(seq 30); do
    [ "$(counter query_count)" = "$1" ] && [ "$(counter blocked_count)" = "$2" ] && return 0
    sleep 0.2
  done
  return 1
}
sleep 0.5  # the warm-up queries printed
Q0=$(counter query_count)
Q0=${Q0:-0}

echo "== blocked names answered in the tunnel"
OUT=$(dig_in ads.example.com A)
check "blocked A: 0.0.0.0" grep -qE '^ads\.example\.com\.\s+60\s+IN\s+A\s+0\.0\.0\.0' <<<"$OUT" || echo "$OUT"
check "blocked A: NOERROR" grep -q 'status: NOERROR' <<<"$OUT"
OUT=$(dig_in ads.example.com AAAA)
check "blocked AAAA: ::" grep -qE '^ads\.example\.com\.\s+60\s+IN\s+AAAA\s+::$' <<<"$OUT" || echo "$OUT"
OUT=$(dig_in ads.example.com MX)
check "blocked MX: NXDOMAIN" grep -q 'status: NXDOMAIN' <<<"$OUT" || echo "$OUT"
check "subdomain blocked" test "$(dig_in +short x.y.ads.example.com A)" = "0.0.0.0"
check "upper case blocked" test "$(dig_in +short ADS.EXAMPLE.COM A)" = "0.0.0.0"
check "second list entry blocked" test "$(dig_in +short a.tracker.test A)" = "0.0.0.0"
sleep 0.5
check "no blocked name reached dnsmasq" bash -c "! grep -qiE 'ads\.example\.com|tracker\.test' '$DNSMASQ_LOG'"

echo "== other names answered by dnsmasq"
check "allowed name answered by dnsmasq" test "$(dig_in +short allowed.ads.example.com A)" = "10.1.2.5"
check "exempt name answered by dnsmasq" test "$(dig_in +short x.exempt.ads.example.com A)" = "10.1.2.5"
check "unlisted name answered by dnsmasq" test "$(dig_in +short www.example.com A)" = "10.1.2.5"
sleep 0.3
check "allowed name in dnsmasq's log" reached allowed.ads.example.com A
check "exempt name in dnsmasq's log" reached x.exempt.ads.example.com A
check "a blocked name over TCP reaches dnsmasq" test "$(dig_in +tcp +short ads.example.com A)" = "10.1.2.5"

# Six UDP queries of blocked names, three of others; TCP is not looked at.
check "counters: 9 queries, 6 blocked" wait_counters $((Q0 + 9)) 6
echo "FIGURE dns_filter_counters $(grep '^DNSFILTER' "$LOG" | tail -1)"

echo "== glibc through resolv.conf"
check "resolv.conf points at the tunnel's DNS" bash -c "ip netns exec $CNS cat /etc/resolv.conf | grep -q '^nameserver $DNS_IP'"
GETENT=$(ip netns exec "$CNS" getent ahostsv4 glibc.ads.example.com)
check "getent ahostsv4 of a blocked name: 0.0.0.0" grep -q '^0\.0\.0\.0 ' <<<"$GETENT" || echo "$GETENT"

echo "== switched off"
echo "dns-filter off" >&3
tn_wait_for "$LOG" '^DNSFILTER off' 5
check "filter off: the name reaches dnsmasq" test "$(dig_in +short off.ads.example.com A)" = "10.1.2.5"
sleep 0.3
check "filter off: dnsmasq logged it" reached off.ads.example.com A
echo "dns-filter on" >&3
tn_wait_for "$LOG" '^DNSFILTER on' 5
check "filter on again: blocked" test "$(dig_in +short on.ads.example.com A)" = "0.0.0.0"

kill -INT $CLIENT_PID
for i in $(seq 100); do kill -0 $CLIENT_PID 2>/dev/null || break; sleep 0.1; done
check "client stopped" bash -c "! kill -0 $CLIENT_PID 2>/dev/null"
check "statistics printed with the counters" grep -q '^DNSFILTER query_count=' "$LOG"

if [ $FAILS -ne 0 ]; then
  echo "--- client log"; tail -40 "$LOG"
  echo "--- dnsmasq log"; tail -40 "$DNSMASQ_LOG"
  echo "$FAILS check(s) failed"
  exit 1
fi
echo "all checks passed"
