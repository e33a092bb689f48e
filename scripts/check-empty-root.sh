#!/usr/bin/env bash
# Checks a shipped executable where Grafana runs it with nothing of ours installed: fully static
# (readelf, file), and working in an empty root (tests/empty_root/run_in_empty_root.sh: only the
# executable, /etc/hosts, /etc/resolv.conf, /tmp and a CA bundle, entered with chroot), driven
# through the real protocol by plugin-host against the stand-in service on loopback.
#   scripts/check-empty-root.sh amd64|arm64|arm [EXECUTABLE]   (default build-TARGET/gpx_..._linux_TARGET)
#   scripts/check-empty-root.sh amd64 --e2e                    also the end-to-end suite in the root
#
# Runs, each a fresh root: the CA bundle at each place Go programs look (six files, two
# directories) and through SSL_CERT_FILE and SSL_CERT_DIR, health checked each time; a table
# query and a schema route with the first; the service's name resolved through DNS (a name server
# of ours on loopback) instead of /etc/hosts; and no CA at all, where the health check must say
# where it looked. Needs root (chroot) and the normal build's plugin-host and query-service.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

target="${1:-}"
case "$target" in
  amd64) qemu="" machine="x86-64" ;;
  arm64) qemu=qemu-aarch64-static machine="ARM aarch64" ;;
  arm) qemu=qemu-arm-static machine="ARM, EABI5" ;;
  *) echo "usage: scripts/check-empty-root.sh amd64|arm64|arm [EXECUTABLE | --e2e]" >&2; exit 2 ;;
esac
shift
exe="build-$target/gpx_zorvik-kql-datasource_linux_$target"
e2e=false
for a in "$@"; do
  case "$a" in
    --e2e) e2e=true ;;
    *) exe="$a" ;;
  esac
done
[ -f "$exe" ] || { echo "no $exe: run scripts/build-static.sh $target first" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "the empty-root check needs root (chroot)" >&2; exit 1; }

bash scripts/install-deps.sh empty-root
tools=(--target plugin-host --target query-service)
$e2e && tools+=(--target e2e_tests --target plugin_main)
bash scripts/build.sh "${tools[@]}" >/dev/null
host_tool="$top/build/tools/plugin_host/plugin-host"

echo "== $target: $exe"
cmake -DREADELF=readelf -DARCH="$target" -DBINARY="$exe" -P tests/static/check_elf.cmake
described=$(file -b "$exe")
echo "   file: $described"
[[ "$described" == *"statically linked"* && "$described" == *"$machine"* ]] ||
  { echo "FAIL: file does not call it a static $machine executable" >&2; exit 1; }

