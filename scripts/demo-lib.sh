# The whole system on one machine, shared by `make demo` (scripts/demo-stack) and the
# end-to-end test (tests/desktop/system_e2e.sh). Sourced; needs ROOT (the checkout) and BUILD.
#
#   relay namespace $SNS                          client namespace $CNS
#   wireguard-go 10.97.0.1:51820 (on lo)  <-eth0--  10.98.1.2  default route, metric 100
#   aggregator 10.97.0.1:51830 (bonded)   <-wlan0-  10.98.2.2  default route, metric 600
#     in front of wireguard-go            <-wwan0-  10.98.3.2  default route, metric 700
#   tunnel side 10.99.0.1/24:                       stand-in backend on 127.0.0.1 (port 0)
#     dnsmasq :53 (relay.corvane.test)              the app, in a mount namespace of its own
#     web page :8080
#   everything but WireGuard and bonding from the links is dropped: the tunnel side is
#   reachable only through the tunnel
#
# The window and the tray reach the X server and the session bus through filesystem sockets:
# abstract sockets belong to a network namespace and are not seen from the client namespace
# (docs/demo.md). Every address lives on loopback or inside the two namespaces.

TN_ID=${TN_ID:-d$$}
source "$ROOT/tests/netns/tunnel_lib.sh"

DS_LINKS=(eth0 wlan0 wwan0)
DS_METRICS=(100 600 700)
DS_NAME=relay.corvane.test
DS_WEB_PORT=8080
DS_BONDING_PORT=51830
DS_EMAIL=demo@corvane.test
DS_PASSWORD=demo-password
DS_KEY=demo-anon-key
STANDIN=$BUILD/tools/standin_backend/standin_backend
APP=$BUILD/corvane
AGGREGATOR=$BUILD/tools/test_aggregator/test_aggregator
DS_AGG_LOG=$TN_DIR/aggregator.log
REPORT=$TN_DIR/report.json
APP_PID=
XVFB_PID=
DS_WIN=
# The system's interpreter: the report is read many times a second, and a version-manager shim
# in front of python3 costs more than the read.
PY=$(command -v /usr/bin/python3 || command -v python3)

