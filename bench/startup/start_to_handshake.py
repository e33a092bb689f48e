#!/usr/bin/env python3
"""Time from starting a plugin executable to its handshake line, and its resident memory then,
as Grafana starts it (magic cookie, protocol version, a Unix socket directory).

    bench/startup/start_to_handshake.py EXECUTABLE [RUNS] [-- EMULATOR WORDS ...]

Prints the median, minimum and maximum over RUNS starts (default 20) and the executable's size.
Each run ends the plugin with SIGTERM once its handshake line is read. Under an emulator the
memory is the emulator process's, plugin included."""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def one_start(command, socket_dir):
    env = dict(os.environ, grafana_plugin_type="datasource", PLUGIN_PROTOCOL_VERSIONS="2",
               PLUGIN_MIN_PORT="10000", PLUGIN_MAX_PORT="25000", PLUGIN_UNIX_SOCKET_DIR=socket_dir)
    start = time.perf_counter()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = proc.stdout.readline()
    elapsed = time.perf_counter() - start
    rss = vm_rss_kib(proc.pid)
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=10)
    if not line:
        raise SystemExit(f"no handshake line from {command}")
    return elapsed, rss


def main():
    args = sys.argv[1:]
    emulator = []
    if "--" in args:
        emulator = args[args.index("--") + 1:]
        args = args[:args.index("--")]
    exe = args[0]
    runs = int(args[1]) if len(args) > 1 else 20
    with tempfile.TemporaryDirectory(prefix="zk-start-") as socket_dir:
        results = [one_start(emulator + [exe], socket_dir) for _ in range(runs)]
    times = [t * 1000 for t, _ in results]
    rss = [r / 1024 for _, r in results]
    print(f"{exe}: {os.path.getsize(exe)} bytes")
    print(f"  start to handshake: median {statistics.median(times):.1f} ms "
          f"(min {min(times):.1f}, max {max(times):.1f}, {runs} runs)")
    print(f"  resident after the handshake: median {statistics.median(rss):.1f} MiB")


if __name__ == "__main__":
    main()
