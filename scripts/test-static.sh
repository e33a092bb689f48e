#!/usr/bin/env bash
# Builds a static tree for an ARM target (scripts/build-static.sh) and runs its tests under qemu-user,
# or the Windows tree and its tests under wine.
#   scripts/test-static.sh arm|arm64|windows [--dir DIR] [--all | --shipped] [ctest arguments ...]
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
#
# windows: the tree holds the suites of the code that ships, less what needs a POSIX system
# (ZK_LEFT_OUT_ON_WINDOWS in tests/CMakeLists.txt names each with its reason); ctest runs them
# through wine (scripts/lib/wine-run.sh). Then the end-to-end suite of the normal Linux tree
# (build/, made here when missing) drives the Windows executable under wine against the Linux
# stand-in, as Grafana would: TCP handshake, health, queries, resources, Shutdown. The stand-in is
# named "localhost" and trusted through a CA, since wine's Schannel matches no IP address in a
# certificate. Tests that cannot hold under wine are left out, named in wine_left_out below.
set -euo pipefail
cd "$(dirname "$0")/.."

target="${1:-}"
case "$target" in
  arm) qemu=qemu-arm ;;
  arm64) qemu=qemu-aarch64 ;;
  windows) qemu="" ;;
  *) echo "usage: scripts/test-static.sh arm|arm64|windows [--dir DIR] [--all | --shipped] [ctest arguments ...]" >&2; exit 2 ;;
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

if [ "$target" = windows ]; then
  bash scripts/install-deps.sh wine
  export ZK_TEST_EMULATOR="$PWD/scripts/lib/wine-run.sh"
  # wine's server and services first, outside ctest, whose pipes they would otherwise hold.
  "$ZK_TEST_EMULATOR" --start
  trap '"$ZK_TEST_EMULATOR" --stop' EXIT
fi
bash scripts/build-static.sh "$target" --dir "$dir"

if [ "$target" = windows ]; then
  # The end-to-end tests that cannot hold with the plugin under wine, and why.
  wine_left_out=(
    # wine's Schannel is the host's GnuTLS, which writes the key log SSLKEYLOGFILE names in the Unix
    # environment; the plugin can only take the variable out of its Windows one
    EndToEnd.WritesNoTlsKeyLogWhateverSslKeyLogFileSays
    # wine's Schannel accepts a server whose CA is not the one given (no failure to count)
    Calls.ServiceFaultsAmidGoodQueriesFailOnlyTheirOwnCalls
    # a stream of 100 MB answers outlasts the call deadline under wine
    Caching.ResidentMemoryStaysWithinTheBoundUnderAStreamOfDistinctLargeAnswers
  )
  # Tests of the Windows tree that wine cannot hold, and why.
  wine_left_out_unit=(
    # wine 8 has no title case table (LCMAP_TITLECASE); upper case stands in, which differs only
    # for the digraphs U+01C4..U+01CC and U+01F1..U+01F3 that this test names
    TitleCase.CapitalisesTheFirstCharacterOfEachWord
    # wine sends no console control events to a process whose console is not a terminal
    # (GenerateConsoleCtrlEvent fails), so the console break that stops the plugin cannot be sent
    StopOnTermination.AConsoleBreakSetsTheStopEventAndCtrlCIsIgnored
  )
  skip="^($(IFS='|'; echo "${wine_left_out_unit[*]}"))\$"
  [ "$mode" = shipped ] && skip="^(arrow_interop|$(IFS='|'; echo "${wine_left_out_unit[*]}"))\$"
  select=(-E "$skip")
  # wine 8's Schannel (secur32.dll) is not safe for TLS handshakes at once: now and then one fails
  # (SEC_E_INTERNAL_ERROR from AcquireCredentialsHandle, a chain check that fails with no reason)
  # or the process takes a page fault inside secur32.dll. Windows' own Schannel has no such fault,
  # so a test that fails under wine runs again, at most twice, and each rerun is named.
  echo "== test windows ($mode) under wine"
  ctest --test-dir "$dir" --output-on-failure -j "${ZK_STATIC_JOBS:-$(nproc)}" --repeat until-pass:3 \
    "${select[@]}" "${ctest_args[@]}"

  echo "== end-to-end: the Linux tree's suite drives $dir/gpx_zorvik-kql-datasource_windows_amd64.exe under wine"
  [ -f build/CMakeCache.txt ] && [ -x build/tests/e2e_tests ] || bash scripts/build.sh
  cmake --build build --target e2e_tests
  filter="-$(IFS=:; echo "${wine_left_out[*]}")"
  log=$(mktemp)
  for attempt in 1 2 3; do
    if ZK_TEST_PLUGIN="$PWD/$dir/gpx_zorvik-kql-datasource_windows_amd64.exe" ZK_TEST_SERVICE_HOST=localhost \
        build/tests/e2e_tests --gtest_filter="$filter" --gtest_brief=1 2>&1 | tee "$log"; [ "${PIPESTATUS[0]}" = 0 ]; then
      rm -f "$log"
      exit 0
    fi
    failed=$(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_/]*\.[A-Za-z0-9_/]*\) (.*/\1/p' "$log" | sort -u | paste -sd: -)
    [ -n "$failed" ] || break  # the suite itself broke: no rerun
    [ "$attempt" = 3 ] && break
    echo "== rerun under wine (Schannel's faults there, see above): $failed"
    filter="$failed"
  done
  rm -f "$log"
  exit 1
fi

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