# The two namespaces, three links between them, the relay, its DNS server and its web page.
ds_setup_net() {
  ip netns add "$CNS"
  ip netns add "$SNS"
  ip -n "$CNS" link set lo up
  ip -n "$SNS" link set lo up
  local i link
  for i in 0 1 2; do
    link=${DS_LINKS[$i]}
    ip link add "cv${i}c$TN_ID" type veth peer name "cv${i}s$TN_ID"
    ip link set "cv${i}c$TN_ID" netns "$CNS"
    ip link set "cv${i}s$TN_ID" netns "$SNS"
    ip -n "$CNS" link set "cv${i}c$TN_ID" name "$link"
    ip -n "$SNS" link set "cv${i}s$TN_ID" name "$link"
    ip -n "$CNS" addr add "10.98.$((i + 1)).2/24" dev "$link"
    ip -n "$SNS" addr add "10.98.$((i + 1)).1/24" dev "$link"
    ip -n "$CNS" link set "$link" up
    ip -n "$SNS" link set "$link" up
    ip -n "$CNS" route add default via "10.98.$((i + 1)).1" dev "$link" metric "${DS_METRICS[$i]}"
  done
  ip -n "$SNS" addr add "$SERVER_WG/32" dev lo
  ip netns exec "$SNS" nft -f - <<NFT
table inet cvdemo {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname { "eth0", "wlan0", "wwan0" } udp dport { $WG_PORT, $DS_BONDING_PORT } accept
    iifname { "eth0", "wlan0", "wwan0" } drop
  }
}
NFT
  # What the client namespace resolves with before the tunnel: a server that does not exist.
  mkdir -p "/etc/netns/$CNS"
  echo "nameserver 10.98.1.53" > "/etc/netns/$CNS/resolv.conf"
  (umask 077
   wg genkey > "$TN_DIR/client.key"; wg pubkey < "$TN_DIR/client.key" > "$TN_DIR/client.pub"
   wg genkey > "$TN_DIR/server.key"; wg pubkey < "$TN_DIR/server.key" > "$TN_DIR/server.pub")
  tn_start_wg_server
  # Bonded connects reach wireguard-go through the aggregator on the bonding port; its counter
  # lines (one per channel, with the link's name) go to $DS_AGG_LOG.
  ip netns exec "$SNS" "$AGGREGATOR" --listen "$SERVER_WG:$DS_BONDING_PORT" --wireguard "127.0.0.1:$WG_PORT" \
    --control "$TN_DIR/aggregator.ctl" --stats-interval-ms 250 > "$DS_AGG_LOG" 2> "$TN_DIR/aggregator.err" &
  TN_PIDS+=($!)
  tn_wait_for "$DS_AGG_LOG" '^LISTENING' 5 || { echo "the aggregator did not start: $(cat "$TN_DIR/aggregator.err")"; return 1; }

  ip netns exec "$SNS" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --bind-interfaces --listen-address="$SERVER_TUN" --address="/$DS_NAME/$SERVER_TUN" \
    --pid-file= --user=root --log-facility=- > "$TN_DIR/dnsmasq.log" 2>&1 &
  TN_PIDS+=($!)
  mkdir -p "$TN_DIR/www"
  echo "served on the relay's tunnel side" > "$TN_DIR/www/index.html"
  ip netns exec "$SNS" "$PY" -m http.server --bind "$SERVER_TUN" --directory "$TN_DIR/www" "$DS_WEB_PORT" \
    > "$TN_DIR/www.log" 2>&1 &
  TN_PIDS+=($!)

  ip netns exec "$CNS" "$STANDIN" --port 0 --port-file "$TN_DIR/standin.port" \
    --config "$ROOT/tools/standin_backend/demo.json" --anon-key "$DS_KEY" \
    --server-public-key "$(cat "$TN_DIR/server.pub")" --endpoint "$SERVER_WG:$WG_PORT" \
    --assigned-ip "$CLIENT_TUN" --dns "$SERVER_TUN" --bonding-port "$DS_BONDING_PORT" \
    > "$TN_DIR/standin.log" 2>&1 &
  TN_PIDS+=($!)
  local _
  for _ in $(seq 100); do [ -s "$TN_DIR/standin.port" ] && break; sleep 0.05; done
  [ -s "$TN_DIR/standin.port" ] || { echo "the stand-in backend did not start: $(cat "$TN_DIR/standin.log")"; return 1; }
  DS_BASE=http://127.0.0.1:$(cat "$TN_DIR/standin.port")
}

