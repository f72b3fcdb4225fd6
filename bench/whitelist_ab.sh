#!/bin/bash
# The ad blocker's two engines (the lists', the whitelist's) against one engine of every file,
# on the three request corpora of bench/filter_compare.py with its full lists, and the time per
# check of each. Fails when any verdict or cosmetic answer differs.
#
#   bench/whitelist_ab.sh [build-dir]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --build "$build" --target whitelist_ab >/dev/null
lists=$(cd "$root/bench" && python3 -c 'import sys, filter_compare as f; print(" ".join(f.write_corpora(sys.argv[1])))' "$work")
status=0
for corpus in pageload realistic synthetic; do
  echo "== $corpus corpus; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  # shellcheck disable=SC2086
  "$build/bench/whitelist_ab" "$work/$corpus.tsv" $lists || status=1
done
exit $status
