#!/usr/bin/env bash
# Assembles dist/ in the layout Grafana loads: plugin.json, the backend binaries
# (gpx_zorvik-kql-datasource_linux_amd64 and, when built, _linux_arm), module.js, logo, README;
# and a zip whose top folder is the plugin id.
#   scripts/dist.sh [BUILD_DIR] [ARM_BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
arm="${2:-build-arm}"
id=zorvik-kql-datasource
exe=gpx_zorvik-kql-datasource
version=$(sed -n 's/.*"version": *"\([0-9.]*\)".*/\1/p' plugin.json | head -n 1)

rm -rf dist
mkdir -p dist/img
cp plugin.json dist/
# Shipped without symbols.
strip -o "dist/${exe}_linux_amd64" "$build/$exe"
chmod 0755 "dist/${exe}_linux_amd64"
# scripts/build-arm.sh leaves the stripped ARM binary beside the build's own.
if [ -x "$arm/${exe}_linux_arm" ]; then
  install -m 0755 "$arm/${exe}_linux_arm" "dist/${exe}_linux_arm"
fi
if [ -f frontend/dist/module.js ]; then
  cp -r frontend/dist/. dist/
fi
[ -f dist/img/logo.svg ] || cp assets/logo.svg dist/img/logo.svg
[ -f dist/README.md ] || cp README.md dist/README.md

# Grafana's installer expects one top-level folder named after the plugin id.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -r dist "$stage/$id"
(cd "$stage" && zip -qr "$OLDPWD/dist/$id-$version.zip" "$id")
echo "dist/ ready: $(ls dist | tr '\n' ' ')"
