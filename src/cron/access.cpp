#include "cron/access.hpp"

#include "platform/ascii.hpp"
#include "platform/child.hpp"
#include "text.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Held by every save and delete from reading the crontab to writing it
// back: each rewrites the whole text, so two that overlap would otherwise
// lose one edit.
std::timed_mutex crontabMutex;

// A crontab that hangs must not hold a request past the time its caller
// waits for the reply: each call is killed at this deadline, and an edit
// waits this long at most for the one before it. Together with the wait
// for a worker they stay inside the 35 s write deadline.
constexpr auto crontabTimeout = 10s;
constexpr auto crontabLockWait = 5s;

bool containsNoCrontabFor(std::string_view text) {
  return platform::toLowerASCII(text).find("no crontab for") != std::string::npos;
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
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(crontabTimeout);
  auto child = platform::runChild(request);
  if (!child.ok())
    return {{}, child.error()};
  CrontabRun run{std::move(*child), {}};
  run.failure = run.result.failureText();
  return run;
}

} // namespace

platform::Result<std::string> readUserCrontab() {
  const CrontabRun run = runCrontab({"crontab", "-l"}, std::nullopt);
  if (run.failure.empty())
    return run.result.out;
  // A listing stopped at its deadline or by a signal printed only part of
  // the crontab, and a line of it may well say "no crontab for": taken for
  // an empty crontab, it would be written over by the next edit. Only a
  // crontab command that ran to its own exit speaks for the crontab.
  if (!run.result.deadlineExceeded && run.result.termSignal == 0 &&
      containsNoCrontabFor(run.result.out + run.result.err))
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

CrontabEdit editUserCrontab(const std::function<CrontabEdit(const std::string &)> &edit) {
  std::unique_lock<std::timed_mutex> lock(crontabMutex, std::defer_lock);
  if (!lock.try_lock_for(crontabLockWait))
    return {{}, 503, crontabBusyMessage};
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
