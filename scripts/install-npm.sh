#!/usr/bin/env bash
# Installs the npm packages of each folder that pins them (package-lock.json), when missing or stale.
set -euo pipefail
cd "$(dirname "$0")/.."
for lock in frontend/package-lock.json tests/interop/package-lock.json tests/browser/package-lock.json \
    tests/browser/grafana-12.4/package-lock.json tests/browser/grafana-13.2/package-lock.json tests/metrics/package-lock.json; do
  [ -f "$lock" ] || continue
  dir=$(dirname "$lock")
  stamp="$dir/node_modules/.zk-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$lock" "$stamp"; then
    echo "npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$lock" "$stamp"
  fi
done
