// The agent console page in the system's Chromium against the real agent:
// a localhost page uses every endpoint through the page's own code; the
// app's public https origin works once the user grants local network access
// and reaches nothing without it; a foreign origin reads nothing and changes
// nothing. Each case checks what the page could read and what the recording
// forwarder in front of the agent saw arrive.
//
// QV_AGENT_BINARY names the agent to test; QV_CHROMIUM the browser
// (default /usr/bin/chromium).

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import {
  crontabFile, freePort, isAlive, makeCertificate, startAgent, startForwarder, startSleeper,
  startStatic, startTarget, stopChild, tempDir,
} from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const consoleDir = path.resolve(here, "../../web/console");
const binary = process.env.QV_AGENT_BINARY || "";
const token = "b10c0ffee0ddba11feedfacecafe0001";
const appHost = "quorvin.app";
const foreignHost = "foreign.test";
const isRoot = process.getuid() === 0;

// The crontab of the user running the tests, outside any namespace: the
// agent's edits must never reach it.
function outsideCrontab() {
  try {
    return execFileSync("crontab", ["-l"], { stdio: ["ignore", "pipe", "pipe"] }).toString();
  } catch (err) {
    return `no crontab: ${err.status}`;
  }
}

const env = {};

before(async () => {
  if (!isRoot) return;
  assert.ok(fs.existsSync(binary), `QV_AGENT_BINARY must name the agent binary (got "${binary}")`);
  env.outside = outsideCrontab();
  env.spool = tempDir("qv-browser-spool-");
  env.certDir = tempDir("qv-browser-tls-");
  env.agentPort = await freePort();
  env.agent = await startAgent(binary, env.agentPort, token, env.spool);
  env.forwarder = await startForwarder(env.agentPort);
  env.agentURL = `http://127.0.0.1:${env.forwarder.port}`;
  env.target = await startTarget();
  env.site = await startStatic(consoleDir);
  env.appSite = await startStatic(consoleDir, makeCertificate(env.certDir, appHost));
  env.browser = await chromium.launch({
    executablePath: process.env.QV_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    // Without the background-networking switches Chromium keeps calling
    // out, which this closed network refuses. The resolver rules send both
    // test host names to the local static servers; the address-space
    // override makes the TLS page count as a public site, as the real app is.
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      `--host-resolver-rules=MAP ${appHost} 127.0.0.1, MAP ${foreignHost} 127.0.0.1`,
      "--ignore-certificate-errors",
      `--ip-address-space-overrides=127.0.0.1:${env.appSite.port}=public`,
    ],
  });
});

after(async () => {
  if (!isRoot) return;
  await env.browser?.close();
  await env.site?.close();
  await env.appSite?.close();
  await env.target?.close();
  await env.forwarder?.close();
  if (env.agent) await stopChild(env.agent.child);
  fs.rmSync(env.spool, { recursive: true, force: true });
  fs.rmSync(env.certDir, { recursive: true, force: true });
  assert.equal(outsideCrontab(), env.outside, "the user's own crontab changed");
});

async function openConsole(origin, contextOptions = {}) {
  const context = await env.browser.newContext({ ignoreHTTPSErrors: true, ...contextOptions });
  const page = await context.newPage();
  page.on("dialog", (dialog) => dialog.accept());
  await page.goto(`${origin}/?agent=${encodeURIComponent(env.agentURL)}`);
  return { context, page };
}

async function pair(page, withToken) {
  const attempts = Number((await attr(page, "#pair-state", "data-attempts")) || 0);
  await page.fill("#token", withToken);
  await page.click("#pair-form button[type=submit]");
  await page.waitForFunction((n) => Number(document.querySelector("#pair-state").dataset.attempts) > n, attempts);
}

// Runs an action that makes one call to the agent and waits for its reply.
async function afterCall(page, action) {
  const calls = Number((await attr(page, "#log", "data-calls")) || 0);
  await action();
  await page.waitForFunction((n) => Number(document.querySelector("#log").dataset.calls) > n, calls);
}

const text = (page, selector) => page.locator(selector).innerText();
const attr = (page, selector, name) => page.locator(selector).getAttribute(name);

// What reached the agent through the forwarder from one origin since mark.
function arrivedSince(mark, origin) {
  return env.forwarder.requests.slice(mark).filter((r) => r.origin === origin);
}

