#!/usr/bin/env bash
# Test suites outside CTest: the frontend's own tests and bundle build, then the browser check.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f frontend/package.json ]; then
  echo "== frontend tests"
  (cd frontend && npm test && npm run build)
fi
if [ -f frontend/tests-e2e/plugin-host.test.ts ]; then
  echo "== frontend variables and annotations through the plugin binary and the stand-in service"
  bash scripts/build.sh --target plugin_main --target plugin-host --target query-service >/dev/null
  (cd frontend && npm run test:e2e)
fi
if [ -f tests/browser/run.mjs ]; then
  echo "== browser check: the built module.js in Grafana 10.4, 11.6, 12.4 and 13.2 packages, headless Chromium"
  timeout 600 node tests/browser/run.mjs  # a hung browser must not hold CI
fi
