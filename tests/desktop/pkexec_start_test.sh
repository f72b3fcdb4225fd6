#!/usr/bin/env bash
# An ordinary user starts the installed program; it asks pkexec, polkit says yes, and the root
# instance shows its window. Everything runs in a mount and network namespace of the test's own:
# a system bus at its standard path (pkexec is setuid and only looks there) and polkitd on it,
# the program installed into a staging folder and laid over the prefix, the polkit rule that
# lets the test's user in, and that user's account. Nothing of it is seen outside the namespace,
# and only loopback is up in there, so the program's default backend is never reached.
#   pkexec_start_test.sh BUILD-DIR
set -euo pipefail
BUILD=$1

if [ "${2:-}" != --inside ]; then
  # ---- outside: checks, the staged install, then the namespace --------------------------
  [ "$(id -u)" = 0 ] || { echo "SKIP: needs root (mount namespace, a system bus, a second user)"; exit 77; }
  POLKITD=/usr/lib/polkit-1/polkitd
  for tool in pkexec pkaction dbus-daemon gdbus Xvfb xdotool setpriv unshare cmake; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool missing (scripts/setup installs it)"; exit 1; }
  done
  [ -x "$POLKITD" ] || { echo "FAIL: $POLKITD missing (scripts/setup installs polkitd)"; exit 1; }
  PKEXEC=$(command -v pkexec)
  [ "$(stat -c '%u %A' "$PKEXEC")" = "0 -rwsr-xr-x" ] || { echo "SKIP: $PKEXEC is not setuid root here: $(stat -c '%U %A' "$PKEXEC")"; exit 77; }
  if findmnt -n -o OPTIONS -T "$PKEXEC" | tr ',' '\n' | grep -qx nosuid; then
    echo "SKIP: $PKEXEC lies on a nosuid mount"; exit 77
  fi
  if ! err=$(unshare -m -n --propagation private true 2>&1); then
    echo "SKIP: no private mount and network namespace here: $err"; exit 77
  fi
  PREFIX=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD/CMakeCache.txt")
  [ -n "$PREFIX" ] || { echo "FAIL: no install prefix in the build's cache"; exit 1; }
  [ -d "$PREFIX/bin" ] || { echo "SKIP: $PREFIX/bin does not exist to lay the staged program over"; exit 77; }

  T=$(mktemp -d /tmp/corvane-pkexec-test-XXXXXX)
  chmod 755 "$T"
  trap 'rm -rf "$T"' EXIT
  DESTDIR=$T/stage cmake --install "$BUILD" > "$T/install.log"
  rm -f "$BUILD/install_manifest.txt"
  [ -x "$T/stage$PREFIX/bin/corvane" ] && [ -f "$T/stage/usr/share/polkit-1/actions/org.corvane.client.policy" ] ||
    { echo "FAIL: the staged install lacks the program or its polkit action"; cat "$T/install.log"; exit 1; }

  # A uid with no account on this machine, unique per run.
  U=
  for _ in $(seq 1 50); do
    c=$(( 40000 + RANDOM % 20000 ))
    if ! getent passwd "$c" >/dev/null && ! getent group "$c" >/dev/null; then U=$c; break; fi
  done
  [ -n "$U" ] || { echo "FAIL: no free uid"; exit 1; }
  status=0
  T=$T U=$U PREFIX=$PREFIX POLKITD=$POLKITD timeout 100 unshare -m -n --propagation private bash "$0" "$BUILD" --inside || status=$?
  [ "$status" = 124 ] && echo "FAIL: the run in the namespace did not end within 100 s"
  exit "$status"
fi

