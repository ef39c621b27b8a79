// The three crontab endpoints, operations of the AgentServer record.

#include "agent.hpp"
#include "cron/access.hpp"
#include "cron/crontab.hpp"
#include "cron/validation.hpp"
#include "message.hpp"
#include "text.hpp"

#include <algorithm>

namespace {

// A crontab line far past this is no job anyone writes, and rewriting a
// crontab of that size could outlast the time its caller waits for the reply.
constexpr std::size_t maxCronBodyBytes = 1 << 20;

using message::JsonValue;
using platform::Request;
using platform::ResponseWriter;

JsonValue cronJobJSON(const CronJob &job) {
  JsonValue record = JsonValue::record();
  record.add("id", job.ID)
      .add("schedule", job.Schedule)
      .add("command", job.Command)
      .addOmitEmpty("comment", job.Comment)
      .add("enabled", job.Enabled)
      .addOmitEmpty("raw", job.Raw);
  return record;
}

void writeCronError(ResponseWriter &w, int status, const std::string &error) {
  message::writeJSONReply(w, status, JsonValue::map({{"error", error}, {"status", "error"}}));
}

} // namespace

void AgentServer::handleCronList(ResponseWriter &w, Request &r) const {
  if (r.method != "GET") {
    platform::writeTextError(w, "Method Not Allowed", 405);
    return;
  }
  const auto text = readUserCrontab();
  if (!text.ok()) {
    writeCronError(w, 500, text.error());
    return;
  }
  JsonValue jobs = JsonValue::emptyList();
  for (const auto &job : parseCrontab(*text))
    jobs.push(cronJobJSON(job));
  JsonValue reply = JsonValue::record();
  reply.add("status", "success").add("os", platformName()).add("raw", *text).add("jobs", jobs);
  message::writeJSONReply(w, 200, reply);
}

void AgentServer::handleCronSave(ResponseWriter &w, Request &r) const {
  if (r.method != "POST") {
    platform::writeTextError(w, "Method Not Allowed", 405);
    return;
  }
  CronJob job;
  if (auto decoded = message::decodeJSONBody(*r.body,
                                             {{"id", &job.ID},
                                              {"schedule", &job.Schedule},
                                              {"command", &job.Command},
                                              {"comment", &job.Comment},
                                              {"enabled", &job.Enabled}},
                                             maxCronBodyBytes);
      !decoded.ok()) {
    writeCronError(w, 400, "invalid JSON body: " + decoded.error());
    return;
  }
  if (auto valid =
          validateCronJobInput(job.ID, job.Schedule, job.Command, job.Comment, job.Enabled);
      !valid.ok()) {
    writeCronError(w, 400, valid.error());
    return;
  }
  const CrontabEdit edit = editUserCrontab([&](const std::string &current) {
    return CrontabEdit{updateCrontabContent(current, job), 0, {}};
  });
  if (edit.failStatus != 0) {
    writeCronError(w, edit.failStatus, edit.failMessage);
    return;
  }
  // A new entry lands last; a replaced one is found under the identifier
  // sent when that is the form parsing produces ("line_3", not "line_03").
  const auto jobs = parseCrontab(edit.text);
  auto saved = std::find_if(jobs.begin(), jobs.end(),
                            [&](const CronJob &j) { return !job.ID.empty() && j.ID == job.ID; });
  if (saved == jobs.end() && !jobs.empty())
    saved = jobs.end() - 1;
  message::writeJSONReply(
      w, 200,
      JsonValue::map({{"job", saved == jobs.end() ? JsonValue() : cronJobJSON(*saved)},
                      {"status", "success"}}));
}

void AgentServer::handleCronDelete(ResponseWriter &w, Request &r) const {
  if (r.method != "POST") {
    platform::writeTextError(w, "Method Not Allowed", 405);
    return;
  }
  std::string id;
  // Whatever a body held is used even when it does not decode; otherwise
  // the query parameter names the entry. Not for a body cut off at the
  // limit, though: the entry it names may lie past the cut, and the query
  // may name another one.
  if (auto decoded = message::decodeJSONBody(*r.body, {{"id", &id}}, maxCronBodyBytes);
      !decoded.ok() && decoded.error() == message::bodyTooLargeMessage) {
    writeCronError(w, 400, "invalid JSON body: " + decoded.error());
    return;
  }
  if (id.empty())
    id = r.queryValue("id");
  if (id.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    writeCronError(w, 400, "invalid id parameter");
    return;
  }
  const std::string trimmed(trimUnicodeSpace(id));
  if (trimmed.empty()) {
    writeCronError(w, 400, "missing id parameter");
    return;
  }
  const CrontabEdit edit = editUserCrontab([&](const std::string &current) {
    auto next = deleteCrontabContent(current, trimmed);
    if (!next.ok())
      return CrontabEdit{{}, 404, next.error()};
    return CrontabEdit{std::move(*next), 0, {}};
  });
  if (edit.failStatus != 0) {
    writeCronError(w, edit.failStatus, edit.failMessage);
    return;
  }
  message::writeJSONReply(w, 200, JsonValue::map({{"id", trimmed}, {"status", "success"}}));
}
