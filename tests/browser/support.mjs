// What the browser test runs beside Chromium: the agent in a private
// crontab spool, a recording forwarder in front of it, a static server for
// the console page (plain and TLS) and a proxy target. Everything listens on
// 127.0.0.1 only.

import { spawn, execFileSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export async function freePort() {
  const server = net.createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A self-signed certificate for the app's host name, made fresh per run.
export function makeCertificate(dir, host) {
  const key = path.join(dir, "key.pem");
  const cert = path.join(dir, "cert.pem");
  execFileSync(
    "openssl",
    ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
      "-subj", `/CN=${host}`, "-addext", `subjectAltName=DNS:${host}`],
    { stdio: "ignore" },
  );
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

const contentTypes = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };

// Serves the files of one folder, nothing below or above it.
export async function startStatic(root, tls) {
  const handler = (req, res) => {
    const name = new URL(req.url, "http://x").pathname.slice(1) || "index.html";
    const file = path.join(root, path.basename(name));
    if (!fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": contentTypes[path.extname(file)] || "application/octet-stream" });
    res.end(fs.readFileSync(file));
  };
  const server = tls ? https.createServer(tls, handler) : http.createServer(handler);
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { port: server.address().port, close: () => closeServer(server) };
}

// The proxy target: answers every request with what it received, and keeps
// a list of them.
export async function startTarget() {
  const seen = [];
  const server = http.createServer(async (req, res) => {
    let body = "";
    for await (const chunk of req) body += chunk;
    seen.push({ method: req.method, url: req.url, headers: req.headers, body });
    if (req.url === "/large") {
      // Large enough to be relayed while it arrives; sent in two parts.
      const line = JSON.stringify({ item: 'a "quoted" <b>&</b> caf\u00e9' }) + "\n";
      const text = Buffer.from(line.repeat(Math.ceil(200000 / line.length)));
      res.writeHead(200, { "Content-Type": "application/x-ndjson", "Content-Length": text.length });
      res.write(text.subarray(0, 100001));
      setTimeout(() => res.end(text.subarray(100001)), 50);
      return;
    }
    res.writeHead(200, { "Content-Type": "application/json", "X-Target-Method": req.method });
    res.end(JSON.stringify({ hello: "from the target", received: body }));
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { port: server.address().port, seen, close: () => closeServer(server) };
}

function closeServer(server) {
  server.closeAllConnections?.();
  return new Promise((resolve) => server.close(() => resolve()));
}

// Reads HTTP/1.1 messages off one direction of a connection and reports
// each head. Bodies are skipped by their Content-Length or their chunks (a
// large proxied answer comes back chunked while it arrives).
function headReader(onHead, hasBody) {
  let buffer = Buffer.alloc(0);
  let skip = 0;
  let chunked = false;
  return (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (;;) {
      if (skip > 0) {
        const n = Math.min(skip, buffer.length);
        buffer = buffer.subarray(n);
        skip -= n;
        if (skip > 0) return;
      }
      if (chunked) {
        const lineEnd = buffer.indexOf("\r\n");
        if (lineEnd < 0) return;
        const size = parseInt(buffer.subarray(0, lineEnd).toString("latin1"), 16);
        buffer = buffer.subarray(lineEnd + 2);
        // The data and its line end; the last chunk is followed by an
        // empty line (no trailers).
        skip = size + 2;
        if (size === 0) chunked = false;
        continue;
      }
      const end = buffer.indexOf("\r\n\r\n");
      if (end < 0) return;
      const lines = buffer.subarray(0, end).toString("latin1").split("\r\n");
      buffer = buffer.subarray(end + 4);
      const headers = {};
      for (const line of lines.slice(1)) {
        const colon = line.indexOf(":");
        headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
      }
      const head = { first: lines[0], headers };
      chunked = hasBody(head) && headers["transfer-encoding"] === "chunked";
      skip = hasBody(head) && !chunked ? Number(headers["content-length"] || 0) : 0;
      onHead(head);
    }
  };
}

// A TCP forwarder in front of the agent that records every request that
// reaches it (method, path, Origin, whether it asked about the private
// network) and the status the agent answered it with, and every connection
// with the bytes it carried. It is the test's witness of what the browser
// let through.
export async function startForwarder(agentPort) {
  const requests = [];
  const connections = [];
  const server = net.createServer((client) => {
    const connection = { bytes: 0 };
    connections.push(connection);
    client.on("data", (d) => (connection.bytes += d.length));
    const upstream = net.connect(agentPort, "127.0.0.1");
    const pending = [];
    client.on("data", headReader((head) => {
      const [method, target] = head.first.split(" ");
      const record = {
        method,
        path: target,
        origin: head.headers.origin || "",
        privateNetwork: head.headers["access-control-request-private-network"] || "",
        status: 0,
      };
      requests.push(record);
      pending.push(record);
    }, () => true));
    upstream.on("data", headReader((head) => {
      if (head.first.split(" ")[1]?.startsWith("1")) return; // not yet the answer
      const record = pending.shift();
      const status = Number(head.first.split(" ")[1]);
      if (record) record.status = status;
    }, (head) => {
      // A reply to HEAD, an interim reply, a 204 and a 304 end at their head;
      // the request it answers is still first in line when this is asked.
      const status = Number(head.first.split(" ")[1]);
      if (pending[0]?.method === "HEAD" || (status >= 100 && status < 200)) return false;
      return status !== 204 && status !== 304;
    }));
    client.pipe(upstream);
    upstream.pipe(client);
    client.on("error", () => upstream.destroy());
    upstream.on("error", () => client.destroy());
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    port: server.address().port,
    requests,
    // Connections opened since the mark, each with the bytes the client
    // has sent on it so far.
    connections,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

// Debian's crontab keeps each user's crontab in this folder. The agent runs
// in a mount namespace of its own where a fresh folder stands in for it, so
// the crontab of the user running the tests is never read or written.
export const spoolDir = "/var/spool/cron/crontabs";

export async function startAgent(binary, port, token, spool) {
  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (/^(PORT|QV_TOKEN|QV_DEV|NODE_ENV|(http|https|no|all)_proxy)$/i.test(name)) delete env[name];
  }
  const child = spawn(
    "/usr/bin/unshare",
    ["--mount", "--propagation", "private", "--", "/bin/sh", "-c",
      `mount --bind "$0" ${spoolDir} && exec "$@"`, spool,
      binary, "-port", String(port), "-token", token],
    { env, stdio: ["ignore", "pipe", "pipe"] },
  );
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) break;
    try {
      const res = await fetch(`http://127.0.0.1:${port}/api/health`);
      if (res.ok) return { child, output: () => output };
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  child.kill("SIGKILL");
  throw new Error(`agent did not start on ${port}: ${output}`);
}

export async function stopChild(child, signal = "SIGTERM") {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill(signal);
  await once(child, "exit");
}

// A process for the page to stop: it must be a real PID that shows up in
// the agent's process list.
export function startSleeper() {
  const child = spawn("/bin/sleep", ["300"], { stdio: "ignore" });
  const exited = once(child, "exit");
  return { child, pid: child.pid, exited };
}

export function isAlive(sleeper) {
  return sleeper.child.exitCode === null && sleeper.child.signalCode === null;
}

// The crontab file the agent's crontab command writes, read from outside the
// agent's namespace; null when there is none.
export function crontabFile(spool) {
  const file = path.join(spool, os.userInfo().username);
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8") : null;
}
