#pragma once

// Validation of crontab schedules and of the jobs a client submits, before
// anything is written into the user's crontab.

#include "platform/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

// The eight "@" shortcuts ("@reboot", "@daily", ...) in any ASCII letter case,
// matching a whole text. Compiled once, by the first call that needs it
// (not while the agent starts, where it was the largest part of the static
// set-up before the first answer), and only read afterwards, so requests
// may share it.
const re2::RE2 &specialSchedulePattern();

// True for one of the "@" shortcuts alone, or five fields (minute, hour,
// day of month, month, day of week) of numbers, names, lists, ranges and
// steps. White space around the text is ignored; an empty text is invalid.
bool isValidCronSchedule(std::string_view schedule);

// True when every comma-separated item of the field is a value, a range
// "a-b" with a <= b, or either of them or "*" with a step "/n" (n >= 1, not
// bounded by the range). "*" alone is valid. names are upper case, worth
// minimum plus their position.
bool validateCronField(std::string_view field, std::int64_t minimum, std::int64_t maximum,
                       const std::vector<std::string> &names);

struct CronValue {
  std::int64_t value = 0; // 0 when !ok
  bool ok = false;
};

// Reads one value, trimmed and compared without regard to letter case: a
// name from the list (its value is not range-checked), else a decimal
// integer within [minimum, maximum].
CronValue parseValOrName(std::string_view text, std::int64_t minimum, std::int64_t maximum,
                         const std::vector<std::string> &names);

// Checks a job before it is written into a crontab line, in this order:
// "command cannot be empty", then a carriage return, line feed or NUL in
// the command, the schedule and the comment ("... cannot contain newline
// or null characters"), and last "invalid cron schedule expression". The
// identifier and the enabled flag are not examined.
platform::Result<void> validateCronJobInput(std::string_view id, std::string_view schedule,
                                            std::string_view command, std::string_view comment,
                                            bool enabled);
