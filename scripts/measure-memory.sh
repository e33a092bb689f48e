#!/usr/bin/env bash
# Resident memory of the plugin process: after the handshake (idle), after one query whose
# answer has ROWS rows (default 100,000, about 23 MB of results body), through the real protocol,
# and 8 seconds later, when the memory kept for a next query has gone back.
#   scripts/measure-memory.sh [--static amd64|arm64|arm] [ROWS]
# --static measures that target's shipped executable (build-TARGET/, scripts/build-static.sh);
# for arm and arm64 under qemu-user, whose figures are those of the emulator process, which holds
# the plugin's memory and its own.
# The stand-in query service answers the query with a generated body (pipeline_bench --write-body).
set -euo pipefail
cd "$(dirname "$0")/.."

target=""
rows=100000
while [ $# -gt 0 ]; do
  case "$1" in
    --static) target="$2"; shift 2 ;;
    *) rows="$1"; shift ;;
  esac
done

build=build
bash scripts/build.sh --target plugin_main --target plugin-host --target query-service --target pipeline_bench >/dev/null
plugin="$build/gpx_zorvik-kql-datasource"
env_prefix=()
if [ -n "$target" ]; then
  plugin="build-$target/gpx_zorvik-kql-datasource_linux_$target"
  [ -x "$plugin" ] || { echo "no $plugin: run scripts/build-static.sh $target first" >&2; exit 1; }
  case "$target" in
    arm) env_prefix=(env "ZK_TEST_EMULATOR=$(command -v qemu-arm-static || command -v qemu-arm)") ;;
    arm64) env_prefix=(env "ZK_TEST_EMULATOR=$(command -v qemu-aarch64-static || command -v qemu-aarch64)") ;;
  esac
fi

source scripts/lib/stand-in.sh
work=$(mktemp -d)
trap stop_stand_in EXIT
"$build/bench/pipeline_bench" --write-body "$rows" "$work/body.json"
start_stand_in "$build" --results-file "$work/body.json"
write_settings "$work/datasource.json" zorvik-memory "Zorvik memory" 120s 300s

echo "plugin: $plugin; answer: $rows rows, $(stat -c %s "$work/body.json") bytes of results body"
"${env_prefix[@]}" "$build/tools/plugin_host/plugin-host" --memory --memory-later 8 --settings "$work/datasource.json" \
  --stderr "$work/plugin.log" --start-timeout 120 "$plugin" \
  query --query '{"refId":"A","queryText":"events | take 10","resultFormat":"table"}' >"$work/answer.txt"
grep -m 3 -E "^(Frame|Response|  [A-Za-z])" "$work/answer.txt" | head -n 3 || true
echo "answer printed: $(wc -l <"$work/answer.txt") lines"
