#!/usr/bin/env bash
# The ad blocker's system changes for real: the desktop proxy settings through gsettings as a
# throw-away user (uid 65534, a temporary HOME) on a private session bus with dconf, and the
# nft table inside a namespace of the test's own (never the host's ruleset, and port 9898 only
# there). tools/adblock_harness runs the service with the guardian forked as the application
# does. A desktop browser (headless chromium as that user, on that bus, with only
# XDG_CURRENT_DESKTOP=GNOME telling it where to look) goes through the proxy while it is on and
# straight to the origin after. Shown: the settings before, during and after; enable and disable times; the time from
# each kind of death to the settings being restored.
# Usage: adblock_crash_netns.sh HARNESS
set -uo pipefail
HARNESS=$1
HERE=$(cd "$(dirname "$0")" && pwd)

source "$HERE/tunnel_lib.sh"
UHOME=
BUS_PID=
LISTEN_PID=
ORIGIN_PID=
cleanup() {
  [ -n "$LISTEN_PID" ] && kill "$LISTEN_PID" 2>/dev/null
  [ -n "$ORIGIN_PID" ] && kill "$ORIGIN_PID" 2>/dev/null
  stop_harness
  [ -n "$BUS_PID" ] && kill -- -"$BUS_PID" 2>/dev/null
  [ -n "$UHOME" ] && rm -rf "$UHOME"
  tn_cleanup
}
trap cleanup EXIT
trap "exit 130" INT TERM
tn_require ip nft setpriv setsid dbus-run-session gsettings python3
[ -e /usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml ] ||
  { echo "SKIP: gsettings-desktop-schemas not installed"; exit 77; }
