#!/bin/bash
# The filter engine of this tree against the one of an earlier commit, in one process (see
# bench/filter_ab.cpp). Generates the corpora as bench/filter_compare.py does. Fails when any
# verdict differs.
#
#   bench/filter_ab.sh REV [passes]      e.g. bench/filter_ab.sh main~3 6
#   AB_VIA_IMAGE=1 bench/filter_ab.sh HEAD   this tree's engine built against the same engine
#                                            saved and loaded again (the ad blocker's cache)
set -euo pipefail
rev=${1:?usage: bench/filter_ab.sh REV [passes]}
passes=${2:-6}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
flags=(-O3 -DNDEBUG -std=c++23 -pthread)
generated="$root/build-bench/generated"
[ -d "$generated" ] || cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

build_side() {  # side source-root [extra flags...]
  local side=$1 src=$2
  shift 2
  mkdir -p "$work/$side"
  for f in "$src"/src/filter/*.cpp; do
    nice g++ "${flags[@]}" "$@" -I"$src/src" -I"$generated" -c "$f" -o "$work/$side/$(basename "$f" .cpp).o" &
  done
  nice g++ "${flags[@]}" "$@" -DSIDE="$side" -I"$src/src" -c "$root/bench/filter_ab_engine.cpp" -o "$work/$side/ab_side.o" &
  wait
}

mkdir -p "$work/old-tree"
git -C "$root" archive "$rev" src/filter src/text | tar -x -C "$work/old-tree"
build_side old "$work/old-tree" -Dcorvane=corvane_old
build_side new "$root" ${AB_VIA_IMAGE:+-DAB_VIA_IMAGE}
nice g++ "${flags[@]}" "$root/bench/filter_ab.cpp" "$work"/old/*.o "$work"/new/*.o -lpsl -lidn2 -lre2 -o "$work/filter_ab"

lists=$(cd "$root/bench" && python3 -c 'import sys, filter_compare as f; print(" ".join(f.write_corpora(sys.argv[1])))' "$work")
for corpus in pageload realistic synthetic; do
  echo "== $corpus corpus, $rev (before) against this tree (after); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  # shellcheck disable=SC2086
  "$work/filter_ab" "$work/$corpus.tsv" "$passes" $lists
done
