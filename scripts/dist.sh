#!/usr/bin/env bash
# Assembles dist/ in the layout Grafana loads, and a zip whose top folder is the plugin id:
# plugin.json, the four static backend executables (gpx_zorvik-kql-datasource_linux_amd64,
# _linux_arm64, _linux_arm and _windows_amd64.exe, stripped), module.js and what the frontend build puts beside it
# (img/logo.svg, the user README, the KQL language service's worker and its parsers in kql/),
# LICENSE and CHANGELOG.md.
#   scripts/dist.sh
# Takes what scripts/build-static.sh left in build-amd64/, build-arm64/, build-arm/ and
# build-windows/, and the
# frontend build in frontend/dist/ (scripts/release.sh makes all of them). Fails, naming what is
# missing, when any file is absent: Grafana cannot load a plugin without its module.js, and a
# missing executable means "plugin failed to start" on that architecture.
set -euo pipefail
cd "$(dirname "$0")/.."
id=zorvik-kql-datasource
exe=gpx_zorvik-kql-datasource
version=$(sed -n 's/.*"version": *"\([0-9.]*\)".*/\1/p' plugin.json | head -n 1)

sources=(plugin.json LICENSE CHANGELOG.md frontend/dist/module.js frontend/dist/img/logo.svg frontend/dist/README.md
  frontend/dist/kql-worker.js frontend/dist/kql/bridge.min.js frontend/dist/kql/kusto.javascript.client.min.js
  frontend/dist/kql/Kusto.Language.Bridge.min.js)
for target in amd64 arm64 arm; do sources+=("build-$target/${exe}_linux_$target"); done
# Grafana on Windows starts <executable>_windows_amd64.exe.
windows_exe="${exe}_windows_amd64.exe"
sources+=("build-windows/$windows_exe")
missing=()
for f in "${sources[@]}"; do [ -f "$f" ] || missing+=("$f"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "dist: missing ${missing[*]}" >&2
  echo "dist: scripts/release.sh builds them all (or scripts/build-static.sh TARGET, and npm run build in frontend/)" >&2
  exit 1
fi

rm -rf dist
mkdir -p dist
cp plugin.json LICENSE CHANGELOG.md dist/
cp -r frontend/dist/. dist/
for target in amd64 arm64 arm; do
  # build-static.sh leaves them stripped; check it rather than trust it.
  install -m 0755 "build-$target/${exe}_linux_$target" "dist/${exe}_linux_$target"
  if readelf -S "dist/${exe}_linux_$target" | grep -q '\.symtab'; then
    echo "dist: build-$target/${exe}_linux_$target is not stripped" >&2
    exit 1
  fi
done
install -m 0755 "build-windows/$windows_exe" "dist/$windows_exe"
# A PE file keeps its symbols in a COFF table (entries "[  n]"), its debug information in .debug_*.
# (Read whole first: grep -q would end objdump early, and pipefail would call that a failure.)
pe_tables=$(x86_64-w64-mingw32-objdump -t -h "dist/$windows_exe")
if grep -q '^\[ *[0-9]*\]\|\.debug_' <<< "$pe_tables"; then
  echo "dist: build-windows/$windows_exe is not stripped" >&2
  exit 1
fi

# Grafana's installer expects one top-level folder named after the plugin id.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -r dist "$stage/$id"
(cd "$stage" && zip -qr "$OLDPWD/dist/$id-$version.zip" "$id")
echo "dist/ ready:"
(cd dist && ls -l "${exe}"_linux_* "$windows_exe" "$id-$version.zip" | awk '{printf "  %-48s %10d bytes\n", $9, $5}')
