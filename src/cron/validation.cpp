/*
 * Decides whether a submitted job may be written as a crontab line. The job's text is checked
 * first, then its schedule, which passes as an "@" word or as five fields. A field is split at
 * commas, and each item is taken apart into step, range and single values, which are looked up as
 * names or numbers within the field's limits. The first failure ends the check, and the outermost
 * function alone turns it into a message.
 */
#include "cron/validation.hpp"

#include "platform/ascii.hpp"
#include "text.hpp"

#include <re2/re2.h>

#include <algorithm>

const re2::RE2 &specialSchedulePattern() {
  // Matched byte by byte: read as UTF-8, (?i) folds by Unicode rules and
  // takes the Kelvin sign for a "k", a word cron itself refuses. No byte
  // folds to an ASCII letter, so every ASCII spelling still matches.
  static const re2::RE2 pattern(
      "(?i)^@(reboot|yearly|annually|monthly|weekly|daily|midnight|hourly)$", re2::RE2::Latin1);
  return pattern;
}

namespace {

struct CronFieldSpec {
  std::int64_t minimum;
  std::int64_t maximum;
  const std::vector<std::string> *names;
};

const std::vector<std::string> noCronNames;
const std::vector<std::string> monthNames{"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// Position gives the value: with minimum 0, SUN is 0 and SAT is 6.
const std::vector<std::string> weekdayNames{"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// Minute, hour, day of month, month, day of week. Day of week takes 7 as
// another Sunday, though no name stands for it.
const CronFieldSpec cronFieldSpecs[] = {
    {0, 59, &noCronNames}, {0, 23, &noCronNames}, {1, 31, &noCronNames},
    {1, 12, &monthNames},  {0, 7, &weekdayNames},
};

// Keeps empty pieces, so "1,,2" yields an empty middle item for the caller to refuse. The pieces
// are views into text and must not outlive it.
std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool validateCronItem(std::string_view item, std::int64_t minimum, std::int64_t maximum,
                      const std::vector<std::string> &names) {
  if (item.empty())
    return false;
  std::string_view base = item;
  if (item.find('/') != std::string_view::npos) {
    // The step comes off first, so "1-10/2" leaves "1-10" to be checked as a range. A second "/"
    // makes three pieces and fails.
    const auto pieces = splitAt(item, '/');
    std::int64_t step = 0;
    if (pieces.size() != 2 || !parseDecimalInt64(pieces[1], step) || step < 1)
      return false;
    base = pieces[0];
    if (base == "*")
      return true;
  }
  if (base.find('-') != std::string_view::npos) {
    const auto ends = splitAt(base, '-');
    if (ends.size() != 2)
      return false;
    const CronValue low = parseValOrName(ends[0], minimum, maximum, names);
    const CronValue high = parseValOrName(ends[1], minimum, maximum, names);
    // Ranges do not wrap: for day of week "FRI-SUN" is 5 to 0 and fails, while "5-7" passes.
    return low.ok && high.ok && high.value >= low.value;
  }
  return parseValOrName(base, minimum, maximum, names).ok;
}

bool hasLineBreakOrNul(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

} // namespace

CronValue parseValOrName(std::string_view text, std::int64_t minimum, std::int64_t maximum,
                         const std::vector<std::string> &names) {
  const std::string upper = platform::toUpperASCII(trimUnicodeSpace(text));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Names are compared whole, so "JAN" gives 1 + 0 = 1 but "JANUARY" matches nothing and goes on
    // to the number test.
    if (upper == names[i])
      return {minimum + static_cast<std::int64_t>(i), true};
  }
  std::int64_t value = 0;
  if (!parseDecimalInt64(upper, value) || value < minimum || value > maximum)
    return {};
  return {value, true};
}

bool validateCronField(std::string_view field, std::int64_t minimum, std::int64_t maximum,
                       const std::vector<std::string> &names) {
  // A bare "*" is accepted only as the whole field; inside a list, as in "*,5", it reaches the
  // value lookup and fails.
  if (field == "*")
    return true;
  for (const auto item : splitAt(field, ',')) {
    if (!validateCronItem(item, minimum, maximum, names))
      return false;
  }
  return true;
}

bool isValidCronSchedule(std::string_view schedule) {
  const std::string_view trimmed = trimUnicodeSpace(schedule);
  if (trimmed.empty())
    return false;
  // The pattern's own anchors make this a whole-text match, so "@daily x" falls through and fails
  // on its field count.
  if (re2::RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()),
                             specialSchedulePattern()))
    return true;
  const auto fields = splitUnicodeFields(trimmed);
  if (fields.size() != std::size(cronFieldSpecs))
    return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto &spec = cronFieldSpecs[i];
    if (!validateCronField(fields[i], spec.minimum, spec.maximum, *spec.names))
      return false;
  }
  return true;
}

platform::Result<void> validateCronJobInput(std::string_view /*id*/, std::string_view schedule,
                                            std::string_view command, std::string_view comment,
                                            bool /*enabled*/) {
  if (trimUnicodeSpace(command).empty())
    return platform::makeError("command cannot be empty");
  if (hasLineBreakOrNul(command))
    return platform::makeError("command cannot contain newline or null characters");
  // Must be tested apart from the schedule's syntax: a line feed between two fields counts as
  // white space when they are split, yet would break the crontab line in two.
  if (hasLineBreakOrNul(schedule))
    return platform::makeError("schedule cannot contain newline or null characters");
  if (hasLineBreakOrNul(comment))
    return platform::makeError("comment cannot contain newline or null characters");
  if (!isValidCronSchedule(schedule))
    return platform::makeError("invalid cron schedule expression");
  return {};
}
