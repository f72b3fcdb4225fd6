#!/usr/bin/env bash
# Where the time of a connect and a disconnect goes, through the real window on the demo's
# set-up (scripts/demo-lib.sh): the app runs with CORVANE_LOG=debug, the pointer clicks
# "Connect to VPN" and "Disconnect from VPN" ROUNDS times (default 5), and each step the app
# logs is placed on the time line of its click. Prints, per step, the median milliseconds after
# the click (and the spread), then the click-to-label figures as the end-to-end test takes them.
# The page's text is read through the app's test report hook, which samples it every 200 ms:
# the label figures are up to that late; the log's steps are not.
# Usage (root): bash bench/web/connect_steps.sh BUILD_DIR
set -uo pipefail
BUILD=$(cd "${1:?build folder}" && pwd)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
ROUNDS=${ROUNDS:-5}
TN_ID=b$$
source "$ROOT/scripts/demo-lib.sh"
tn_require wg wireguard-go nft dnsmasq dbus-daemon Xvfb xdotool python3 ping
trap ds_cleanup EXIT
trap "exit 130" INT TERM
DS_XVFB=1

now() { date +%s.%N; }
ds_setup_net || exit 1
ds_start_display || exit 1
ds_prepare_app_folders
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

t0=$(now)
CORVANE_LOG=debug ds_start_app
ds_wait_text "Welcome back" 60 || { echo "no sign-in form"; tail -20 "$TN_DIR/app.out"; exit 1; }
echo "start -> sign-in form: $("$PY" -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$t0" "$(now)") s"
ds_fit_window
ds_sign_in
for _ in $(seq 300); do ds_target_xy "Connect to VPN" >/dev/null 2>&1 && break; sleep 0.1; done
sleep 1

: > "$TN_DIR/marks"
mark() { echo "$1 $(now)" >> "$TN_DIR/marks"; }
for r in $(seq "$ROUNDS"); do
  (until ip netns exec "$CNS" ping -c 1 -W 0.3 "$SERVER_TUN" >/dev/null 2>&1; do :; done
   echo "ping $(now)" >> "$TN_DIR/marks") &
  watch=$!
  mark connect-click
  ds_click "Connect to VPN" || { echo "no connect button"; exit 1; }
  mark connect-clicked
  ds_wait_label connect-status Connected 30 || { echo "not connected"; tail -20 "$TN_DIR/app.out"; exit 1; }
  mark connect-label
  for _ in $(seq 100); do [ "$(grep -c '^ping' "$TN_DIR/marks")" -ge "$r" ] && break; sleep 0.05; done
  kill "$watch" 2>/dev/null
  sleep 1
  mark disconnect-click
  ds_click "Disconnect from VPN" || { echo "no disconnect button"; exit 1; }
  mark disconnect-clicked
  ds_wait_label connect-status Disconnected 30 || { echo "not disconnected"; exit 1; }
  mark disconnect-label
  sleep 1
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

"$PY" - "$TN_DIR/marks" "$TN_DIR/app.out" <<'PY'
import re, statistics, sys
from datetime import datetime, timezone
marks = [(n, float(t)) for n, t in (l.split() for l in open(sys.argv[1]))]
log = []
for line in open(sys.argv[2], errors="replace"):
    m = re.match(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z\s+(\w+)\s+(\S+): (.*)", line)
    if not m:
        continue
    t = datetime.strptime(m.group(1)[:26], "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=timezone.utc).timestamp()
    msg = re.sub(r"(session_id|endpoint|assigned_ip|dns|server_ip|gateway|device)=\S+", r"\1=…", m.group(4))
    if m.group(3) == "platform" and "System command finished" in msg:
        msg = re.sub(r" ms=\d+", "", msg)
    if "Command from the page" in msg and "cmd=connect" not in msg and "cmd=disconnect" not in msg:
        continue
    log.append((t, m.group(3) + ": " + msg[:90]))

def steps(click, end_label, ends_at):
    out = {}
    seen = {}
    for t, what in log:
        if click <= t <= ends_at:
            seen[what] = seen.get(what, 0) + 1
            key = what if seen[what] == 1 else f"{what} #{seen[what]}"
            out.setdefault(key, (t - click) * 1000)
    return out

for kind in ("connect", "disconnect"):
    rows = {}
    order = []
    figs = {"label": [], "ping": []}
    for i, (n, t) in enumerate(marks):
        if n != kind + "-click":
            continue
        label = next(tt for nn, tt in marks[i:] if nn == kind + "-label")
        nxt = next((tt for nn, tt in marks[i + 1:] if nn.endswith("-click")), label + 5)
        figs["label"].append((label - t) * 1000)
        figs.setdefault("clicked", []).append((next(tt for nn, tt in marks[i:] if nn == kind + "-clicked") - t) * 1000)
        if kind == "connect":
            p = [tt for nn, tt in marks[i:] if nn == "ping" and tt < nxt]
            if p:
                figs["ping"].append((p[0] - t) * 1000)
        for what, ms in steps(t, label, nxt).items():
            if what not in rows:
                rows[what] = []
                order.append((ms, what))
            rows[what].append(ms)
    print(f"\n== {kind}: milliseconds after the click (median, min-max over {len(figs['label'])} rounds)")
    for _, what in sorted(order, key=lambda x: statistics.median(rows[x[1]])):
        v = rows[what]
        print(f"{statistics.median(v):8.0f}  {min(v):6.0f}-{max(v):<6.0f} {what}")
    c = figs["clicked"]
    print(f"{statistics.median(c):8.0f}  {min(c):6.0f}-{max(c):<6.0f} [the pointer's click done: finding the button, xdotool]")
    print(f"{statistics.median(figs['label']):8.0f}  {min(figs['label']):6.0f}-{max(figs['label']):<6.0f} [label read from the report]")
    if figs["ping"]:
        print(f"{statistics.median(figs['ping']):8.0f}  {min(figs['ping']):6.0f}-{max(figs['ping']):<6.0f} [first ping through]")
PY
