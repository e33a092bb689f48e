#!/usr/bin/env bash
# A time-series answer too large for Grafana, through the real protocol: a 24 MB results body of a
# long series (700,000 rows: 35,000 hosts, 90 rows per minute over 7,778 minutes) whose wide form
# has 272 million cells, a QueryDataResponse of about 2.2 GB. Prints what the user sees, the
# plugin's exit status and its peak resident memory. Takes a few minutes and up to ~6 GB of memory.
#   bench/oversized_response.sh [--plugin EXECUTABLE] [--cell-limit N]
# --cell-limit sets the data source's wideFrameCellLimit (default here 1000000000, so that the
# wide frame is built and the response size limit is what stops it; 0 keeps the plugin's default,
# which returns the long frame instead). --plugin runs another build (e.g. an older one).
set -euo pipefail
cd "$(dirname "$0")/.."

plugin=build/gpx_zorvik-kql-datasource
cell_limit=1000000000
while [ $# -gt 0 ]; do
  case "$1" in
    --plugin) plugin="$2"; shift 2 ;;
    --cell-limit) cell_limit="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

build=build
bash scripts/build.sh --target plugin_main --target plugin-host --target query-service >/dev/null
source scripts/lib/stand-in.sh
work=$(mktemp -d)
trap stop_stand_in EXIT

python3 - "$work/body.json" <<'EOF'
import sys
rows, series, per_time, start = 700_000, 35_000, 90, 1_709_200_000_000
with open(sys.argv[1], "w") as out:
    cols = [("timestamp", "DateTime", "datetime"), ("host", "String", "string"), ("count", "UInt64", "count")]
    meta = ",".join('{"name":"%s","type":"%s","domain_type":"%s","domain_description":"","domain_is_array":false,'
                    '"domain_internal_type":"%s","domain_internal_subtype":""}' % (n, t, d, t) for n, t, d in cols)
    out.write('{"result":{"meta":[%s],"data":[' % meta)
    out.write(",".join('["%d","host-%05d",%d]' % (start + (i // per_time) * 60_000, i % series, i % 997)
                       for i in range(rows)))
    out.write('],"rows":%d,"rows_before_limit_at_least":%d,"statistics":{"elapsed":1.5,"rows_read":%d,'
              '"bytes_read":1}},"offset":0,"total_count":%d,"pagesize":%d}' % (rows, rows, rows, rows, rows))
EOF
start_stand_in "$build" --results-file "$work/body.json"
write_settings "$work/datasource.json" zorvik-oversized "Zorvik oversized" 300s 600s
python3 - "$work/datasource.json" "$cell_limit" <<'EOF'
import json, sys
settings = json.load(open(sys.argv[1]))
if int(sys.argv[2]) > 0:
    settings["jsonData"]["wideFrameCellLimit"] = int(sys.argv[2])
json.dump(settings, open(sys.argv[1], "w"))
EOF

echo "plugin: $plugin; results body: $(stat -c %s "$work/body.json") bytes; wideFrameCellLimit: $cell_limit"
start=$(date +%s)
status=0
"$build/tools/plugin_host/plugin-host" --memory --settings "$work/datasource.json" --stderr "$work/plugin.log" \
  --timeout 900 "$plugin" query \
  --query '{"refId":"A","queryText":"events | take 5","resultFormat":"time_series"}' \
  --query '{"refId":"B","queryText":"alerts | take 2","resultFormat":"table"}' >"$work/answer.txt" 2>"$work/host.txt" || status=$?
echo "plugin-host exit status: $status after $(( $(date +%s) - start )) s"
cat "$work/host.txt"
grep -E "^(Response|  Error|Error|Frame|  Notice)|rows|notice|error" "$work/answer.txt" | head -n 12 || true
grep -v '"@level":"debug"' "$work/plugin.log" | tail -n 5 | cut -c1-400 || true
