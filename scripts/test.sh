#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, the frontend, the
# AddressSanitizer+UndefinedBehaviorSanitizer build, the ThreadSanitizer build (with a libcurl
# built with the sanitizer too, scripts/build-tsan-curl.sh), the fuzz targets (corpora and a short
# run each, scripts/fuzz.sh --ci), then the three shipped static executables:
# the arm and arm64 trees' whole suites under qemu-user, and each executable in an empty root
# (the amd64 one with the end-to-end suite there), and the Windows tree's suites and the end-to-end
# suite against the Windows executable under wine; last, dist/ is assembled from them.
#   scripts/test.sh                    everything (what CI runs)
#   scripts/test.sh --sanitize thread  only the ThreadSanitizer build
#   scripts/test.sh --quick            only the normal build
#   scripts/test.sh --static TARGET    only the static build of amd64, arm64, arm or windows
set -euo pipefail
cd "$(dirname "$0")/.."

mode=all
case "${1:-}" in
  --sanitize) mode="$2" ;;
  --quick) mode=quick ;;
  --static) mode="static-$2" ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick | --static amd64|arm64|arm|windows | --sanitize address|thread]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
bash scripts/install-npm.sh

run_tree() {  # run_tree SANITIZER
  local san="$1" dir="build${1:+-$1}"
  echo "== build ${san:-normal}"
  bash scripts/build.sh ${san:+--sanitize "$san"}
  echo "== test ${san:-normal}"
  local env=()
  [ "$san" = thread ] && env=(TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp")
  [ "$san" = address ] && env=(ASAN_OPTIONS="detect_leaks=0" UBSAN_OPTIONS="print_stacktrace=1")
  env "${env[@]}" ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
}

static_target() {  # static_target amd64|arm64|arm
  echo "== static $1"
  case "$1" in
    amd64) bash scripts/build-static.sh amd64 --plugin-only
           bash scripts/check-empty-root.sh amd64 --e2e ;;
    arm64|arm) bash scripts/test-static.sh "$1"
               bash scripts/check-empty-root.sh "$1" ;;
    windows) bash scripts/test-static.sh windows ;;
    *) echo "unknown static target: $1" >&2; exit 2 ;;
  esac
}

case "$mode" in
  all) run_tree ""; bash scripts/test-extra.sh; run_tree address; run_tree thread
       bash scripts/fuzz.sh --ci 10  # every decoder's corpus replayed, then fuzzed 10 s each
       for t in amd64 arm64 arm windows; do static_target "$t"; done
       bash scripts/dist.sh ;;  # what ships: every file present, executables stripped
  quick) run_tree "" ;;
  static-*) static_target "${mode#static-}" ;;
  address|thread) run_tree "$mode" ;;
  *) echo "unknown sanitizer: $mode" >&2; exit 2 ;;
esac
