#!/usr/bin/env bash
# Configures and builds one build tree:
#   scripts/build.sh [--sanitize address|thread] [--dir DIR] [--target T ...] [-DCMAKE_OPTION=...]
# The ThreadSanitizer tree links a libcurl built with the sanitizer too (scripts/build-tsan-curl.sh,
# kept in DIR/deps). ZK_JOBS: build parallelism (default: all cores).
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
configure=false
[ -f "$dir/CMakeCache.txt" ] || configure=true
if [ "$sanitize" = thread ]; then
  bash scripts/install-deps.sh thread
  curl_dir="$(bash scripts/build-tsan-curl.sh "$dir/deps")/lib/cmake/CURL"
  extra+=("-DCURL_DIR:PATH=$curl_dir")
  grep -qxF "CURL_DIR:PATH=$curl_dir" "$dir/CMakeCache.txt" 2>/dev/null || configure=true
fi
if $configure; then
  cmake -S . -B "$dir" "${generator[@]}" "${flags[@]}" \
    -DZK_SANITIZE="$sanitize" -DZK_BUILD_BENCH="$bench" "${extra[@]}"
fi
cmake --build "$dir" -j "${ZK_JOBS:-$(nproc)}" "${targets[@]}"
