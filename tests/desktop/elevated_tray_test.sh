#!/usr/bin/env bash
# The real program started as root the way the administrator prompt starts it: PKEXEC_UID names
# the desktop user, and no session bus is in the environment. It must find that user's own bus
# in /run/user/<uid>, put its tray menu there, and take links from that user. Run under Xvfb.
set -euo pipefail
BIN=$1
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root to start a session bus as another user"; exit 77; fi
for tool in dbus-daemon gdbus setpriv; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool missing (scripts/setup installs it)"; exit 1; }
done
[ -d /run/user ] || { echo "SKIP: no /run/user on this machine"; exit 77; }

# A desktop user of our own: a uid with no account and no runtime folder yet, unique per run.
# The bus daemon wants an account for its uid: it gets one through nss_wrapper.
NSS_WRAPPER_LIB=/usr/lib/$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)/libnss_wrapper.so
[ -f "$NSS_WRAPPER_LIB" ] || { echo "FAIL: libnss_wrapper missing (scripts/setup installs it)"; exit 1; }
U=
for _ in $(seq 1 50); do
  c=$(( 40000 + RANDOM % 20000 ))
  if ! getent passwd "$c" >/dev/null && [ ! -e "/run/user/$c" ]; then U=$c; break; fi
done
[ -n "$U" ] || { echo "FAIL: no free uid"; exit 1; }
RT=/run/user/$U
T=$(mktemp -d /tmp/corvane-elevated-test-XXXXXX)
chmod 755 "$T"
APP_PID= BUS_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null || true
  [ -n "$BUS_PID" ] && kill "$BUS_PID" 2>/dev/null || true
  # BUS_PID is the shell that ran as_account; the daemon and the accessibility bus it started
  # run as the throw-away uid, which belongs to no one else.
  pkill -KILL -U "$U" 2>/dev/null || true
  rm -rf "$T" "$RT"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() { echo "FAIL: $*"; echo "--- app stdout"; cat "$T/out.log" || true; echo "--- app stderr"; tail -30 "$T/err.log" || true; exit 1; }

mkdir -m 700 "$RT"
chown "$U:$U" "$RT"
printf 'desk%s:x:%s:%s::%s:/bin/sh\n' "$U" "$U" "$U" "$T" > "$T/passwd"
printf 'desk%s:x:%s:\n' "$U" "$U" > "$T/group"
as_user() { setpriv --reuid="$U" --regid="$U" --clear-groups env -i PATH=/usr/bin:/bin \
              DBUS_SESSION_BUS_ADDRESS="unix:path=$RT/bus" XDG_RUNTIME_DIR="$RT" "$@"; }
as_account() { as_user LD_PRELOAD="$NSS_WRAPPER_LIB" NSS_WRAPPER_PASSWD="$T/passwd" NSS_WRAPPER_GROUP="$T/group" "$@"; }
as_account dbus-daemon --session --nofork --nopidfile --address="unix:path=$RT/bus" > "$T/bus.log" 2>&1 &
BUS_PID=$!
for _ in $(seq 1 100); do [ -S "$RT/bus" ] && break; sleep 0.05; done
[ -S "$RT/bus" ] || fail "the user's bus did not start: $(cat "$T/bus.log")"

mkdir -p "$T/data"
chmod 700 "$T/data"
# As pkexec leaves it: no bus, no runtime folder, PKEXEC_UID set.
env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR PKEXEC_UID="$U" XDG_DATA_HOME="$T/data" \
  CORVANE_TEST_REPORT_FILE="$T/report.json" "$BIN" > "$T/out.log" 2> "$T/err.log" &
APP_PID=$!

# The tray item on the user's bus, as the user's status-notifier host would see it.
NAME=
END=$((SECONDS + 40))
while [ "$SECONDS" -lt "$END" ]; do
  kill -0 "$APP_PID" 2>/dev/null || fail "the app ended early"
  for n in $(as_user gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
               --method org.freedesktop.DBus.ListNames 2>/dev/null | grep -o "':1\.[0-9]*'" | tr -d "'"); do
    pid=$(as_user gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null | grep -o '[0-9]\+' | tail -1 || true)
    if [ "$pid" = "$APP_PID" ] && as_user gdbus introspect --session --dest "$n" \
         --object-path /org/ayatana/NotificationItem/corvane/Menu 2>/dev/null | grep -q 'com.canonical.dbusmenu'; then
      NAME=$n
    fi
  done
  [ -n "$NAME" ] && break
  sleep 0.2