[ -e /usr/lib/x86_64-linux-gnu/gio/modules/libdconfsettings.so ] || ls /usr/lib/*/gio/modules/libdconfsettings.so >/dev/null 2>&1 ||
  { echo "SKIP: dconf-gsettings-backend not installed"; exit 77; }

ip netns add "$CNS"
ip -n "$CNS" link set lo up

# The desktop user and their session bus.
UHOME=$(mktemp -d /tmp/cvadbhome.XXXXXX)
chown 65534:65534 "$UHOME"
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups env -i HOME="$UHOME" PATH=/usr/bin:/bin LANG=C "$@"; }
setsid setpriv --reuid=65534 --regid=65534 --clear-groups env -i HOME="$UHOME" PATH=/usr/bin:/bin LANG=C \
  dbus-run-session -- sh -c 'echo "$DBUS_SESSION_BUS_ADDRESS" > "$HOME/bus.tmp" && mv "$HOME/bus.tmp" "$HOME/bus"; exec sleep 900' &
BUS_PID=$!
for i in $(seq 100); do [ -s "$UHOME/bus" ] && break; sleep 0.05; done
BUS=$(cat "$UHOME/bus" 2>/dev/null)
[ -n "$BUS" ] || { echo "FAIL: no private session bus"; exit 1; }
USER_ENV=(HOME="$UHOME" PATH=/usr/bin:/bin LANG=C DBUS_SESSION_BUS_ADDRESS="$BUS")
gs() { as_user DBUS_SESSION_BUS_ADDRESS="$BUS" gsettings "$@"; }
settings() {
  echo "mode=$(gs get org.gnome.system.proxy mode) url=$(gs get org.gnome.system.proxy autoconfig-url)" \
    "http=$(gs get org.gnome.system.proxy.http host):$(gs get org.gnome.system.proxy.http port)" \
    "https=$(gs get org.gnome.system.proxy.https host):$(gs get org.gnome.system.proxy.https port)"
}
table() { ip netns exec "$CNS" nft list table inet corvane_quic >/dev/null 2>&1; }
tables() { ip netns exec "$CNS" nft list tables | tr '\n' ' '; }
USER_URL="'http://wpad.corp.example/proxy.pac'"
set_user_settings() {
  gs set org.gnome.system.proxy autoconfig-url "$USER_URL"
  gs set org.gnome.system.proxy mode "'auto'"
}
users_settings_back() { [ "$(gs get org.gnome.system.proxy mode)" = "'auto'" ] &&
  [ "$(gs get org.gnome.system.proxy autoconfig-url)" = "$USER_URL" ]; }
ours() { [ "$(gs get org.gnome.system.proxy mode)" = "'manual'" ] &&
  [ "$(gs get org.gnome.system.proxy.https host)" = "'127.0.0.1'" ] &&
  [ "$(gs get org.gnome.system.proxy.https port)" = "9898" ]; }
restored() { users_settings_back && ! table; }
listens_9898() { ip netns exec "$CNS" bash -c 'exec 3<>/dev/tcp/127.0.0.1/9898' 2>/dev/null; }

# One harness at a time: its input is a FIFO, its replies go to $OUT.
DATA=$TN_DIR/data
mkdir -p "$DATA"
H_PID=
N=0
start_harness() {  # [user env ...]
  N=$((N + 1))
  OUT=$TN_DIR/harness$N.out
  rm -f "$TN_DIR/in$N"; mkfifo "$TN_DIR/in$N"
  ip netns exec "$CNS" setsid "$HARNESS" "$DATA" 65534 65534 "$@" < "$TN_DIR/in$N" > "$OUT" 2> "$TN_DIR/harness$N.err" &
  H_PID=$!
  exec 3>"$TN_DIR/in$N"
  tn_wait_for "$OUT" '^ready' 20 || { echo "harness did not start:"; cat "$OUT" "$TN_DIR/harness$N.err"; }
  GUARDIAN=$(sed -n 's/^guardian //p' "$OUT")
}
stop_harness() {
  [ -n "$H_PID" ] || return 0
  kill -9 -- -"$H_PID" 2>/dev/null; kill -9 "$H_PID" 2>/dev/null
  wait "$H_PID" 2>/dev/null
  exec 3>&- 2>/dev/null
  H_PID=
}
cmd() {  # command, reply pattern
  echo "$1" >&3
  tn_wait_for "$OUT" "$2" 30 || { echo "no '$2' after '$1':"; cat "$OUT"; tail -5 "$TN_DIR/harness$N.err"; return 1; }
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# Waits until the user's settings and the nft table are back; prints the time since $1.
wait_restored() {  # since_ms label
  while [ $(( $(now_ms) - $1 )) -lt 10000 ]; do
    if restored; then
      local ms=$(( $(now_ms) - $1 ))
      echo "TIME: $2 -> settings restored and nft table gone: ${ms} ms"
      return 0
    fi
  done
  echo "not restored after $2: $(settings); tables: $(tables)"
  return 1
}
guardian_gone() { local i; for i in $(seq 200); do kill -0 "$GUARDIAN" 2>/dev/null || return 0; sleep 0.02; done; return 1; }

set_user_settings
echo "before:  $(settings); nft tables: [$(tables)]"

# 1. On and off: the user's auto mode and its URL come back.
start_harness "${USER_ENV[@]}"
check "guardian started" [ "${GUARDIAN:-0}" -gt 0 ]
# The guardian program found beside the harness, as the application finds it beside itself.
check "the guardian is its own program" [ "$(basename "$(readlink /proc/"$GUARDIAN"/exe)")" = corvane-guardian ]
cmd enable '^enable ok'
grep '^enable ok' "$OUT" | sed 's/^/  /'
echo "during:  $(settings); nft tables: [$(tables)]"
check "on: both proxies point at 127.0.0.1:9898" ours
check "on: the nft table exists" table
check "on: the proxy listens on 9898" listens_9898
# A plain-HTTP origin on an address of the namespace that no browser exempts from a proxy
# (loopback is always fetched directly).
CHROMIUM=$(command -v chromium || true)
if [ -n "$CHROMIUM" ]; then
  ORIGIN_IP=192.0.2.10
  ip -n "$CNS" addr add "$ORIGIN_IP/32" dev lo
  mkdir -p "$TN_DIR/site"; echo "<html><body>corvane origin $$</body></html>" > "$TN_DIR/site/index.html"
  ip netns exec "$CNS" python3 -m http.server --bind "$ORIGIN_IP" --directory "$TN_DIR/site" 80 \
    > /dev/null 2> "$TN_DIR/origin.log" &
  ORIGIN_PID=$!
  for i in $(seq 100); do ip netns exec "$CNS" bash -c "exec 3<>/dev/tcp/$ORIGIN_IP/80" 2>/dev/null && break; sleep 0.05; done
  browse() {  # profile -> the page's DOM
    ip netns exec "$CNS" timeout 60 setpriv --reuid=65534 --regid=65534 --clear-groups env -i "${USER_ENV[@]}" \
      XDG_CURRENT_DESKTOP=GNOME "$CHROMIUM" --headless=new --no-sandbox --disable-gpu --no-first-run \
      --disable-background-networking --user-data-dir="$UHOME/chromium-$1" --dump-dom "http://$ORIGIN_IP/" \
      2> "$TN_DIR/chromium-$1.err"
  }
  proxy_requests() { cmd stats '^stats' >/dev/null && sed -n 's/^stats requests=\([0-9]*\).*/\1/p' "$OUT" | tail -1; }
  origin_hits() { grep -c 'GET / ' "$TN_DIR/origin.log"; }
  # Loads the origin's page with a fresh profile and checks which way it came: "proxy" (the
  # proxy counted the request) or "direct" (the origin saw it).
  chromium_step() {  # on|off proxy|direct
    local label=$1 way=$2 requests_before hits_before page requests_after hits_after
    requests_before=$(proxy_requests)
    hits_before=$(origin_hits)
    page=$(browse "$label")
    requests_after=$(proxy_requests)
    hits_after=$(origin_hits)
    echo "chromium while $label: page '$(echo "$page" | grep -o 'corvane origin [0-9]*')'," \
      "proxy requests $requests_before -> $requests_after, origin hits $hits_before -> $hits_after"
    if [ "$way" = proxy ]; then
      check "$label: chromium got the page" grep -q "corvane origin $$" <<<"$page"
      check "$label: the proxy counted chromium's request" [ "${requests_after:-0}" -gt "${requests_before:-0}" ]
    else
      check "$label: chromium got the page from the origin" grep -q "corvane origin $$" <<<"$page"
      check "$label: the origin saw it directly" [ "${hits_after:-0}" -gt "${hits_before:-0}" ]
    fi
  }
  chromium_step on proxy
