#!/usr/bin/env bash
# Builds a static tree for an ARM target (scripts/build-static.sh) and runs its tests under qemu-user.
#   scripts/test-static.sh arm|arm64 [--dir DIR] [--all | --shipped] [ctest arguments ...]
#
#   --all      every test (the default, and what scripts/test.sh and CI run)
#   --shipped  every test of the code that ships to the device (the suites of src/, the
#              end-to-end tests, the static build checks); leaves out the suites of the developer
#              tools (query_service_tests, plugin_host_tests), which never run on the device,
#              and arrow_interop, whose checker is the build machine's Node.js
#
# ctest runs each test binary through the emulator (the toolchain's CMAKE_CROSSCOMPILING_EMULATOR).
# This machine cannot start ARM programs by themselves (no binfmt_misc registration), so tests
# that start another of our programs (the plugin, the stand-in service, plugin-host) put the
# command in ZK_TEST_EMULATOR before it: "<qemu> -L <sysroot>", words separated by spaces.
set -euo pipefail
cd "$(dirname "$0")/.."

target="${1:-}"
case "$target" in
  arm) qemu=qemu-arm ;;
  arm64) qemu=qemu-aarch64 ;;
  *) echo "usage: scripts/test-static.sh arm|arm64 [--dir DIR] [--all | --shipped] [ctest arguments ...]" >&2; exit 2 ;;
esac
shift
dir="build-$target"
mode=all
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir="$2"; shift 2 ;;
    --all) mode=all; shift ;;
    --shipped) mode=shipped; shift ;;
    *) ctest_args+=("$1"); shift ;;
  esac
done

bash scripts/build-static.sh "$target" --dir "$dir"

root=$(sed -n 's/^ZK_SYSROOT:[A-Z]*=//p' "$dir/CMakeCache.txt")
[ -d "$root" ] || { echo "$dir names no sysroot (ZK_SYSROOT): reconfigure it" >&2; exit 1; }
export ZK_TEST_EMULATOR="$(command -v $qemu) -L $root"
export QEMU_LD_PREFIX="$root"

if [ "$mode" = shipped ]; then
  # ctest selects by test name and discovered names do not say their binary, so the tests are
  # picked by the command each one runs.
  picked=$(ctest --test-dir "$dir" --show-only=json-v1 | python3 -c '
import json, os, sys
left_out = {"query_service_tests", "plugin_host_tests"}
tests = json.load(sys.stdin)["tests"]
keep = [str(i) for i, t in enumerate(tests, 1)
        if t["name"] != "arrow_interop"
        and not left_out & {os.path.basename(w) for w in t.get("command", [])}]
print(",".join(keep))')
  [ -n "$picked" ] || { echo "no tests to run" >&2; exit 1; }
  ctest_args=(-I "0,0,0,$picked" "${ctest_args[@]}")
fi
echo "== test $target ($mode) under $qemu"
ctest --test-dir "$dir" --output-on-failure -j "${ZK_STATIC_JOBS:-$(nproc)}" "${ctest_args[@]}"
