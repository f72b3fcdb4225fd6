#!/usr/bin/env bash
# The whole system through the real window, on the demo's set-up (scripts/demo-lib.sh): the app
# inside a client namespace joined to a wireguard-go relay by eth0, wlan0 and wwan0, driven
# with real keyboard and pointer input under Xvfb, its tray over dbusmenu.
#   sign in -> the map shows the servers -> pick one -> connect -> "Connected" -> ping, curl and
#   a name through the tunnel, bytes grow -> disconnect -> routes and resolv.conf as before;
#   the tray's Connect and Disconnect; signing out while connected; quitting while connected;
#   signing in through the browser and the corvane:// scheme.
# Prints FIGURE lines (timings); E2E_ROUNDS=N repeats the connect/disconnect timing N times.
# Usage: system_e2e.sh BUILD_DIR
set -uo pipefail
BUILD=$(cd "$1" && pwd)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
ROUNDS=${E2E_ROUNDS:-1}
TN_ID=e$$
source "$ROOT/scripts/demo-lib.sh"
tn_require wg wireguard-go nft dnsmasq dbus-daemon Xvfb xdotool gdbus python3 curl ping getent setpriv
NSS_WRAPPER_LIB=/usr/lib/$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)/libnss_wrapper.so
[ -f "$NSS_WRAPPER_LIB" ] || { echo "SKIP: libnss_wrapper missing"; exit 77; }
# The app of a sanitizer build (make asan) refuses to start unless the sanitizer's runtime is
# the first library loaded: a library preloaded into it goes after that runtime.
ASAN_RUNTIME=$(ldd "$BUILD/corvane" 2>/dev/null | awk '/libasan\.so/ { print $3; exit }')
APP_PRELOAD="${ASAN_RUNTIME:+$ASAN_RUNTIME }$NSS_WRAPPER_LIB"
[ -d /run/user ] || { echo "SKIP: no /run/user on this machine"; exit 77; }
USER_RT=
USER_BUS_PID=
finish() {
  ds_cleanup
  [ -n "$USER_BUS_PID" ] && kill "$USER_BUS_PID" 2>/dev/null
  # The throw-away user's bus and what it started (the accessibility bus): USER_BUS_PID is the
  # shell that ran as_user, not the daemon. The uid belongs to no one else.
  [ -n "${U:-}" ] && pkill -KILL -U "$U" 2>/dev/null
  [ -n "$USER_RT" ] && rm -rf "$USER_RT"
}
trap finish EXIT
trap "exit 130" INT TERM
DS_XVFB=1

