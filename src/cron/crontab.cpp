#include "cron/crontab.hpp"

#include "cron/validation.hpp"
#include "text.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>

namespace {

constexpr std::string_view linePrefix = "line_";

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
                                specialSchedulePattern());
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