work=$(mktemp -d)
service_pid="" dns_pid=""
finish() {
  [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
  [ -z "$dns_pid" ] || kill "$dns_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

# The stand-in service, its certificate naming the two host names the plugin is pointed at.
files_name=zorvik-files.test dns_name=zorvik-dns.test
"$top/build/tools/query_service/query-service" --address 127.0.0.1 --port 0 --ca-out "$work/ca.pem" \
  --cert-name "$files_name" --cert-name "$dns_name" --account empty-root-account \
  --api-key empty-root-key --api-secret empty-root-secret --quiet >"$work/url" &
service_pid=$!
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
port=$(sed -n 's#^https://127\.0\.0\.1:\([0-9]*\).*#\1#p' "$work/url")
[ -n "$port" ] || { echo "the stand-in query service did not start" >&2; exit 1; }

# A name server on a loopback address of its own, knowing only the DNS name.
dns_addr=127.0.83.53
python3 tests/empty_root/dns_stub.py "$dns_addr" "$dns_name" 127.0.0.1 >"$work/dns.out" 2>"$work/dns.log" &
dns_pid=$!
for _ in $(seq 50); do grep -q ready "$work/dns.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$work/dns.out" || { echo "the DNS stub did not start" >&2; cat "$work/dns.log" >&2; exit 1; }

settings() {  # settings HOST: a data source trusting only the machine's CA bundle
  umask 077
  cat > "$work/ds.json" <<EOF
{"id": 1, "uid": "empty-root", "name": "Empty root", "lastUpdated": 1700000000000,
 "jsonData": {"host": "https://$1:$port", "queryTimeout": "30s", "pluginTimeout": "60s"},
 "secureJsonData": {"apiKey": "empty-root-key", "apiSecret": "empty-root-secret", "account": "empty-root-account"}}
EOF
}

# This machine's own trust settings mean nothing inside the root; each run sets its own.
unset SSL_CERT_FILE SSL_CERT_DIR
export ZK_TEST_EMULATOR="bash $top/tests/empty_root/run_in_empty_root.sh"
export ZK_EMPTY_ROOT_QEMU=""
[ -z "$qemu" ] || ZK_EMPTY_ROOT_QEMU=$(command -v "$qemu")
export ZK_EMPTY_ROOT_HOSTS="127.0.0.1 localhost $files_name"
export ZK_EMPTY_ROOT_DNS="$dns_addr"

failures=0 passed=0
plugin() {  # plugin [plugin-host options] COMMAND ...: one call through the protocol
  "$host_tool" --settings "$work/ds.json" --stderr "$work/plugin.log" --start-timeout 60 --timeout 120 "$@"
}
expect() {  # expect WHAT PATTERN OUTPUT
  if grep -qE -- "$2" <<<"$3"; then
    echo "   ok   $1"
    passed=$((passed + 1))
  else
    echo "   FAIL $1: expected /$2/ in:" >&2
    sed 's/^/        /' <<<"$3" >&2
    [ ! -s "$work/plugin.log" ] || { echo "        plugin log:" >&2; tail -n 5 "$work/plugin.log" | sed 's/^/        /' >&2; }
    failures=$((failures + 1))
  fi
}
health_ok() {  # health_ok WHAT [plugin-host options]
  local what="$1"
  shift
  expect "$what" "Status: OK" "$(plugin "$@" "$top/$exe" health 2>&1 || true)"
}

settings "$files_name"
echo "-- CA bundle at each well-known place, host from /etc/hosts"
export ZK_EMPTY_ROOT_CA_FILE="$work/ca.pem"
first=true
for at in /etc/ssl/certs/ca-certificates.crt /etc/pki/tls/certs/ca-bundle.crt /etc/ssl/ca-bundle.pem \
          /etc/pki/tls/cacert.pem /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem /etc/ssl/cert.pem \
          /etc/ssl/certs/ /etc/pki/tls/certs/; do
  export ZK_EMPTY_ROOT_CA_AT="$at"
  health_ok "health, CA at $at"
  if $first; then
    first=false
    out=$(plugin "$top/$exe" query \
      --query '{"refId":"A","queryText":"events | where $__timeFilter(timestamp) | take 5","resultFormat":"table"}' \
      --from now-168h --to now 2>&1 || true)
    expect "table query" "Response A: status 200" "$out"
    expect "table query's fields" "timestamp" "$out"
    out=$(plugin "$top/$exe" resource --path alerts 2>&1 || true)
    expect "schema route /alerts" "Status: 200" "$out"
  fi
done

echo "-- CA bundle named by SSL_CERT_FILE and SSL_CERT_DIR"
export ZK_EMPTY_ROOT_CA_AT=/opt/trust/bundle.pem
health_ok "health, SSL_CERT_FILE=/opt/trust/bundle.pem" --env SSL_CERT_FILE=/opt/trust/bundle.pem
export ZK_EMPTY_ROOT_CA_AT=/opt/trust/certs/
health_ok "health, SSL_CERT_DIR=/opt/trust/certs" --env SSL_CERT_DIR=/opt/trust/certs

echo "-- host name from DNS"
export ZK_EMPTY_ROOT_CA_AT=/etc/ssl/certs/ca-certificates.crt
settings "$dns_name"
health_ok "health, $dns_name resolved by the name server at $dns_addr"
expect "the name server was asked" "$dns_name" "$(cat "$work/dns.log")"

echo "-- no CA bundle at all"
settings "$files_name"
export ZK_EMPTY_ROOT_CA_FILE=""
out=$(plugin "$top/$exe" health 2>&1 || true)
expect "health says where it looked" "Status: ERROR" "$out"
expect "health names SSL_CERT_FILE and a well-known place" "/etc/ssl/certs/ca-certificates.crt.*SSL_CERT_FILE" "$out"

if $e2e; then
  echo "-- end-to-end suite with this executable in the empty root"
  export ZK_EMPTY_ROOT_CA_FILE="$work/ca.pem"
  if ZK_TEST_PLUGIN="$top/$exe" "$top/build/tests/e2e_tests" --gtest_brief=1; then
    passed=$((passed + 1))
  else
    failures=$((failures + 1))
  fi
fi

echo "empty-root $target: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
