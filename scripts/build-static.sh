#!/usr/bin/env bash
# Builds the self-contained executables Grafana runs: fully static, no dynamic loader, no shared
# library, for one of three Linux targets, or a static Windows x86-64 executable.
#   scripts/build-static.sh TARGET [--dir DIR] [--plugin-only] [-DVAR=VALUE ...]
#     TARGET: amd64 (x86-64), arm64 (AArch64), arm (ARMv7 hard-float) or windows (x86-64, mingw-w64)
#     DIR:    build tree (default build-TARGET)
#     --plugin-only: only the plugin executable (no tests, tools or benchmarks)
#
# 1. Installs the target's compiler and qemu-user when missing (scripts/install-deps.sh TARGET).
# 2. Prepares the target's sysroot in build-sysroot-TARGET/ when it is missing or this recipe
#    changed. The system's own package set is never touched: a private apt state downloads
#    Debian 12's packages of the target architecture, which are unpacked into
#    build-sysroot-TARGET/root. Debian ships no static archive for simdjson and cpp-httplib, and
#    its static libcurl needs Kerberos, LDAP, SSH, IDN and PSL libraries; these three are built
#    here from Debian's own source packages (curl for HTTP(S) only, with OpenSSL and zlib, and no
#    compiled-in CA path: the client looks the system's trust store up at run time). Last, the
#    link-time .so names of every library are removed and its CMake and pkg-config files are
#    pointed at the .a archives.
# 3. Configures DIR with cmake/toolchain-static.cmake (which links everything, glibc included,
#    statically) and builds it; the Grafana executable is then copied, stripped, to
#    DIR/gpx_zorvik-kql-datasource_linux_TARGET.
# windows: the sysroot holds the dependencies cross-built with mingw-w64 from Debian 12's source
# packages (scripts/lib/sysroot-windows.sh: each step is kept until its recipe changes), the tree
# is configured with cmake/toolchain-windows.cmake, and the executable is
# DIR/gpx_zorvik-kql-datasource_windows_amd64.exe, importing only Windows' own DLLs.
#
# ZK_STATIC_JOBS: build parallelism (default: all cores).
# ZK_SYSROOT_DIR: where the sysroot and its downloads live (default: build-sysroot-TARGET).
# ZK_DEBIAN_MIRROR, ZK_SECURITY_MIRROR: Debian archives (default: deb.debian.org).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

usage() { echo "usage: scripts/build-static.sh amd64|arm64|arm|windows [--dir DIR] [--plugin-only] [-DVAR=VALUE ...]" >&2; exit 2; }
target="${1:-}"
[ $# -gt 0 ] && shift
case "$target" in
  amd64) debarch=amd64 triple=x86_64-linux-gnu ;;
  arm64) debarch=arm64 triple=aarch64-linux-gnu ;;
  arm)   debarch=armhf triple=arm-linux-gnueabihf ;;
  windows) debarch=amd64 triple=x86_64-w64-mingw32 ;;
  *) usage ;;
esac

dir="build-$target"
cmake_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir="$2"; shift 2 ;;
    --plugin-only) cmake_args+=(-DZK_BUILD_TESTS=OFF -DZK_BUILD_TOOLS=OFF); shift ;;
    -D*) cmake_args+=("$1"); shift ;;
    *) usage ;;
  esac
done
jobs="${ZK_STATIC_JOBS:-$(nproc)}"
work="${ZK_SYSROOT_DIR:-$top/build-sysroot-$target}"
root="$work/root"
toolchain="$top/cmake/toolchain-static.cmake"
[ "$target" = windows ] && toolchain="$top/cmake/toolchain-windows.cmake"

# Debian 12 packages unpacked into the sysroot: the libraries' -dev packages and what their
# CMake files check for (protobuf-compiler-grpc: gRPC's package names the plugin binaries).
sysroot_packages=(
  libc6-dev libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev libssl-dev zlib1g-dev
  libre2-dev libsimdjson-dev libflatbuffers-dev libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev libbrotli-dev libhiredis-dev
)
# The build machine's own compiler finds its C++ headers under the sysroot when it builds for
# its own architecture; cross compilers bring theirs.
[ "$target" = amd64 ] && sysroot_packages+=(libstdc++-12-dev)
# Built from Debian's source packages (see above).
source_packages=(simdjson curl cpp-httplib)

