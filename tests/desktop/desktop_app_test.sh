#!/usr/bin/env bash
# The real program under Xvfb with a private session bus (run by desktop_app_test_outer.sh):
# the window shows the embedded page, commands round-trip from it, and events from the URL
# scheme and the tray reach it. Leaves a screenshot next to the test's output.
set -euo pipefail
BIN=$1
OUT=$2
STANDIN=$3
STANDIN_CONFIG=$4
T=$(mktemp -d /tmp/corvane-desktop-test-XXXXXX)
APP_PID=
STANDIN_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null || true
  [ -n "$STANDIN_PID" ] && kill "$STANDIN_PID" 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- app stdout"; cat "$T/out.log" || true; echo "--- app stderr"; tail -20 "$T/err.log" || true; exit 1; }

mkdir -p "$T/rt" "$T/data/corvane"
chmod 700 "$T/rt" "$T/data/corvane"
# A stored preference must come back through load_preferences to the page.
cat > "$T/data/corvane/preferences.json" <<'JSON'
{ "theme": "dark", "bonding_mode": "Speed" }
JSON
# Started as root the program never relaunches itself: a pkexec first on PATH would tell.
mkdir "$T/bin"
printf '#!/bin/sh\ntouch "%s/pkexec-ran"\n' "$T" > "$T/bin/pkexec"
chmod 755 "$T/bin/pkexec"
export PATH="$T/bin:$PATH"
# The network monitor's probes go to the stand-in on loopback (settings handed to the page; the
# page's policy admits exactly that origin).
"$STANDIN" --port 0 --port-file "$T/standin.port" --config "$STANDIN_CONFIG" > "$T/standin.log" 2>&1 &
STANDIN_PID=$!
for _ in $(seq 100); do [ -s "$T/standin.port" ] && break; sleep 0.05; done
[ -s "$T/standin.port" ] || fail "the stand-in did not start"
PROBE=http://127.0.0.1:$(cat "$T/standin.port")
export CORVANE_CONNECTIVITY_CHECK_URL=$PROBE/generate_204 CORVANE_SPEED_TEST_URL=$PROBE
# The account, servers, location and update check come from the same stand-in.
export CORVANE_BACKEND_URL=$PROBE CORVANE_BACKEND_ANON_KEY=demo-anon-key CORVANE_UPDATE_URL=$PROBE
export CORVANE_GEO_PRIMARY_URL=$PROBE CORVANE_GEO_FALLBACK_URL=$PROBE/fallback
export XDG_RUNTIME_DIR=$T/rt XDG_DATA_HOME=$T/data CORVANE_TEST_REPORT_FILE=$T/report.json
REPORT=$T/report.json

# Started with the usual soft limit on open files, which the app raises to the hard one.
(ulimit -Sn 1024; exec "$BIN") > "$T/out.log" 2> "$T/err.log" &
APP_PID=$!

# Waits until the page's visible text holds $1.
wait_for() {
  for _ in $(seq 1 150); do
    if [ -f "$REPORT" ] && grep -qF -- "$1" "$REPORT"; then return 0; fi
    kill -0 "$APP_PID" 2>/dev/null || fail "the app ended early while waiting for '$1'"
    sleep 0.2
  done
  fail "the page never showed '$1'"
}

# Waits until the page's visible text matches the extended regular expression $1.
wait_for_re() {
  for _ in $(seq 1 150); do
    if [ -f "$REPORT" ] && grep -qE -- "$1" "$REPORT"; then return 0; fi
    kill -0 "$APP_PID" 2>/dev/null || fail "the app ended early while waiting for /$1/"
    sleep 0.2
  done
  fail "the page never showed /$1/"
}

wait_for 'corvane-app://localhost/index.html'
wait_for 'Welcome back'                  # no stored session: the sign-in screen
# The monitor reached the stand-in from the app's origin: a latency and both transfer speeds.
wait_for 'All systems operational'
wait_for_re 'DOWN\\n[0-9.]+(B|KB|MB)/s'
[ ! -e "$T/pkexec-ran" ] || fail "a root start relaunched itself"
echo "ok: page loaded, commands answered, no relaunch as root"
read -r SOFT HARD < <(awk '/^Max open files/ {print $4, $5}' "/proc/$APP_PID/limits")
[ "$SOFT" = "$HARD" ] || fail "open-file limit not raised: soft $SOFT, hard $HARD"

# The URL socket: the desktop user's (root here), mode 0600.
SOCK=$XDG_RUNTIME_DIR/corvane-url.sock
for _ in $(seq 1 50); do [ -S "$SOCK" ] && break; sleep 0.1; done
[ "$(stat -c '%a %u' "$SOCK")" = "600 0" ] || fail "socket mode/owner: $(stat -c '%a %u' "$SOCK")"

# A second process started with the URL hands it over and exits.
"$BIN" 'corvane://open/settings' || fail "forwarding a plain link failed"
"$BIN" 'corvane://auth/callback?code=x' || fail "forwarding the callback failed"
# The sign-in screen took the callback and sent its code on: with no browser sign-in started,
# the system refuses it and the form shows why.
wait_for_re 'Command finish_oauth_flow not found|OAuth session expired or invalid'
grep -qF 'Deep link received: [corvane://open/settings]' "$T/out.log" || fail "no announcement line"
grep -qF 'Deep link received: [corvane://auth/callback]' "$T/out.log" || fail "no announcement line for the callback"
if grep -q 'code=x' "$T/out.log"; then fail "the authorization code reached the log"; fi
echo "ok: forwarded URL arrived as oauth-callback"

