#!/usr/bin/env bash
# Runs a static executable the way it runs on a Grafana machine that has nothing of ours: in a
# fresh directory holding only the executable, /etc/hosts, /etc/resolv.conf, /tmp and one CA
# bundle, entered with chroot, so the program cannot read any other file. Used as the launcher's
# emulator (ZK_TEST_EMULATOR="bash tests/empty_root/run_in_empty_root.sh"):
#   run_in_empty_root.sh EXECUTABLE [ARGS ...]
# Settings, from the environment:
#   ZK_EMPTY_ROOT_CA_FILE  PEM file copied into the root (none: the root has no CA at all)
#   ZK_EMPTY_ROOT_CA_AT    where it goes inside the root (default /etc/ssl/certs/ca-certificates.crt);
#                          a path ending in "/" is a certificate directory, where the file is laid
#                          out under its subject-hash name as update-ca-certificates does
#   ZK_EMPTY_ROOT_HOSTS    the lines of /etc/hosts (default "127.0.0.1 localhost")
#   ZK_EMPTY_ROOT_DNS      the name server in /etc/resolv.conf (default 127.0.0.1)
#   ZK_EMPTY_ROOT_QEMU     a static qemu-user binary that runs the executable (arm, arm64)
# Needs root (chroot). The plugin's Unix socket is made in the root's /tmp, which is reachable at
# the same path inside and outside: the root holds a link from its own path to "/".
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: run_in_empty_root.sh EXECUTABLE [ARGS ...]" >&2; exit 2; }
exe="$1"
shift

root=$(mktemp -d /tmp/zk-root-XXXXXX)
cleanup() { rm -rf "$root"; }
trap cleanup EXIT
chmod 0755 "$root"
mkdir -p "$root/etc" "$root/tmp" "$root$(dirname "$root")"
chmod 1777 "$root/tmp"
ln -s / "$root$root"
printf '%s\n' "${ZK_EMPTY_ROOT_HOSTS:-127.0.0.1 localhost}" > "$root/etc/hosts"
printf 'nameserver %s\noptions timeout:2 attempts:1\n' "${ZK_EMPTY_ROOT_DNS:-127.0.0.1}" > "$root/etc/resolv.conf"

if [ -n "${ZK_EMPTY_ROOT_CA_FILE:-}" ]; then
  at="${ZK_EMPTY_ROOT_CA_AT:-/etc/ssl/certs/ca-certificates.crt}"
  if [[ "$at" == */ ]]; then
    mkdir -p "$root$at"
    cp "$ZK_EMPTY_ROOT_CA_FILE" "$root$at$(openssl x509 -noout -subject_hash -in "$ZK_EMPTY_ROOT_CA_FILE").0"
  else
    mkdir -p "$root$(dirname "$at")"
    cp "$ZK_EMPTY_ROOT_CA_FILE" "$root$at"
  fi
fi

name=$(basename "$exe")
cp "$exe" "$root/$name"
command=("/$name")
if [ -n "${ZK_EMPTY_ROOT_QEMU:-}" ]; then
  cp "$ZK_EMPTY_ROOT_QEMU" "$root/qemu"
  command=(/qemu "/$name")
fi

# Not exec: the root is removed once the program has ended. Stop signals are passed on.
env PLUGIN_UNIX_SOCKET_DIR="$root/tmp" chroot "$root" "${command[@]}" "$@" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' TERM INT
status=0
wait "$pid" || status=$?
# A trapped signal ends the first wait early; the program's own end is the second.
if kill -0 "$pid" 2>/dev/null; then wait "$pid" || status=$?; fi
exit "$status"
