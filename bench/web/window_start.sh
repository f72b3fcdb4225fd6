#!/usr/bin/env bash
# Start of the real window to the sign-in form: the root program under Xvfb with a private
# session bus, timed from process start until the page's text shows the form (its e-mail field
# has the focus from then on). The text is read through the app's test report hook, sampled
# every 50 ms while the app starts, so each figure is up to 70 ms late. Five runs; each and the
# median. The first run also prints the resident memory of the program and each web engine process it started,
# 3 s after the form showed, and the dynamic loader's work in the program: its statistics
# (LD_DEBUG=statistics: cycles of the time stamp counter, in ms at the CPU's nominal clock) and the
# libraries it had loaded by the time the form showed, in the order they were initialised, with
# each one's relocations (readelf), which is what the loader's time goes into.
# Several programs (a build before and after a change) are started in turn, run by run, so a
# busy machine weighs on each alike.
# Usage: xvfb-run -a dbus-run-session -- bash bench/web/window_start.sh build/corvane [other/corvane ...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 CORVANE [CORVANE ...]"; exit 2; }
RUNS=${RUNS:-5}
declare -A times
# The statistics and libraries of one process's loader log (LD_DEBUG_OUTPUT's file).
loader_report() {
  local log=$1 mhz
  [ -f "$log" ] || { echo "no loader log"; return; }
  mhz=$(awk -F: '/^cpu MHz/ {print $2; exit}' /proc/cpuinfo)
  awk -v mhz="$mhz" '/total startup time in dynamic loader|time needed for relocation|time needed to load objects/ {
      n = $(NF - 1); if ($NF ~ /%/) n = $(NF - 2)
      sub(/^ *[0-9]+:[ \t]*/, ""); printf "loader: %s (%.1f ms)\n", $0, n / mhz / 1000 }
    /number of relocations:|relative relocations:|relocations from cache:/ { sub(/^ *[0-9]+:[ \t]*/, ""); print "loader: " $0 }' "$log"
  grep -o 'calling init: .*' "$log" | sed 's/calling init: //' | awk '!seen[$0]++' > "$log.libs"
  echo "libraries loaded by the time the form showed: $(wc -l < "$log.libs") (relocations each, most first; the first 25):"
  while read -r lib; do
    echo "$(readelf -rW "$lib" 2>/dev/null | grep -c 'R_X86_64') $lib"
  done < "$log.libs" | sort -rn | head -25 | awk '{printf "  %7d  %s\n", $1, $2}'
}
for i in $(seq 0 "$RUNS"); do
for BIN in "$@"; do
  T=$(mktemp -d /tmp/corvane-start-bench-XXXXXX)
  mkdir -p "$T/rt" "$T/data"
  chmod 700 "$T/rt" "$T/data"
  LD_ENV=()
  [ "$i" = 0 ] && LD_ENV=(LD_DEBUG=statistics,libs LD_DEBUG_OUTPUT="$T/ld")
  start=$(date +%s%N)
  env "${LD_ENV[@]}" XDG_RUNTIME_DIR=$T/rt XDG_DATA_HOME=$T/data CORVANE_TEST_REPORT_FILE=$T/report.json \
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
      echo "$BIN: rss $(cat /proc/$p/comm): $(awk '/^VmRSS/ {print $2}' /proc/$p/status) KiB"
    done
  fi
  [ "$i" = 0 ] && loader_report "$T/ld.$pid" | sed "s|^|$BIN: |"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$T"
  ms=$(( (end - start) / 1000000 ))
  if [ "$i" = 0 ]; then echo "$BIN: run 0 (loader log on, not counted): ${ms} ms"; continue; fi
  times[$BIN]+="$ms "
  echo "$BIN: run $i: ${ms} ms"
done
done
for BIN in "$@"; do
  sorted=$(printf '%s\n' ${times[$BIN]} | sort -n)
  echo "$BIN: median of $RUNS: $(sed -n "$(( (RUNS + 1) / 2 ))p" <<<"$sorted") ms, range $(head -1 <<<"$sorted")-$(tail -1 <<<"$sorted") ms"
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