# shellcheck source=lib/debian-apt.sh
. "$top/scripts/lib/debian-apt.sh"

unpack_binary_packages() {
  apt_private install --download-only -y -qq "${sysroot_packages[@]}"
  rm -rf "$root"
  mkdir -p "$root"
  local deb
  for deb in "$work"/apt/cache/archives/*.deb; do
    dpkg-deb -x "$deb" "$root"
  done
  # Absolute links (libm.so -> /lib/...) must resolve inside the sysroot, for the linker and qemu.
  local link target
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$target")" "$link"
  done < <(find "$root" -type l -lname '/*' -print0)
}

build_simdjson() {
  local src b="$work/build/simdjson"
  src=$(echo "$work"/src/simdjson-*/)
  rm -rf "$b" && mkdir -p "$b"
  # As Debian's own build: one translation unit, threads enabled (the installed CMake package
  # asks its users for SIMDJSON_THREADS_ENABLED=1 too). On 32-bit ARM it selects the fallback
  # kernel; on x86-64 it picks the best kernel at run time.
  nice $triple-g++ --sysroot="$root" -std=c++17 -O2 -DNDEBUG -DSIMDJSON_THREADS_ENABLED=1 \
    -I"$src/include" -I"$src/src" -c "$src/src/simdjson.cpp" -o "$b/simdjson.o"
  $triple-ar rcs "$root/usr/lib/$triple/libsimdjson.a" "$b/simdjson.o"
  rm -f "$root/usr/lib/$triple"/libsimdjson.so*
}

build_curl() {
  local src b="$work/build/curl"
  src=$(echo "$work"/src/curl-*/)
  # Debian's source tree ends with the patches that turn it into its GnuTLS and NSS flavours;
  # the OpenSSL flavour is built without them, as Debian does.
  local p
  for p in 99_nss.patch 90_gnutls.patch; do
    [ -f "$src/debian/patches/$p" ] && patch -d "$src" -R -p1 -s < "$src/debian/patches/$p"
  done
  rm -rf "$b"
  # No CA path compiled in: distributions keep their trust store in different places, so the
  # HTTP client looks for it at run time.
  nice cmake -S "$src" -B "$b" -G Ninja --log-level=WARNING \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZK_TARGET="$target" -DZK_SYSROOT="$root" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_INSTALL_LIBDIR="lib/$triple" -DCMAKE_INSTALL_INCLUDEDIR="include/$triple" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DPICKY_COMPILER=OFF -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_ZLIB=ON \
    -DENABLE_THREADED_RESOLVER=ON -DENABLE_ARES=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_GSSAPI=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF
  nice cmake --build "$b" -j "$jobs"
  rm -rf "$root/usr/include/$triple/curl" "$root/usr/include/curl"
  DESTDIR="$root" cmake --install "$b" >/dev/null
  rm -f "$root/usr/lib/$triple"/libcurl.so*
}

build_httplib() {
  local src b="$work/build/httplib"
  src=$(echo "$work"/src/cpp-httplib-*/)
  rm -rf "$b" && mkdir -p "$b"
  python3 "$src/split.py" --out "$b"
  # The flags of Debian's compiled build (its pkg-config file and rules).
  nice $triple-g++ --sysroot="$root" -std=c++17 -O2 -DNDEBUG -DCPPHTTPLIB_USE_POLL \
    -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT -DCPPHTTPLIB_BROTLI_SUPPORT \
    -I"$b" -c "$b/httplib.cc" -o "$b/httplib.o"
  $triple-ar rcs "$root/usr/lib/$triple/libcpp-httplib.a" "$b/httplib.o"
  cp "$b/httplib.h" "$root/usr/include/httplib.h"
  rm -f "$root/usr/lib/$triple"/libcpp-httplib.so*
}