done
[ -n "$NAME" ] || fail "the tray menu never appeared on the desktop user's bus"
LAYOUT=$(as_user gdbus call --session --dest "$NAME" --object-path /org/ayatana/NotificationItem/corvane/Menu \
           --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]')
for label in 'Show Window' Connect Disconnect Quit; do
  grep -qF "'label': <'$label'>" <<<"$LAYOUT" || fail "tray menu lacks $label: $LAYOUT"
done
if grep -q 'No session bus' "$T/out.log" "$T/err.log"; then fail "the app logged that it has no session bus"; fi
echo "ok: elevated start shows its tray menu on the desktop user's bus"

# Only the main thread ever acts as the user, and only while connecting: every thread is root.
for status in /proc/"$APP_PID"/task/*/status; do
  # A thread that ended after the folder was listed has no status left to read.
  uids=$(awk '/^Uid:/ {print $2, $3, $4, $5}' "$status" 2>/dev/null) || continue
  [ "$uids" = "0 0 0 0" ] || fail "thread $(basename "$(dirname "$status")") runs with uids $uids"
done
echo "ok: every thread of the app is root"

# The URL socket is the user's, and the user's links reach the page.
SOCK=$RT/corvane-url.sock
for _ in $(seq 1 50); do [ -S "$SOCK" ] && break; sleep 0.1; done
[ "$(stat -c '%a %u' "$SOCK")" = "600 $U" ] || fail "socket mode/owner: $(stat -c '%a %u' "$SOCK" 2>&1)"
as_user "$BIN" 'corvane://auth/callback?code=elevated' || fail "the user could not hand a link over"
for _ in $(seq 1 100); do grep -qF 'Deep link received: [corvane://auth/callback]' "$T/out.log" && break; sleep 0.1; done
grep -qF 'Deep link received: [corvane://auth/callback]' "$T/out.log" || fail "the user's link never arrived"
echo "ok: the desktop user's link arrived"

# One instance: a second start, as root or as the user, raises the first one's window and ends
# with status 0; the first runs on with the only tray. A clock window covers the app's first.
command -v xclock >/dev/null || fail "xclock missing (scripts/setup installs x11-apps)"
# The app's and the clock's windows, in stacking order (xwininfo lists the top one first).
stacking() { xwininfo -root -children | grep -oE '^ +0x[0-9a-f]+ "(Corvane|xclock)"' | awk '{print $2}'; }
on_top() { [ "$(stacking | head -1)" = '"Corvane"' ]; }
raised() { for _ in $(seq 1 50); do on_top && return 0; sleep 0.1; done; return 1; }
cover() {
  xclock -geometry 1280x800+0+0 & CLOCK_PID=$!
  for _ in $(seq 1 50); do xwininfo -name xclock 2>/dev/null | grep -q IsViewable && break; sleep 0.1; done
  on_top && fail "the clock does not cover the app: $(stacking | tr '\n' ' ')"
  return 0
}
CLOCK_PID=
trap 'cleanup; [ -n "$CLOCK_PID" ] && kill "$CLOCK_PID" 2>/dev/null; true' EXIT

cover
STATUS=0
env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR PKEXEC_UID="$U" XDG_DATA_HOME="$T/data" \
  timeout 30 "$BIN" > "$T/second.log" 2>&1 || STATUS=$?
[ "$STATUS" = 0 ] || fail "the second start ended with status $STATUS: $(cat "$T/second.log")"
raised || fail "the running instance did not raise its window for the second start"
kill -0 "$APP_PID" 2>/dev/null || fail "the first instance ended"
kill "$CLOCK_PID"; wait "$CLOCK_PID" 2>/dev/null || true
echo "ok: a second elevated start raised the running window and ended with 0"

cover
mkdir -m 777 "$T/bin"
printf '#!/bin/sh\ntouch "%s/bin/pkexec-ran"\n' "$T" > "$T/bin/pkexec"
chmod 755 "$T/bin/pkexec"
STATUS=0
as_user env PATH="$T/bin:/usr/bin:/bin" timeout 30 "$BIN" > "$T/third.log" 2>&1 || STATUS=$?
[ "$STATUS" = 0 ] || fail "the user's start ended with status $STATUS: $(cat "$T/third.log")"
[ ! -e "$T/bin/pkexec-ran" ] || fail "the user's start asked for elevation although an instance runs"
raised || fail "the running instance did not raise its window for the user's start"
echo "ok: the user's start raised the running window without asking for elevation"
echo "5 passed, 0 failed"
