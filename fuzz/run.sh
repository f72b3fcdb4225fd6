#!/usr/bin/env bash
# Fuzzes each built target in turn: run.sh OUT SECONDS NAME[:'libFuzzer flags']...
# Prints one line per target (executions, corpus size, findings), keeps the table in
# OUT/results.txt and exits 1 when any target found something.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
seconds=$2
shift 2
mkdir -p "$out/findings"
results="$out/results.txt"
printf '%-20s %8s %12s %10s %8s  %s\n' target seconds executions exec/s corpus findings >"$results"
status=0
for entry in "$@"; do
  name=${entry%%:*}
  args=""
  [[ $entry == *:* ]] && args=${entry#*:}
  bin="$out/${name}_fuzz"
  corpus="$out/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$here/seeds/$name" ] && seeds=("$here/seeds/$name")
  dict=()
  [ -f "$here/$name.dict" ] && dict=("-dict=$here/$name.dict")
  log="$out/$name.log"
  before=$(ls "$out/findings" | grep -c "^$name-" || true)
  # shellcheck disable=SC2086 # the per-target flags are words
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/findings/$name-" "${dict[@]}" $args "$corpus" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  after=$(ls "$out/findings" | grep -c "^$name-" || true)
  new=$((after - before))
  units=$(ls "$corpus" | wc -l)
  if [ "$rc" -ne 0 ] || [ "$new" -gt 0 ]; then
    status=1
    finding="$new new in $out/findings (exit $rc): $(grep -m1 -E 'ERROR|runtime error|deadly signal' "$log" || echo 'see log')"
  else
    finding="none"
  fi
  [ -n "$execs" ] || execs=0
  rate=$((execs / (seconds > 0 ? seconds : 1)))
  line=$(printf '%-20s %8s %12s %10s %8s  %s' "$name" "$seconds" "$execs" "$rate" "$units" "$finding")
  echo "$line" >>"$results"
  echo "fuzz: $line"
done
echo
cat "$results"
exit $status