else
  echo "SKIP (chromium part): chromium is not installed"
fi
cmd disable '^disable ok'
grep '^disable ok' "$OUT" | sed 's/^/  /'
echo "after:   $(settings); nft tables: [$(tables)]"
check "off: auto mode and its URL are back, the table is gone" restored
if [ -n "$CHROMIUM" ]; then
  chromium_step off direct
  kill "$ORIGIN_PID" 2>/dev/null; wait "$ORIGIN_PID" 2>/dev/null; ORIGIN_PID=
fi
stop_harness

# 2. No session bus: gsettings "succeeds" and stores nothing; only the read-back sees it.
start_harness HOME="$UHOME" PATH=/usr/bin:/bin LANG=C DBUS_SESSION_BUS_ADDRESS="unix:path=$TN_DIR/no-bus"
cmd enable '^enable'
echo "no bus:  $(grep '^enable' "$OUT")"
check "no bus: the exact error" grep -qx 'enable error: Failed to start adblock: Failed to enable system proxy' "$OUT"
cmd status '^status'
check "no bus: status off" grep -q '^status enabled=0' "$OUT"
check "no bus: no proxy left listening" bash -c "! ip netns exec $CNS bash -c 'exec 3<>/dev/tcp/127.0.0.1/9898' 2>/dev/null"
check "no bus: the user's settings untouched, no table" restored
stop_harness