# A display: $DISPLAY when set and DS_XVFB is empty, else a fresh Xvfb. Then a session bus of
# the demo's own on a filesystem socket.
ds_start_display() {
  if [ -n "${DISPLAY:-}" ] && [ -z "${DS_XVFB:-}" ]; then
    DS_OWN_DISPLAY=
  else
    local n _
    DS_OWN_DISPLAY=
    for n in $(seq 90 140); do
      { [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; } && continue
      Xvfb ":$n" -screen 0 1440x900x24 -nolisten tcp > "$TN_DIR/xvfb.log" 2>&1 &
      XVFB_PID=$!
      # Another run may have picked the same number at the same moment: the lock file names the
      # server that won, and the other one ends.
      for _ in $(seq 100); do
        kill -0 "$XVFB_PID" 2>/dev/null || break
        [ -S "/tmp/.X11-unix/X$n" ] && [ "$(tr -d ' ' < "/tmp/.X$n-lock" 2>/dev/null)" = "$XVFB_PID" ] && break
        sleep 0.05
      done
      if kill -0 "$XVFB_PID" 2>/dev/null && [ "$(tr -d ' ' < "/tmp/.X$n-lock" 2>/dev/null)" = "$XVFB_PID" ]; then
        TN_PIDS+=($XVFB_PID)
        export DISPLAY=:$n
        DS_OWN_DISPLAY=1
        break
      fi
      kill "$XVFB_PID" 2>/dev/null
      wait "$XVFB_PID" 2>/dev/null
    done
    [ -n "$DS_OWN_DISPLAY" ] || { echo "no free display for Xvfb between :90 and :140"; return 1; }
  fi
  local num=${DISPLAY#*:}
  num=${num%%.*}
  [ -S "/tmp/.X11-unix/X$num" ] || { echo "display $DISPLAY has no socket in /tmp/.X11-unix: the client namespace cannot reach it"; return 1; }
  mkdir -m 700 -p "$TN_DIR/rt" "$TN_DIR/home" "$TN_DIR/config"
  # What the bus starts on demand (a settings service, say) keeps its files in the run's home.
  HOME="$TN_DIR/home" XDG_CONFIG_HOME="$TN_DIR/config" dbus-daemon --session --nofork --nopidfile --address="unix:path=$TN_DIR/rt/bus" > "$TN_DIR/bus.log" 2>&1 &
  TN_PIDS+=($!)
  for _ in $(seq 100); do [ -S "$TN_DIR/rt/bus" ] && break; sleep 0.05; done
  [ -S "$TN_DIR/rt/bus" ] || { echo "the session bus did not start: $(cat "$TN_DIR/bus.log")"; return 1; }
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$TN_DIR/rt/bus
}

# The relay knows the client's key from the set-up, so the app's keychain starts with it. Data
# folder, keychain, home and settings are throw-away folders of the run.
ds_prepare_app_folders() {
  mkdir -p "$TN_DIR/keychain" "$TN_DIR/data/corvane" "$TN_DIR/home" "$TN_DIR/config" "$TN_DIR/etc-up" "$TN_DIR/etc-work"
  chmod 700 "$TN_DIR/keychain" "$TN_DIR/data" "$TN_DIR/data/corvane" "$TN_DIR/home"
  (umask 077; printf %s "$(cat "$TN_DIR/client.key")" > "$TN_DIR/keychain/corvane.wg_private_key")
  : > "$TN_DIR/resolv.mnt"
  : > "$TN_DIR/hosts.mnt"
}

# Starts the app inside the client namespace; extra NAME=VALUE arguments go into its
# environment. /etc is an overlay there, so the DNS back-up the app keeps next to resolv.conf
# stays in the run's folder; resolv.conf itself is the namespace's file, written in place.
ds_start_app() {
  rm -f "$REPORT"
  DS_WIN=
  ip netns exec "$CNS" env -i PATH="$PATH" LANG=C.UTF-8 HOME="$TN_DIR/home" \
    DISPLAY="$DISPLAY" ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"} \
    DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" XDG_RUNTIME_DIR="$TN_DIR/rt" \
    XDG_DATA_HOME="$TN_DIR/data" XDG_CONFIG_HOME="$TN_DIR/config" GSETTINGS_BACKEND=keyfile \
    CORVANE_KEYCHAIN_DIR="$TN_DIR/keychain" CORVANE_LOG="${CORVANE_LOG:-info}" \
    CORVANE_BACKEND_URL="$DS_BASE" CORVANE_BACKEND_ANON_KEY="$DS_KEY" CORVANE_UPDATE_URL="$DS_BASE" \
    CORVANE_GEO_PRIMARY_URL="$DS_BASE" CORVANE_GEO_FALLBACK_URL="$DS_BASE/fallback" \
    CORVANE_CONNECTIVITY_CHECK_URL="$DS_BASE/generate_204" CORVANE_SPEED_TEST_URL="$DS_BASE" \
    CORVANE_TEST_REPORT_FILE="$REPORT" "$@" \
    bash -c '
      set -e
      D=$1; shift
      # ip netns exec gave this command a mount namespace of its own (changes stay here).
      mount --bind /etc/resolv.conf "$D/resolv.mnt"
      mount --bind /etc/hosts "$D/hosts.mnt"
      mount -t overlay corvane-etc -o "lowerdir=/etc,upperdir=$D/etc-up,workdir=$D/etc-work" /etc
      mount --bind "$D/resolv.mnt" /etc/resolv.conf
      mount --bind "$D/hosts.mnt" /etc/hosts
      # The host'"'"'s resolver service is not this namespace'"'"'s.
      if [ -d /run/systemd/resolve ]; then mount -t tmpfs none /run/systemd/resolve; fi
      exec "$@"' ds-app "$TN_DIR" "$APP" > "$TN_DIR/app.out" 2> "$TN_DIR/app.err" &
  APP_PID=$!
}

# Ends the app as a person closing it would (the exit steps run), then for good.
ds_stop_app() {
  [ -n "$APP_PID" ] || return 0
  kill -TERM "$APP_PID" 2>/dev/null
  local _
  for _ in $(seq 80); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$APP_PID" 2>/dev/null
  wait "$APP_PID" 2>/dev/null
  APP_PID=
}

ds_cleanup() {
  set +e
  ds_stop_app
  tn_cleanup
}

# ---- driving the window: the page's visible text and click targets from the report file ----

# Whether the page's visible text holds $1 (fixed string).
ds_text_has() { [ -f "$REPORT" ] && "$PY" - "$REPORT" "$1" <<'PY'
import json, sys
try:
    r = json.load(open(sys.argv[1]))
except Exception:
    sys.exit(1)
sys.exit(0 if sys.argv[2] in r.get("text", "") else 1)
PY
}

# The label of the first target with data-testid $1 (the connection status, say).
ds_target_label() { [ -f "$REPORT" ] && "$PY" - "$REPORT" "$1" <<'PY'
import json, sys
try:
    r = json.load(open(sys.argv[1]))
except Exception:
    sys.exit(1)
for t in r.get("targets", []):
    if t["id"] == sys.argv[2]:
        print(t["label"]); sys.exit(0)
sys.exit(1)
PY
}

# Waits up to $2 seconds (default 20) until the page's text holds $1.
ds_wait_text() {
  local end=$((SECONDS + ${2:-20}))
  while [ "$SECONDS" -lt "$end" ]; do
    ds_text_has "$1" && return 0
    [ -n "$APP_PID" ] && ! kill -0 "$APP_PID" 2>/dev/null && return 1
    sleep 0.1
  done
  return 1
}

# Waits up to $3 seconds (default 20) until target $1 (data-testid) reads exactly $2.
ds_wait_label() {
  local end=$((SECONDS + ${3:-20}))
  while [ "$SECONDS" -lt "$end" ]; do
    [ "$(ds_target_label "$1" 2>/dev/null)" = "$2" ] && return 0
    [ -n "$APP_PID" ] && ! kill -0 "$APP_PID" 2>/dev/null && return 1
    sleep 0.05
  done
  return 1
}

# Where target $1 is on the screen: matched by data-testid, aria-label or text, in that order.
# With $2, the $2-th match (from 0). Prints "x y".
ds_target_xy() { "$PY" - "$REPORT" "$1" "${2:-0}" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
want, n = sys.argv[2], int(sys.argv[3])
ts = r.get("targets", [])
for key in (lambda t: t["id"] == want, lambda t: t["label"] == want, lambda t: want in t["label"]):
    hits = [t for t in ts if key(t)]
    if len(hits) > n:
        print(hits[n]["x"], hits[n]["y"]); sys.exit(0)
sys.exit(1)
PY
}

# The app's window, looked up once per app start (ds_find_window) and remembered.
ds_find_window() {
  DS_WIN=
  local _
  for _ in $(seq 100); do
    DS_WIN=$(xdotool search --onlyvisible --name '^Corvane$' 2>/dev/null | head -1)
    [ -n "$DS_WIN" ] && return 0
    sleep 0.1
  done
  return 1
}
ds_window() { echo "$DS_WIN"; }

# Clicks target $1 (see ds_target_xy) with the pointer, as a person would.
ds_click() {
  local xy win geometry X Y
  xy=$(ds_target_xy "$@") || return 1
  win=$(ds_window)
  [ -n "$win" ] || return 1
  # A window that is gone (the app ended) has no geometry: no click, and no unset X and Y.
  geometry=$(xdotool getwindowgeometry --shell "$win" 2>/dev/null) || return 1
  eval "$geometry"
  set -- $xy
  DS_CLICKED_AT=$(ds_xclick $((X + $1)) $((Y + $2))) && return 0
  echo "  the test extension's click did not go out; xdotool clicks instead" >&2
  DS_CLICKED_AT=$(date +%s.%N)
  xdotool mousemove $((X + $1)) $((Y + $2)) click 1
}

# Moves the pointer to screen position $1 $2 and clicks button 1 there through the X server's
# test extension (as xdotool does), then prints when the button went down: seconds on the wall
# clock, the clock the page notes its own times on. xdotool spends some 0.1 s starting before
# its click goes out, and that would count into every click-to-effect time measured here.
ds_xclick() { "$PY" - "$1" "$2" <<'PY'
import ctypes, sys, time
x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
d = x11.XOpenDisplay(None)
if not d:
    sys.exit(1)
xtst.XTestFakeMotionEvent(d, -1, int(sys.argv[1]), int(sys.argv[2]), 0)
x11.XSync(d, 0)
time.sleep(0.05)  # the page sees the pointer arrive before the button goes down
at = time.time()
xtst.XTestFakeButtonEvent(d, 1, 1, 0)
x11.XSync(d, 0)
time.sleep(0.01)
xtst.XTestFakeButtonEvent(d, 1, 0, 0)
x11.XSync(d, 0)
x11.XCloseDisplay(d)
print(f"{at:.6f}")
PY
}

# When (seconds, the wall clock) the page noted its status text become $1 (the first time after
# $2), and when it noted the first click after $2: "status_at click_at" (either may be "-").
ds_page_times() { "$PY" - "$REPORT" "$1" "$2" <<'PY'
import json, sys
try:
    r = json.load(open(sys.argv[1]))
except Exception:
    r = {}
want, after = sys.argv[2], float(sys.argv[3]) * 1000
st = next((s["at"] for s in r.get("status", []) if s["text"] == want and s["at"] >= after), None)
ck = next((c["at"] for c in r.get("clicks", []) if c["at"] >= after), None)
print(*("-" if v is None else f"{v / 1000:.3f}" for v in (st, ck)))
PY
}

# The number of the last click the page noted (0: none since it loaded).
ds_click_count() { "$PY" - "$REPORT" <<'PY'
import json, sys
try:
    r = json.load(open(sys.argv[1]))
except Exception:
    r = {}
print(max([c["n"] for c in r.get("clicks", [])], default=0))
PY
}

# Whether the page noted a click on target $2 (matched as ds_target_xy matches) after its click
# number $1.
ds_page_took() { "$PY" - "$REPORT" "$1" "$2" <<'PY'
import json, sys
try:
    r = json.load(open(sys.argv[1]))
except Exception:
    sys.exit(1)
after, want = int(sys.argv[2]), sys.argv[3]
sys.exit(0 if any(c["n"] > after and (c["id"] == want or want in c["label"]) for c in r.get("clicks", [])) else 1)
PY
}

# Waits up to $1 seconds for the command "$2..." to succeed.
ds_wait_for() {
  local end=$((SECONDS + $1))
  shift
  while :; do
    "$@" && return 0
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.1
  done
}

# Clicks target $1 (once it holds still, as ds_wait_click) and waits up to $2 seconds for the
# command "$3..." to succeed: the click's first effect on the page. A synthetic click can be lost
# on its way (aimed at where the target was a moment before, say): when the effect has not come
# and the page noted no click on the target, it is clicked once more, and the run says so. A
# click the page took is never repeated (a switch would flip back): that is a failure.
# DS_CLICKED_AT is when the click that counted was sent.
ds_click_for() {
  local target=$1 limit=$2 n
  shift 2
  n=$(ds_click_count)
  if ! ds_wait_click "$target" 10; then
    echo "  '$target' did not hold still for 10 s (now at: $(ds_target_xy "$target" 2>&1)); clicking where it is"
    ds_click "$target" || return 1
  fi
  ds_wait_for "$limit" "$@" && return 0
  if ds_page_took "$n" "$target"; then
    echo "  the page took the click on '$target', yet nothing followed within $limit s"
    return 1
  fi
  echo "  the page never saw the click on '$target' (nothing within $limit s); clicking once more"
  n=$(ds_click_count)
  ds_wait_click "$target" 10 || return 1
  ds_wait_for "$limit" "$@" && return 0
  ds_page_took "$n" "$target" || echo "  the page never saw that click either"
  return 1
}

# Waits for target $1 to appear and hold still (up to $2 seconds), then clicks it: a panel
# that slides open reports its buttons on the way.
ds_wait_click() {
  local end=$((SECONDS + ${2:-20})) a b
  while [ "$SECONDS" -lt "$end" ]; do
    a=$(ds_target_xy "$1" 2>/dev/null) && sleep 0.3 && b=$(ds_target_xy "$1" 2>/dev/null) && [ "$a" = "$b" ] &&
      { ds_click "$1"; return; }
    sleep 0.1
  done
  return 1
}

# Gives the window the whole screen (no window manager under Xvfb to maximise it): the map's
# server card then fits below its marker.
ds_fit_window() {
  local win w h
  ds_find_window || return 1
  win=$DS_WIN
  read -r w h < <(xdotool getdisplaygeometry)
  xdotool windowmove --sync "$win" 0 0
  xdotool windowsize --sync "$win" "$w" "$h"
  # Aim nothing at positions reported before the page was laid out again at the new size.
  local _ x
  for _ in $(seq 50); do
    read -r x _ < <(ds_target_xy "Close window" 2>/dev/null) && [ "${x:-0}" -gt $((w - 100)) ] && return 0
    sleep 0.1
  done
}

# Signs in with the keyboard, in the e-mail field (focused at start; clicked when it shows).
ds_sign_in() {
  [ -n "$DS_WIN" ] || ds_find_window || return 1
  xdotool windowfocus --sync "$DS_WIN" 2>/dev/null
  ds_click "you@example.com" 2>/dev/null
  xdotool key ctrl+a
  xdotool type --delay 15 "$DS_EMAIL"
  xdotool key Tab
  xdotool type --delay 15 "$DS_PASSWORD"
  xdotool key Return
}

# Picks the server in city $1 on the map: its marker, then "Select Server" on its card.
ds_pick_on_map() {
  ds_wait_for 15 ds_target_xy "$1" > /dev/null || return 1
  ds_click_for "$1" 5 ds_target_xy "Select Server" > /dev/null || return 1
  ds_click_for "Select Server" 5 ds_location_is "$1"
}
ds_location_is() { [[ "$(ds_target_label location 2>/dev/null)" == "$1"* ]]; }

# The value of the drop-down labelled $1.
ds_target_value() { [ -f "$REPORT" ] && "$PY" - "$REPORT" "$1" <<'PY'
import json, sys
try:
    r = json.load(open(sys.argv[1]))
except Exception:
    sys.exit(1)
for t in r.get("targets", []):
    if t["label"] == sys.argv[2] and "value" in t:
        print(t["value"]); sys.exit(0)
sys.exit(1)
PY
}

# Opens the drop-down labelled $1 and picks the option that starts with $2, typed into the open
# list as a person may; done once the page reports its value $3.
ds_choose() {
  ds_click_for "$1" 3 ds_popup_open || return 1
  xdotool type --delay 30 "$2"
  xdotool key Return
  for _ in $(seq 30); do [ "$(ds_target_value "$1")" = "$3" ] && return 0; sleep 0.1; done
  return 1
}

# Whether a drop-down's list is open: a window of its own (the app's name, not the main window's
# title).
ds_popup_open() {
  local w
  for w in $(xdotool search --onlyvisible --name '^corvane$' 2>/dev/null); do [ "$w" != "$DS_WIN" ] && return 0; done
  return 1
}

# Preferences -> Connection -> Bonding Mode: the option starting with $1, value $2; then back
# to the map.
ds_bonding_mode() {
  ds_wait_for 10 ds_target_xy "Preferences" > /dev/null &&
    ds_click_for "Preferences" 5 ds_target_xy "Connection" > /dev/null &&
    ds_click_for "Connection" 5 ds_target_xy "Bonding Mode" > /dev/null && ds_choose "Bonding Mode" "$1" "$2" &&
    ds_click_for "Dashboard" 5 ds_target_label connect-status > /dev/null
}

# Bytes received and sent by the tunnel device, as the client namespace counts them.
ds_tunnel_bytes() { ip -n "$CNS" -s link show utun99 2>/dev/null | awk '/RX:/{getline; rx=$1} /TX:/{getline; tx=$1} END{print rx+0, tx+0}'; }
