#!/usr/bin/env bash
# The tunnel, proxy and filter comparisons of two builds in one run, alternating, so that a
# change's cost is read against the same machine and load. Logs go to OUT (default a new
# temporary folder); the figures are read from them.
#
#   sudo bash bench/before_after.sh BEFORE_TREE AFTER_TREE [rounds]
#
# Each tree is a checkout with its build in TREE/build (tunnel_harness, bench_proxy_server,
# bench_proxy_client, bench_rewrite built). The filter engines are compared in one process by
# bench/filter_ab.sh, run from AFTER_TREE against BEFORE_TREE's commit.
set -uo pipefail
before=$(cd "${1:?before tree}" && pwd)
after=$(cd "${2:?after tree}" && pwd)
rounds=${3:-2}
out=${OUT:-$(mktemp -d)}
mkdir -p "$out"
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 1; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "logs in $out; load $(load)"
for r in $(seq "$rounds"); do
  for side in before after; do
    tree=$before; [ "$side" = after ] && tree=$after
    echo "round $r $side tunnel (load $(load))"
    (cd "$tree" && bash bench/tunnel_compare.sh build 6 1) > "$out/tunnel-$side-$r.log" 2>&1
    echo "round $r $side proxy (load $(load))"
    (cd "$tree" && PARTS=${PROXY_PARTS:-latency,rate,stream} bash bench/proxy_compare.sh build) > "$out/proxy-$side-$r.log" 2>&1
  done
done
rev=$(git -C "$before" rev-parse HEAD)
echo "filter engines, after against $rev (load $(load))"
(cd "$after" && bash bench/filter_ab.sh "$rev" 6) > "$out/filter.log" 2>&1
echo "done (load $(load)); logs in $out"
