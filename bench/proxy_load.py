"""The proxy under load, on 127.0.0.1 only: calls to a target that accepts
and never answers (threads of the agent, a process list against its idle
time, every call's end), and 32 concurrent 10 MiB calls (peak memory
against 32 x (limit + reply)).

Usage: python3 proxy_load.py AGENT_BINARY NGINX_PORT [stalled-calls]"""

import json
import socket
import statistics
import sys
import threading
import time

from bench_lib import free_port, start_agent, stop, wait_for_health

binary = sys.argv[1]
nginx_port = int(sys.argv[2])
stalled_calls = int(sys.argv[3]) if len(sys.argv) > 3 else 256
TOKEN = "bench-token"
LIMIT = 10485760


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise RuntimeError("no " + name)


class Body:
    """The reply body as it comes off the socket, framed by Content-Length
    or chunked. With keep, only its last keep bytes are held: a client that
    copied 32 replies of 60 MB around would itself become the slow reader."""

    def __init__(self, keep):
        self.keep, self.data, self.length = keep, bytearray(), 0
        self.chunked, self.left, self.line, self.ended = False, 0, bytearray(), False

    def add(self, piece):
        if not self.chunked:
            self.take(piece)
            return
        i = 0
        while i < len(piece) and not self.ended:
            if self.left > 0:
                n = min(self.left, len(piece) - i)
                self.take(piece[i:i + n])
                self.left -= n
                i += n
                if self.left == 0:
                    self.left = -2  # the CRLF after the chunk
                continue
            if self.left < 0:
                skip = min(-self.left, len(piece) - i)
                self.left += skip
                i += skip
                continue
            end = piece.find(b"\n", i)
            if end < 0:
                self.line += piece[i:]
                return
            self.line += piece[i:end]
            i = end + 1
            size = int(bytes(self.line).strip().split(b";")[0], 16)
            self.line = bytearray()
            if size == 0:
                self.ended = True
            self.left = size

    def take(self, piece):
        self.length += len(piece)
        self.data += piece
        if self.keep is not None and len(self.data) > 2 * self.keep:
            del self.data[:len(self.data) - self.keep]


def exchange(port, method, path, body=b"", timeout=60.0, keep=None):
    """One request on a fresh connection: status, body, seconds taken.
    With keep, only the last keep bytes of the body are held, and its
    length is checked against its framing; the reply's length on the wire
    comes fourth."""
    head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"X-QV-Token: {TOKEN}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    start = time.monotonic()
    reply_head, got, wire = None, Body(keep), 0
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(head + body)
        pending = bytearray()
        buf = bytearray(1 << 20)
        while True:
            n = s.recv_into(buf)
            if not n:
                break
            wire += n
            if reply_head is None:
                pending += buf[:n]
                if b"\r\n\r\n" not in pending:
                    continue
                reply_head, _, rest = bytes(pending).partition(b"\r\n\r\n")
                got.chunked = b"transfer-encoding: chunked" in reply_head.lower()
                got.add(rest)
            else:
                got.add(bytes(buf[:n]))
    took = time.monotonic() - start
    if reply_head is None:
        return (0, b"", took) if keep is None else (0, b"", took, 0)
    status = int(reply_head.split(b" ")[1])
    if keep is None:
        return status, bytes(got.data), took
    length = [int(line.split(b":")[1]) for line in reply_head.split(b"\r\n")
              if line.lower().startswith(b"content-length:")]
    framed = got.ended if got.chunked else bool(length) and got.length == length[0]
    if not framed:
        return -1, bytes(got.data), took, 0
    return status, bytes(got.data), took, wire - len(reply_head) - 4


def proxy_body(url):
    return json.dumps({"url": url}).encode()


