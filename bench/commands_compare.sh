#!/usr/bin/env bash
# The connection commands' latency in one run, namespaces of its own (root):
#   connect -> first ping answered through the tunnel, against `wg-quick up` (userspace
#   wireguard-go) + the same ping to the same relay; disconnect -> "disconnected";
#   get_connection_status while the stand-in holds the first heartbeat and a disconnect is
#   under way.
# The set-up is the commands' namespace test's: tools/command_harness (the real dispatcher and
# objects) and tools/standin_backend on the client namespace's loopback, a wireguard-go relay in
# the server namespace. bench/commands_bench.py does the timing.
# Usage: bench/commands_compare.sh [BUILD_DIR (build)] [CYCLES (20)]
#   CORVANE_LOG=info bench/commands_compare.sh ... also prints the median time of each logged
#   connect and disconnect step.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-$HERE/../build}" && pwd) || { echo "no build directory"; exit 1; }
CYCLES=${2:-20}
HARNESS=$BUILD/tools/command_harness/command_harness
STANDIN=$BUILD/tools/standin_backend/standin_backend
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 1; }
for f in "$HARNESS" "$STANDIN"; do [ -x "$f" ] || { echo "missing $f: run make build first"; exit 1; }; done
for t in ip wg wg-quick wireguard-go nft ping python3; do
  command -v $t >/dev/null || { echo "$t not installed: run scripts/setup"; exit 1; }
done
[ -e /sys/module/wireguard ] && echo "note: the kernel's WireGuard module is loaded, so wg-quick uses it, not wireguard-go"

source "$HERE/../tests/netns/tunnel_lib.sh"
trap tn_cleanup EXIT
trap "exit 130" INT TERM

echo "uptime before: $(uptime)"
tn_setup
tn_start_wg_server

ip netns exec "$CNS" "$STANDIN" --port-file "$TN_DIR/standin.port" \
  --server-public-key "$(cat "$TN_DIR/server.pub")" --endpoint $SERVER_WG:$WG_PORT \
  --assigned-ip $CLIENT_TUN --dns "10.99.0.53" > "$TN_DIR/standin.log" 2>&1 &
TN_PIDS+=($!)
for i in $(seq 50); do [ -s "$TN_DIR/standin.port" ] && break; sleep 0.1; done
BASE=http://127.0.0.1:$(cat "$TN_DIR/standin.port")

mkdir -p "$TN_DIR/keychain" "$TN_DIR/data"
chmod 700 "$TN_DIR/keychain"
# The relay knows one client key: ours starts in the keychain, wg-quick's configuration has it too.
(umask 077; printf %s "$(cat "$TN_DIR/client.key")" > "$TN_DIR/keychain/corvane.wg_private_key")

# wg-quick's interface is named after its file; wireguard-go's socket directory is shared, so
# the name is unique to this run. No DNS line: resolv.conf stays as it is. AllowedIPs 0.0.0.0/0
# is the full tunnel, as ours is.
WQ=$TN_DIR/cvq$TN_ID.conf
(umask 077; cat > "$WQ" <<CONF
[Interface]
PrivateKey = $(cat "$TN_DIR/client.key")
Address = $CLIENT_TUN/32

[Peer]
PublicKey = $(cat "$TN_DIR/server.pub")
Endpoint = $SERVER_WG:$WG_PORT
AllowedIPs = 0.0.0.0/0
CONF
)

STEPS=()
[ -n "${CORVANE_LOG:-}" ] && STEPS=(--steps)
ip netns exec "$CNS" env CORVANE_BACKEND_URL=$BASE CORVANE_BACKEND_ANON_KEY=standin-anon-key \
  CORVANE_KEYCHAIN_DIR="$TN_DIR/keychain" XDG_DATA_HOME="$TN_DIR/data" \
  CORVANE_HARNESS_RESOLV_BACKUP="$TN_DIR/resolv.backup" CORVANE_HARNESS_RESOLVED_SOCKET="$TN_DIR/no-resolved" \
  CORVANE_HARNESS_TUNNEL_RECORD="$TN_DIR/tunnel-routes" \
  python3 "$HERE/commands_bench.py" --harness "$HARNESS" --relay-address $SERVER_TUN \
  --wg-quick-config "$WQ" --standin "$BASE" --cycles "$CYCLES" --harness-log "$TN_DIR/harness.log" "${STEPS[@]}"
RC=$?
# wg-quick's interface, if a failed cycle left it up, goes with the namespace; its socket does not.
rm -f "/var/run/wireguard/cvq$TN_ID.sock"
[ $RC -eq 0 ] || { echo "--- harness log"; tail -20 "$TN_DIR/harness.log" "$TN_DIR/harness-out.log"; echo "--- wg-quick log"; tail -20 "$TN_DIR/wg-quick.log"; }
echo "uptime after: $(uptime)"
exit $RC
