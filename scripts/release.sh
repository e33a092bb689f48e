#!/usr/bin/env bash
# Builds everything Grafana needs and packs it: the four static backend executables (Linux amd64,
# arm64, arm; Windows amd64), the frontend (module.js), then dist/ and dist/zorvik-kql-datasource-VERSION.zip
# (scripts/dist.sh). On a fresh Debian 12 machine, as root or with sudo; the first run downloads
# and prepares a sysroot per architecture.
#   scripts/release.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/install-npm.sh
# A tree that already exists (with its tests, say) is built as it is configured.
for target in amd64 arm64 arm windows; do
  bash scripts/build-static.sh "$target" --plugin-only
done
(cd frontend && npm run build)
bash scripts/dist.sh