now() { date +%s.%N; }
since() { "$PY" -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$(now)"; }
figure() { echo "FIGURE $1 $2"; echo "$1 $2" >> "$TN_DIR/figures"; }
app_log() { echo "--- app (last lines)"; tail -15 "$TN_DIR/app.err"; }
routes() { ip -n "$CNS" route show; }
resolv() { ip netns exec "$CNS" cat /etc/resolv.conf; }
in_ns() { ip netns exec "$CNS" "$@"; }
status_is() { ds_wait_label connect-status "$1" "${2:-20}"; }
marker_count() { "$PY" -c 'import json,sys; print(sum(t["id"] == "marker" for t in json.load(open(sys.argv[1]))["targets"]))' "$REPORT" 2>/dev/null || echo 0; }
tunnel_routes() { routes | grep -c utun99; }

# Starts pinging the tunnel side now; ping_done prints when the first answer came. It ends with the
# namespace, so a run cut short leaves no loop spinning.
ping_watch() {
  rm -f "$TN_DIR/first-ping"
  (until in_ns ping -c 1 -W 0.3 "$SERVER_TUN" >/dev/null 2>&1; do [ -e "/run/netns/$CNS" ] || exit; done; now > "$TN_DIR/first-ping") &
  PING_WATCH=$!
}
ping_done() {  # start_time
  local _
  for _ in $(seq 150); do [ -s "$TN_DIR/first-ping" ] && break; sleep 0.1; done
  kill "$PING_WATCH" 2>/dev/null
  [ -s "$TN_DIR/first-ping" ] && "$PY" -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$(cat "$TN_DIR/first-ping")"
}

# ---- the tray over dbusmenu, as a status-notifier host would use it (bus: $1 runs gdbus) ----
TRAY_AS=()
tray_name() {
  local n pid
  for n in $("${TRAY_AS[@]}" gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
               --method org.freedesktop.DBus.ListNames 2>/dev/null | grep -o "':1\.[0-9]*'" | tr -d "'"); do
    pid=$("${TRAY_AS[@]}" gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null | grep -o '[0-9]\+' | tail -1)
    if [ "$pid" = "$APP_PID" ] && "${TRAY_AS[@]}" gdbus introspect --session --dest "$n" \
         --object-path /org/ayatana/NotificationItem/corvane/Menu >/dev/null 2>&1; then echo "$n"; return 0; fi
  done
  return 1
}
tray_choose() {  # label
  local name layout id _
  for _ in $(seq 50); do name=$(tray_name) && break; sleep 0.2; done
  [ -n "$name" ] || return 1
  layout=$("${TRAY_AS[@]}" gdbus call --session --dest "$name" --object-path /org/ayatana/NotificationItem/corvane/Menu \
             --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]')
  id=$(grep -o "([0-9]*, {'label': <'$1'>}" <<<"$layout" | grep -o '^([0-9]*' | tr -d '(')
  [ -n "$id" ] || return 1
  "${TRAY_AS[@]}" gdbus call --session --dest "$name" --object-path /org/ayatana/NotificationItem/corvane/Menu \
    --method com.canonical.dbusmenu.Event -- "$id" clicked '<0>' 0 >/dev/null
}

# Waits up to $1 seconds for the app to end; its status in EXIT_STATUS.
app_ended() {
  local _
  for _ in $(seq $(( $1 * 10 ))); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$APP_PID" 2>/dev/null && return 1
  EXIT_STATUS=0
  wait "$APP_PID" || EXIT_STATUS=$?
  APP_PID=
  return 0
}

# The write time of the first report whose text holds $1, waiting up to $2 seconds: when the page
# first showed it, to within the report's interval (50 ms while the app starts), without the
# delay of polling for it. The report is replaced whole, so the file opened is one report and its
# time stamp is that report's.
report_time_of() {
  "$PY" - "$REPORT" "$1" "$2" "${APP_PID:-0}" <<'PY'
import json, os, sys, time
path, want, pid = sys.argv[1], sys.argv[2], int(sys.argv[4])
end = time.time() + float(sys.argv[3])
while time.time() < end:
    try:
        with open(path) as f:
            at = os.fstat(f.fileno()).st_mtime
            if want in json.load(f).get("text", ""):
                print(f"{at:.3f}")
                sys.exit(0)
    except (OSError, ValueError):
        pass
    if pid:
        try:
            os.kill(pid, 0)
        except OSError:
            sys.exit(1)
    time.sleep(0.01)
sys.exit(1)
PY
}

start_app_signed_out() {
  local t0 shown
  t0=$(now)
  ds_start_app "$@"
  shown=$(report_time_of "Welcome back" 40) || return 1
  figure app_start_to_sign_in_form_s "$("$PY" -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$t0" "$shown")"
  ds_fit_window
}

sign_in_to_map() {
  local t0
  ds_sign_in
  t0=$(now)
  local _
  for _ in $(seq 200); do [ "$(marker_count)" -ge 10 ] && break; sleep 0.05; done
  [ "$(marker_count)" -ge 10 ] || return 1
  figure sign_in_to_servers_on_map_s "$(since "$t0")"
}

# Figure $1: from the click sent at $3 to the page's status text becoming $2, as the page itself
# noted it (the report's own delay, up to 0.2 s, and this script's polling stay out of it), and
# the click's way to the page as ${1}_click_delivered_s. Without the page's note, the time this
# script saw it, and says so.
page_figure() {
  local st ck
  read -r st ck < <(ds_page_times "$2" "$3")
  if [ "${st:--}" = - ]; then
    echo "  (the page noted no change to \"$2\": the time seen by polling)"
    figure "$1" "$(since "$3")"
    return
  fi
  figure "$1" "$("$PY" -c "import sys; print(f'{float(sys.argv[1]) - float(sys.argv[2]):.3f}')" "$st" "$3")"
  echo "  $1 as this script's polling saw it: $(since "$3")"
  [ "$ck" != - ] && echo "  ${1%_s}_click_delivered_s $("$PY" -c "import sys; print(f'{float(sys.argv[1]) - float(sys.argv[2]):.3f}')" "$ck" "$3")"
  return 0
}

# Whether the connection status shows, and reads other than $1.
status_left() { local s; s=$(ds_target_label connect-status 2>/dev/null) && [ "$s" != "$1" ]; }

