#include "cron.hpp"

#include "message.hpp"
#include "platform/child.hpp"
#include "security.hpp"
#include "server.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using message::JsonValue;
using platform::Request;
using platform::ResponseWriter;

constexpr std::string_view linePrefix = "line_";

// Held by every save and delete from reading the crontab to writing it
// back: each rewrites the whole text, so two that overlap would otherwise
// lose one edit.
std::mutex crontabMutex;

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find('\n', start);
    if (at == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string joinLines(const std::vector<std::string_view> &lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0)
      out += '\n';
    out += lines[i];
  }
  return out;
}

void dropTrailingBlankLines(std::vector<std::string_view> &lines) {
  while (!lines.empty() && trimUnicodeSpace(lines.back()).empty())
    lines.pop_back();
}

bool isSpecialSchedule(std::string_view field) {
  return re2::RE2::PartialMatch(re2::StringPiece(field.data(), field.size()),
                                specialSchedulePattern);
}

// An assignment has no space (U+0020 only) before its first "=", so
// "0 */6 * * * echo a=b" is no assignment, while a line whose fields are
// separated by tabs up to an "=" is one.
bool isEnvironmentAssignment(std::string_view line) {
  const auto equals = line.find('=');
  return equals != std::string_view::npos &&
         line.substr(0, equals).find(' ') == std::string_view::npos;
}

// The line number an identifier names, read the lenient way (sign and
// leading zeros allowed); 0 when it names none.
std::int64_t targetLineNumber(std::string_view id) {
  if (id.substr(0, linePrefix.size()) != linePrefix)
    return 0;
  std::int64_t n = 0;
  if (!parseDecimalInt64(id.substr(linePrefix.size()), n))
    return 0;
  return n;
}

std::string renderCronLine(const CronJob &job) {
  std::string line = job.Schedule + " " + job.Command;
  if (!job.Comment.empty())
    line += " # " + job.Comment;
  if (!job.Enabled)
    line = "# " + line;
  return line;
}

bool containsNoCrontabFor(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  });
  return text.find("no crontab for") != std::string::npos;
}

// Runs one crontab call; a failure to start yields no output, as nothing
// was captured.
struct CrontabRun {
  platform::ChildResult result;
  std::string failure; // "exit status 1", the start failure, or empty
};

CrontabRun runCrontab(std::vector<std::string> argv, std::optional<std::string> input) {
  platform::ChildRequest request;
  request.argv = std::move(argv);
  request.input = std::move(input);
  auto child = platform::runChild(request);
  if (!child.ok())
    return {{}, child.error()};
  CrontabRun run{std::move(*child), {}};
  run.failure = run.result.failureText();
  return run;
}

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

// Reads, edits and writes the crontab under the one crontab lock. edit
// returns the new text, or a reply status and message that end the request.
struct CrontabEdit {
  std::string text;
  int failStatus = 0;
  std::string failMessage;
};

template <typename Edit> CrontabEdit editUserCrontab(Edit edit) {
  const std::lock_guard<std::mutex> lock(crontabMutex);
  auto current = readUserCrontab();
  if (!current.ok())
    return {{}, 500, current.error()};
  CrontabEdit result = edit(*current);
  if (result.failStatus != 0)
    return result;
  if (auto written = writeUserCrontab(result.text); !written.ok())
    return {{}, 500, written.error()};
  return result;
}

} // namespace

bool isCronLine(std::string_view text) {
  const auto fields = splitUnicodeFields(text);
  if (fields.size() < 2)
    return false;
  if (isSpecialSchedule(fields[0]))
    return true;
  if (fields.size() < 6)
    return false;
  std::string schedule(fields[0]);
  for (std::size_t i = 1; i < 5; ++i) {
    schedule += ' ';
    schedule += fields[i];
  }
  return isValidCronSchedule(schedule);
}

CronJob parseCronLineContent(std::string_view text, bool enabled, std::string_view raw,
                             std::size_t lineNumber) {
  CronJob job;
  job.ID = std::string(linePrefix) + std::to_string(lineNumber);
  job.Enabled = enabled;
  job.Raw = std::string(raw);

  const auto fields = splitUnicodeFields(text);
  std::string_view rest;
  if (!fields.empty() && isSpecialSchedule(fields[0])) {
    job.Schedule = std::string(fields[0]);
    rest = text.substr(text.find(fields[0]) + fields[0].size());
  } else {
    // Each field is looked up from where the previous one ended, so the
    // command keeps its own spacing after the fifth field.
    std::size_t position = 0;
    for (std::size_t i = 0; i < 5 && i < fields.size(); ++i) {
      if (i > 0)
        job.Schedule += ' ';
      job.Schedule += fields[i];
      position = text.find(fields[i], position) + fields[i].size();
    }
    rest = text.substr(std::min(position, text.size()));
  }
  rest = trimUnicodeSpace(rest);

  if (const auto mark = rest.find(" # "); mark != std::string_view::npos) {
    job.Command = std::string(trimUnicodeSpace(rest.substr(0, mark)));
    job.Comment = std::string(trimUnicodeSpace(rest.substr(mark + 3)));
  } else if (!rest.empty() && rest.front() == '#') {
    job.Comment = std::string(trimUnicodeSpace(rest.substr(1)));
  } else {
    job.Command = std::string(rest);
  }
  return job;
}

