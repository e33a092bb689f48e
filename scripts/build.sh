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
[ -z "$sanitize" ] || bench=OFF
# -O2 without debug information: quicker to build and link, and a small binary to ship.
flags=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG")
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${generator[@]}" "${flags[@]}" \
    -DZK_SANITIZE="$sanitize" -DZK_BUILD_BENCH="$bench" "${extra[@]}"
fi
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