# The button's click counts once the status moves (ds_click_for: a click the page never saw is
# sent again); the figures run from the click that counted.
connect_by_click() {
  local t0
  ping_watch
  ds_click_for "Connect to VPN" 5 status_left Disconnected || return 1
  t0=$DS_CLICKED_AT
  status_is Connected 20 || return 1
  page_figure connect_click_to_connected_s Connected "$t0"
  local p
  p=$(ping_done "$t0") && figure connect_click_to_first_ping_s "$p"
}

disconnect_by_click() {
  local t0
  ds_click_for "Disconnect from VPN" 5 status_left Connected || return 1
  t0=$DS_CLICKED_AT
  status_is Disconnected 10 || return 1
  page_figure disconnect_click_to_disconnected_s Disconnected "$t0"
}

echo "== set-up: relay, three links, stand-in backend, Xvfb, session bus"
ds_setup_net || exit 1
ds_start_display || exit 1
ds_prepare_app_folders

echo "== X server and session bus seen from the client namespace: files yes, abstract names no"
n=$(( ${DISPLAY#:} + 1 ))
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
Xvfb ":$n" -nolisten tcp -nolisten unix > /dev/null 2>&1 &
ABSTRACT_X=$!
abstract_bus="unix:abstract=/tmp/corvane-e2e-bus-$$"
dbus-daemon --session --nofork --nopidfile --address="$abstract_bus" > /dev/null 2>&1 &
ABSTRACT_BUS=$!
sleep 1.5
get_id() { gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.GetId >/dev/null 2>&1; }
check "abstract-only X server reached from the machine" env DISPLAY=":$n" xdotool getdisplaygeometry
check "abstract-only X server not reached from the namespace" bash -c "! ip netns exec $CNS env DISPLAY=:$n xdotool getdisplaygeometry >/dev/null 2>&1"
check "X server reached from the namespace through /tmp/.X11-unix" in_ns env DISPLAY="$DISPLAY" xdotool getdisplaygeometry
export -f get_id
check "abstract bus reached from the machine" env DBUS_SESSION_BUS_ADDRESS="$abstract_bus" bash -c get_id
check "abstract bus not reached from the namespace" bash -c "! ip netns exec $CNS env DBUS_SESSION_BUS_ADDRESS=$abstract_bus bash -c get_id"
check "bus on a socket file reached from the namespace" in_ns env DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" bash -c get_id
kill "$ABSTRACT_X" "$ABSTRACT_BUS" 2>/dev/null

ORIG_RESOLV=$(resolv)
ORIG_ROUTES=$(routes)

echo "== main road: sign in, pick on the map, connect, traffic, disconnect"
start_app_signed_out || { fail "sign-in screen"; app_log; exit 1; }
check "servers on the map after sign-in" sign_in_to_map
check "picked Johannesburg on the map" ds_pick_on_map Johannesburg
location_is() {
  local _
  for _ in $(seq 50); do [[ "$(ds_target_label location)" == "$1"* ]] && return 0; sleep 0.1; done
  return 1
}
check "the location card names it" location_is Johannesburg
check "connect click -> Connected" connect_by_click
check "routes into utun99" bash -c "ip -n $CNS route show | grep -q '^0.0.0.0/1 dev utun99' && ip -n $CNS route show | grep -q '^128.0.0.0/1 dev utun99'"
check "resolv.conf names the tunnel's DNS" bash -c "ip netns exec $CNS cat /etc/resolv.conf | grep -q '^nameserver $SERVER_TUN'"
check "ping through the tunnel" in_ns ping -c 3 -i 0.2 -W 2 "$SERVER_TUN"
check "curl reaches the page served only on the tunnel side" \
  bash -c "[ \"\$(ip netns exec $CNS curl -s -m 5 http://$SERVER_TUN:$DS_WEB_PORT/)\" = \"served on the relay's tunnel side\" ]"
check "$DS_NAME resolves through the tunnel's DNS" bash -c "ip netns exec $CNS getent hosts $DS_NAME | grep -q '^$SERVER_TUN '"
check "curl by name through the tunnel" in_ns curl -sf -m 5 -o /dev/null "http://$DS_NAME:$DS_WEB_PORT/"
read -r RX1 TX1 < <(ds_tunnel_bytes)
in_ns ping -c 10 -i 0.1 -s 1000 -W 2 "$SERVER_TUN" >/dev/null 2>&1
read -r RX2 TX2 < <(ds_tunnel_bytes)
check "tunnel bytes grow both ways ($RX1->$RX2 in, $TX1->$TX2 out)" test $((RX2 - RX1)) -ge 10000 -a $((TX2 - TX1)) -ge 10000
# The page's speeds come from the tunnel's byte counters while connected.
page_moves() {
  local _ s
  for _ in $(seq 60); do
    in_ns ping -c 2 -i 0.1 -s 1200 -W 1 "$SERVER_TUN" >/dev/null 2>&1
    s=$(ds_target_label speeds 2>/dev/null)
    [[ "$s" =~ DOWN([0-9.]+)(B|KB|MB)/s ]] && [ "${BASH_REMATCH[1]}" != 0 ] && return 0
  done
  echo "speeds: $s"; return 1
}
check "the page's speeds move" page_moves
check "disconnect click -> Disconnected" disconnect_by_click
check "routes as before" test "$(routes)" = "$ORIG_ROUTES"
check "resolv.conf as before" test "$(resolv)" = "$ORIG_RESOLV"
check "nothing answers on the tunnel side any more" bash -c "! ip netns exec $CNS ping -c 1 -W 1 $SERVER_TUN >/dev/null 2>&1"
for r in $(seq 2 "$ROUNDS"); do
  connect_by_click || fail "connect, round $r"
  disconnect_by_click || fail "disconnect, round $r"
done

echo "== tray: Connect and Disconnect over dbusmenu"
TRAY_AS=(env)
check "tray Connect chosen" tray_choose Connect
check "the page follows the tray to Connected" status_is Connected 20
check "ping through the tunnel after the tray's Connect" in_ns ping -c 1 -W 2 "$SERVER_TUN"
check "tray Disconnect chosen" tray_choose Disconnect
check "the page follows the tray to Disconnected" status_is Disconnected 10
tray_choose Disconnect
sleep 1.5
check "Disconnect while disconnected leaves the page on Disconnected" test "$(ds_target_label connect-status)" = Disconnected
check "routes as before after the tray" test "$(routes)" = "$ORIG_ROUTES"

source "$ROOT/tests/desktop/e2e_bonded.sh"; bonded_leg

echo "== sign-out from the sidebar while connected"
check "connected again" connect_by_click
sign_out() { ds_click_for "Expand sidebar" 5 ds_target_xy "Sign Out" > /dev/null && ds_click_for "Sign Out" 15 ds_text_has "Welcome back"; }
check "Sign Out -> the sign-in screen" sign_out
check "the tunnel is down after signing out" test "$(tunnel_routes)" = 0
check "resolv.conf as before after signing out" test "$(resolv)" = "$ORIG_RESOLV"
check "signing in again" sign_in_to_map
check "signed in again: Disconnected" status_is Disconnected 10

echo "== quit while connected"
check "connected once more" connect_by_click
T0=$(now)
tray_choose Quit
EXIT_STATUS=
check "Quit ends the app" app_ended 10
figure quit_to_exit_s "$(since "$T0")"
check "with status 0" test "$EXIT_STATUS" = 0
check "no route via utun99 after Quit" test "$(tunnel_routes)" = 0
check "routes as before after Quit" test "$(routes)" = "$ORIG_ROUTES"
check "resolv.conf as before after Quit" test "$(resolv)" = "$ORIG_RESOLV"

source "$ROOT/tests/desktop/e2e_adblock.sh"; adblock_leg

echo "== browser sign-in through corvane://"
# A desktop user of the run's own (as pkexec would name one): an unused uid with an account
# through nss_wrapper, its runtime folder and session bus, and a home in the run's folder that
# holds the desktop entries: the app's, for the scheme, and a stub browser's, the default for
# web links, which fetches the authorize address and opens where it redirects.
U=
for _ in $(seq 50); do
  c=$(( 40000 + RANDOM % 20000 ))
  if ! getent passwd "$c" >/dev/null && [ ! -e "/run/user/$c" ]; then U=$c; break; fi
done
UHOME=$TN_DIR/user
mkdir -p "$UHOME/.local/share/applications" "$UHOME/.config"
printf 'desk%s:x:%s:%s::%s:/bin/sh\n' "$U" "$U" "$U" "$UHOME" > "$TN_DIR/passwd"
printf 'desk%s:x:%s:\n' "$U" "$U" > "$TN_DIR/group"
cat > "$UHOME/stub-browser" <<'SH'
#!/bin/sh
# Follows the authorize address to its redirect, as a browser would, and opens that.
to=$(curl -s -o /dev/null -m 10 -w '%{redirect_url}' "$1")
echo "$to" | sed 's/code=[^&]*/code=.../' >> "$HOME/browser.log"
exec xdg-open "$to"
SH
chmod 755 "$UHOME/stub-browser"
cat > "$UHOME/.local/share/applications/stub-browser.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Stub browser
Exec=$UHOME/stub-browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
EOF
cat > "$UHOME/.local/share/applications/corvane.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Corvane
Exec=$APP %u
MimeType=x-scheme-handler/corvane;
NoDisplay=true
EOF
cat > "$UHOME/.config/mimeapps.list" <<EOF
[Default Applications]
x-scheme-handler/http=stub-browser.desktop
x-scheme-handler/https=stub-browser.desktop
x-scheme-handler/corvane=corvane.desktop
EOF
chown -R "$U:$U" "$UHOME"
chmod 755 "$TN_DIR"
USER_RT=/run/user/$U
mkdir -m 700 "$USER_RT"
chown "$U:$U" "$USER_RT"
as_user() { setpriv --reuid="$U" --regid="$U" --clear-groups env -i PATH=/usr/bin:/bin HOME="$UHOME" \
              DBUS_SESSION_BUS_ADDRESS="unix:path=$USER_RT/bus" XDG_RUNTIME_DIR="$USER_RT" "$@"; }
as_user LD_PRELOAD="$NSS_WRAPPER_LIB" NSS_WRAPPER_PASSWD="$TN_DIR/passwd" NSS_WRAPPER_GROUP="$TN_DIR/group" \
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$USER_RT/bus" > "$TN_DIR/user-bus.log" 2>&1 &
USER_BUS_PID=$!
for _ in $(seq 100); do [ -S "$USER_RT/bus" ] && break; sleep 0.05; done
check "the desktop user's stub browser is the default" \
  bash -c "[ \"\$(setpriv --reuid=$U --regid=$U --clear-groups env -i PATH=/usr/bin:/bin HOME=$UHOME xdg-mime query default x-scheme-handler/https)\" = stub-browser.desktop ]"
# Signed out for this start: the earlier quit left the session in the keychain.
find "$TN_DIR/keychain" -type f ! -name "*wg_private_key" -delete
# Started as pkexec starts it: PKEXEC_UID names the user, no bus or runtime folder given.
start_app_signed_out PKEXEC_UID="$U" DBUS_SESSION_BUS_ADDRESS= XDG_RUNTIME_DIR= \
  LD_PRELOAD="$APP_PRELOAD" NSS_WRAPPER_PASSWD="$TN_DIR/passwd" NSS_WRAPPER_GROUP="$TN_DIR/group" \
  || { fail "sign-in screen for the desktop user"; app_log; }
browser_sign_in() {
  ds_click_for "Continue with Google" 30 ds_text_has "Auto (Best Server)" && return 0
  # Where the link stopped: the stub browser's steps, then what the app saw of it.
  echo "  the stub browser's log:"
  sed 's/code=[^&]*/code=.../; s/^/    /' "$UHOME/browser.log" 2>/dev/null | tail -5
  echo "  the app on links and sign-in:"
  grep -iE "deep link|url socket|auth|browser" "$TN_DIR/app.out" "$TN_DIR/app.err" 2>/dev/null | tail -8 | sed 's/^/    /'
  return 1
}
check "sign-in through the browser and corvane://auth/callback" browser_sign_in
check "the stub browser was sent back to corvane://auth/callback" grep -q '^corvane://auth/callback?code=' "$UHOME/browser.log"
check "the authorization code stayed out of the app's log" bash -c "! grep -q 'code=' $TN_DIR/app.out $TN_DIR/app.err"
check "signed in through the browser: Disconnected" status_is Disconnected 10
TRAY_AS=(as_user)
tray_choose Quit
app_ended 10 || fail "the desktop user's app did not end"

echo
echo "Timings through the window (median of the runs above; load average $(cut -d' ' -f1-3 /proc/loadavg)):"
"$PY" - "$TN_DIR/figures" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, value = line.split()
    runs.setdefault(name, []).append(float(value))
for name, values in runs.items():
    print(f"MEDIAN {name} {statistics.median(values):.3f} s (n={len(values)})")
PY
echo "$FAILS failed"
[ "$FAILS" -eq 0 ]
