#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz (clang 16, libFuzzer, ASan+UBSan, in build-fuzz/) and runs them.
#   scripts/fuzz.sh TARGET [SECONDS]   fuzz one target (60 s by default); what it learns stays in
#                                      build-fuzz/corpus/TARGET, so later runs go on from there
#   scripts/fuzz.sh --ci [SECONDS]     every target: replay its committed corpus, then fuzz it from
#                                      that corpus for SECONDS (15 by default); fails on any crash
#   scripts/fuzz.sh --list             the targets
# A crash is kept as build-fuzz/crashes/TARGET/crash-<sha1>; rerun it with
# build-fuzz/tests/fuzz/TARGET FILE, and make it a fixture of the decoder's unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(settings query duration time_parse go_quote results results_route arrow responses router scrub)
dir=build-fuzz
# Leaks are faults here too: the targets hold no process-wide state but a few statics.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
# Stacks with function names and lines; without it each new function libFuzzer reports costs a
# failed symbolizer start.
symbolizer="$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)"
[ -z "$symbolizer" ] || export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$symbolizer}"

build() {  # build TARGET...
  bash scripts/install-deps.sh fuzz
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    # -O1 with line tables: quick to build, fast enough to fuzz, and stacks name the line.
    CC=clang-16 CXX=clang++-16 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS_RELEASE=-O1 -gline-tables-only" \
      -DZK_SANITIZE=address -DZK_BUILD_FUZZ=ON -DZK_BUILD_TESTS=OFF -DZK_BUILD_BENCH=OFF -DZK_BUILD_TOOLS=OFF
  fi
  cmake --build "$dir" -j "$(nproc)" $(printf -- '--target fuzz_%s ' "$@")
}

# fuzz TARGET SECONDS WORKDIR: new inputs go to WORKDIR; the committed corpus is only read.
fuzz() {
  local t="$1" seconds="$2" work="$3"
  mkdir -p "$work" "$dir/crashes/$t"
  "$dir/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$dir/crashes/$t/" "$work" "tests/fuzz/corpus/$t"
}

case "${1:-}" in
  --list) printf '%s\n' "${targets[@]}" ;;
  --ci)
    seconds="${2:-15}"  # with the build, under 5 minutes on 2 cores
    build "${targets[@]}"
    for t in "${targets[@]}"; do
      echo "== replay $t"
      "$dir/tests/fuzz/$t" -runs=0 "tests/fuzz/corpus/$t"
    done
    for t in "${targets[@]}"; do
      echo "== fuzz $t ${seconds}s"
      rm -rf "$dir/ci-corpus/$t"
      fuzz "$t" "$seconds" "$dir/ci-corpus/$t"
    done ;;
  ""|-*) echo "usage: scripts/fuzz.sh TARGET [SECONDS] | --ci [SECONDS] | --list" >&2; exit 2 ;;
  *)
    t="$1"
    [ -f "tests/fuzz/$t.cc" ] || { echo "unknown target: $t (scripts/fuzz.sh --list)" >&2; exit 2; }
    build "$t"
    fuzz "$t" "${2:-60}" "$dir/corpus/$t" ;;
esac
