#!/usr/bin/env bash
# Runs one fuzz target for CTest.
#   run_target.sh corpus BINARY SEEDS REGRESSIONS WORK   every seed and regression input once
#   run_target.sh short  BINARY SEEDS REGRESSIONS WORK   a time-boxed run from them
#                                                         (FUZZ_SECONDS, 20 by default)
# New inputs and any crash go below WORK (emptied first); a crash, hang (10 s) or sanitizer
# report fails the run, and the input that caused it is kept under WORK/artifacts. An allocation
# over the resident-memory limit fails too (the LZMA decoder has a memory limit of its own, so a
# header that names a huge dictionary must never reach malloc).
set -euo pipefail
mode=$1 binary=$2 seeds=$3 regressions=$4 work=$5
inputs=("$seeds")
[[ -d $regressions ]] && inputs+=("$regressions")
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
common=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/artifacts/")
status=0
case $mode in
  corpus) "$binary" "${common[@]}" -runs=0 "${inputs[@]}" || status=$? ;;
  short)
    "$binary" "${common[@]}" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=1 \
      "$work/corpus" "${inputs[@]}" || status=$? ;;
  *) echo "run_target: unknown mode '$mode' (corpus or short)" >&2; exit 2 ;;
esac
if ((status != 0)); then
  echo "run_target: $(basename "$binary") failed ($status); inputs kept in $work/artifacts" >&2
  exit "$status"
fi
rm -rf "$work/corpus"