std::vector<CronJob> parseCrontab(std::string_view text) {
  std::vector<CronJob> jobs;
  const auto lines = splitLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view trimmed = trimUnicodeSpace(lines[i]);
    if (trimmed.empty())
      continue;
    if (trimmed.front() == '#') {
      // Only one "#" comes off, so "## 0 1 * * * x" stays a comment.
      const std::string_view content = trimUnicodeSpace(trimmed.substr(1));
      if (isCronLine(content))
        jobs.push_back(parseCronLineContent(content, false, lines[i], i + 1));
      continue;
    }
    // Tested before entry recognition: "0\t1\t*\t*\t*\trun\t--x=1" is an
    // assignment although its fields would make an entry.
    if (isEnvironmentAssignment(trimmed))
      continue;
    if (isCronLine(trimmed))
      jobs.push_back(parseCronLineContent(trimmed, true, lines[i], i + 1));
  }
  return jobs;
}

std::string updateCrontabContent(std::string_view text, const CronJob &job) {
  auto lines = splitLines(text);
  const std::string rendered = renderCronLine(job);
  const std::int64_t n = targetLineNumber(job.ID);
  if (n >= 1 && static_cast<std::uint64_t>(n) <= lines.size()) {
    lines[static_cast<std::size_t>(n - 1)] = rendered;
  } else {
    dropTrailingBlankLines(lines);
    lines.push_back(rendered);
  }
  std::string out = joinLines(lines);
  if (out.empty() || out.back() != '\n')
    out += '\n';
  return out;
}

platform::Result<std::string> deleteCrontabContent(std::string_view text, std::string_view id) {
  const auto notFound = [&] {
    return platform::makeError("cron job not found with id: " + std::string(id));
  };
  if (trimUnicodeSpace(text).empty())
    return notFound();
  const auto jobs = parseCrontab(text);
  if (std::none_of(jobs.begin(), jobs.end(), [&](const CronJob &j) { return j.ID == id; }))
    return notFound();
  auto lines = splitLines(text);
  // Identifiers produced by parsing always name a line of the same text.
  lines.erase(lines.begin() + (targetLineNumber(id) - 1));
  dropTrailingBlankLines(lines);
  if (lines.empty())
    return std::string();
  return joinLines(lines) + "\n";
}

platform::Result<std::string> readUserCrontab() {
  const CrontabRun run = runCrontab({"crontab", "-l"}, std::nullopt);
  if (run.failure.empty())
    return run.result.out;
  if (containsNoCrontabFor(run.result.out + run.result.err))
    return std::string();
  return platform::makeError("crontab -l failed: " + run.failure + ": " + run.result.err);
}

platform::Result<void> writeUserCrontab(std::string_view text) {
  if (trimUnicodeSpace(text).empty()) {
    // A failed removal is reported, or a delete would claim success for an
    // entry that is still there; "no crontab for" means there was nothing
    // left to remove.
    const CrontabRun run = runCrontab({"crontab", "-r"}, std::nullopt);
    if (run.failure.empty() || containsNoCrontabFor(run.result.out + run.result.err))
      return {};
    return platform::makeError("crontab write failed: " + run.failure + ": " + run.result.err);
  }
  std::string content(text);
  if (content.back() != '\n')
    content += '\n';
  const CrontabRun run = runCrontab({"crontab", "-"}, std::move(content));
  if (!run.failure.empty())
    return platform::makeError("crontab write failed: " + run.failure + ": " + run.result.err);
  return {};
}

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
  if (auto decoded = message::decodeJSONBody(*r.body, {{"id", &job.ID},
                                                       {"schedule", &job.Schedule},
                                                       {"command", &job.Command},
                                                       {"comment", &job.Comment},
                                                       {"enabled", &job.Enabled}});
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
  const CrontabEdit edit = editUserCrontab(
      [&](const std::string &current) { return CrontabEdit{updateCrontabContent(current, job)}; });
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
  // the query parameter names the entry.
  (void)message::decodeJSONBody(*r.body, {{"id", &id}});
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
    return CrontabEdit{std::move(*next)};
  });
  if (edit.failStatus != 0) {
    writeCronError(w, edit.failStatus, edit.failMessage);
    return;
  }
  message::writeJSONReply(w, 200, JsonValue::map({{"id", trimmed}, {"status", "success"}}));
}