describe("agent console in Chromium", { skip: !isRoot && "a private crontab spool needs root" }, () => {
  test("localhost origin: every endpoint through the page", async () => {
    const origin = `http://localhost:${env.site.port}`;
    const mark = env.forwarder.requests.length;
    const sleeper = startSleeper();
    const { context, page } = await openConsole(origin);
    try {
      // A wrong token: the refusal is readable.
      await pair(page, "not-the-token");
      assert.equal(await attr(page, "#pair-state", "data-state"), "refused");
      assert.match(await text(page, "#pair-state"), /^401: Unauthorized\./);

      await pair(page, token);
      assert.equal(await attr(page, "#pair-state", "data-state"), "paired");
      assert.equal(await text(page, "#health dd[data-key=status]"), "running");
      assert.equal(await text(page, "#health dd[data-key=agent]"), "quorvin-agent");

      // Processes with their listening ports; the stop button ends one.
      await page.waitForSelector(`#process-table tr[data-pid="${process.pid}"]`);
      const ports = await text(page, `#process-table tr[data-pid="${process.pid}"] td.ports`);
      assert.ok(ports.split(" ").includes(`tcp/${env.target.port}`), ports);
      await page.fill("#process-filter", String(sleeper.pid));
      const row = page.locator(`#process-table tr[data-pid="${sleeper.pid}"]`);
      assert.equal(await row.locator("td").nth(1).innerText(), "sleep");
      await row.getByRole("button", { name: "Stop" }).click();
      await page.waitForFunction(() => /^sent SIGTERM/.test(document.querySelector("#process-result").textContent));
      const [, signal] = await sleeper.exited;
      assert.equal(signal, "SIGTERM");

      // The crontab: add, edit, disable, enable, a refused job, delete.
      const addJob = async (schedule, command, comment) => {
        await page.fill("#cron-schedule", schedule);
        await page.fill("#cron-command", command);
        await page.fill("#cron-comment", comment);
        await page.click("#cron-submit");
      };
      await addJob("*/5 * * * *", "/usr/bin/true", "from the browser");
      await page.waitForSelector("#cron-table tr[data-id=line_1]");
      await addJob("0 3 * * *", "/usr/bin/env", "second");
      await page.waitForSelector("#cron-table tr[data-id=line_2]");
      assert.equal(crontabFile(env.spool).split("\n").filter((l) => l && !l.startsWith("# DO NOT")
        && !l.startsWith("# (")).join("\n"),
      "*/5 * * * * /usr/bin/true # from the browser\n0 3 * * * /usr/bin/env # second");

      const line1 = page.locator("#cron-table tr[data-id=line_1]");
      await line1.getByRole("button", { name: "Edit" }).click();
      await page.fill("#cron-command", "/usr/bin/true --edited");
      await page.click("#cron-submit");
      await page.waitForFunction(() =>
        document.querySelector("#cron-table tr[data-id=line_1] td:nth-child(3)")?.textContent === "/usr/bin/true --edited");
      await line1.getByRole("button", { name: "Disable" }).click();
      await page.waitForSelector("#cron-table tr[data-id=line_1][data-enabled=false]");
      assert.match(crontabFile(env.spool), /^# \*\/5 \* \* \* \* \/usr\/bin\/true --edited # from the browser$/m);
      await line1.getByRole("button", { name: "Enable" }).click();
      await page.waitForSelector("#cron-table tr[data-id=line_1][data-enabled=true]");
      assert.match(crontabFile(env.spool), /^\*\/5 \* \* \* \* \/usr\/bin\/true --edited # from the browser$/m);

      await addJob("61 * * * *", "/usr/bin/true", "");
      await page.waitForSelector("#cron-result[data-status='400']");
      assert.match(await text(page, "#cron-result"), /^400: /);

      await page.locator("#cron-table tr[data-id=line_2]").getByRole("button", { name: "Delete" }).click();
      await page.waitForSelector("#cron-table tr[data-id=line_2]", { state: "detached" });
      assert.equal(await page.locator("#cron-table tbody tr").count(), 1);
      assert.doesNotMatch(crontabFile(env.spool), /\/usr\/bin\/env/);

      // The proxy: status, headers and body of the target, and its refusals.
      const proxy = async (method, url, headers, body) => {
        await page.selectOption("#proxy-method", method);
        await page.fill("#proxy-url", url);
        await page.fill("#proxy-headers", headers);
        await page.fill("#proxy-body", body);
        await afterCall(page, () => page.click("#proxy-form button[type=submit]"));
      };
      await proxy("POST", `http://127.0.0.1:${env.target.port}/echo`, "X-Probe: browser", "ping");
      assert.equal(await attr(page, "#proxy-result", "data-status"), "200");
      assert.match(await text(page, "#proxy-result"), /^200 OK · \d+ ms · \d+ bytes$/);
      assert.equal(await text(page, "#proxy-headers-table tr[data-name=X-Target-Method] td:nth-child(2)"), "POST");
      assert.deepEqual(JSON.parse(await text(page, "#proxy-response-body")),
        { hello: "from the target", received: "ping" });
      const reached = env.target.seen.at(-1);
      assert.equal(reached.headers["x-probe"], "browser");
      assert.equal(reached.headers["x-qv-token"], undefined, "the token must not travel on");
      // A large answer comes back chunked while it arrives; the page reads
      // it whole, every escape undone.
      await proxy("GET", `http://127.0.0.1:${env.target.port}/large`, "", "");
      assert.equal(await attr(page, "#proxy-result", "data-status"), "200");
      const line = JSON.stringify({ item: 'a "quoted" <b>&</b> caf\u00e9' }) + "\n";
      const large = line.repeat(Math.ceil(200000 / line.length));
      assert.ok((await text(page, "#proxy-response-body")) === large, "the large body differs");
      assert.match(await text(page, "#proxy-result"),
        new RegExp(`^200 OK · \\d+ ms · ${Buffer.byteLength(large)} bytes$`));

      await proxy("GET", "http://169.254.169.254/latest/meta-data/", "", "");
      assert.equal(await attr(page, "#proxy-result", "data-status"), "403");
      assert.match(await text(page, "#proxy-result"), /^403: target URL is blocked/);
      await proxy("GET", `http://127.0.0.1:${await freePort()}/`, "", "");
      assert.equal(await attr(page, "#proxy-result", "data-status"), "502");

      // Any call: the plain-text 405 and a 404 are readable too.
      const raw = async (method, pathname, body) => {
        await page.fill("#raw-method", method);
        await page.fill("#raw-path", pathname);
        await page.fill("#raw-body", body);
        await afterCall(page, () => page.click("#raw-form button[type=submit]"));
        return { status: await attr(page, "#raw-result", "data-status"), text: await text(page, "#raw-result") };
      };
      assert.deepEqual(await raw("GET", "/api/proxy", ""), { status: "405", text: "405: Method Not Allowed" });
      assert.deepEqual(await raw("POST", "/api/cron/delete", '{"id":"line_99"}'),
        { status: "404", text: "404: cron job not found with id: line_99" });

      // Chromium keeps a preflight answer 5 seconds unless told longer: a list
      // after that still needs no second preflight.
      await new Promise((r) => setTimeout(r, 6000));
      await afterCall(page, () => page.click("#cron-refresh"));

      // No call came back unreadable, and the answered preflights were kept:
      // repeated crontab lists cost one preflight.
      assert.equal(await page.locator("#log li[data-status='0']").count(), 0);
      const seen = arrivedSince(mark, origin);
      assert.ok(seen.every((r) => r.status !== 0), JSON.stringify(seen));
      const lists = seen.filter((r) => r.path === "/api/cron/list");
      assert.ok(lists.filter((r) => r.method === "GET").length >= 3);
      assert.equal(lists.filter((r) => r.method === "OPTIONS").length, 1);
      env.report.push(`localhost: ${seen.length} requests reached the agent, ` +
        `${seen.filter((r) => r.method === "OPTIONS").length} of them preflights`);
    } finally {
      await context.close();
      sleeper.child.kill("SIGKILL");
    }
  });

  test("public app origin with local network access granted", async () => {
    const origin = `https://${appHost}:${env.appSite.port}`;
    const mark = env.forwarder.requests.length;
    const { context, page } = await openConsole(origin);
    try {
      await context.grantPermissions(["local-network-access"], { origin });
      await pair(page, token);
      assert.equal(await attr(page, "#pair-state", "data-state"), "paired");
      assert.equal(await text(page, "#health dd[data-key=status]"), "running");
      assert.equal(await page.locator("#cron-table tbody tr").count(), 1);
      await page.waitForSelector(`#process-table tr[data-pid="${process.pid}"]`);
      // A reply to HEAD names the length of a body it never sends: the
      // forwarder must still read the reply after it on the connection.
      const statuses = await page.evaluate(async () => [
        (await agentCall("HEAD", "/api/health")).status, (await agentCall("GET", "/api/health")).status]);
      assert.deepEqual(statuses, [200, 200]);
      const seen = arrivedSince(mark, origin);
      const paths = new Set(seen.filter((r) => r.method !== "OPTIONS").map((r) => r.path));
      assert.deepEqual([...paths].sort(), ["/api/cron/list", "/api/health", "/api/process/list"]);
      assert.ok(seen.every((r) => r.status === 200 || r.status === 204), JSON.stringify(seen));
      assert.deepEqual(seen.filter((r) => r.path === "/api/health").map((r) => r.method).slice(-2), ["HEAD", "GET"]);
      env.report.push(`public, granted: ${seen.length} requests reached the agent; private-network ` +
        `preflight header ${seen.some((r) => r.privateNetwork) ? "sent" : "not sent"}`);
    } finally {
      await context.close();
    }
  });

  test("public app origin without the permission reaches nothing", async () => {
    const origin = `https://${appHost}:${env.appSite.port}`;
    const before = { requests: env.forwarder.requests.length, connections: env.forwarder.connections.length };
    const crontab = crontabFile(env.spool);
    const { context, page } = await openConsole(origin);
    try {
      await pair(page, token);
      assert.equal(await attr(page, "#pair-state", "data-state"), "refused");
      assert.match(await text(page, "#pair-state"), /^no readable reply/);
      assert.equal(await attr(page, "#health", "data-status"), "0");
      await page.evaluate(() => saveJob({ schedule: "@daily", command: "/usr/bin/false", enabled: true }));
      assert.equal(await attr(page, "#cron-result", "data-status"), "0");
    } finally {
      await context.close();
    }
    // Chromium learns the address space of the agent only once connected,
    // so it may open a connection; it must then close it without sending a
    // byte.
    const opened = env.forwarder.connections.slice(before.connections);
    assert.equal(env.forwarder.requests.length, before.requests);
    assert.deepEqual(opened.map((c) => c.bytes), opened.map(() => 0));
    assert.equal(crontabFile(env.spool), crontab);
    env.report.push(`public, not granted: ${opened.length} connection(s) opened, ` +
      `${opened.reduce((n, c) => n + c.bytes, 0)} bytes sent, no request reached the agent; the page read nothing`);
  });

  test("foreign origin reads nothing and changes nothing", async () => {
    const origin = `http://${foreignHost}:${env.site.port}`;
    const mark = env.forwarder.requests.length;
    const sleeper = startSleeper();
    const crontab = crontabFile(env.spool);
    const { context, page } = await openConsole(origin);
    try {
      await pair(page, token);
      assert.equal(await attr(page, "#pair-state", "data-state"), "refused");
      assert.equal(await attr(page, "#health", "data-status"), "0");
      const outcomes = await page.evaluate(async ([pid, target]) => {
        const calls = [
          agentCall("POST", "/api/process/kill", { pid: String(pid), signal: "SIGKILL" }),
          agentCall("POST", "/api/cron/save", { schedule: "@daily", command: "/usr/bin/false", enabled: true }),
          agentCall("POST", "/api/cron/delete", { id: "line_1" }),
          agentCall("GET", "/api/process/list"),
          agentCall("POST", "/api/proxy", { url: `http://127.0.0.1:${target}/foreign` }),
        ];
        return (await Promise.all(calls)).map((r) => [r.status, r.text]);
      }, [sleeper.pid, env.target.port]);
      for (const outcome of outcomes) assert.deepEqual(outcome, [0, ""]);
      // Without a token the health call is a simple request: it goes out
      // without a preflight, and only its reply is withheld.
      const health = await page.evaluate(() => {
        state.token = "";
        return agentCall("GET", "/api/health");
      });
      assert.equal(health.status, 0);

      await new Promise((r) => setTimeout(r, 200));
      assert.ok(isAlive(sleeper), "the process to stop was stopped");
      assert.equal(crontabFile(env.spool), crontab);
      assert.ok(!env.target.seen.some((r) => r.url === "/foreign"));
      // The agent saw the preflights and the plain health call, refused
      // each with 403, and no state-changing request followed.
      const seen = arrivedSince(mark, origin);
      assert.ok(seen.some((r) => r.method === "GET" && r.path === "/api/health"), JSON.stringify(seen));
      assert.ok(seen.every((r) => r.status === 403), JSON.stringify(seen));
      assert.ok(seen.every((r) => r.method === "OPTIONS" || (r.method === "GET" && r.path === "/api/health")),
        JSON.stringify(seen));
      env.report.push(`foreign: ${seen.length} requests reached the agent (` +
        `${[...new Set(seen.map((r) => `${r.method} ${r.path}`))].join(", ")}), all refused 403`);
    } finally {
      await context.close();
      sleeper.child.kill("SIGKILL");
    }
  });
});

env.report = [];
after(() => {
  for (const line of env.report) console.log(line);
});
