#!/usr/bin/env bash
# Process entry as an ordinary user: relaunch through pkexec without waiting (status 0), or
# the message and status 1 when it cannot be started; and the URL hand-off with no instance.
set -euo pipefail
BIN=$1
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root to run the program as another user"; exit 77; fi
T=$(mktemp -d /tmp/corvane-entry-test-XXXXXX)
trap 'rm -rf "$T"' EXIT
chmod 755 "$T"
fail() { echo "FAIL: $*"; exit 1; }
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups env -i "$@"; }

# No pkexec to be found: the message and status 1.
mkdir "$T/empty"
STATUS=0
as_nobody PATH="$T/empty" "$BIN" > "$T/out" 2> "$T/err" || STATUS=$?
[ "$STATUS" = 1 ] || fail "status $STATUS without pkexec"
[ "$(cat "$T/err")" = "Corvane requires administrator privileges to manage VPN connections." ] || fail "stderr: $(cat "$T/err")"
echo "ok: no pkexec -> status 1 and the message"

# A pkexec that records its arguments and, the user having said yes, becomes the program it was
# asked for, as pkexec does (exec, here of a stand-in that takes its time): the program exits 0
# well before that one would end (the margin is wide so that a loaded machine cannot make it
# look like a wait), and pkexec got the program's own absolute path and nothing else.
mkdir -m 777 "$T/fake"
cat > "$T/fake/pkexec" <<'SH'
#!/bin/sh
printf '%s\n' "$@" > "$(dirname "$0")/args"
exec sleep 12
SH
chmod 755 "$T/fake/pkexec"
START=$(date +%s%N)
STATUS=0
as_nobody PATH="$T/fake:/usr/bin:/bin" "$BIN" > "$T/out" 2> "$T/err" || STATUS=$?
ELAPSED_MS=$(( ($(date +%s%N) - START) / 1000000 ))
[ "$STATUS" = 0 ] || fail "status $STATUS with pkexec"
[ "$ELAPSED_MS" -lt 10000 ] || fail "waited for pkexec (${ELAPSED_MS} ms)"
for _ in $(seq 1 50); do [ -s "$T/fake/args" ] && break; sleep 0.1; done
[ "$(cat "$T/fake/args")" = "$(readlink -f "$BIN")" ] || fail "pkexec arguments: $(cat "$T/fake/args" 2>/dev/null)"
echo "ok: relaunched through pkexec with the program's path, exit 0 after ${ELAPSED_MS} ms"

# The prompt refused (dismissed, not authorized: 126) or unable to ask (no agent: 127): its own
# words and a line of ours on standard error, status 1. From the desktop (a display, no
# terminal) the same line goes to a notification as well; from a terminal it does not.
mkdir -m 777 "$T/refusing"
cat > "$T/refusing/notify-send" <<'SH'
#!/bin/sh
printf '%s\n' "$@" > "$(dirname "$0")/notified"
SH
for code in 126 127; do
  cat > "$T/refusing/pkexec" <<SH
#!/bin/sh
echo "Error executing command as another user: refused for the test ($code)" >&2
exit $code
SH
  chmod 755 "$T/refusing/pkexec" "$T/refusing/notify-send"
  rm -f "$T/refusing/notified"
  STATUS=0
  as_nobody PATH="$T/refusing:/usr/bin:/bin" "$BIN" > "$T/out" 2> "$T/err" || STATUS=$?
  [ "$STATUS" = 1 ] || fail "status $STATUS when pkexec ends with $code"
  grep -q "^Error executing command as another user: refused for the test ($code)\$" "$T/err" || fail "pkexec's words: $(cat "$T/err")"
  grep -q "^Corvane needs administrator rights: .*(pkexec status $code)\$" "$T/err" || fail "stderr for $code: $(cat "$T/err")"
  [ ! -e "$T/refusing/notified" ] || fail "a notification without a display"
  STATUS=0
  as_nobody PATH="$T/refusing:/usr/bin:/bin" DISPLAY=:77 "$BIN" > "$T/out" 2> "$T/err" || STATUS=$?
  [ "$STATUS" = 1 ] || fail "status $STATUS from the desktop when pkexec ends with $code"
  grep -q "^Corvane needs administrator rights: .*(pkexec status $code)\$" "$T/refusing/notified" 2>/dev/null ||
    fail "notification for $code: $(cat "$T/refusing/notified" 2>/dev/null)"
  echo "ok: pkexec status $code -> the reason on stderr (and on the desktop), status 1"
done

# The URL hand-off with nothing listening fails plainly.
mkdir -m 700 "$T/rt"
STATUS=0
XDG_RUNTIME_DIR="$T/rt" "$BIN" 'corvane://auth/callback?code=x' > "$T/out" 2> "$T/err" || STATUS=$?
[ "$STATUS" = 1 ] || fail "forwarding with no instance: status $STATUS"
grep -q 'is it running' "$T/err" || fail "forwarding stderr: $(cat "$T/err")"
if grep -q 'code=x' "$T/err"; then fail "the code reached the error text"; fi
echo "ok: forwarding with no instance -> status 1"
echo "5 passed, 0 failed"
