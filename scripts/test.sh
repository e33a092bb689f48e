#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, the frontend, the
# AddressSanitizer+UndefinedBehaviorSanitizer build, then the 32-bit ARM build under qemu-arm.
#   scripts/test.sh                    everything (what CI runs)
#   scripts/test.sh --sanitize thread  only the ThreadSanitizer build
#   scripts/test.sh --quick            only the normal build
#   scripts/test.sh --arm              only the ARM build
set -euo pipefail
cd "$(dirname "$0")/.."

mode=all
case "${1:-}" in
  --sanitize) mode="$2" ;;
  --quick) mode=quick ;;
  --arm) mode=arm ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick | --arm | --sanitize address|thread]" >&2; exit 2 ;;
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

case "$mode" in
  all) run_tree ""; bash scripts/test-extra.sh; run_tree address; bash scripts/test-arm.sh ;;
  quick) run_tree "" ;;
  arm) bash scripts/test-arm.sh ;;
  address|thread) run_tree "$mode" ;;
  *) echo "unknown sanitizer: $mode" >&2; exit 2 ;;
esac
