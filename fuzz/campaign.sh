#!/usr/bin/env bash
# Long fuzzing campaigns over the targets of build-fuzz (bash scripts/setup.sh fuzz first):
#   fuzz/campaign.sh [--until HH:MM] [--seconds N] [--cores LIST] [--dir DIR] [target...]
# Every target (or those named) runs at the same time in libFuzzer's fork mode (a crash, hang or
# out-of-memory is kept and the run goes on), twice: from the seeds, the regression inputs and
# the corpus grown so far, and from an empty corpus (which finds what the seeds steer away
# from). All are pinned to the cores of LIST (taskset form, default 0-5), until --until (UTC,
# today) or for --seconds (default 3600). The binaries are copied first, so the build tree can
# be rebuilt while a campaign runs.
# Per run below DIR (default build-fuzz/fuzz/campaign): <target>/ and <target>-empty/, each with
# corpus (grown, kept across campaigns), artifacts (findings) and log; DIR/summary.txt gives per
# run the CPU seconds, executions, executions per CPU second and the findings.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build-fuzz/fuzz
dir=$build/campaign seconds=3600 cores=0-5 targets=()
while (($#)); do
  case $1 in
    --until) seconds=$(( $(date -u -d "$2" +%s) - $(date -u +%s) )); shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
((seconds > 0)) || { echo "campaign: the end time has passed" >&2; exit 1; }
if ((${#targets[@]} == 0)); then
  for binary in "$build"/fuzz_*; do
    name=${binary##*/fuzz_}
    [[ -x $binary && $name != seeds && $name != support* ]] && targets+=("$name")
  done
fi
mkdir -p "$dir/bin"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# run_one TARGET [empty]
run_one() {
  local target=$1 work=$dir/$1${2:+-$2}
  mkdir -p "$work/corpus" "$work/artifacts"
  local inputs=("$work/corpus")
  if [[ -z ${2:-} ]]; then
    inputs+=("$build/seeds/$target")
    [[ -d $here/fuzz/regressions/$target ]] && inputs+=("$here/fuzz/regressions/$target")
  fi
  /usr/bin/time -f "%e %U %S" -o "$work/time" taskset -c "$cores" "$dir/bin/fuzz_$target" \
    -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -close_fd_mask=3 \
    -timeout=10 -rss_limit_mb=2048 -max_total_time="$seconds" \
    -artifact_prefix="$work/artifacts/" "${inputs[@]}" >"$work/log" 2>&1 || true
}

echo "campaign: ${targets[*]} for ${seconds} s on cores $cores in $dir"
for target in "${targets[@]}"; do cp "$build/fuzz_$target" "$dir/bin/"; done
for target in "${targets[@]}"; do
  run_one "$target" &
  run_one "$target" empty &
done
wait
runs=()
for target in "${targets[@]}"; do runs+=("$target" "$target-empty"); done

{
  printf '%-22s %10s %12s %10s %s\n' run cpu_s executions exec/cpu_s findings
  for target in "${runs[@]}"; do
    work=$dir/$target
    read -r _ user system <"$work/time" || true
    cpu=$(awk -v u="${user:-0}" -v s="${system:-0}" 'BEGIN { printf "%.0f", u + s }')
    executions=$(grep -oE '^#[0-9]+' "$work/log" | tail -1 | tr -d '#')
    findings=$(find "$work/artifacts" -type f | wc -l)
    rate=$(awk -v e="${executions:-0}" -v c="$cpu" 'BEGIN { printf "%.0f", (c > 0 ? e / c : 0) }')
    printf '%-22s %10s %12s %10s %s\n' "$target" "$cpu" "${executions:-0}" "$rate" "$findings"
  done
} | tee "$dir/summary.txt"
