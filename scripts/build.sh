#!/usr/bin/env bash
# Configures and builds one build tree:
#   scripts/build.sh [--sanitize address|thread] [--dir DIR] [--target T ...] [-DCMAKE_OPTION=...]
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
dir=""
extra=()
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --dir) dir="$2"; shift 2 ;;
    --target) targets+=(--target "$2"); shift 2 ;;
    *) extra+=("$1"); shift ;;
  esac
done
[ -n "$dir" ] || dir="build${sanitize:+-$sanitize}"

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
bench=ON
type=Release
flags=()
if [ -n "$sanitize" ]; then
  # Sanitizer builds exist to run the tests: light optimisation keeps them quick to build and run.
  bench=OFF
  type=Debug
  flags=(-DCMAKE_CXX_FLAGS_DEBUG=-O1 -DCMAKE_C_FLAGS_DEBUG=-O1)
fi
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE="$type" "${flags[@]}" \
    -DZK_SANITIZE="$sanitize" -DZK_BUILD_BENCH="$bench" "${extra[@]}"
fi
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
