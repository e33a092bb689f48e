#!/usr/bin/env bash
# Resident memory of the plugin process: after the handshake (idle) and after one query whose
# answer has ROWS rows (default 100,000, about 23 MB of results body), through the real protocol.
#   scripts/measure-memory.sh [--arm] [ROWS]
# --arm measures the armhf build (build-arm/, scripts/build-arm.sh) under qemu-arm; the figures
# are then those of the emulator process, which holds the plugin's memory and its own.
# The stand-in query service answers the query with a generated body (pipeline_bench --write-body).
set -euo pipefail
cd "$(dirname "$0")/.."

arm=false
rows=100000
for a in "$@"; do
  case "$a" in
    --arm) arm=true ;;
    *) rows="$a" ;;
  esac
done

build=build
bash scripts/build.sh --target plugin_main --target plugin-host --target query-service --target pipeline_bench >/dev/null
plugin="$build/gpx_zorvik-kql-datasource"
env_prefix=()
if $arm; then
  plugin=build-arm/gpx_zorvik-kql-datasource_linux_arm
  [ -x "$plugin" ] || { echo "no $plugin: run scripts/build-arm.sh first" >&2; exit 1; }
  root=$(sed -n 's/^ZK_ARM_SYSROOT:[A-Z]*=//p' build-arm/CMakeCache.txt)
  env_prefix=(env "ZK_TEST_EMULATOR=$(command -v qemu-arm) -L $root")
fi

work=$(mktemp -d)
service_pid=""
cleanup() {
  [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bench/pipeline_bench" --write-body "$rows" "$work/body.json"
"$build/tools/query_service/query-service" --address 127.0.0.1 --port 0 --ca-out "$work/ca.pem" \
  --account demo-account --api-key demo-key --api-secret demo-secret --quiet \
  --results-file "$work/body.json" >"$work/url" &
service_pid=$!
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
url=$(head -n 1 "$work/url")
[ -n "$url" ] || { echo "the stand-in query service did not start" >&2; exit 1; }

umask 077  # the settings file holds the demo secrets
node -e '
  const fs = require("fs");
  const [url, caFile, out] = process.argv.slice(1);
  fs.writeFileSync(out, JSON.stringify({
    id: 1, uid: "zorvik-memory", name: "Zorvik memory", lastUpdated: Date.now(),
    jsonData: { host: url, queryTimeout: "120s", pluginTimeout: "300s", tlsAuthWithCACert: true },
    secureJsonData: { apiKey: "demo-key", apiSecret: "demo-secret", account: "demo-account",
                      tlsCACert: fs.readFileSync(caFile, "utf8") },
  }));
' "$url" "$work/ca.pem" "$work/datasource.json"

echo "plugin: $plugin; answer: $rows rows, $(stat -c %s "$work/body.json") bytes of results body"
"${env_prefix[@]}" "$build/tools/plugin_host/plugin-host" --memory --settings "$work/datasource.json" \
  --stderr "$work/plugin.log" --start-timeout 120 "$plugin" \
  query --query '{"refId":"A","queryText":"events | take 10","resultFormat":"table"}' >"$work/answer.txt"
grep -m 3 -E "^(Frame|Response|  [A-Za-z])" "$work/answer.txt" | head -n 3 || true
echo "answer printed: $(wc -l <"$work/answer.txt") lines"
