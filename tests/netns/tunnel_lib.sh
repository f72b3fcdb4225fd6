# Shared set-up for the tunnel's namespace test and benchmark: a client and a server namespace
# joined by veth. The server answers WireGuard on 10.97.0.1 (its loopback), reached through
# the client's default gateway 10.98.0.1, so the client needs its host route to keep the
# tunnel's own datagrams out of the tunnel. The server drops everything from the veth that is
# not WireGuard, so traffic to 10.99.0.1 can only arrive through the tunnel.
# Every address lives inside the two namespaces; nothing leaves them.

TN_ID=${TN_ID:-$$}
CNS=cvtc$TN_ID
SNS=cvts$TN_ID
WG_PORT=51820
SERVER_WG=10.97.0.1
CLIENT_TUN=10.99.0.2
SERVER_TUN=10.99.0.1
# wireguard-go's control socket lives in the shared /var/run/wireguard, so its interface name
# must be unique to this run, not "wg0".
WG_IF=cvwg$TN_ID
TN_DIR=$(mktemp -d /tmp/cvtunnel.XXXXXX)
TN_PIDS=()

# Skips the test (status 77) unless it runs as root with a TUN device and every tool named.
tn_require() {
  if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root for network namespaces"; exit 77; fi
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "SKIP: $t not installed"; exit 77; }
  done
  [ -c /dev/net/tun ] || { echo "SKIP: no /dev/net/tun"; exit 77; }
}

# Checks are counted, not fatal, so one run reports every failing step.
FAILS=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }

tn_cleanup() {
  local p
  for p in "${TN_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.2
  for p in "${TN_PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  # Whatever a step started in the namespaces and did not end (a background ping started
  # through a shell function is not the job's own process) would outlive them.
  for p in $(ip netns pids "$CNS" 2>/dev/null) $(ip netns pids "$SNS" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  ip netns del "$CNS" 2>/dev/null
  ip netns del "$SNS" 2>/dev/null
  rm -rf "/etc/netns/$CNS"
  [ -n "${TN_KEEP:-}" ] && echo "kept $TN_DIR" || rm -rf "$TN_DIR"
}

tn_setup() {
  ip netns add "$CNS"
  ip netns add "$SNS"
  ip link add cvc$TN_ID type veth peer name cvs$TN_ID
  ip link set cvc$TN_ID netns "$CNS"
  ip link set cvs$TN_ID netns "$SNS"
  ip -n "$CNS" link set cvc$TN_ID name veth0
  ip -n "$SNS" link set cvs$TN_ID name veth0
  ip -n "$CNS" addr add 10.98.0.2/24 dev veth0
  ip -n "$SNS" addr add 10.98.0.1/24 dev veth0
  ip -n "$CNS" link set lo up
  ip -n "$SNS" link set lo up
  ip -n "$CNS" link set veth0 up
  ip -n "$SNS" link set veth0 up
  ip -n "$SNS" addr add $SERVER_WG/32 dev lo
  ip -n "$CNS" route add default via 10.98.0.1 dev veth0
  ip netns exec "$SNS" nft -f - <<NFT
table inet cvtest {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "veth0" udp dport { $WG_PORT, 51900 } accept
    iifname "veth0" drop
  }
}
NFT
  # The client's resolv.conf: `ip netns exec` mounts this file over /etc/resolv.conf.
  mkdir -p "/etc/netns/$CNS"
  echo "nameserver 10.98.0.53" > "/etc/netns/$CNS/resolv.conf"
  tn_make_keys
}

# WireGuard key pairs for the client and the server, in TN_DIR.
tn_make_keys() {
  (umask 077
   wg genkey > "$TN_DIR/client.key"; wg pubkey < "$TN_DIR/client.key" > "$TN_DIR/client.pub"
   wg genkey > "$TN_DIR/server.key"; wg pubkey < "$TN_DIR/server.key" > "$TN_DIR/server.pub")
}

# wireguard-go as the server in the server namespace (listening port, peer = our client).
tn_start_wg_server() {
  ip netns exec "$SNS" env WG_PROCESS_FOREGROUND=1 wireguard-go -f $WG_IF > "$TN_DIR/wg-server.log" 2>&1 &
  TN_PIDS+=($!)
  local i
  # The link appears before the control socket: retry until the configuration is taken.
  for i in $(seq 50); do
    ip netns exec "$SNS" wg set $WG_IF private-key "$TN_DIR/server.key" listen-port $WG_PORT \
      peer "$(cat "$TN_DIR/client.pub")" allowed-ips $CLIENT_TUN/32 2>/dev/null && break
    sleep 0.1
  done
  ip -n "$SNS" addr add $SERVER_TUN/24 dev $WG_IF
  ip -n "$SNS" link set $WG_IF up
}

tn_wait_for() {  # file pattern timeout_s
  local i
  for i in $(seq $(( $3 * 10 ))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
