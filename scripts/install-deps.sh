#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent and quick when all is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev libssl-dev openssl libre2-dev libsimdjson-dev
  libflatbuffers-dev flatbuffers-compiler libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libhiredis-dev redis-server  # the shared result cache: its client library, and the server its tests start
  nodejs zip unzip
  chromium  # the frontend's browser check (tests/browser/run.mjs), driven by playwright-core
)
# Extra packages for a part of the build, asked for by name: scripts/install-deps.sh arm64
# (amd64, arm64, arm, windows: the static build of that target; wine: running the Windows tree; empty-root: its check in an empty root;
# fuzz: clang, libFuzzer and a symbolizer for the fuzz targets, scripts/fuzz.sh; thread: what
# scripts/build-tsan-curl.sh needs to build libcurl from Debian's source).
static_build=(qemu-user dpkg-dev patch python3 debian-archive-keyring)
for extra in "$@"; do
  case "$extra" in
    amd64) packages+=("${static_build[@]}") ;;
    arm64) packages+=(g++-aarch64-linux-gnu binutils-aarch64-linux-gnu "${static_build[@]}") ;;
    arm) packages+=(g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf "${static_build[@]}") ;;
    windows) packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                        libz-mingw-w64-dev unicode-data perl dpkg-dev patch python3 debian-archive-keyring) ;;
    wine) packages+=(wine wine64) ;;
    empty-root) packages+=(qemu-user-static file python3 openssl) ;;
    fuzz) packages+=(clang-16 libclang-rt-16-dev llvm) ;;
    thread) packages+=(dpkg-dev patch debian-archive-keyring zlib1g-dev) ;;
    *) echo "unknown extra: $extra" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm may come with the nodejs package (NodeSource) or as its own package (Debian).
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
