#!/usr/bin/env bash
# The ad-block service's on and off times of two builds in one run: bench_adblock_service of
# each, alternating round by round, on one private session bus with a temporary HOME (a
# throw-away dconf store) so both meet the same machine, load and settings store.
#
#   sudo bash bench/adblock_service_compare.sh BEFORE_BUILD AFTER_BUILD [pairs] [rounds]
#
# Each build folder has bench/bench_adblock_service built. Every program run makes its own
# network namespace for the nft table (root). Prints each run's lines and the load between runs.
set -uo pipefail
before=$(cd "${1:?before build}" && pwd)/bench/bench_adblock_service
after=$(cd "${2:?after build}" && pwd)/bench/bench_adblock_service
pairs=${3:-3}
rounds=${4:-5}
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 1; }
for b in "$before" "$after"; do [ -x "$b" ] || { echo "missing $b"; exit 1; }; done
home=$(mktemp -d /tmp/corvane-bench-home.XXXXXX)
trap 'rm -rf "$home"' EXIT
load() { cut -d' ' -f1-3 /proc/loadavg; }
export BEFORE=$before AFTER=$after PAIRS=$pairs ROUNDS=$rounds
env HOME="$home" XDG_CONFIG_HOME="$home/config" dbus-run-session -- bash -c '
  load() { cut -d" " -f1-3 /proc/loadavg; }
  for p in $(seq "$PAIRS"); do
    for side in before after; do
      bin=$BEFORE; [ "$side" = after ] && bin=$AFTER
      echo "== pair $p $side (load $(load))"
      "$bin" "$ROUNDS" | sed "s/^/$side: /"
    done
  done
  echo "== done (load $(load))"'
