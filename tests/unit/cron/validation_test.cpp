// Schedule grammar and the checks a job passes before it is written.

#include "cron/validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A name's value is its position plus the field's minimum, so the order is fixed: JAN is 0 + 1 and
// SUN is 0 + 0. The input may use either case.
const std::vector<std::string> months{"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                      "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
const std::vector<std::string> weekdays{"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
// Fields without names get this list, which is why "JAN" fails as a minute.
const std::vector<std::string> none;

struct FieldRange {
  std::int64_t minimum, maximum;
  const std::vector<std::string> *names;
};
const FieldRange minute{0, 59, &none};
const FieldRange dayOfMonth{1, 31, &none};
const FieldRange month{1, 12, &months};
// Sunday is both 0 and 7, but the name SUN gives 0 alone. So "SUN-7" runs from 0 to 7 and passes,
// while "MON-SUN" is 1 to 0 and fails as a reversed range.
const FieldRange dayOfWeek{0, 7, &weekdays};

TEST(ValidateCronField, Table) {
  const struct {
    std::string field;
    FieldRange range;
    bool want;
  } cases[] = {
      {"*", minute, true},           {"*,5", minute, false},
      {"*-5", minute, false},        {"*/0", minute, false},
      {"*/-1", minute, false},       {"*/100", minute, true},
      {"*/+2", minute, true},        {"*/x", minute, false},
      {"5/10", minute, true},        {"1-5/2", minute, true},
      {"*/5,10", minute, true},      {"5-5", minute, true},
      {"10-5", minute, false},       {"0-59", minute, true},
      {"1-60", minute, false},       {"60", minute, false},
      {"1,,2", minute, false},       {"1,", minute, false},
      {",1", minute, false},         {"1-2-3", minute, false},
      {"1/2/3", minute, false},      {"/5", minute, false},
      {"*/", minute, false},         {"+5", minute, true},
      {"05", minute, true},          {"-5", minute, false},
      {"5-", minute, false},         {"", minute, false},
      {"JAN", minute, false},        {"99999999999999999999", minute, false},
      {"0", dayOfMonth, false},      {"31", dayOfMonth, true},
      {"32", dayOfMonth, false},     {"L", dayOfMonth, false},
      {"?", dayOfMonth, false},      {"W", dayOfMonth, false},
      {"15W", dayOfMonth, false},    {"jan", month, true},
      {"JAN-MAR/2", month, true},    {"DEC", month, true},
      {"12", month, true},           {"13", month, false},
      {"January", month, false},     {"MON-FRI", dayOfWeek, true},
      {"FRI-MON", dayOfWeek, false}, {"SUN-7", dayOfWeek, true},
      {"MON-SUN", dayOfWeek, false}, {"7", dayOfWeek, true},
      {"8", dayOfWeek, false},       {"Sunday", dayOfWeek, false},
      {"5#3", dayOfWeek, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(validateCronField(c.field, c.range.minimum, c.range.maximum, *c.range.names), c.want);
  }
}

// The 19-digit cases stand at the limits of a signed 64-bit integer. One step beyond must fail and
// not be clamped, since a clamped INT64_MAX would lie inside the range from 0 to INT64_MAX and
// pass.
TEST(ParseValOrName, ValuesNamesAndFailures) {
  const struct {
    std::string text;
    FieldRange range;
    std::int64_t value;
    bool ok;
  } cases[] = {
      {"0", minute, 0, true},
      {" 59\t", minute, 59, true},
      {"+7", minute, 7, true},
      {"60", minute, 0, false},
      {"-1", minute, 0, false},
      {"x", minute, 0, false},
      {"jan", month, 1, true},
      {" Dec ", month, 12, true},
      {"sat", dayOfWeek, 6, true},
      {"sun", dayOfWeek, 0, true},
      {"9223372036854775807", {0, INT64_MAX, &none}, INT64_MAX, true},
      {"9223372036854775808", {0, INT64_MAX, &none}, 0, false},
      {"-9223372036854775808", {INT64_MIN, 0, &none}, INT64_MIN, true},
      {"-9223372036854775809", {INT64_MIN, 0, &none}, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const CronValue got = parseValOrName(c.text, c.range.minimum, c.range.maximum, *c.range.names);
    EXPECT_EQ(got.ok, c.ok);
    // A failure has to carry 0, which is also a valid minute, so callers must look at ok before
    // they use value.
    EXPECT_EQ(got.value, c.value);
  }
}

// A schedule is either one @ word by itself or exactly five fields. A field's position decides its
// range: "0 0 * * 7" passes, but "0 0 0 * *" fails because the day of the month starts at 1.
TEST(IsValidCronSchedule, Table) {
  const struct {
    std::string schedule;
    bool want;
  } cases[] = {
      {"@daily", true},
      {"@DAILY", true},
      {"@Midnight", true},
      {"@annually", true},
      {"@reboot", true},
      {"@yearly", true},
      {"@monthly", true},
      {"@weekly", true},
      {"@hourly", true},
      {"  @daily \t", true},
      {"\xE3\x80\x80@daily\xC2\xA0", true}, // ideographic space and NBSP are white space
      {"@every 5m", false},
      {"@daily 5", false},
      {"@dailyx", false},
      {"x@daily", false},
      {"@", false},
      // Cron knows the words in ASCII letters only; Unicode case folding
      // would take the Kelvin sign for a "k".
      {"@wee\xE2\x84\xAAly", false},
      {"@WeeKLY", true},
      {"* * * * * *", false},
      {"* * * *", false},
      {"*\t*\t*\t*\t*", true},
      {"*  * *\xC2\xA0* *", true},
      {"0 0 * * 7", true},
      {"0 0 0 * *", false},
      {"0 0 * JAN-DEC SUN", true},
      {"*/15 9-17 1,15 * MON-FRI", true},
      {"0 24 * * *", false},
      {"", false},
      {" \t ", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.schedule);
    EXPECT_EQ(isValidCronSchedule(c.schedule), c.want);
  }
}

// The order is blank command, forbidden characters in the command, in the schedule, in the
// comment, and last the schedule grammar; cases with two faults hold it in place. The grammar
// ignores white space at the ends, so without the earlier character test "* * * * *\n" would be
// accepted and its line feed would split the job's line.
TEST(ValidateCronJobInput, FirstFailingTestAnswers) {
  using namespace std::string_literals;
  // The s suffix keeps the length of 1. A plain "\0" would convert to an empty string, and the NUL
  // cases would then hold no NUL.
  const std::string nul = "\0"s;
  const struct {
    std::string label, id, schedule, command, comment;
    std::string want; // empty: accepted
  } cases[] = {
      {"blank command beats a bad schedule", "", "bad", "  \t", "", "command cannot be empty"},
      {"command line feed beats the schedule's", "", "* * * * *\n", "a\nb", "",
       "command cannot contain newline or null characters"},
      {"command carriage return", "", "* * * * *", "a\rb", "",
       "command cannot contain newline or null characters"},
      {"command NUL", "", "* * * * *", "a" + nul, "",
       "command cannot contain newline or null characters"},
      {"schedule that trimming would make valid", "", "* * * * *\n", "run", "",
       "schedule cannot contain newline or null characters"},
      {"comment NUL beats a bad schedule", "", "61 * * * *", "run", "x" + nul + "y",
       "comment cannot contain newline or null characters"},
      {"comment line feed", "", "* * * * *", "run", "a\nb",
       "comment cannot contain newline or null characters"},
      {"bad schedule with a clean comment", "", "61 * * * *", "run", "fine",
       "invalid cron schedule expression"},
      {"blank schedule", "", "", "run", "", "invalid cron schedule expression"},
      {"identifier is not examined", "line_\n1", "@daily", "run", "", ""},
      {"blanks, # and % pass", "", "0 1 * * *", "  echo 50% # not a comment\t", " # x ", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // A disabled job is held to the same checks, so each case must give one answer for both
    // values.
    for (const bool enabled : {true, false}) {
      const auto r = validateCronJobInput(c.id, c.schedule, c.command, c.comment, enabled);
      if (c.want.empty())
        EXPECT_TRUE(r.ok()) << r.error();
      else
        EXPECT_EQ(r.ok() ? "" : r.error(), c.want);
    }
  }
}

} // namespace
