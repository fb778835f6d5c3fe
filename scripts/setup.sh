#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), then configures and builds.
#   scripts/setup.sh              normal build in build/
#   scripts/setup.sh asan         AddressSanitizer + UBSan build in build-asan/
#   scripts/setup.sh tsan         ThreadSanitizer build in build-tsan/
#   scripts/setup.sh fuzz         libFuzzer targets (clang-14, ASan + UBSan) in build-fuzz/;
#                                 builds fuzz_all unless targets are given
#   scripts/setup.sh KIND TARGET...   build only the given targets
#   scripts/setup.sh --packages-only  install the packages, build nothing
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done < scripts/packages.txt

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[[ ${1:-} == --packages-only ]] && exit 0

# The build kinds are the presets of CMakePresets.json (warnings are errors in each).
kind=${1:-normal}
case "$kind" in
  normal|asan|tsan|fuzz) ;;
  *) echo "setup: unknown build kind '$kind' (normal, asan, tsan or fuzz)" >&2; exit 1 ;;
esac

cmake --preset "$kind" >/dev/null
shift || true
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build --preset "$kind" -j "$(nproc)" "${targets[@]}"
