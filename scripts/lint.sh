#!/bin/bash
# The code-style checks: clang-format over the C++ tree, clang-tidy (the checks in .clang-tidy)
# over src/ with the compile database of the linux preset, and the interface's ESLint when
# ui/package.json has a "lint" script. Each failure names its files; ends with one line
# "lint: N passed, N failed" (one count per check) and fails when any check failed.
# Usage: scripts/lint.sh         clang-tidy over the sources a change touches (the commits since
#                               the upstream branch, else the last commit, and what is not
#                               committed; a changed header brings the sources that include it)
#        scripts/lint.sh --all   clang-tidy over every source of src/
# TAVRISOL_JOBS sets clang-tidy's parallel runs (default 2); TAVRISOL_LINT_BASE names the
# commit to compare with instead.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${TAVRISOL_JOBS:-2}
passed=0
failed=0
tidy_scope=changed
[ "${1:-}" = "--all" ] && tidy_scope=all

step() {  # name status
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
    echo "lint: $1 passed"
  else
    failed=$((failed + 1))
    echo "lint: $1 FAILED"
  fi
}

cxx_files() {  # the C++ sources of the tree under the given folders
  git ls-files -- "$@" 2>/dev/null | grep -E '\.(cpp|hpp|h|cc)$' ||
    find "$@" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \)
}

# Formatting: what clang-format would change is printed as warnings with file and line.
mapfile -t formatted < <(cxx_files src tests bench)
started=$SECONDS
clang-format --dry-run -Werror "${formatted[@]}"
step "clang-format (${#formatted[@]} files, $((SECONDS - started)) s)" $?

# The sources of src/ that a change touches: those changed since the base, and for a changed
# header every source that includes it.
changed_sources() {
  local base=${TAVRISOL_LINT_BASE:-}
  if [ -z "$base" ]; then
    local upstream
    upstream=$(git rev-parse --verify -q '@{upstream}' 2>/dev/null)
    if [ -n "$upstream" ] && [ "$(git rev-parse HEAD)" != "$upstream" ]; then
      base=$(git merge-base HEAD "$upstream")
    else
      base=$(git rev-parse --verify -q HEAD~1 2>/dev/null) || base=HEAD
    fi
  fi
  local file
  { git diff --name-only "$base" -- src; git ls-files --others --exclude-standard -- src; } |
    sort -u | while read -r file; do
      [ -f "$file" ] || continue
      case "$file" in
        *.cpp | *.cc) echo "$file" ;;
        *.hpp | *.h) grep -rlE "#include \"([^\"]*/)?$(basename "$file")\"" src \
                       --include='*.cpp' --include='*.cc' ;;
      esac
    done | grep -v '/windows/' | sort -u
}

# Static checks: every source of src/ that the linux build compiles (the Windows halves are
# not in its compile database), with the files the build generates made first. Clang finds no <experimental/coroutine> beside libstdc++, so
# asio is told that the compiler has co_await.
started=$SECONDS
status=0
if ! cmake --preset linux >/dev/null; then
  echo "lint: cmake --preset linux failed: no compile database" >&2
  status=1
elif cmake --build build/linux --target help 2>/dev/null | grep tavrisol_generated_sources >/dev/null &&
  ! cmake --build build/linux --target tavrisol_generated_sources >/dev/null; then
  echo "lint: the generated sources could not be made" >&2
  status=1
else
  tidy_log=$(mktemp)
  # The build precompiles common headers with g++; clang-tidy reads each source with its own
  # includes instead, so the database it is given has the precompiled header taken out.
  tidy_db=$(mktemp -d)
  sed -E 's# -Winvalid-pch##g; s# -include [^ "]*cmake_pch\.hxx##g' build/linux/compile_commands.json \
    >"$tidy_db/compile_commands.json"
  if [ "$tidy_scope" = all ]; then
    tidy_files=("^$root/src/")
    tidy_what="src/"
  else
    mapfile -t tidy_list < <(changed_sources)
    tidy_what="${#tidy_list[@]} changed sources of src/"
    tidy_files=()
    for file in "${tidy_list[@]}"; do tidy_files+=("^$root/$file\$"); done
  fi
  if [ "$tidy_scope" = changed ] && [ ${#tidy_files[@]} -eq 0 ]; then
    status=0
  else
    run-clang-tidy -p "$tidy_db" -j "$jobs" -quiet -extra-arg=-DASIO_HAS_CO_AWAIT=1 \
      "${tidy_files[@]}" >"$tidy_log" 2>&1
    status=$?
  fi
  # Only the findings (each once, though a header is read by many sources): run-clang-tidy
  # also prints the commands and clang's counts, in colour.
  sed 's/\x1b\[[0-9;]*m//g' "$tidy_log" | grep -E ': (warning|error): ' | sort -u
  [ "$status" -eq 0 ] || [ -s "$tidy_log" ] || echo "lint: run-clang-tidy gave no output" >&2
  rm -rf "$tidy_log" "$tidy_db"
fi
step "clang-tidy ($tidy_what, $((SECONDS - started)) s on $jobs jobs)" $status

# The interface's ESLint, when the interface has it.
if [ -f ui/package.json ] && node -e \
  'process.exit(require("./ui/package.json").scripts?.lint ? 0 : 1)' 2>/dev/null; then
  started=$SECONDS
  (cd ui && npm run --silent lint)
  step "eslint (ui/, $((SECONDS - started)) s)" $?
fi

echo "lint: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
