// The crontab text model. Invariants: every entry's raw text is its line
// as written; an update or delete leaves every line it does not edit byte
// for byte as it was.

#include "cron/crontab.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Line ends are dropped and a final one adds no empty entry: "a\n\nb\n" gives "a", "", "b". Texts
// that differ only in the last newline therefore split alike, and empty text gives no lines.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void require(bool condition) {
  if (!condition)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1)
    return 0;
  const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::vector<std::string> lines = splitLines(text);
  const std::vector<CronJob> jobs = parseCrontab(text);
  for (const CronJob &job : jobs) {
    // The digits after the five characters of "line_" are a line number counted from 1, so
    // "line_3" must match lines[2]. An ID without digits there makes stoul throw, which also stops
    // the fuzzer.
    const std::size_t n = std::stoul(job.ID.substr(5));
    require(n >= 1 && n <= lines.size() && lines[n - 1] == job.Raw);
  }
  if (lines.empty())
    return 0;
  // With 3 lines and a first byte of 7 the target is 1 + 7 % 3 = 2. It may be a line that
  // parseCrontab reported no entry for.
  const std::size_t target = 1 + data[0] % lines.size();

  CronJob job;
  job.ID = "line_" + std::to_string(target);
  job.Schedule = "@daily";
  job.Command = "echo fuzz";
  job.Enabled = true;
  const std::vector<std::string> updated = splitLines(updateCrontabContent(text, job));
  // The result may grow but not shrink, which also keeps updated[i] below in range.
  require(updated.size() >= lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i + 1 != target)
      require(updated[i] == lines[i]);
  }

  if (jobs.empty())
    return 0;
  const CronJob &victim = jobs[data[0] % jobs.size()];
  const auto deleted = deleteCrontabContent(text, victim.ID);
  require(deleted.ok());
  const std::vector<std::string> left = splitLines(*deleted);
  const std::size_t gone = std::stoul(victim.ID.substr(5)) - 1;
  for (std::size_t i = 0; i < gone && i < left.size(); ++i)
    require(left[i] == lines[i]);
  // Lines after the deleted one move up by one: with gone = 1, lines[2] is expected at left[1].
  for (std::size_t i = gone + 1; i < lines.size() && i - 1 < left.size(); ++i)
    require(left[i - 1] == lines[i]);
  return 0;
}
