"""Throughput and latency of GET /api/health: the agent against nginx (one
worker, same body and headers from a `return 200` location), driven by wrk
in alternation, printed as ratios to nginx. Server CPU per request is the
utime+stime that the server's processes (nginx: master and worker) spent
during each wrk run, divided by the requests wrk completed.

A second binary (argv[2], e.g. a copy of the previous build) is measured
as "old" in the same rounds, so a change is judged against the same load."""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_lib import free_port, nginx_conf, wait_for_health, start_agent, stop

binary = sys.argv[1]
old_binary = sys.argv[2] if len(sys.argv) > 2 else None
rounds = int(os.environ.get("QV_BENCH_ROUNDS", "3"))
duration = os.environ.get("QV_BENCH_DURATION", "10s")


def to_ms(value):
    m = re.match(r"([\d.]+)(us|ms|s)", value)
    number, unit = float(m.group(1)), m.group(2)
    return number / 1000 if unit == "us" else number * 1000 if unit == "s" else number


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    """utime+stime of the processes, from /proc/<pid>/stat (fields 14, 15)."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            # The command name may hold blanks: count fields after its ")".
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / CLOCK_TICKS


def process_tree(pid):
    """The process and its children (nginx's worker)."""
    pids = [pid]
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            pids += [int(c) for c in f.read().split()]
    return pids


def run_wrk(port, pids):
    before = cpu_seconds(pids)
    out = subprocess.run(["wrk", "-t2", "-c64", f"-d{duration}", "--latency",
                          f"http://127.0.0.1:{port}/api/health"],
                         capture_output=True, text=True, check=True).stdout
    cpu = cpu_seconds(pids) - before
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = to_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        raise RuntimeError(f"wrk saw {errors.group(1)} non-2xx replies")
    return rps, p50, p99, cpu * 1e6 / requests


work = tempfile.mkdtemp(prefix="qv-bench-")
nginx_port, agent_port = free_port(), free_port()
with open(f"{work}/nginx.conf", "w") as f:
    f.write(nginx_conf(work, nginx_port))
nginx = subprocess.Popen(["nginx", "-c", f"{work}/nginx.conf", "-p", work, "-e", f"{work}/error.log"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
servers = {"agent": (start_agent(binary, agent_port), agent_port)}
if old_binary:
    old_port = free_port()
    servers["old"] = (start_agent(old_binary, old_port), old_port)
try:
    wait_for_health(nginx_port)
    for _, port in servers.values():
        wait_for_health(port)
    targets = [("nginx", nginx_port, process_tree(nginx.pid))]
    targets += [(name, port, [proc.pid]) for name, (proc, port) in servers.items()]
    results = {name: [] for name, _, _ in targets}
    for r in range(rounds):
        for name, port, pids in targets:
            results[name].append(run_wrk(port, pids))
            rps, p50, p99, cpu = results[name][-1]
            print(f"round {r + 1} {name:5}: {rps:10.0f} req/s  p50 {p50:.3f} ms  p99 {p99:.3f} ms"
                  f"  CPU {cpu:.2f} us/request", flush=True)
finally:
    for proc, _ in servers.values():
        stop(proc)
    stop(nginx)
    shutil.rmtree(work, ignore_errors=True)

med = {name: [statistics.median(x[i] for x in runs) for i in range(4)]
       for name, runs in results.items()}
for name in results:
    print(f"median {name}: {med[name][0]:.0f} req/s, p50 {med[name][1]:.3f} ms, "
          f"p99 {med[name][2]:.3f} ms, CPU {med[name][3]:.2f} us/request")
for name in servers:
    print(f"throughput ratio {name}/nginx: {med[name][0] / med['nginx'][0]:.2f}")
    print(f"p50 latency ratio {name}/nginx: {med[name][1] / med['nginx'][1]:.2f}")
    print(f"p99 latency ratio {name}/nginx: {med[name][2] / med['nginx'][2]:.2f}")
    print(f"CPU per request ratio {name}/nginx: {med[name][3] / med['nginx'][3]:.2f}")
