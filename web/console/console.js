// The agent console: a page that pairs with a running agent and uses every
// endpoint. Everything the agent or a proxied target sends back is shown
// through textContent, never parsed as HTML: process names, crontab lines
// and proxied bodies are outside input.
"use strict";

const $ = (id) => document.getElementById(id);

// The token lives only in this page's memory: a reload asks for it again
// rather than leaving a secret in the browser's storage.
const state = {
  base: new URLSearchParams(location.search).get("agent") || "http://127.0.0.1:9921",
  token: "",
  processes: [],
  jobs: [],
};

// One call to the agent. status is 0 when the browser gave the page nothing
// to read: the agent was unreachable, or the browser withheld the reply
// (a refused origin, a refused local network permission).
async function agentCall(method, path, body) {
  const headers = {};
  if (state.token !== "") headers["X-QV-Token"] = state.token;
  const init = { method, headers };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = typeof body === "string" ? body : JSON.stringify(body);
  }
  let reply;
  try {
    const res = await fetch(state.base + path, init);
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      // plain-text replies (405, 400 from the proxy) stay text
    }
    reply = { status: res.status, ok: res.ok, text, json, error: "" };
  } catch (err) {
    reply = { status: 0, ok: false, text: "", json: null, error: String(err) };
  }
  logCall(method, path, reply);
  return reply;
}

function describe(reply) {
  if (reply.status === 0) return `no readable reply (${reply.error})`;
  const message = reply.json && typeof reply.json.error === "string" ? reply.json.error : reply.text.trim();
  return `${reply.status}: ${message}`;
}

function showResult(element, reply, successText) {
  element.dataset.status = String(reply.status);
  element.dataset.ok = String(reply.ok);
  element.textContent = reply.ok ? successText : describe(reply);
}

function logCall(method, path, reply) {
  const item = document.createElement("li");
  item.dataset.method = method;
  item.dataset.path = path;
  item.dataset.status = String(reply.status);
  item.textContent = `${new Date().toLocaleTimeString()} ${method} ${path} → ${
    reply.status === 0 ? "unreadable" : reply.status
  }`;
  const log = $("log");
  log.dataset.calls = String(Number(log.dataset.calls || 0) + 1);
  log.prepend(item);
  while (log.children.length > 100) log.lastElementChild.remove();
}

