"""Helpers shared by the benchmark scripts: free ports, starting the agent,
reading a process's memory, and the nginx peer's configuration (one worker,
the same health body and headers from a `return 200` location)."""

import os
import socket
import subprocess
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def health_request(port):
    return (f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n").encode()


def read_reply(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        body += sock.recv(65536)
    return int(head.split(b" ")[1])


def wait_for_health(port, deadline_s=10.0):
    """Polls until /api/health answers 200; returns the time it did."""
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(health_request(port))
                if read_reply(s) == 200:
                    return time.monotonic()
        except OSError:
            pass
    raise RuntimeError("agent did not answer")


def start_agent(binary, port, token="bench-token"):
    return subprocess.Popen([binary, "-port", str(port), "-token", token],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


HEALTH = ('{"agent":"quorvin-agent","arch":"amd64","os":"linux","status":"running",'
          '"timestamp":1797391516,"version":"1.0.0"}')


def nginx_conf(work, port):
    return f"""
worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  server_tokens off;
  client_body_temp_path {work}/body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  keepalive_requests 100000000;
  server {{
    listen 127.0.0.1:{port};
    location = /api/health {{
      default_type application/json;
      add_header Access-Control-Allow-Methods "GET, POST, PUT, DELETE, OPTIONS" always;
      add_header Access-Control-Allow-Headers "Content-Type, X-QV-Token, Authorization, Access-Control-Request-Private-Network" always;
      add_header Access-Control-Allow-Credentials "true" always;
      add_header Access-Control-Allow-Private-Network "true" always;
      return 200 '{HEALTH}
';
    }}
  }}
}}
"""
