#!/usr/bin/env bash
# The page's commands end to end: the command harness, the stand-in backend and the client side
# of the tunnel in a client namespace, a wireguard-go relay in a server namespace.
#   login -> fetch_servers -> connect -> ping through utun99 -> status bytes grow -> disconnect
#   -> routes and DNS back, session terminated; then 20 cycles leave nothing behind.
# Usage: commands_netns.sh COMMAND_HARNESS STANDIN_BACKEND
set -uo pipefail
HARNESS=$1
STANDIN=$2
HERE=$(cd "$(dirname "$0")" && pwd)

source "$HERE/tunnel_lib.sh"
trap tn_cleanup EXIT
trap "exit 130" INT TERM
tn_require ip wg wireguard-go nft ping python3 curl

tn_setup
tn_start_wg_server
ORIG_RESOLV=$(cat "/etc/netns/$CNS/resolv.conf")
ORIG_ROUTES=$(ip -n "$CNS" route show)

# The stand-in on the client namespace's loopback, handing out this relay.
ip netns exec "$CNS" "$STANDIN" --port-file "$TN_DIR/standin.port" \
  --server-public-key "$(cat "$TN_DIR/server.pub")" --endpoint $SERVER_WG:$WG_PORT \
  --assigned-ip $CLIENT_TUN --dns "10.99.0.53" > "$TN_DIR/standin.log" 2>&1 &
TN_PIDS+=($!)
for i in $(seq 50); do [ -s "$TN_DIR/standin.port" ] && break; sleep 0.1; done
PORT=$(cat "$TN_DIR/standin.port")
BASE=http://127.0.0.1:$PORT

# The harness reads JSON lines from a FIFO and writes replies and events to a file.
mkdir -p "$TN_DIR/keychain" "$TN_DIR/data"
chmod 700 "$TN_DIR/keychain"
# The relay knows the client's key from the set-up: the client's keychain starts with it.
(umask 077; printf %s "$(cat "$TN_DIR/client.key")" > "$TN_DIR/keychain/corvane.wg_private_key")
mkfifo "$TN_DIR/in"
ip netns exec "$CNS" env CORVANE_BACKEND_URL=$BASE CORVANE_BACKEND_ANON_KEY=standin-anon-key \
  CORVANE_KEYCHAIN_DIR="$TN_DIR/keychain" XDG_DATA_HOME="$TN_DIR/data" \
  CORVANE_HARNESS_RESOLV_BACKUP="$TN_DIR/resolv.backup" CORVANE_HARNESS_RESOLVED_SOCKET="$TN_DIR/no-resolved" \
  CORVANE_HARNESS_TUNNEL_RECORD="$TN_DIR/tunnel-routes" \
  CORVANE_HEARTBEAT_MS=500 \
  "$HARNESS" < "$TN_DIR/in" > "$TN_DIR/out" 2> "$TN_DIR/harness.log" &
HARNESS_PID=$!
TN_PIDS+=($HARNESS_PID)
exec 7> "$TN_DIR/in"

