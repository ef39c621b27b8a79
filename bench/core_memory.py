"""Idle memory, memory per idle keep-alive connection, and time from
process start to the first 200 from /api/health, for the agent binary."""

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

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, connections + 100)), hard))

# Idle memory and per-connection growth.
port = free_port()
agent = start_agent(binary, port)
try:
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


# Start-up, alternating with nginx started the same way, so the cost of
# spawning and polling from here falls on both alike.
starts, nginx_starts = [], []
work = tempfile.mkdtemp(prefix="qv-bench-")
try:
    for _ in range(21):
        port = free_port()
        starts.append(start_to_first_200([binary, "-port", str(port), "-token", "t"], port))
        port = free_port()
        with open(f"{work}/nginx.conf", "w") as f:
            f.write(nginx_conf(work, port))
        nginx_starts.append(start_to_first_200(
            ["nginx", "-c", f"{work}/nginx.conf", "-p", work, "-e", f"{work}/error.log"], port))
finally:
    shutil.rmtree(work, ignore_errors=True)

print(f"idle VmRSS: {idle} KiB ({idle / 1024:.2f} MiB)")
print(f"RSS growth per idle keep-alive connection ({connections} open): "
      f"{(loaded - idle) * 1024 / connections / 1024:.2f} KiB")
agent_ms, nginx_ms = statistics.median(starts), statistics.median(nginx_starts)
print(f"start to first 200 (median of {len(starts)}): agent {agent_ms:.2f} ms, nginx {nginx_ms:.2f} ms, "
      f"ratio {agent_ms / nginx_ms:.2f}")
