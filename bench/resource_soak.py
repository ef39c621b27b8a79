"""Mixed soak: every endpoint at once, as a busy page would call them, with
the agent's resident memory, descriptors, threads and child processes
sampled every few seconds, then an idle stretch to see them come back.
Bounded in time; talks to loopback only; cron goes to a stand-in crontab
first on the agent's PATH, kills only to `sleep` processes started here.
    python3 bench/resource_soak.py build/release/quorvin-agent [load s] [idle s] [launcher...]
e.g. a launcher of `valgrind --leak-check=full` for a short run.
"""

import gzip
import json
import os
import random
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from bench_lib import free_port

TOKEN = "soak-token"
STALLS = 6  # each holds a call for the whole 30 s limit

CRONTAB = """#!/bin/sh
F="$(dirname "$0")/crontab.txt"
case "$1" in
  -l) if [ -f "$F" ]; then /bin/cat "$F"; else echo "no crontab for root" >&2; exit 1; fi;;
  -r) /bin/rm -f "$F";;
  -) /bin/cat > "$F.tmp" && /bin/mv "$F.tmp" "$F";;
  *) exit 2;;
esac
"""

GZ = gzip.compress(b"compressible text " * 20000)
LARGE = b"l" * (1 << 20)  # relayed while it arrives
BIG = b"x" * (11 << 20)  # over the 10 MiB limit