ID=0
# call COMMAND [ARGS_JSON]: sends one call and sets R to its reply line (10 s at most).
call() {
  ID=$((ID + 1))
  echo "{\"id\":$ID,\"command\":\"$1\",\"args\":${2:-{\}}}" >&7
  local i
  R="{\"id\":$ID,\"err\":\"no reply\"}"
  for i in $(seq 100); do
    if grep -q "^{\"id\":$ID," "$TN_DIR/out"; then R=$(grep -m1 "^{\"id\":$ID," "$TN_DIR/out"); return 0; fi
    sleep 0.1
  done
}
field() { python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(eval(sys.argv[2], {"d": d}))' "$1" "$2" 2>/dev/null; }
terminations() { ip netns exec "$CNS" curl -s "$BASE/__control/requests" | python3 -c '
import json,sys
print(sum(1 for r in json.load(sys.stdin) if r.get("method")=="PATCH" and "terminated" in r.get("body","")))' 2>/dev/null; }

echo "== one session"
call login '{"email":"demo@corvane.test","password":"demo-password"}'
check "login" test "$(field "$R" 'd["ok"]["email"]')" = "demo@corvane.test"
call fetch_servers
check "servers fetched" test "$(field "$R" 'len(d["ok"])')" -ge 1
T0=$(date +%s.%N)
call connect '{}'
check "connect replies the connection" test "$(field "$R" 'd["ok"]["assigned_ip"]')" = "$CLIENT_TUN"
check "events connecting then connected" bash -c "grep -o '\"payload\":\"connect[a-z]*\"' '$TN_DIR/out' | tr '\n' ' ' | grep -q 'connecting.*connected'"
OK=0
for i in $(seq 15); do ip netns exec "$CNS" ping -c 1 -W 1 $SERVER_TUN >/dev/null 2>&1 && { OK=1; break; }; done
check "ping through utun99" test $OK -eq 1
echo "FIGURE connect_to_first_ping_s $(python3 -c "print(round($(date +%s.%N)-$T0,2))")"
check "DNS points into the tunnel" bash -c "ip netns exec $CNS cat /etc/resolv.conf | grep -q '^nameserver 10.99.0.53'"
call get_connection_status; S1=$R
ip netns exec "$CNS" ping -c 5 -i 0.2 -s 1000 -W 2 $SERVER_TUN >/dev/null 2>&1
call get_connection_status; S2=$R
check "status says connected" test "$(field "$S2" 'd["ok"]["state"]')" = connected
check "bytes sent grow" test "$(field "$S2" 'd["ok"]["stats"]["bytes_tx"]')" -gt "$(field "$S1" 'd["ok"]["stats"]["bytes_tx"]')"
check "bytes received grow" test "$(field "$S2" 'd["ok"]["stats"]["bytes_rx"]')" -gt "$(field "$S1" 'd["ok"]["stats"]["bytes_rx"]')"
sleep 1.2
check "heartbeats reach the backend" bash -c "ip netns exec $CNS curl -s $BASE/__control/requests | grep -q last_handshake"
D0=$(date +%s.%N)
call disconnect
check "disconnect replies null" test "$(field "$R" 'd["ok"]')" = None
echo "FIGURE disconnect_reply_ms $(python3 -c "print(round(($(date +%s.%N)-$D0)*1000))")"
check "routes back as before" test "$(ip -n "$CNS" route show)" = "$ORIG_ROUTES"
check "resolv.conf restored" test "$(cat "/etc/netns/$CNS/resolv.conf")" = "$ORIG_RESOLV"
check "utun99 gone" bash -c "! ip -n $CNS link show utun99 >/dev/null 2>&1"
check "session terminated" test "$(terminations)" -eq 1
sleep 1
call __heartbeats
check "no heartbeat left" test "$(field "$R" 'd["ok"]')" -eq 0

echo "== 20 cycles"
CYC_OK=0
for c in $(seq 20); do
  call connect '{}'; A=$R; call disconnect; B=$R
  [ "$(field "$A" '"ok" in d')" = True ] && [ "$(field "$B" 'd.get("ok", 1)')" = None ] && CYC_OK=$((CYC_OK + 1))
done
check "20 connect/disconnect cycles" test $CYC_OK -eq 20
sleep 1
check "routes back after the cycles" test "$(ip -n "$CNS" route show)" = "$ORIG_ROUTES"
check "resolv.conf restored after the cycles" test "$(cat "/etc/netns/$CNS/resolv.conf")" = "$ORIG_RESOLV"
check "every session terminated" test "$(terminations)" -eq 21
call __heartbeats
check "no heartbeat task left after the cycles" test "$(field "$R" 'd["ok"]')" -eq 0
call logout
check "logout" test "$(field "$R" 'd["ok"]')" = None

echo "== local interfaces"
# veth pairs with both ends inside the client namespace: nothing leaves it. (The peers carry
# no IPv4 address, so they are never listed.)
for n in eth7 ens9 wg0 WG0; do
  ip -n "$CNS" link add $n type veth peer name ${n}p
  ip -n "$CNS" link set $n up
done
ip -n "$CNS" addr add 10.123.0.1/24 dev eth7
ip -n "$CNS" addr add 10.123.1.1/24 dev eth7
ip -n "$CNS" addr add fd00:7b::1/64 dev ens9 nodad
ip -n "$CNS" addr add 10.124.0.1/24 dev wg0
ip -n "$CNS" addr add 10.125.0.1/24 dev WG0
call get_local_interfaces
LISTED=$(field "$R" '" ".join(i["name"]+"="+i["interface_type"]+"/"+i["ip"] for i in d["ok"])')
echo "listed: $LISTED"
check "two IPv4 addresses: listed once, with the first" bash -c "grep -q 'eth7=Ethernet/10.123.0.1' <<<'$LISTED' && ! grep -q '10.123.1.1' <<<'$LISTED'"
check "IPv6 only: not listed" bash -c "! grep -q 'ens9' <<<'$LISTED'"
check "wg0 skipped, WG0 listed" bash -c "! grep -q 'wg0=' <<<'$LISTED' && grep -q 'WG0=Unknown/10.125.0.1' <<<'$LISTED'"
check "loopback skipped" bash -c "! grep -q '127.0.0.1' <<<'$LISTED'"

exec 7>&-
for i in $(seq 50); do kill -0 $HARNESS_PID 2>/dev/null || break; sleep 0.1; done
[ $FAILS -eq 0 ] || { echo "--- harness log"; tail -30 "$TN_DIR/harness.log"; }
echo "$((FAILS == 0 ? 1 : 0)) passed, $FAILS failed"
[ $FAILS -eq 0 ]
