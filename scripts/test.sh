#!/bin/bash
# Runs every Tavrisol test suite on a fresh Debian 12 machine: installs what is missing,
# builds, runs each suite, and ends with one summary line "N passed, N failed".
# Usage: scripts/test.sh            (all suites)
#        TAVRISOL_SUITES="core ui" scripts/test.sh   (a subset: lint core tsan fuzz dev ui ui-e2e windows package release)
# TAVRISOL_JOBS: parallel build jobs (default: the processor count); TAVRISOL_TEST_JOBS: tests
# run at once by ctest (default 2; tests that share fixed ports or the machine's state are
# marked so that ctest never runs them together).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
log_dir="$root/test-output"
mkdir -p "$log_dir"
suites=${TAVRISOL_SUITES:-"lint core tsan fuzz dev ui ui-e2e windows package release"}
jobs=${TAVRISOL_JOBS:-$(nproc)}
export TAVRISOL_JOBS=$jobs  # the suites' own scripts build with as many
test_jobs=${TAVRISOL_TEST_JOBS:-2}

total_passed=0
total_failed=0
report=()

note() { printf '\n=== %s\n' "$*"; }

# Adds a suite's counts and time; a suite that failed without a count counts as one failure.
record() {  # name passed failed status seconds
  local name=$1 passed=$2 failed=$3 status=$4 seconds=$5
  if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  report+=("$(printf '%-8s %5d passed, %d failed  %4d:%02d' "$name" "$passed" "$failed" \
    $((seconds / 60)) $((seconds % 60)))")
}

ctest_counts() {  # log -> "passed failed"
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1)
  if [ -z "$line" ]; then echo "0 0"; return; fi
  local failed total
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  echo "$((total - failed)) $failed"
}

vitest_counts() {
  local line
  line=$(sed 's/\x1b\[[0-9;]*m//g' "$1" | grep -E '^ *Tests +' | tail -1)
  local passed failed
  passed=$(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
  failed=$(grep -oE '[0-9]+ failed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
  echo "${passed:-0} ${failed:-0}"
}

node_test_counts() {
  local passed failed
  passed=$(grep -E '^# pass [0-9]+' "$1" | tail -1 | grep -oE '[0-9]+' || echo 0)
  failed=$(grep -E '^# fail [0-9]+' "$1" | tail -1 | grep -oE '[0-9]+' || echo 0)
  echo "${passed:-0} ${failed:-0}"
}

plain_counts() {  # the plain closing line "N passed, N failed"
  local line
  line=$(grep -E '^([A-Za-z-]+: )?[0-9]+ passed, [0-9]+ failed' "$1" | tail -1)
  [ -n "$line" ] || { echo "0 0"; return; }
  echo "$(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '[0-9]+') $(grep -oE '[0-9]+ failed' <<<"$line" | grep -oE '[0-9]+')"
}

run_suite() {  # name counter command...
  local name=$1 counter=$2; shift 2
  local log="$log_dir/$name.log"
  local started=$SECONDS
  note "$name: $*"
  "$@" 2>&1 | tee "$log" | tail -n 40
  local status=${PIPESTATUS[0]}
  read -r passed failed < <($counter "$log")
  record "$name" "$passed" "$failed" "$status" $((SECONDS - started))
}

run_started=$SECONDS
note "installing what is missing"
if ! scripts/deps.sh test; then
  echo "dependency installation failed" >&2
  echo "0 passed, 1 failed"
  exit 1
fi

if [[ " $suites " == *" ui"* ]] || [[ " $suites " == *" core "* ]] || [[ " $suites " == *" package "* ]] ||
   [[ " $suites " == *" lint "* ]]; then
  if [ -f ui/package-lock.json ]; then
    note "installing the interface's npm packages"
    (cd ui && npm ci --no-audit --no-fund --loglevel=error) || echo "npm ci failed" >&2
  fi
fi

for suite in $suites; do
  case "$suite" in
    lint)
      run_suite lint plain_counts scripts/lint.sh ;;
    core)
      run_suite core ctest_counts bash -c "cmake --preset linux >/dev/null && cmake --build --preset linux -j$jobs && ctest --preset linux -j$test_jobs --timeout 600" ;;
    release)
      # What only a build without the sanitizers can measure: the memory the program keeps.
      # The soak drives the Debian package's own build of tavrisol-cmd (Release, Debian's
      # hardening flags), which the package suite builds anyway.
      run_suite release ctest_counts bash -c "scripts/package.sh linux-build tavrisol-cmd && cmake --preset linux >/dev/null && cmake --build --preset linux -j$jobs --target tavrisol_soak_test && TAVRISOL_SOAK_CMD='$root/build/linux-package/src/tools/tavrisol-cmd' ctest --preset linux -L soak --timeout 600" ;;
    tsan)
      run_suite tsan ctest_counts bash -c "cmake --preset linux-tsan >/dev/null && cmake --build --preset linux-tsan -j$jobs --target tavrisol_core_tests && ctest --preset linux-tsan -L core -R 'AsyncMutex|LockFree|CommandSurface' --timeout 300" ;;
    fuzz)
      # Short runs from the seed corpora here; longer campaigns: TAVRISOL_FUZZ_SECONDS=600 scripts/fuzz.sh
      [ -x scripts/fuzz.sh ] && run_suite fuzz plain_counts env TAVRISOL_FUZZ_SECONDS="${TAVRISOL_FUZZ_SECONDS:-10}" scripts/fuzz.sh ;;
    dev)
      [ -d dev/tests ] && run_suite dev node_test_counts node --test --test-concurrency=1 dev/tests/ ;;
    ui)
      [ -f ui/package.json ] && run_suite ui vitest_counts bash -c "cd ui && npm test --silent" ;;
    ui-e2e)
      [ -f ui/package.json ] && run_suite ui-e2e plain_counts bash -c "cd ui && npm run --silent test:e2e" ;;
    windows)
      [ -x scripts/test-windows.sh ] && run_suite windows ctest_counts scripts/test-windows.sh ;;
    package)
      [ -x tests/package/run.sh ] && run_suite package plain_counts tests/package/run.sh ;;
    *) echo "unknown suite: $suite" >&2 ;;
  esac
done

note "summary"
printf '%s\n' "${report[@]}"
echo "whole run $(((SECONDS - run_started) / 60)) min $(((SECONDS - run_started) % 60)) s (install and builds included)"
echo "$total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