class SilentTarget:
    """Accepts connections and never answers; counts what it accepted."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.running = True
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        self.sock.settimeout(0.1)
        while self.running:
            try:
                conn, _ = self.sock.accept()
                self.held.append(conn)
            except OSError:
                pass

    def close(self):
        self.running = False
        for c in self.held:
            c.close()
        self.sock.close()


def process_list_median(port, rounds):
    times = []
    for _ in range(rounds):
        status, _, took = exchange(port, "GET", "/api/process/list")
        if status != 200:
            raise RuntimeError(f"process list answered {status}")
        times.append(took)
    return statistics.median(times)


def stalled(pace_s, label):
    port = free_port()
    agent = start_agent(binary, port, TOKEN)
    try:
        wait_for_health(port)
        exchange(port, "POST", "/api/proxy",
                 proxy_body(f"http://127.0.0.1:{nginx_port}/small.json"))
        idle = process_list_median(port, 15)
        target = SilentTarget()
        # The peer: as many sockets open, to the agent and to the target,
        # with no call in flight. Listing ports walks every process's
        # descriptors, so their number alone slows the process list.
        held = [socket.create_connection(("127.0.0.1", port)) for _ in range(stalled_calls)]
        held += [socket.create_connection(("127.0.0.1", target.port))
                 for _ in range(stalled_calls)]
        with_sockets = process_list_median(port, 15)
        for c in held:
            c.close()
        while len(target.held) < stalled_calls:
            time.sleep(0.01)
        for c in target.held:
            c.close()
        target.held = []
        results = []
        lock = threading.Lock()

        def one():
            status, body, took = exchange(
                port, "POST", "/api/proxy",
                proxy_body(f"http://127.0.0.1:{target.port}/never"))
            with lock:
                results.append((status, body, took))

        threads = []
        max_threads = status_field(agent.pid, "Threads")
        fired_at = time.monotonic()
        for _ in range(stalled_calls):
            t = threading.Thread(target=one, daemon=True)
            t.start()
            threads.append(t)
            if pace_s:
                time.sleep(pace_s)
        while len(target.held) < stalled_calls:
            time.sleep(0.01)
        in_flight_at = time.monotonic()
        max_threads = max(max_threads, status_field(agent.pid, "Threads"))
        during = process_list_median(port, 15)
        max_threads = max(max_threads, status_field(agent.pid, "Threads"))
        for t in threads:
            while t.is_alive():
                t.join(0.2)
                max_threads = max(max_threads, status_field(agent.pid, "Threads"))
        target.close()
        ok = [r for r in results
              if r[0] == 502 and b"timed out" in r[1]]
        takes = [r[2] for r in results]
        print(f"{label}: {stalled_calls} calls in flight after "
              f"{in_flight_at - fired_at:.2f} s; agent threads max {max_threads}")
        print(f"  process list idle median {idle * 1000:.1f} ms, with as many sockets open "
              f"{with_sockets * 1000:.1f} ms, with the calls stalled {during * 1000:.1f} ms: "
              f"ratio {during / idle:.2f} to idle, {during / with_sockets:.2f} to the same "
              f"sockets without calls")
        print(f"  calls ended with 502 timed out: {len(ok)}/{len(results)}; "
              f"call times min {min(takes):.1f} s max {max(takes):.1f} s")
    finally:
        stop(agent)


def concurrent_large(name, count=32):
    port = free_port()
    agent = start_agent(binary, port, TOKEN)
    try:
        wait_for_health(port)
        # Settled (start-up code dropped), then one call, as the idle figure.
        time.sleep(0.5)
        wait_for_health(port)
        idle = status_field(agent.pid, "VmRSS")
        exchange(port, "POST", "/api/proxy",
                 proxy_body(f"http://127.0.0.1:{nginx_port}/small.json"))
        results = []
        lock = threading.Lock()

        def one():
            status, tail, _, length = exchange(
                port, "POST", "/api/proxy",
                proxy_body(f"http://127.0.0.1:{nginx_port}/{name}"), keep=4096)
            size = -1
            if status == 200:
                # The members after the body, from "durationMs" on.
                size = json.loads("{" + tail[tail.rindex(b',"durationMs":') + 1:].decode())["sizeBytes"]
            with lock:
                results.append((status, size, length))

        with open(f"/proc/{agent.pid}/clear_refs", "w") as f:
            f.write("5")
        threads = [threading.Thread(target=one) for _ in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = status_field(agent.pid, "VmHWM")
        good = [r for r in results if r[0] == 200 and r[1] == LIMIT]
        reply = max(r[2] for r in results)
        bound = count * (LIMIT + reply) / 1024
        print(f"{count} concurrent 10 MiB calls of {name}: {len(good)}/{count} complete; "
              f"peak {(peak - idle) / 1024:.1f} MiB above idle, bound 32 x (L + reply) "
              f"{bound / 1024:.1f} MiB: {(peak - idle) / bound:.2f} of it")
    finally:
        stop(agent)


concurrent_large("large.json")
concurrent_large("angles.txt")
stalled(0.0, "burst")
stalled(0.004, "paced 4 ms apart")
