#!/usr/bin/env bash
# Runs the plugin end to end on the built-in defaults: starts the bundled stand-in query service
# on 127.0.0.1 (HTTPS, a fresh self-signed certificate), then drives the real plugin binary the
# way Grafana does (handshake, gRPC) with plugin-host: a health check, a table query, a
# time-series query over the last hours, and one schema route.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh --target plugin_main --target plugin-host --target query-service >/dev/null
build=build
plugin="$build/gpx_zorvik-kql-datasource"
host="$build/tools/plugin_host/plugin-host"

# The stand-in service with demo credentials, which it checks like the real one would.
source scripts/lib/stand-in.sh
work=$(mktemp -d)
trap stop_stand_in EXIT
start_stand_in "$build"
write_settings "$work/datasource.json" zorvik-demo "Zorvik demo" 30s 60s

run() { "$host" --settings "$work/datasource.json" --stderr "$work/plugin.log" "$plugin" "$@"; }
section() { printf '\n\033[1m== %s\033[0m\n' "$1"; }

echo "Stand-in query service: $url"
section "Health check (Grafana's \"Save & test\")"
run health
section "Table query: the latest events"
run query --query '{"refId":"A","queryText":"events | where $__timeFilter(timestamp) | take 8","resultFormat":"table"}' \
  --from now-6h --to now
section "Time series: events per 5 minutes by action, last 3 hours"
run query --query '{"refId":"B","queryText":"events | where $__timeFilter(timestamp) | summarize count() by bin(timestamp, 5m), action","resultFormat":"time_series"}' \
  --from now-3h --to now --interval 5m >"$work/series.txt"
# Through a file: a pipe that head closes early would stop the host with SIGPIPE.
head -n 24 "$work/series.txt"
echo "  ..."
section "Log lines: alerts of the last day as Explore's logs view gets them (levels, ids, labels)"
run query --query '{"refId":"L","queryText":"alerts | where $__timeFilter(timestamp) | take 5","resultFormat":"logs"}' \
  --from now-24h --to now
section "Schema route /alerts (used by the query editor's column list)"
run resource --path alerts
section "A query the service rejects: the user-facing error"
run query --query '{"refId":"C","queryText":"events | join kind=inner alerts on user","resultFormat":"table"}' || true
echo
echo "Plugin log lines written: $(wc -l <"$work/plugin.log") (JSON, as Grafana reads them; no secrets)"
