"""Soak run against the optimised agent on loopback: bounded in count and
time, prints figures only. Run as root (the cron part uses a throw-away
crontab spool in a private mount namespace):
    python3 bench/soak.py build/release/quorvin-agent
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from bench_lib import free_port, health_request, read_reply, rss_kib, stop, wait_for_health

TOKEN = "soak-token"
SPOOL = "/var/spool/cron/crontabs"


def start(binary, port, env=None, launcher=()):
    proc = subprocess.Popen([*launcher, binary, "-port", str(port), "-token", TOKEN],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    wait_for_health(port)
    return proc


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def request(port, method, target, body=b"", timeout=30):
    head = (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-QV-Token: {TOKEN}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(head + body)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            head_end = data.find(b"\r\n\r\n")
            if head_end >= 0:
                length = 0
                for line in data[:head_end].split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if len(data) >= head_end + 4 + length:
                    break
        status = int(data.split(b" ")[1]) if data else 0
        return status, data[data.find(b"\r\n\r\n") + 4:]


def health_worker(port, count, pipeline, results):
    ok = errors = 0
    req = health_request(port) * pipeline
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        buf = b""
        while ok + errors < count:
            s.sendall(req)
            got = 0
            while got < pipeline or not buf.endswith(b"}\n"):
                chunk = s.recv(1 << 20)
                if not chunk:
                    raise RuntimeError("closed")
                buf += chunk
                got = buf.count(b"HTTP/1.1 ")
            good = buf.count(b"HTTP/1.1 200 ")
            ok += good
            errors += got - good
            buf = b""
    results.append((ok, errors))


def million_health(binary):
    port = free_port()
    proc = start(binary, port)
    before = rss_kib(proc.pid)
    results, threads = [], []
    started = time.monotonic()
    for _ in range(8):
        t = threading.Thread(target=health_worker, args=(port, 125000, 100, results))
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    took = time.monotonic() - started
    ok = sum(r[0] for r in results)
    errors = sum(r[1] for r in results)
    print(f"health x{ok + errors}: {ok} ok, {errors} errors in {took:.1f} s; "
          f"RSS {before} KiB before, {rss_kib(proc.pid)} KiB after")
    stop(proc)


def latency_ms(port, count=20, method="GET", target="/api/health", headers=""):
    times = []
    for _ in range(count):
        t = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{headers}\r\n"
                      .encode())
            read_reply(s)
        times.append((time.monotonic() - t) * 1000)
    times.sort()
    return times[len(times) // 2], times[-1]


def idle_and_slowloris(binary, idle=1000, slow=200):
    port = free_port()
    proc = start(binary, port)
    socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(idle)]
    slows = [socket.create_connection(("127.0.0.1", port)) for _ in range(slow)]
    opened = time.monotonic()
    for s in slows:
        s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    med, worst = latency_ms(port)
    print(f"{idle} idle + {slow} slowloris: fresh health median {med:.1f} ms, max {worst:.1f} ms; "
          f"agent fds {fd_count(proc.pid)}")
    released = []
    deadline = opened + 30
    pending = socks + slows
    while pending and time.monotonic() < deadline:
        for s in slows:
            try:
                s.send(b"X: y\r\n")
            except OSError:
                pass
        still = []
        for s in pending:
            s.setblocking(False)
            try:
                if s.recv(4096) == b"":
                    released.append(time.monotonic() - opened)
                    s.close()
                    continue
            except BlockingIOError:
                pass
            except OSError:
                released.append(time.monotonic() - opened)
                s.close()
                continue
            still.append(s)
        pending = still
        time.sleep(1)
    released.sort()
    if released:
        print(f"released {len(released)} of {idle + slow}: first at {released[0]:.1f} s, "
              f"last at {released[-1]:.1f} s; agent fds after {fd_count(proc.pid)}")
    for s in pending:
        s.close()
    stop(proc)


def slow_beside_fast(binary, slow_calls=64):
    stand_in = tempfile.mkdtemp(prefix="qv-soak-")
    with open(f"{stand_in}/crontab", "w") as f:
        f.write("#!/bin/sh\nexec /bin/sleep 3\n")
    os.chmod(f"{stand_in}/crontab", 0o755)
    port = free_port()
    proc = start(binary, port, env={"PATH": stand_in})
    statuses = []
    with ThreadPoolExecutor(slow_calls) as pool:
        futures = [pool.submit(request, port, "GET", "/api/cron/list") for _ in range(slow_calls)]
        time.sleep(0.5)
        h = latency_ms(port)
        p = latency_ms(port, method="OPTIONS", target="/api/cron/list",
                       headers="Origin: http://localhost:5173\r\n")
        r = latency_ms(port, target="/api/cron/list")  # no token: refused by the guard
        statuses = [f.result()[0] for f in futures]
    print(f"{slow_calls} slow cron calls (3 s each): health median {h[0]:.1f} / max {h[1]:.1f} ms, "
          f"preflight {p[0]:.1f} / {p[1]:.1f} ms, token refusal {r[0]:.1f} / {r[1]:.1f} ms; "
          f"slow replies {sorted(set(statuses))}, none empty: {0 not in statuses}")
    stop(proc)
    shutil.rmtree(stand_in)


def cron_saves(binary, writers=8, rounds=10):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("cron saves: skipped (needs root for a private crontab spool)")
        return
    spool = tempfile.mkdtemp(prefix="qv-soak-spool-")
    os.chmod(spool, 0o1730)
    port = free_port()
    launcher = ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                f'mount --bind "$0" {SPOOL} && exec "$@"', spool]
    proc = start(binary, port, launcher=launcher)
    seed = [f"0 {h} * * * /bin/echo untouched {h} # keep" for h in range(5)]
    for line in seed:
        sched, cmd = line.split(" /bin/")[0], "/bin/" + line.split(" /bin/")[1].split(" #")[0]
        request(port, "POST", "/api/cron/save",
                f'{{"schedule":"{sched}","command":"{cmd}","comment":"keep","enabled":true}}'.encode())
    statuses = []

    def writer(n):
        for i in range(rounds):
            s, body = request(port, "POST", "/api/cron/save",
                              f'{{"schedule":"@daily","command":"/bin/true w{n}r{i}"}}'.encode())
            statuses.append(s)
            if s != 200:
                continue
            # Entries are named by their line, which another writer's delete
            # may shift between our list and our delete (then ours removes a
            # neighbour's entry): look again until our own entry is gone.
            for _ in range(50):
                _, listed = request(port, "GET", "/api/cron/list")
                mine = [part.split(b'"')[0].decode() for part in listed.split(b'{"id":"')[1:]
                        if f"w{n}r{i}".encode() in part.split(b"}")[0]]
                if not mine:
                    break
                statuses.append(request(port, "POST", f"/api/cron/delete?id={mine[0]}")[0])

    started = time.monotonic()
    with ThreadPoolExecutor(writers) as pool:
        list(pool.map(writer, range(writers)))
    _, listed = request(port, "GET", "/api/cron/list")
    raw = listed.split(b'"raw":"')[1].split(b'","jobs"')[0].decode().split("\\n")
    kept = sum(1 for line in seed if line in raw)
    counts = {s: statuses.count(s) for s in sorted(set(statuses))}
    print(f"cron: {writers} writers x {rounds} save+delete in {time.monotonic() - started:.1f} s, "
          f"statuses {counts}; untouched lines intact {kept}/{len(seed)}, "
          f"lines left {len([l for l in raw if l])}")
    stop(proc)
    shutil.rmtree(spool, ignore_errors=True)


def unfinished_heads(binary, count=1000, size=993_000):
    port = free_port()
    proc = start(binary, port)
    before = rss_kib(proc.pid)
    socks, refused = [], 0
    chunk = b"X-Pad: " + b"a" * 8000 + b"\r\n"
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(2)
        try:
            s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            for _ in range(size // len(chunk)):
                s.sendall(chunk)
        except OSError:
            refused += 1
        socks.append(s)
    time.sleep(1)
    peak = rss_kib(proc.pid)
    med, worst = latency_ms(port, 5)
    print(f"{count} unfinished heads of {size} bytes: RSS {before} KiB before, {peak} KiB with "
          f"them held; {refused} cut off while sending; fresh health median {med:.1f} ms")
    for s in socks:
        s.close()
    stop(proc)


def main():
    binary = os.path.abspath(sys.argv[1])
    only = sys.argv[2:]
    for name, run in [("health", million_health), ("idle", idle_and_slowloris),
                      ("slow", slow_beside_fast), ("cron", cron_saves),
                      ("heads", unfinished_heads)]:
        if not only or name in only:
            run(binary)


if __name__ == "__main__":
    main()
