#!/usr/bin/env bash
# Start of the real window to the sign-in form: the root program under Xvfb with a private
# session bus, timed from process start until the page's text shows the form (its e-mail field
# has the focus from then on). The text is read through the app's test report hook, sampled
# every 50 ms while the app starts, so each figure is up to 70 ms late. Five runs; each and the
# median. The first run also prints the resident memory of the program and each web engine process it started,
# 3 s after the form showed.
# Usage: xvfb-run -a dbus-run-session -- bash bench/web/window_start.sh build/corvane
set -euo pipefail
BIN=${1:?path to corvane}
RUNS=${RUNS:-5}
times=()
for i in $(seq "$RUNS"); do
  T=$(mktemp -d /tmp/corvane-start-bench-XXXXXX)
  mkdir -p "$T/rt" "$T/data"
  chmod 700 "$T/rt" "$T/data"
  start=$(date +%s%N)
  XDG_RUNTIME_DIR=$T/rt XDG_DATA_HOME=$T/data CORVANE_TEST_REPORT_FILE=$T/report.json \
    CORVANE_BACKEND_URL=http://127.0.0.1:9 CORVANE_CONNECTIVITY_CHECK_URL=http://127.0.0.1:9/ \
    CORVANE_SPEED_TEST_URL=http://127.0.0.1:9 CORVANE_UPDATE_URL=http://127.0.0.1:9 \
    "$BIN" > "$T/out.log" 2>&1 &
  pid=$!
  for _ in $(seq 1500); do
    if [ -f "$T/report.json" ] && grep -qF 'Welcome back' "$T/report.json"; then break; fi
    sleep 0.02
  done
  end=$(date +%s%N)
  if [ "$i" = 1 ]; then
    sleep 3
    for p in $pid $(pgrep -P "$pid" || true); do
      [ -r "/proc/$p/status" ] || continue
      echo "rss $(cat /proc/$p/comm): $(awk '/^VmRSS/ {print $2}' /proc/$p/status) KiB"
    done
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$T"
  ms=$(( (end - start) / 1000000 ))
  times+=("$ms")
  echo "run $i: ${ms} ms"
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "median of $RUNS: $(sed -n "$(( (RUNS + 1) / 2 ))p" <<<"$sorted") ms (load average $(cut -d' ' -f1-3 /proc/loadavg))"
