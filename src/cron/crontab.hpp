#pragma once

// The crontab text model. The crontab text is the only store: entries are
// found by parsing it afresh and named by the number of their line.

#include "platform/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// One crontab entry as reported to clients.
struct CronJob {
  std::string ID;       // "line_<n>", n the 1-based line number
  std::string Schedule; // five fields joined by single spaces, or the "@" word as written
  std::string Command;
  std::string Comment;  // the trailing " # " comment, trimmed
  bool Enabled = false; // false for an entry commented out with a leading "#"
  std::string Raw;      // the whole line as written, without its line feed
};

// The entries of a crontab text in line order. Lines are split at line
// feeds only; blank lines, comments, environment assignments and lines
// that are no entry are skipped (they stay in the text). Never fails.
std::vector<CronJob> parseCrontab(std::string_view text);

// True when the trimmed text (for a commented line, the text after its "#")
// is an "@" shortcut followed by a command, or a valid five-field schedule
// followed by at least one more field.
bool isCronLine(std::string_view text);

// Cuts an entry's text (trimmed, without a leading "#") into schedule,
// command and comment; the rest of the job is taken from the arguments.
CronJob parseCronLineContent(std::string_view text, bool enabled, std::string_view raw,
                             std::size_t lineNumber);

// The text with the job rendered into the line its ID names ("line_<n>",
// where n may carry a sign or leading zeros), whatever that line held. An
// ID that names no line appends the job after dropping the blank lines at
// the end. The result always ends with a line feed. The job's Raw is not
// used and nothing is validated.
std::string updateCrontabContent(std::string_view text, const CronJob &job);

// The text without the entry whose identifier equals id exactly, with blank
// lines at the end dropped; the empty text when nothing remains. Fails with
// "cron job not found with id: <id>" when no entry has that identifier.
platform::Result<std::string> deleteCrontabContent(std::string_view text, std::string_view id);
