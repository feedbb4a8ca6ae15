#!/bin/bash
# Builds the libFuzzer targets (preset linux-fuzz: clang, ASan + UBSan) and runs each for a
# bounded time, starting from its seed corpus in tests/fuzz/corpus/. Prints, per target, the
# inputs tried and executions per second, and ends with "N passed, N failed".
# A finding (crash, sanitizer report, failed property, leak, timeout) is kept under
# build/linux-fuzz/fuzz-findings/<target>/; add it to the target's corpus once fixed.
# Usage: scripts/fuzz.sh [target...]      TAVRISOL_FUZZ_SECONDS (default 30) per target.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${TAVRISOL_FUZZ_SECONDS:-30}
jobs=${TAVRISOL_JOBS:-2}
build=build/linux-fuzz

cmake --preset linux-fuzz >/dev/null || { echo "0 passed, 1 failed"; exit 1; }
cmake --build --preset linux-fuzz -j"$jobs" --target fuzz_targets || { echo "0 passed, 1 failed"; exit 1; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for program in "$build"/tests/fuzz/fuzz_*; do
    [ -x "$program" ] && targets+=("$(basename "$program" | sed 's/^fuzz_//')")
  done
fi

passed=0
failed=0
summary=()
for target in "${targets[@]}"; do
  program="$build/tests/fuzz/fuzz_$target"
  seeds="tests/fuzz/corpus/$target"
  work="$build/fuzz-work/$target"
  findings="$build/fuzz-findings/$target"
  rm -rf "$work"
  mkdir -p "$work" "$findings"
  log="$build/fuzz-work/$target.log"
  echo "--- $target: $seconds s"
  # The new inputs go to the work folder; the seeds in the tree stay as they are.
  "$program" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1
  status=$?
  runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo "?")
  rate=$(grep -oE 'stat::average_exec_per_sec: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo "?")
  corpus=$(find "$work" -type f | wc -l)
  line=$(printf '%-16s %10s inputs tried %8s exec/s  corpus %5s' "$target" "${runs:-?}" "${rate:-?}" "$corpus")
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    summary+=("$line  ok")
  else
    failed=$((failed + 1))
    summary+=("$line  FINDING (exit $status), see $log and $findings/")
    grep -E 'ERROR|property failed|runtime error|SUMMARY|Test unit written' "$log" | head -n 12
  fi
done

echo
printf '%s\n' "${summary[@]}"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
