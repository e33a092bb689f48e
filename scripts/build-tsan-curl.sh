#!/usr/bin/env bash
# Builds libcurl with ThreadSanitizer for the ThreadSanitizer tree: Debian's own libcurl is not
# instrumented, so races inside it (on its connections, its DNS cache, its TLS sessions) would go
# unseen. Made from Debian 12's source of the version the system's libcurl is (7.88.1), its OpenSSL
# flavour, configured as scripts/build-static.sh configures the shipped executables' curl: HTTP(S)
# only, OpenSSL and zlib, the threaded resolver, no compiled-in CA path.
#   scripts/build-tsan-curl.sh DIR    builds once into DIR/curl-RECIPE and prints that prefix
# The recipe is this script, the compiler and the system libcurl's version: a change to any of
# them builds afresh; otherwise the prefix is only printed. A lock keeps two builds from racing.
# ZK_DEBIAN_MIRROR, ZK_SECURITY_MIRROR: Debian archives (default: deb.debian.org).
set -euo pipefail
cd "$(dirname "$0")/.."

[ $# -eq 1 ] || { echo "usage: scripts/build-tsan-curl.sh DIR" >&2; exit 2; }
mkdir -p "$1"
top=$(cd "$1" && pwd)
upstream=$(dpkg-query -W -f='${Version}' libcurl4-openssl-dev | sed 's/-.*//')
# shellcheck source=lib/debian-apt.sh
. scripts/lib/debian-apt.sh
recipe=$( { cat "$0" scripts/lib/debian-apt.sh; c++ --version | head -n 1; echo "$upstream"; } | sha256sum | cut -c1-16)
prefix="$top/curl-$recipe"
work="$top/curl-$recipe.work"

build() {
  rm -rf "$work" "$prefix"
  setup_private_apt   # source packages only ($debarch unset)
  fetch_sources curl
  local src
  src=$(echo "$work"/src/curl-*/)
  case "$src" in
    */curl-"$upstream"/) ;;
    *) echo "Debian's curl source is $(basename "$src"), the system's libcurl $upstream" >&2; exit 1 ;;
  esac
  # The source tree ends with the patches that make its GnuTLS and NSS flavours; the OpenSSL
  # flavour, which the system's libcurl is, goes without them.
  local p
  for p in 99_nss.patch 90_gnutls.patch; do
    [ -f "$src/debian/patches/$p" ] && patch -d "$src" -R -p1 -s < "$src/debian/patches/$p"
  done
  local flags="-O1 -g -fno-omit-frame-pointer -fsanitize=thread"
  nice cmake -S "$src" -B "$work/build" -G Ninja --log-level=WARNING \
    -DCMAKE_BUILD_TYPE=None "-DCMAKE_C_FLAGS=$flags" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DPICKY_COMPILER=OFF -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_ZLIB=ON \
    -DENABLE_THREADED_RESOLVER=ON -DENABLE_ARES=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_GSSAPI=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF >&2
  nice cmake --build "$work/build" -j "${ZK_JOBS:-$(nproc)}" >&2
  cmake --install "$work/build" >/dev/null
  rm -rf "$work"
}

exec 9>"$top/.curl-lock"
flock 9
if [ ! -f "$prefix/lib/cmake/CURL/CURLConfig.cmake" ]; then
  echo "== ThreadSanitizer libcurl $upstream: building in $prefix" >&2
  start=$SECONDS
  build >&2
  echo "== ThreadSanitizer libcurl ready in $((SECONDS - start)) s" >&2
fi
flock -u 9
echo "$prefix"