# 3. Port 9898 taken by another program: it never gets the browser's traffic.
ip netns exec "$CNS" python3 -c 'import socket,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", 9898)); s.listen(); time.sleep(600)' &
LISTEN_PID=$!
for i in $(seq 100); do listens_9898 && break; sleep 0.05; done
start_harness "${USER_ENV[@]}"
cmd enable '^enable'
echo "9898 taken: $(grep '^enable' "$OUT")"
check "port taken: start fails" grep -q '^enable error: Failed to start adblock: ' "$OUT"
check "port taken: the settings never pointed at the other program" restored
stop_harness
kill "$LISTEN_PID"; wait "$LISTEN_PID" 2>/dev/null; LISTEN_PID=

# 4. Deaths while on: the guardian restores.
for how in kill9 kill9_group sigint_group quit; do
  start_harness "${USER_ENV[@]}"
  cmd enable '^enable ok'
  check "$how: on" ours
  t0=$(now_ms)
  case $how in
    kill9) kill -9 "$H_PID" ;;
    kill9_group) kill -9 -- -"$H_PID" ;;
    sigint_group) kill -INT -- -"$H_PID" ;;
    quit) echo quit >&3 ;;
  esac
  check "$how: restored by the guardian" wait_restored "$t0" "$how"
  check "$how: the guardian ended" guardian_gone
  grep -h 'corvane guardian' "$TN_DIR/harness$N.err" | sed 's/^/  /'
  wait "$H_PID" 2>/dev/null; H_PID=; exec 3>&-
done

# 5. A task throws: the crash guard resets, the process lives, the service is off and starts again.
start_harness "${USER_ENV[@]}"
cmd enable '^enable ok'
t0=$(now_ms)
cmd throw '^thrown'
check "exception: restored" wait_restored "$t0" "exception in a task"
check "exception: the process lives" kill -0 "$H_PID"
cmd status '^status'
check "exception: status shows off" grep -q '^status enabled=0' "$OUT"
echo enable >&3
for i in $(seq 300); do [ "$(grep -c '^enable' "$OUT")" -ge 2 ] && break; sleep 0.1; done
check "exception: enable works again" [ "$(grep -c '^enable ok' "$OUT")" -eq 2 ]
echo "again:   $(settings); nft tables: [$(tables)]"
check "exception: on again" ours
cmd disable '^disable ok'
check "exception: off again restores" restored
stop_harness

# 6. Stale state at start (the guardian killed too): the table always goes; the settings go
#    unless something listens on 9898.
make_stale() {
  start_harness "${USER_ENV[@]}"
  cmd enable '^enable ok'
  kill -9 "$GUARDIAN"; guardian_gone
  stop_harness
}
make_stale
echo "stale:   $(settings); nft tables: [$(tables)]"
check "stale: left pointing at the dead proxy" ours
ip netns exec "$CNS" python3 -c 'import socket,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", 9898)); s.listen(); time.sleep(600)' &
LISTEN_PID=$!
for i in $(seq 100); do listens_9898 && break; sleep 0.05; done
start_harness "${USER_ENV[@]}"
no_table() { ! table; }
check "stale with a listener on 9898: the settings left alone" ours
check "stale with a listener on 9898: the table is gone all the same" no_table
stop_harness
kill "$LISTEN_PID"; wait "$LISTEN_PID" 2>/dev/null; LISTEN_PID=
start_harness "${USER_ENV[@]}"
echo "cleaned: $(settings); nft tables: [$(tables)]"
check "stale, nothing listening: cleaned at start" restored
stop_harness

echo "failures: $FAILS"
[ "$FAILS" -eq 0 ]
