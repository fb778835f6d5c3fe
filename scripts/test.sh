#!/usr/bin/env bash
# Sets up and builds, then runs the whole test suite: a normal build, an AddressSanitizer and
# UndefinedBehaviorSanitizer build, the threaded stream tests under ThreadSanitizer, and the
# fuzz targets (clang) over their seeds and regression inputs plus a short run of each.
# A sanitizer report fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The tests fork children on purpose (code that ends the process); a child may start threads of
# its own (the hash helper pool is made anew after a fork), which ThreadSanitizer only allows with
# die_after_fork=0.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:die_after_fork=0}

status=0
# What failed, said again at the very end, where a reader of the last lines of a long log looks.
failures=()
# The tree is formatted with its .clang-format; a file that clang-format would change fails.
check_format() {
  echo "=== format check ==="
  local changed
  changed=$(git ls-files '*.cc' '*.h' | xargs clang-format-14 --dry-run 2>&1 |
    sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning:.*/\1/p' | sort -u)
  if [[ -n $changed ]]; then
    echo "format: clang-format-14 -i would change these files:"
    echo "$changed"
    failures+=("format: $(echo "$changed" | tr '\n' ' ')")
    status=1
  fi
}

# clang-tidy (the checks are in .clang-tidy) over the project's own sources: the tracked .cc files
# that the normal tree compiles, with their flags from its compile_commands.json (nothing under a
# build tree, nothing generated). Any finding fails the run; the whole report is in
# build/clang-tidy.log, and each finding is listed once (a header's appears once per source).
check_tidy() {
  echo "=== clang-tidy ==="
  local start=$SECONDS root sources log=build/clang-tidy.log findings
  root=$(printf '%s' "$here" | sed 's/[][\\.*^$+?(){}|]/\\&/g')
  sources=$(git ls-files '*.cc' | sed 's/[.]/\\./g' | paste -sd '|')
  local tidy_status=0
  # run-clang-tidy-14 always asks for colours; the log keeps plain text.
  run-clang-tidy-14 -quiet -p build -j "$jobs" "^$root/($sources)\$" 2>&1 |
    sed 's/\x1b\[[0-9;]*m//g' >"$log" || tidy_status=$?
  findings=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' "$log" | sort -u || true)
  if ((tidy_status != 0)) || [[ -n $findings ]]; then
    echo "clang-tidy: findings (the whole report: $log):"
    if [[ -n $findings ]]; then echo "$findings"; else tail -n 40 "$log"; fi
    failures+=("clang-tidy: $(grep -c . <<<"$findings" || true) findings, exit status $tidy_status ($log)")
    status=1
  fi
  echo "clang-tidy: $(grep -c '^clang-tidy-14 ' "$log") files in $((SECONDS - start)) s"
}

run_suite() {  # build kind, targets ("" for all), ctest arguments...
  local kind=$1 targets=$2; shift 2
  local dir=build
  [[ $kind != normal ]] && dir=build-$kind
  echo "=== $kind build ==="
  # shellcheck disable=SC2086
  scripts/setup.sh "$kind" $targets
  if [[ $kind == normal ]]; then check_tidy; fi
  echo "=== $kind tests ==="
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "$@"; then
    status=1
    local failed=$dir/Testing/Temporary/LastTestsFailed.log
    if [[ -s $failed ]]; then
      while IFS= read -r line; do failures+=("$kind: ${line#*:}"); done <"$failed"
    else
      failures+=("$kind: ctest failed")
    fi
  fi
}

scripts/setup.sh --packages-only
check_format
run_suite normal ""
run_suite asan "" -LE no_sanitizer
# The threaded code runs under ThreadSanitizer: ring buffer, FileReader, log, extractor chain.
run_suite tsan "stream_tests support_tests archive_tests" -L tsan
# Every fuzz target over its corpus, then about 20 s of fuzzing each, all targets at once.
run_suite fuzz "" -L fuzz
if ((${#failures[@]})); then
  echo "=== failed ==="
  printf '%s\n' "${failures[@]}"
fi
exit $status
