# Sourced by scripts that drive the plugin against the stand-in query service on loopback.
#   work=$(mktemp -d); trap stop_stand_in EXIT
#   start_stand_in build [query-service flags ...]   # sets $url; the service runs until stop_stand_in
#   write_settings "$work/datasource.json" UID NAME QUERY_TIMEOUT PLUGIN_TIMEOUT
# Both use $work (a private temporary folder). The demo credentials below are checked by the
# stand-in service like the real one would check real ones; they exist only on loopback.

service_pid=""

start_stand_in() {  # start_stand_in BUILD_DIR [extra flags ...]
  local build="$1"
  shift
  "$build/tools/query_service/query-service" --address 127.0.0.1 --port 0 --ca-out "$work/ca.pem" \
    --account demo-account --api-key demo-key --api-secret demo-secret --quiet "$@" >"$work/url" &
  service_pid=$!
  for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
  url=$(head -n 1 "$work/url")
  [ -n "$url" ] || { echo "the stand-in query service did not start" >&2; exit 1; }
}

stop_stand_in() {
  [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}

write_settings() {  # write_settings FILE UID NAME QUERY_TIMEOUT PLUGIN_TIMEOUT
  (
    umask 077  # the settings file holds the demo secrets
    node -e '
      const fs = require("fs");
      const [url, caFile, out, uid, name, queryTimeout, pluginTimeout] = process.argv.slice(1);
      fs.writeFileSync(out, JSON.stringify({
        id: 1, uid, name, lastUpdated: Date.now(),
        jsonData: { host: url, queryTimeout, pluginTimeout, tlsAuthWithCACert: true },
        secureJsonData: { apiKey: "demo-key", apiSecret: "demo-secret", account: "demo-account",
                          tlsCACert: fs.readFileSync(caFile, "utf8") },
      }, null, 2));
    ' "$url" "$work/ca.pem" "$@"
  )
}