class Target(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except OSError:
            pass  # the agent gave up on a stalled or over-the-limit answer

    def answer(self, code, body, extra=()):
        self.send_response(code)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        p = self.path
        if p == "/ok":
            self.answer(200, b'{"hello":"world"}')
        elif p == "/404":
            self.answer(404, b"not here")
        elif p == "/gzip":
            self.answer(200, GZ, [("Content-Encoding", "gzip")])
        elif p == "/large":
            self.answer(200, LARGE)
        elif p == "/big":
            self.answer(200, BIG)
        elif p == "/redirect":
            self.answer(302, b"moved", [("Location", "/ok")])
        elif p == "/slow":
            time.sleep(3)
            self.answer(200, b"late")
        elif p == "/stall":
            time.sleep(40)
            self.answer(200, b"too late")
        elif p == "/reset":  # a reset part-way through the announced body
            self.send_response(200)
            self.send_header("Content-Length", "200000")
            self.end_headers()
            self.wfile.write(b"y" * 70000)
            self.wfile.flush()
            time.sleep(0.05)
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
        else:
            self.answer(400, b"?")


def serve(server):
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()


def read_reply(s, buf=b""):
    """One reply (Content-Length, chunked or to the close); returns status, body, the rest."""
    def more():
        c = s.recv(1 << 20)
        if not c:
            raise EOFError
        return c
    while b"\r\n\r\n" not in buf:
        buf += more()
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    headers = {l.split(b":", 1)[0].strip().lower(): l.split(b":", 1)[1].strip() for l in lines[1:]}
    if b"content-length" in headers:
        n = int(headers[b"content-length"])
        while len(rest) < n:
            rest += more()
        return status, rest[:n], rest[n:]
    if headers.get(b"transfer-encoding") == b"chunked":
        body = b""
        while True:
            while b"\r\n" not in rest:
                rest += more()
            size, _, rest = rest.partition(b"\r\n")
            n = int(size, 16)
            while len(rest) < n + 2:
                rest += more()
            body += rest[:n]
            rest = rest[n + 2:]
            if n == 0:
                return status, body, rest
    while True:
        c = s.recv(1 << 20)
        if not c:
            return status, rest, b""
        rest += c


class Load:
    def __init__(self, port, tport, sport, dead):
        self.port = port
        self.counts = {}
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.stalls = 0
        t = f"http://127.0.0.1:{tport}"
        self.endings = [f"{t}/ok", f"{t}/404", f"{t}/gzip", f"{t}/large", f"{t}/redirect",
                        f"{t}/reset", f"http://127.0.0.1:{dead}/refused",
                        f"https://127.0.0.1:{sport}/badcert", f"http://localhost:{tport}/ok",
                        "http://169.254.169.254/latest", f"http://0x7f000001:{tport}/ok"]
        self.target = t

    def count(self, key):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + 1

    def head(self, method, target, body=b"", extra="", host=None, conn="close"):
        return (f"{method} {target} HTTP/1.1\r\nHost: {host or f'127.0.0.1:{self.port}'}\r\n"
                f"X-QV-Token: {TOKEN}\r\nConnection: {conn}\r\n{extra}"
                f"Content-Length: {len(body)}\r\n\r\n").encode() + body

    def call(self, method, target, body=b"", extra="", host=None, timeout=45):
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(self.head(method, target, body, extra, host))
            status, reply, _ = read_reply(s)
            return status, reply

    def run(self, name, fn, pause=0.0):
        def loop():
            while not self.stop.is_set():
                try:
                    fn()
                except Exception as e:  # noqa: BLE001 - counted, the load goes on
                    self.count(f"{name} failed: {type(e).__name__}")
                if pause:
                    time.sleep(pause)
        t = threading.Thread(target=loop, daemon=True)
        t.start()
        return t

    @staticmethod
    def proxy_body(url):
        return json.dumps({"url": url, "method": "GET"}).encode()

    def keep_alive_pipelined(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
            for _ in range(20):
                s.sendall(self.head("GET", "/api/health", conn="keep-alive") * 10)
                buf = b""
                for _ in range(10):
                    _, _, buf = read_reply(s, buf)
                s.sendall(self.head("GET", "/api/process/list", conn="keep-alive") +
                          self.head("POST", "/api/proxy", self.proxy_body(f"{self.target}/ok"),
                                    conn="keep-alive"))
                buf = b""
                for _ in range(2):
                    _, _, buf = read_reply(s, buf)
                self.count("pipelined x12")

    def proxy(self):
        url = random.choice(self.endings)
        status, _ = self.call("POST", "/api/proxy", self.proxy_body(url))
        self.count(f"proxy {url.split('/')[-1]} {status}")

    def proxy_big(self):
        self.count(f"proxy big {self.call('POST', '/api/proxy', self.proxy_body(f'{self.target}/big'))[0]}")

    def caller_gone(self, ending, wait_for_reply):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        s.sendall(self.head("POST", "/api/proxy", self.proxy_body(f"{self.target}/{ending}")))
        if wait_for_reply:
            s.recv(100)
        else:
            time.sleep(random.random() * 0.5)
        s.close()
        self.count(f"caller gone {ending}")

    def stall(self):
        if self.stalls >= STALLS:
            time.sleep(1)
            return
        self.stalls += 1
        status, _ = self.call("POST", "/api/proxy", self.proxy_body(f"{self.target}/stall"), timeout=60)
        self.count(f"proxy stall {status}")

    def process_list(self):
        self.count(f"process list {self.call('GET', '/api/process/list')[0]}")

    def kill(self):
        sleeper = subprocess.Popen(["sleep", "300"])
        body = json.dumps({"pid": sleeper.pid, "signal": random.choice(["SIGTERM", "SIGKILL"])})
        self.count(f"kill {self.call('POST', '/api/process/kill', body.encode())[0]}")
        try:
            sleeper.wait(timeout=10)
        except subprocess.TimeoutExpired:
            sleeper.kill()
            sleeper.wait()
            self.count("kill: sleep left running")

    def cron(self):
        n = random.randint(0, 10**9)
        job = json.dumps({"schedule": "@daily", "command": f"/bin/true {n}"}).encode()
        self.count(f"cron save {self.call('POST', '/api/cron/save', job)[0]}")
        status, listed = self.call("GET", "/api/cron/list")
        self.count(f"cron list {status}")
        for entry in json.loads(listed).get("jobs", []):
            if f"/bin/true {n}" in entry.get("command", ""):
                status, _ = self.call("POST", "/api/cron/delete?id=" + entry["id"])
                self.count(f"cron delete {status}")

    def guards(self):
        pre = ("Origin: http://localhost:5173\r\nAccess-Control-Request-Method: POST\r\n"
               "Access-Control-Request-Private-Network: true\r\n")
        self.count(f"preflight {self.call('OPTIONS', '/api/proxy', extra=pre)[0]}")
        foreign = "Origin: http://elsewhere.example\r\n"
        self.count(f"foreign origin {self.call('GET', '/api/process/list', extra=foreign)[0]}")
        self.count(f"foreign host {self.call('GET', '/api/health', host='elsewhere.example')[0]}")
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
            s.sendall(b"GET /api/cron/list HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QV-Token: wrong\r\n\r\n")
            self.count(f"wrong token {read_reply(s)[0]}")

    def health(self):
        self.count(f"health {self.call('GET', '/api/health')[0]}")

    def start(self):
        return ([self.run("pipelined", self.keep_alive_pipelined)] +
                [self.run("proxy", self.proxy) for _ in range(6)] +
                [self.run("proxy big", self.proxy_big, 2),
                 self.run("caller gone", lambda: self.caller_gone("slow", False), 0.2),
                 self.run("caller gone", lambda: self.caller_gone(
                     random.choice(["large", "gzip", "big"]), True), 0.5),
                 self.run("stall", self.stall),
                 self.run("process list", self.process_list, 0.3),
                 self.run("kill", self.kill, 0.3),
                 self.run("cron", self.cron, 0.2),
                 self.run("guards", self.guards)] +
                [self.run("health", self.health) for _ in range(2)])


def resources(pid):
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            status[k] = v.strip()
    kids = zombies = 0
    for e in os.listdir("/proc"):
        if not e.isdigit():
            continue
        try:
            with open(f"/proc/{e}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            kids += 1
            zombies += fields[0] == "Z"
    return {"rss KiB": int(status["VmRSS"].split()[0]), "fds": len(os.listdir(f"/proc/{pid}/fd")),
            "threads": int(status["Threads"]), "children": kids, "zombies": zombies}


def main():
    binary = os.path.abspath(sys.argv[1])
    load_s = float(sys.argv[2]) if len(sys.argv) > 2 else 600
    idle_s = float(sys.argv[3]) if len(sys.argv) > 3 else 90  # idle workers leave after a minute
    launcher = sys.argv[4:]
    work = tempfile.mkdtemp(prefix="qv-resource-soak-")
    with open(f"{work}/crontab", "w") as f:
        f.write(CRONTAB)
    os.chmod(f"{work}/crontab", 0o755)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-keyout", f"{work}/key.pem", "-out",
                    f"{work}/cert.pem"], check=True, capture_output=True)

    tport, sport, dead, port = (free_port() for _ in range(4))
    serve(ThreadingHTTPServer(("127.0.0.1", tport), Target))
    tls = ThreadingHTTPServer(("127.0.0.1", sport), Target)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(f"{work}/cert.pem", f"{work}/key.pem")  # trusted by no one
    tls.socket = ctx.wrap_socket(tls.socket, server_side=True, do_handshake_on_connect=False)
    serve(tls)

    env = dict(os.environ, PATH=f"{work}:/usr/bin:/bin")
    agent = subprocess.Popen([*launcher, binary, "-port", str(port), "-token", TOKEN], env=env,
                             stdout=subprocess.DEVNULL)
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)

    samples = []
    started = time.time()

    def sample(phase):
        r = resources(agent.pid)
        samples.append(r)
        print(f"{phase} {time.time() - started:5.0f} s  " +
              "  ".join(f"{k} {v}" for k, v in r.items()), flush=True)

    sample("start")
    load = Load(port, tport, sport, dead)
    threads = load.start()
    while time.time() - started < load_s:
        time.sleep(5)
        sample("load ")
    load.stop.set()
    stopped = time.time()
    for t in threads:
        t.join(timeout=60)
    while time.time() - stopped < idle_s:
        time.sleep(5)
        sample("idle ")

    for k in sorted(load.counts):
        print(f"  {k}: {load.counts[k]}")
    for k in samples[0]:
        print(f"{k}: start {samples[0][k]}, peak {max(s[k] for s in samples)}, "
              f"end {samples[-1][k]}")
    agent.terminate()
    print(f"agent exit status {agent.wait(timeout=60)}")
    subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    main()
