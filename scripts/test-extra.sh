#!/usr/bin/env bash
# Test suites outside CTest: the frontend's own tests and bundle build.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f frontend/package.json ]; then
  echo "== frontend tests"
  (cd frontend && npm test && npm run build)
fi