make_static() {
  local lib="$root/usr/lib/$triple" a name
  for a in "$lib"/lib*.a; do
    name=$(basename "$a" .a)
    rm -f "$lib/$name.so"   # the runtime .so.N stays for anything that still loads it
  done
  # CMake packages: imported libraries that have an archive now point at it.
  local f ref pkgdir
  for f in "$lib"/cmake/*/*.cmake; do
    for ref in $(grep -o 'lib[A-Za-z0-9_+.-]*\.so[.0-9]*"' "$f" | tr -d '"' | sort -u); do
      [ -f "$lib/${ref%%.so*}.a" ] && sed -i "s#/$ref\"#/${ref%%.so*}.a\"#g" "$f"
    done
  done
  for pkgdir in "$lib"/cmake/*/; do
    if ! grep -qs 'IMPORTED_LOCATION[A-Z_]* "[^"]*\.so[.0-9]*"' "$pkgdir"*.cmake; then
      sed -i -e 's/ SHARED IMPORTED)/ STATIC IMPORTED)/' -e '/IMPORTED_SONAME/d' "$pkgdir"*.cmake
    fi
  done
  # pkg-config: a static link needs the private dependencies too.
  local pc
  for pc in "$lib"/pkgconfig/*.pc "$root"/usr/share/pkgconfig/*.pc; do
    [ -f "$pc" ] || continue
    awk '
      /^Libs\.private:/     { lp = lp " " substr($0, index($0, ":") + 1); next }
      /^Requires\.private:/ { rp = rp ", " substr($0, index($0, ":") + 1); next }
      { line[n++] = $0 }
      END {
        for (i = 0; i < n; i++) {
          l = line[i]
          if (l ~ /^Libs:/) { l = l lp; lp = "" }
          if (l ~ /^Requires:/) { l = l rp; rp = "" }
          print l
        }
        if (lp != "") print "Libs:" lp
        if (rp != "") print "Requires: " substr(rp, 3)
      }' "$pc" > "$pc.tmp" && mv "$pc.tmp" "$pc"
  done
}

prepare_sysroot() {
  setup_private_apt
  unpack_binary_packages
  fetch_sources "${source_packages[@]}"
  build_simdjson
  build_curl
  build_httplib
  make_static
}

bash scripts/install-deps.sh "$target"

# The sysroot is rebuilt when the functions above change; a lock keeps two builds from racing.
# Windows keeps each step of its recipe until that step (or one before it) changes.
if [ "$target" = windows ]; then
  # shellcheck source=lib/sysroot-windows.sh
  . "$top/scripts/lib/sysroot-windows.sh"
  recipe=$( { declare -f apt_private setup_private_apt fetch_sources win_src win_cmake win_fetch_sources \
                win_prepare_sysroot; cat "$toolchain"; echo "${win_source_packages[*]}"; } |
            sha256sum | cut -d' ' -f1)
else
  recipe=$( { declare -f apt_private setup_private_apt unpack_binary_packages fetch_sources \
                build_simdjson build_curl build_httplib make_static prepare_sysroot
              echo "$target ${sysroot_packages[*]} ${source_packages[*]}"; } | sha256sum | cut -d' ' -f1)
fi
mkdir -p "$work"
exec 9>"$work/.lock"
flock 9
if [ "$target" = windows ]; then
  start=$SECONDS
  [ -f "$work/apt/apt.conf" ] || setup_private_apt
  win_prepare_sysroot "$recipe"
  echo "== windows sysroot ready in $((SECONDS - start)) s"
elif [ "$(cat "$root/.zk-recipe" 2>/dev/null)" != "$recipe" ]; then
  echo "== $target sysroot: preparing $work"
  start=$SECONDS
  prepare_sysroot
  echo "$recipe" > "$root/.zk-recipe"
  echo "== $target sysroot ready in $((SECONDS - start)) s"
fi
flock -u 9

echo "== build $target in $dir"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  # -O2 without debug information, as scripts/build.sh: what ships is stripped anyway.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZK_TARGET="$target" \
    -DZK_SYSROOT="$root" -DZK_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" "${cmake_args[@]}"
fi
cmake --build "$dir" -j "$jobs"

plugin="$dir/gpx_zorvik-kql-datasource"
if [ "$target" = windows ]; then
  if [ -f "$plugin.exe" ]; then
    $triple-strip -o "${plugin}_windows_amd64.exe" "$plugin.exe"
    echo "== $(ls -l "${plugin}_windows_amd64.exe")"
  fi
elif [ -f "$plugin" ]; then
  $triple-strip -o "${plugin}_linux_$target" "$plugin"
  chmod 0755 "${plugin}_linux_$target"
  echo "== $(ls -l "${plugin}_linux_$target")"
fi