function cell(text, className) {
  const td = document.createElement("td");
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

function button(label, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = label;
  b.addEventListener("click", onClick);
  return b;
}

// Health

async function loadHealth() {
  const reply = await agentCall("GET", "/api/health");
  const list = $("health");
  list.replaceChildren();
  list.dataset.status = String(reply.status);
  const fields = reply.ok && reply.json ? reply.json : { error: describe(reply) };
  for (const [key, value] of Object.entries(fields)) {
    const dt = document.createElement("dt");
    dt.textContent = key;
    const dd = document.createElement("dd");
    dd.textContent = key === "timestamp" ? `${value} (${new Date(value * 1000).toLocaleString()})` : String(value);
    dd.dataset.key = key;
    list.append(dt, dd);
  }
  return reply;
}

// Processes

async function loadProcesses() {
  const reply = await agentCall("GET", "/api/process/list");
  showResult($("process-result"), reply, reply.json ? `${reply.json.processes.length} processes` : "");
  state.processes = reply.ok && reply.json ? reply.json.processes : [];
  renderProcesses();
  return reply;
}

function renderProcesses() {
  const filter = $("process-filter").value.trim().toLowerCase();
  const body = $("process-table").tBodies[0];
  body.replaceChildren();
  const rows = state.processes
    .filter((p) => {
      if (filter === "") return true;
      const words = [p.pid, p.name, p.user || "", ...(p.ports || [])];
      return words.some((w) => w.toLowerCase().includes(filter));
    })
    .sort((a, b) => Number(a.pid) - Number(b.pid));
  for (const p of rows) {
    const tr = document.createElement("tr");
    tr.dataset.pid = p.pid;
    tr.append(
      cell(p.pid),
      cell(p.name),
      cell(p.user || ""),
      cell(p.cpu || ""),
      cell(p.memory || ""),
      cell((p.ports || []).join(" "), "ports"),
    );
    const actions = document.createElement("td");
    actions.append(button("Stop", () => stopProcess(p)));
    tr.append(actions);
    body.append(tr);
  }
}

async function stopProcess(p) {
  const signal = $("process-sigkill").checked ? "SIGKILL" : "SIGTERM";
  if (!confirm(`Send ${signal} to ${p.name} (PID ${p.pid})?`)) return;
  const reply = await agentCall("POST", "/api/process/kill", { pid: p.pid, signal });
  showResult($("process-result"), reply, `sent ${signal} to PID ${p.pid}`);
  if (reply.ok) await loadProcesses();
}

// Crontab

async function loadCron() {
  const reply = await agentCall("GET", "/api/cron/list");
  state.jobs = reply.ok && reply.json ? reply.json.jobs : [];
  $("cron-raw").textContent = reply.ok && reply.json ? reply.json.raw : "";
  const body = $("cron-table").tBodies[0];
  body.replaceChildren();
  for (const job of state.jobs) {
    const tr = document.createElement("tr");
    tr.dataset.id = job.id;
    tr.dataset.enabled = String(job.enabled);
    tr.append(cell(job.id), cell(job.schedule), cell(job.command), cell(job.comment || ""), cell(job.enabled ? "yes" : "no"));
    const actions = document.createElement("td");
    actions.append(
      button("Edit", () => editJob(job)),
      button(job.enabled ? "Disable" : "Enable", () => saveJob({ ...job, enabled: !job.enabled })),
      button("Delete", () => deleteJob(job)),
    );
    tr.append(actions);
    body.append(tr);
  }
  if (!reply.ok) showResult($("cron-result"), reply, "");
  return reply;
}

function editJob(job) {
  $("cron-id").value = job.id;
  $("cron-schedule").value = job.schedule;
  $("cron-command").value = job.command;
  $("cron-comment").value = job.comment || "";
  $("cron-enabled").checked = job.enabled;
  $("cron-submit").textContent = `Save ${job.id}`;
  $("cron-cancel").hidden = false;
}

function resetCronForm() {
  $("cron-form").reset();
  $("cron-id").value = "";
  $("cron-submit").textContent = "Add";
  $("cron-cancel").hidden = true;
}

async function saveJob(job) {
  const request = {
    id: job.id || "",
    schedule: job.schedule,
    command: job.command,
    comment: job.comment || "",
    enabled: Boolean(job.enabled),
  };
  const reply = await agentCall("POST", "/api/cron/save", request);
  showResult($("cron-result"), reply, reply.json && reply.json.job ? `saved ${reply.json.job.id}` : "");
  if (reply.ok) {
    resetCronForm();
    await loadCron();
  }
  return reply;
}

async function deleteJob(job) {
  if (!confirm(`Delete ${job.id}: ${job.schedule} ${job.command}?`)) return;
  const reply = await agentCall("POST", "/api/cron/delete", { id: job.id });
  showResult($("cron-result"), reply, `deleted ${job.id}`);
  if (reply.ok) await loadCron();
}

// Proxy

function parseHeaderLines(text) {
  const headers = {};
  for (const line of text.split("\n")) {
    const colon = line.indexOf(":");
    if (colon <= 0) continue;
    headers[line.slice(0, colon).trim()] = line.slice(colon + 1).trim();
  }
  return headers;
}

async function sendProxy() {
  const request = {
    url: $("proxy-url").value.trim(),
    method: $("proxy-method").value,
    headers: parseHeaderLines($("proxy-headers").value),
    body: $("proxy-body").value,
  };
  const reply = await agentCall("POST", "/api/proxy", request);
  const answer = reply.ok && reply.json ? reply.json : null;
  showResult(
    $("proxy-result"),
    reply,
    answer ? `${answer.statusText} · ${answer.durationMs} ms · ${answer.sizeBytes} bytes` : "",
  );
  const table = $("proxy-headers-table").tBodies[0];
  table.replaceChildren();
  for (const name of Object.keys(answer ? answer.headers : {}).sort()) {
    const tr = document.createElement("tr");
    tr.dataset.name = name;
    tr.append(cell(name), cell(answer.headers[name]));
    table.append(tr);
  }
  $("proxy-response-body").textContent = answer ? answer.body : "";
  return reply;
}

// Any call

async function sendRaw() {
  const body = $("raw-body").value;
  const reply = await agentCall($("raw-method").value.trim(), $("raw-path").value.trim(), body === "" ? undefined : body);
  showResult($("raw-result"), reply, `${reply.status}`);
  $("raw-response").textContent = reply.text;
  return reply;
}

// Pairing: health needs no token, the crontab list does, so the second
// call tells whether the token is right.
async function pair() {
  state.base = $("agent-url").value.trim().replace(/\/+$/, "");
  state.token = $("token").value.trim();
  const pairState = $("pair-state");
  await loadHealth();
  const reply = await loadCron();
  if (reply.ok) await loadProcesses();
  pairState.dataset.state = reply.ok ? "paired" : "refused";
  pairState.textContent = reply.ok ? "paired" : describe(reply);
  pairState.dataset.attempts = String(Number(pairState.dataset.attempts || 0) + 1);
}

function onSubmit(id, action) {
  $(id).addEventListener("submit", (event) => {
    event.preventDefault();
    action();
  });
}

$("agent-url").value = state.base;
onSubmit("pair-form", pair);
onSubmit("proxy-form", sendProxy);
onSubmit("raw-form", sendRaw);
onSubmit("cron-form", () =>
  saveJob({
    id: $("cron-id").value,
    schedule: $("cron-schedule").value.trim(),
    command: $("cron-command").value.trim(),
    comment: $("cron-comment").value.trim(),
    enabled: $("cron-enabled").checked,
  }),
);
$("cron-cancel").addEventListener("click", resetCronForm);
$("health-refresh").addEventListener("click", loadHealth);
$("process-refresh").addEventListener("click", loadProcesses);
$("cron-refresh").addEventListener("click", loadCron);
$("process-filter").addEventListener("input", renderProcesses);
