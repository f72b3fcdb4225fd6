#!/usr/bin/env bash
# CPU of the window's processes while the app sits idle on the home screen, on the demo's set-up
# (scripts/demo-lib.sh) under Xvfb: signed in and disconnected, the same with the window
# minimised, then connected (through the tray). For each state, SECONDS_EACH seconds (default 30) of user + system time of the page's
# process (WebKitWebProcess), the application itself and the X server, read from /proc, as a
# share of one core.
# Nothing drives the page while it is measured. The test report hook (which reads the whole
# page every 200 ms) is off unless REPORT_HOOK=1, so the figures are the product's own; the
# sign-in is typed with the keyboard and the connect chosen over the tray's menu. EXTRA_ENV adds
# NAME=VALUE words to the app's environment (a comparison with other web engine settings);
# SIGN_IN_ONLY=1 stops after the sign-in screen. PERF_DIR=folder records the page's process and
# the app with `perf record -g` during each measurement, one file per state (the figures then
# include perf's own sampling).
# Usage (root): bash bench/web/page_cpu.sh BUILD_DIR
set -uo pipefail
BUILD=$(cd "${1:?build folder}" && pwd)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SECONDS_EACH=${SECONDS_EACH:-30}
TN_ID=c$$
source "$ROOT/scripts/demo-lib.sh"
tn_require wg wireguard-go nft dnsmasq dbus-daemon Xvfb xdotool gdbus python3
trap ds_cleanup EXIT
trap "exit 130" INT TERM
DS_XVFB=1

ds_setup_net || exit 1
ds_start_display || exit 1
ds_prepare_app_folders
HOOK=(CORVANE_TEST_REPORT_FILE=)
[ "${REPORT_HOOK:-0}" = 1 ] && HOOK=()
CORVANE_LOG=debug ds_start_app "${HOOK[@]}" ${EXTRA_ENV:-}

log_has() { grep -qF "$1" "$TN_DIR/app.out" 2>/dev/null; }
wait_log() {  # text seconds
  local _
  for _ in $(seq $(( $2 * 10 ))); do log_has "$1" && return 0; sleep 0.1; done
  echo "not seen in the app's log within $2 s: $1"; tail -20 "$TN_DIR/app.out"; return 1
}

# The page's process and its helpers are children of the app.
descendants() {
  local p c
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do echo "$c"; descendants "$c"; done
}
proc_named() {  # pattern
  local p
  for p in $(descendants "$APP_PID"); do
    grep -q "$1" /proc/"$p"/comm 2>/dev/null && { echo "$p"; return 0; }
  done
  return 1
}
ticks() { awk '{print $14 + $15}' /proc/"$1"/stat 2>/dev/null || echo 0; }

measure() {  # label
  local web app x hz a0 w0 x0 a1 w1 x1
  web=$(proc_named WebKitWebProces) || { echo "no page process"; return 1; }
  x=$XVFB_PID
  hz=$(getconf CLK_TCK)
  local load0 load1
  load0=$(cut -d' ' -f1-3 /proc/loadavg)
  w0=$(ticks "$web"); a0=$(ticks "$APP_PID"); x0=$(ticks "$x")
  if [ -n "${PERF_DIR:-}" ]; then
    mkdir -p "$PERF_DIR"
    perf record -q -g -F 499 -p "$web,$APP_PID" -o "$PERF_DIR/${1//[^a-z]/_}.data" -- sleep "$SECONDS_EACH" >/dev/null 2>&1
  else
    sleep "$SECONDS_EACH"
  fi
  w1=$(ticks "$web"); a1=$(ticks "$APP_PID"); x1=$(ticks "$x")
  load1=$(cut -d' ' -f1-3 /proc/loadavg)
  "$PY" - "$1" "$SECONDS_EACH" "$hz" "$w0" "$w1" "$a0" "$a1" "$x0" "$x1" "$load0" "$load1" <<'PY'
import sys
label, secs, hz = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
w0, w1, a0, a1, x0, x1 = map(float, sys.argv[4:10])
pct = lambda a, b: 100 * (b - a) / hz / secs
print(f"{label}: page process {pct(w0, w1):.1f} %, app {pct(a0, a1):.1f} %, X server {pct(x0, x1):.1f} % "
      f"of one core over {secs:.0f} s (load average {sys.argv[10]} -> {sys.argv[11]})")
PY
}

# The page asks for the update check once its first screen is up.
wait_log "Command from the page cmd=check_for_updates" 60 || exit 1
sleep 1
ds_find_window || { echo "no window"; exit 1; }
ds_fit_window >/dev/null 2>&1
sleep 2
echo "report hook: $([ ${#HOOK[@]} = 0 ] && echo on || echo off)"
measure "sign-in screen"
[ "${SIGN_IN_ONLY:-0}" = 1 ] && exit 0
ds_sign_in
# The home screen asks for the servers once it shows.
wait_log "Command from the page cmd=fetch_servers" 30 || exit 1
sleep 5
measure "home, signed in, disconnected"
# Minimised: with no window manager on Xvfb the window is unmapped as a manager would on
# minimising it, which GTK takes as iconified. Shown again before the connect.
xdotool windowunmap "$DS_WIN"
sleep 2
measure "home, disconnected, window minimised"
xdotool windowmap "$DS_WIN"
sleep 2

# The tray's Connect, as a status-notifier host would choose it.
tray_name() {
  local n pid
  for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
               --method org.freedesktop.DBus.ListNames 2>/dev/null | grep -o "':1\.[0-9]*'" | tr -d "'"); do
    pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null | grep -o '[0-9]\+' | tail -1)
    if [ "$pid" = "$APP_PID" ] && gdbus introspect --session --dest "$n" \
         --object-path /org/ayatana/NotificationItem/corvane/Menu >/dev/null 2>&1; then echo "$n"; return 0; fi
  done
  return 1
}
name=$(tray_name) || { echo "no tray menu"; exit 1; }
layout=$(gdbus call --session --dest "$name" --object-path /org/ayatana/NotificationItem/corvane/Menu \
           --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]')
id=$(grep -o "([0-9]*, {'label': <'Connect'>}" <<<"$layout" | grep -o '^([0-9]*' | tr -d '(')
[ -n "$id" ] || { echo "no Connect in the tray menu"; exit 1; }
gdbus call --session --dest "$name" --object-path /org/ayatana/NotificationItem/corvane/Menu \
  --method com.canonical.dbusmenu.Event -- "$id" clicked '<0>' 0 >/dev/null
wait_log "Command from the page cmd=connect" 30 || exit 1
# The connect command is logged before the tunnel is up: ping again each second until one
# answer comes (a single ping sent before the routes were set was lost).
ip netns exec "$CNS" ping -c 1 -w 20 "$SERVER_TUN" >/dev/null || { echo "no ping through the tunnel"; grep -v "desktop:" "$TN_DIR/app.out" | tail -30; exit 1; }
sleep 5
measure "home, signed in, connected"
