"""Idle memory, memory per idle keep-alive connection, and time from
process start to the first 200 from /api/health, for the agent binary."""

import resource
import socket
import statistics
import subprocess
import sys
import time

from bench_lib import free_port, rss_kib, health_request, read_reply, wait_for_health, start_agent, stop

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

# Start-up: from just before spawning to the first 200.
starts = []
for _ in range(21):
    port = free_port()
    t0 = time.monotonic()
    agent = subprocess.Popen([binary, "-port", str(port), "-token", "t"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                    s.sendall(health_request(port))
                    if read_reply(s) == 200:
                        break
            except OSError:
                time.sleep(0.0002)
        starts.append((time.monotonic() - t0) * 1000)
    finally:
        stop(agent)

print(f"idle VmRSS: {idle} KiB ({idle / 1024:.2f} MiB)")
print(f"RSS growth per idle keep-alive connection ({connections} open): "
      f"{(loaded - idle) * 1024 / connections / 1024:.2f} KiB")
print(f"start to first 200 (median of {len(starts)}): {statistics.median(starts):.2f} ms")