# ---- inside the namespace -------------------------------------------------------------------
[ -n "${TEST_TRACE:-}" ] && set -x
NAME=desk$U
cleanup() {
  set +e
  exec 2>/dev/null  # no job notices for what ends here
  # Whatever still runs in this namespace was started here (the bus daemons, polkitd, Xvfb,
  # the root instance): end each by its id.
  local p
  for p in $(pgrep --ns $$ --nslist mnt); do
    [ "$p" = $$ ] || [ "$p" = "$BASHPID" ] || kill -9 "$p"
  done
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in user.log polkitd.log sysbus.log; do [ -s "$T/$f" ] && { echo "--- $f"; tail -20 "$T/$f"; }; done; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

ip link set lo up
mount -t tmpfs -o mode=755 corvane-test /run/dbus
mount -t tmpfs -o mode=755 corvane-test /run/user
mount -t tmpfs -o mode=700 corvane-test /root  # the root instance's home
mkdir -p "$T/varlib-up" "$T/varlib-work"
mount -t overlay corvane-test -o "lowerdir=/var/lib,upperdir=$T/varlib-up,workdir=$T/varlib-work" /var/lib

# The desktop user's account, seen by pkexec, polkitd and the bus daemons alike.
cp /etc/passwd "$T/passwd"; cp /etc/group "$T/group"
mkdir -m 700 "$T/home"; chown "$U:$U" "$T/home"
echo "$NAME:x:$U:$U::$T/home:/bin/sh" >> "$T/passwd"
echo "$NAME:x:$U:" >> "$T/group"
chmod 644 "$T/passwd" "$T/group"
mount --bind "$T/passwd" /etc/passwd
mount --bind "$T/group" /etc/group

# The staged program over the prefix; its action beside the machine's.
mount -t overlay corvane-test -o "lowerdir=$T/stage$PREFIX/bin:$PREFIX/bin" "$PREFIX/bin"
mount -t overlay corvane-test -o "lowerdir=$T/stage/usr/share/polkit-1/actions:/usr/share/polkit-1/actions" /usr/share/polkit-1/actions
mkdir -m 755 "$T/rules"
mount --bind "$T/rules" /etc/polkit-1/rules.d

dbus-daemon --system --nofork --nopidfile > "$T/sysbus.log" 2>&1 &
for _ in $(seq 1 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.05; done
[ -S /run/dbus/system_bus_socket ] || skip "a system bus would not start in the namespace: $(cat "$T/sysbus.log")"

POLKITD_PID=
start_polkitd() {
  "$POLKITD" --no-debug >> "$T/polkitd.log" 2>&1 &
  POLKITD_PID=$!
  for _ in $(seq 1 100); do
    gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.PolicyKit1 2>/dev/null | grep -q true && return 0
    sleep 0.1
  done
  return 1
}
stop_polkitd() { kill "$POLKITD_PID"; wait "$POLKITD_PID" 2>/dev/null || true; }
start_polkitd || skip "polkitd did not take its name on the namespace's system bus: $(tail -5 "$T/polkitd.log")"
pkaction --action-id org.corvane.client.run > "$T/pkaction.log" 2>&1 ||
  fail "polkit does not know the installed action: $(cat "$T/pkaction.log")"
echo "ok: polkitd on the namespace's system bus lists org.corvane.client.run"

exec 5> "$T/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp > "$T/xvfb.log" 2>&1 &
exec 5>&-
for _ in $(seq 1 100); do [ -s "$T/display" ] && break; sleep 0.05; done
[ -s "$T/display" ] || fail "Xvfb did not start: $(cat "$T/xvfb.log")"
export DISPLAY=:$(head -1 "$T/display")

RT=/run/user/$U
mkdir -m 700 "$RT"; chown "$U:$U" "$RT"
# A desktop start tells the user why it stopped through a notification: this one writes it down.
mkdir -m 777 "$T/notify"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "$(dirname "$0")/notified"\n' > "$T/notify/notify-send"
chmod 755 "$T/notify/notify-send"
# The user's environment as a desktop session gives it.
AS_USER=(setpriv --reuid="$U" --regid="$U" --clear-groups env -i PATH="$T/notify:$PREFIX/bin:/usr/bin:/bin"
         HOME="$T/home" USER="$NAME" LOGNAME="$NAME" DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$RT"
         DBUS_SESSION_BUS_ADDRESS="unix:path=$RT/bus")
"${AS_USER[@]}" dbus-daemon --session --nofork --nopidfile --address="unix:path=$RT/bus" > "$T/session.log" 2>&1 &
SESSION_PID=$!
for _ in $(seq 1 100); do [ -S "$RT/bus" ] && break; sleep 0.05; done
[ -S "$RT/bus" ] || fail "the user's session bus did not start: $(cat "$T/session.log")"

app_windows() { xdotool search --onlyvisible --name '^Corvane$' 2>/dev/null || true; }

# The user starts the program as from the menu: it hands itself to pkexec and ends once pkexec
# has become the program (status 0), or says why not when pkexec refused (status $1).
user_start() {
  local status=0
  "${AS_USER[@]}" timeout 30 corvane >> "$T/user.log" 2>&1 || status=$?
  [ "$status" = "${1:-0}" ] || fail "the user's start ended with status $status"
}

# The user's processes in this namespace other than their session bus: the program, the helper
# that waits for pkexec, pkexec itself (setuid: its real uid stays the user's).
user_pids() { pgrep -U "$U" --ns $$ --nslist mnt | grep -vx "$SESSION_PID"; }
user_procs() { user_pids | wc -l; }

# Without a rule polkit wants an administrator's password, and nobody is there to type it:
# pkexec gives up, the helper waiting for it ends, and the user is told why.
user_start 1
grep -q "^Corvane needs administrator rights: .*(pkexec status 12[67])$" "$T/user.log" ||
  fail "no reason given for the refusal: $(cat "$T/user.log")"
grep -q "^Corvane needs administrator rights: .*(pkexec status 12[67])$" "$T/notify/notified" 2>/dev/null ||
  fail "the desktop was not told: $(cat "$T/notify/notified" 2>/dev/null)"
END=$((SECONDS + 10))
while [ "$SECONDS" -lt "$END" ]; do
  [ -n "$(app_windows)" ] && fail "a window appeared although polkit had no rule allowing it"
  [ "$(user_procs)" = 0 ] && break
  sleep 0.1
done
[ "$(user_procs)" = 0 ] || fail "pkexec still waits 10 s after the start without a rule: $(ps -o pid,ruid,euid,args -p "$(user_pids | paste -sd,)")"
sleep 0.5
[ -z "$(app_windows)" ] || fail "a window appeared although polkit refused"
echo "ok: without a rule, pkexec is refused, the user is told why and no window appears"

# The rule polkitd reads at start: this user may run the program as root.
cat > "$T/rules/50-corvane-test.rules" <<EOF
polkit.addRule(function(action, subject) {
  if (action.id == "org.corvane.client.run" && subject.user == "$NAME") return polkit.Result.YES;
});
EOF
chmod 644 "$T/rules/50-corvane-test.rules"
stop_polkitd
start_polkitd || fail "polkitd did not come back with the rule"

: > "$T/user.log"
user_start
WIN=
END=$((SECONDS + 30))
while [ "$SECONDS" -lt "$END" ]; do
  WIN=$(app_windows | head -1)
  [ -n "$WIN" ] && break
  sleep 0.1
done
[ -n "$WIN" ] || fail "no Corvane window appeared after the user's start"
PID=$(xdotool getwindowpid "$WIN") || fail "the window names no process"
uids=$(awk '/^Uid:/ {print $2, $3, $4, $5}' "/proc/$PID/status")
[ "$uids" = "0 0 0 0" ] || fail "the window's process $PID runs with uids $uids"
[ "$(readlink "/proc/$PID/exe")" = "$PREFIX/bin/corvane" ] || fail "the window's process runs $(readlink "/proc/$PID/exe")"
tr '\0' '\n' < "/proc/$PID/environ" | grep -qx "PKEXEC_UID=$U" || fail "the root instance was not started by pkexec for uid $U"
PARENT=$(awk '/^PPid:/ {print $2}' "/proc/$PID/status")
parent_uid=$(awk '/^Uid:/ {print $2}' "/proc/$PARENT/status")
[ "$parent_uid" = "$U" ] || fail "the root instance's parent runs as uid $parent_uid, not the user's"
echo "ok: the user's start went through pkexec: window $WIN belongs to root process $PID ($PREFIX/bin/corvane, PKEXEC_UID=$U, parent of uid $U)"
echo "3 passed, 0 failed"
