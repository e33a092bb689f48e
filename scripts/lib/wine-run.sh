#!/usr/bin/env bash
# Runs a Windows program under wine64 with the project's own wine prefix: the emulator CMake uses
# for the Windows tree (test discovery, ctest), and what tests put before a program they start.
#   scripts/lib/wine-run.sh PROGRAM.exe [ARGS ...]
# ZK_WINEPREFIX (default build-wine/ beside this tree) is created on first use. Start wine's
# server first (scripts/lib/wine-run.sh --start): helper processes that wine starts on demand
# would otherwise keep the caller's pipes open, and a ctest reading them never ends.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export WINEPREFIX="${ZK_WINEPREFIX:-$top/build-wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEARCH=win64
# Debian keeps wine64 in wine's own library folder, not on the PATH.
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
server=$(command -v wineserver || echo /usr/lib/wine/wineserver)
if [ "${1:-}" = --start ]; then
  mkdir -p "$WINEPREFIX"
  setsid "$server" -p </dev/null >/dev/null 2>&1 &
  # wineboot creates the prefix the first time, then only starts wine's services.
  setsid "$wine" wineboot </dev/null >/dev/null 2>&1
  exit 0
fi
if [ "${1:-}" = --stop ]; then
  "$server" -k 2>/dev/null || true
  exit 0
fi
exec "$wine" "$@"