# The tray menu on the session bus: choose "Connect" as a status-notifier host would.
NAME=
for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
             --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'"); do
  pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
          --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null | grep -o '[0-9]\+' | tail -1 || true)
  if [ "$pid" = "$APP_PID" ] && gdbus introspect --session --dest "$n" \
       --object-path /org/ayatana/NotificationItem/corvane/Menu >/dev/null 2>&1; then NAME=$n; fi
done
[ -n "$NAME" ] || fail "the tray item is not on the session bus"
LAYOUT=$(gdbus call --session --dest "$NAME" --object-path /org/ayatana/NotificationItem/corvane/Menu \
           --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]')
for label in 'Show Window' Connect Disconnect Quit; do
  grep -qF "'label': <'$label'>" <<<"$LAYOUT" || fail "tray menu lacks $label: $LAYOUT"
done
TITLE=$(gdbus call --session --dest "$NAME" --object-path /org/ayatana/NotificationItem/corvane \
          --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Title)
grep -qF 'Corvane - Disconnected' <<<"$TITLE" || fail "tray title: $TITLE"
# The tray image: one file of a fixed name in the runtime folder, named by its path.
prop() {
  gdbus call --session --dest "$NAME" --object-path /org/ayatana/NotificationItem/corvane \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1" | grep -o "'[^']*'" | tr -d "'" || true
}
ICON=$(prop IconName)
ICON_THEME_DIR=$(prop IconThemePath)
[ "$ICON" = "$XDG_RUNTIME_DIR/corvane-tray.png" ] || fail "tray icon: '$ICON'"
[ "$(head -c 4 "$ICON" | tail -c 3)" = PNG ] || fail "the tray icon is not a PNG image"
item_id() { grep -o "([0-9]*, {'label': <'$1'>}" <<<"$LAYOUT" | grep -o '^([0-9]*' | tr -d '('; }
CONNECT=$(item_id Connect)
gdbus call --session --dest "$NAME" --object-path /org/ayatana/NotificationItem/corvane/Menu \
  --method com.canonical.dbusmenu.Event -- "$CONNECT" clicked '<0>' 0 >/dev/null
# Signed out, the page's connect attempt fails and is only logged; the page stays usable.
sleep 1
kill -0 "$APP_PID" 2>/dev/null || fail "the app ended after the tray's Connect"
wait_for 'Welcome back'
echo "ok: tray Connect handled while signed out"

# Signing in with the keyboard as a person would (the e-mail field has the focus), then the
# home screen with the stand-in's servers, its location and its update offer.
WIN=$(xdotool search --sync --onlyvisible --name '^Corvane$' | head -1)
[ -n "$WIN" ] || fail "no window named Corvane"
xdotool windowactivate --sync "$WIN" 2>/dev/null || xdotool windowfocus --sync "$WIN"
xdotool type --delay 20 'demo@corvane.test'
xdotool key Tab
xdotool type --delay 20 'demo-password'
xdotool key Return
wait_for 'Auto (Best Server)'
wait_for 'Update Available'
echo "ok: signed in through the window; home screen with the location card and the update banner"
wait_for 'All systems operational'
sleep 2  # the next frames of the window reach the X server a little after the page's text

# What a person sees: the page drawn in the stored (dark) theme with the accent colour, which
# also shows that load_preferences read the stored file.
import -window root "$OUT/desktop_screenshot.png"
HIST=$(convert "$OUT/desktop_screenshot.png" -format %c histogram:info:-)
count() { local n; n=$(grep -i "#$1" <<<"$HIST" | head -1 | awk '{print $1}' | tr -d ':'); echo "${n:-0}"; }
BG=$(( $(count 09090B) + $(count 121215) )); ACCENT=$(count 3B82F6)
# The dark background and surface colours (the sign-in backdrop shades part of the background).
[ "${BG:-0}" -gt 90000 ] || fail "dark page colours not on screen (${BG:-0} px)"
[ "${ACCENT:-0}" -gt 1500 ] || fail "accent colour not on screen (${ACCENT:-0} px)"
echo "ok: screenshot shows the page ($BG background px, $ACCENT accent px) -> $OUT/desktop_screenshot.png"

# "Quit" ends the process with status 0.
QUIT=$(item_id Quit)
gdbus call --session --dest "$NAME" --object-path /org/ayatana/NotificationItem/corvane/Menu \
  --method com.canonical.dbusmenu.Event -- "$QUIT" clicked '<0>' 0 >/dev/null || true
STATUS=0
wait "$APP_PID" || STATUS=$?
APP_PID=
[ "$STATUS" = 0 ] || fail "Quit ended the app with status $STATUS"
[ ! -e "$SOCK" ] || [ -S "$SOCK" ] || fail "something else at the socket's name"
echo "ok: Quit ended the app with status 0"
# Nothing of the tray's is left outside the runtime folder once the app has ended.
if [ -n "$ICON_THEME_DIR" ] && [ -e "$ICON_THEME_DIR" ]; then fail "the tray's folder was left behind: $ICON_THEME_DIR"; fi
echo "ok: the tray image lives in the runtime folder and nothing is left behind"
echo "1 passed, 0 failed"
