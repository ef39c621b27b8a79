"""Idle memory, memory per idle keep-alive connection, and time from
process start to the first 200 from /api/health, for the agent binary.

Start-up is timed twice, each against nginx started the same way: by the
compiled probe (argv[3], bench/start_probe.cpp: spawns, polls the port every
50 us, stops at the whole 200), the figure that judges the agent; and from
this interpreter, whose own spawning and polling take most of its figure.
A second binary (argv[4], e.g. a copy of the previous build) is started in
the same rounds as "old", so a change is judged against the same load."""

import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from bench_lib import (free_port, rss_kib, health_request, nginx_conf, read_reply, wait_for_health,
                       start_agent, stop)

binary = sys.argv[1]
connections = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
probe = sys.argv[3] if len(sys.argv) > 3 else None
old_binary = sys.argv[4] if len(sys.argv) > 4 else None

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, connections + 100)), hard))

# Idle memory and per-connection growth.
port = free_port()
agent = start_agent(binary, port)
try:
    # Idle is an agent that has settled (it drops its start-up code a
    # moment after listening) and then served one call.
    wait_for_health(port)
    time.sleep(0.5)
    wait_for_health(port)
    time.sleep(0.5)
    idle = rss_kib(agent.pid)
    socks = []
    for _ in range(connections):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(health_request(port))
        read_reply(s)
        socks.append(s)
    time.sleep(0.5)
    loaded = rss_kib(agent.pid)
    for s in socks:
        s.close()
finally:
    stop(agent)


def start_to_first_200(argv, port):
    """Milliseconds from just before spawning to the first 200 on port."""
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                    s.sendall(health_request(port))
                    if read_reply(s) == 200:
                        return (time.monotonic() - t0) * 1000
            except OSError:
                time.sleep(0.0002)
    finally:
        stop(proc)


def probe_start(argv, port):
    """Milliseconds from spawn to the first whole 200, as the probe timed them."""
    out = subprocess.run([probe, str(port)] + argv, capture_output=True, text=True, check=True)
    return int(out.stdout) / 1000


def time_starts(measure):
    """21 start-ups of each, alternating, so load on the machine falls on all alike."""
    starts, old_starts, nginx_starts = [], [], []
    work = tempfile.mkdtemp(prefix="qv-bench-")
    try:
        for _ in range(21):
            port = free_port()
            starts.append(measure([binary, "-port", str(port), "-token", "t"], port))
            if old_binary:
                port = free_port()
                old_starts.append(measure([old_binary, "-port", str(port), "-token", "t"], port))
            port = free_port()
            with open(f"{work}/nginx.conf", "w") as f:
                f.write(nginx_conf(work, port))
            nginx_starts.append(measure(
                ["nginx", "-c", f"{work}/nginx.conf", "-p", work, "-e", f"{work}/error.log"], port))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return (statistics.median(starts), statistics.median(old_starts) if old_starts else None,
            statistics.median(nginx_starts))


def spawn_floor():
    """Median milliseconds the probe takes to spawn /bin/true and see it exit."""
    runs = []
    for _ in range(21):
        out = subprocess.run([probe, "--exit", "/bin/true"], capture_output=True, text=True,
                             check=True)
        runs.append(int(out.stdout) / 1000)
    return statistics.median(runs)


timings = []
floor = spawn_floor() if probe else None
if probe:
    timings.append(("start to first 200, compiled probe", time_starts(probe_start)))
timings.append(("start to first 200, from Python (mostly the harness)",
                time_starts(start_to_first_200)))

print(f"idle VmRSS: {idle} KiB ({idle / 1024:.2f} MiB)")
print(f"RSS growth per idle keep-alive connection ({connections} open): "
      f"{(loaded - idle) * 1024 / connections / 1024:.2f} KiB")
for label, (agent_ms, old_ms, nginx_ms) in timings:
    old = f"old {old_ms:.2f} ms, " if old_ms is not None else ""
    print(f"{label} (median of 21): agent {agent_ms:.2f} ms, {old}nginx {nginx_ms:.2f} ms, "
          f"ratio {agent_ms / nginx_ms:.2f}")
if floor is not None:
    print(f"spawn of /bin/true to its exit, compiled probe (median of 21): {floor:.2f} ms "
          f"(what starting any program costs here)")
