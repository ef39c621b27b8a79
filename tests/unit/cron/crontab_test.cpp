// The crontab text model: parsing lines into entries and editing the text.

#include "cron/crontab.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Compares every field, so a wrong split or a lost Raw shows at once.
void expectJob(const CronJob &got, const CronJob &want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Schedule, want.Schedule);
  EXPECT_EQ(got.Command, want.Command);
  EXPECT_EQ(got.Comment, want.Comment);
  EXPECT_EQ(got.Enabled, want.Enabled);
  EXPECT_EQ(got.Raw, want.Raw);
}

// ASSERT_EQ leaves this helper, not the calling test, but it does keep the loop from indexing past
// the shorter list.
void expectJobs(const std::vector<CronJob> &got, const std::vector<CronJob> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].ID);
    expectJob(got[i], want[i]);
  }
}

CronJob job(std::string id, std::string schedule, std::string command, std::string comment,
            bool enabled) {
  return CronJob{
      std::move(id), std::move(schedule), std::move(command), std::move(comment), enabled, ""};
}

// Nine lines, of which the last is blank and four are entries. The edits below are checked against
// the whole text, so a change here shifts their line numbers and expected strings.
const std::string workedExample = "SHELL=/bin/sh\n"
                                  "MAILTO=root\n"
                                  "# backups\n"
                                  "30 2 * * 1-5 /usr/local/bin/backup --full # weekday backup\n"
                                  "#*/15 * * * * /opt/sync/run\n"
                                  "@reboot   /usr/bin/startup\n"
                                  "0 */6 * * *\t/bin/echo a=b\n"
                                  "PATH = /usr/bin\n"
                                  "\n";

TEST(ParseCrontab, WorkedExample) {
  expectJobs(
      parseCrontab(workedExample),
      {
          {"line_4", "30 2 * * 1-5", "/usr/local/bin/backup --full", "weekday backup", true,
           "30 2 * * 1-5 /usr/local/bin/backup --full # weekday backup"},
          {"line_5", "*/15 * * * *", "/opt/sync/run", "", false, "#*/15 * * * * /opt/sync/run"},
          {"line_6", "@reboot", "/usr/bin/startup", "", true, "@reboot   /usr/bin/startup"},
          {"line_7", "0 */6 * * *", "/bin/echo a=b", "", true, "0 */6 * * *\t/bin/echo a=b"},
      });
}

TEST(EditCrontab, WorkedExample) {
  const std::string first8 = workedExample.substr(0, workedExample.size() - 1);
  const std::string appended = first8 + "*/5 * * * * date\n";
  // None of these names a line of the text: no id, a number past the end, a wrong prefix, and
  // digits with a letter after them. Each appends instead of failing.
  for (const std::string id : {"", "line_42", "job-7", "line_10x"}) {
    SCOPED_TRACE("append with id " + id);
    const std::string got =
        updateCrontabContent(workedExample, job(id, "*/5 * * * *", "date", "", true));
    EXPECT_EQ(got, appended);
    ASSERT_EQ(parseCrontab(got).size(), 5u);
    EXPECT_EQ(parseCrontab(got).back().ID, "line_9");
  }

  std::string replaced5 = workedExample;
  replaced5.replace(replaced5.find("#*/15 * * * * /opt/sync/run"), 27,
                    "*/15 * * * * /opt/sync/run # sync");
  EXPECT_EQ(updateCrontabContent(workedExample,
                                 job("line_5", "*/15 * * * *", "/opt/sync/run", "sync", true)),
            replaced5);

  std::string replaced3 = workedExample;
  replaced3.replace(replaced3.find("# backups"), 9, "# 0 3 * * * /usr/bin/cleanup # old");
  const std::string got3 = updateCrontabContent(
      workedExample, job("line_3", "0 3 * * *", "/usr/bin/cleanup", "old", false));
  EXPECT_EQ(got3, replaced3);
  expectJob(parseCrontab(got3).front(), {"line_3", "0 3 * * *", "/usr/bin/cleanup", "old", false,
                                         "# 0 3 * * * /usr/bin/cleanup # old"});

  const auto deleted6 = deleteCrontabContent(workedExample, "line_6");
  ASSERT_TRUE(deleted6.ok()) << deleted6.error();
  EXPECT_EQ(*deleted6, "SHELL=/bin/sh\n"
                       "MAILTO=root\n"
                       "# backups\n"
                       "30 2 * * 1-5 /usr/local/bin/backup --full # weekday backup\n"
                       "#*/15 * * * * /opt/sync/run\n"
                       "0 */6 * * *\t/bin/echo a=b\n"
                       "PATH = /usr/bin\n");
  // Ids are positions and go stale after a deletion: the old line_7 has moved up and is now
  // line_6.
  EXPECT_EQ(parseCrontab(*deleted6).back().ID, "line_6");
  EXPECT_EQ(parseCrontab(*deleted6).back().Command, "/bin/echo a=b");

  // Deletion wants an id just as parseCrontab gives it. line_3 exists but is a comment, and
  // line_06 and line_+6 are refused although updateCrontabContent accepts such spellings of a
  // number.
  for (const std::string id : {"line_3", "line_06", "line_+6", "line_6 ", "line_99", ""}) {
    SCOPED_TRACE("delete " + id);
    const auto r = deleteCrontabContent(workedExample, id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cron job not found with id: " + id);
  }

  const auto emptied = deleteCrontabContent("0 1 * * * /bin/true\n", "line_1");
  ASSERT_TRUE(emptied.ok());
  EXPECT_EQ(*emptied, "");
}

// A line is a disabled job only if the text after a single # parses as an entry, so "# 0 1 * * *
// y" is one and "## 0 1 * * * x" is not. A schedule with nothing after it is no entry, but "0 0 *
// * * # " is one with an empty command. "echo a # b # c" splits at the first " # ", giving "echo
// a" and "b # c", while the # in "echo #x" has no blank after it and stays in the command.
TEST(ParseCrontab, SingleLines) {
  const struct {
    std::string line;
    bool entry;
    std::string schedule, command, comment;
    bool enabled;
  } cases[] = {
      {"#", false, "", "", "", false},
      {"# some words", false, "", "", "", false},
      {"## 0 1 * * * x", false, "", "", "", false},
      {"# 0 1 * * * y", true, "0 1 * * *", "y", "", false},
      {"#0 1 * * * y", true, "0 1 * * *", "y", "", false},
      {"#\t@hourly  y # z", true, "@hourly", "y", "z", false},
      {"0 1 * * *", false, "", "", "", false},
      {"@daily", false, "", "", "", false},
      {"61 * * * * x", false, "", "", "", false},
      {"@every 5m x", false, "", "", "", false},
      {"TZ=UTC", false, "", "", "", false},
      {"0\t1\t*\t*\t*\trun\t--x=1", false, "", "", "", false},
      {"# TZ=UTC 0 1 * * * y", false, "", "", "", false},
      {"#0 1 * * * TZ=UTC", true, "0 1 * * *", "TZ=UTC", "", false},
      {"@daily x=1", true, "@daily", "x=1", "", true},
      {"*/5 * * * * echo a # b # c", true, "*/5 * * * *", "echo a", "b # c", true},
      {"0 0 * * * #only comment", true, "0 0 * * *", "", "only comment", true},
      {"0 0 * * * # ", true, "0 0 * * *", "", "", true},
      {"0 0 * * * echo #x", true, "0 0 * * *", "echo #x", "", true},
      {"@DAILY run", true, "@DAILY", "run", "", true},
      {"@wee\xE2\x84\xAAly run", false, "", "", "", false},
      {"0\t0 *  * * run", true, "0 0 * * *", "run", "", true},
      {"  1 2 3 4 5   echo   a  b  ", true, "1 2 3 4 5", "echo   a  b", "", true},
      // The walk finds each field from where the last ended: the second "1"
      // is not taken from inside "10".
      {"10 1 * * * 1 x", true, "10 1 * * *", "1 x", "", true},
      {"0 0 * * *\xC2\xA0run\xE3\x80\x80", true, "0 0 * * *", "run", "", true},
      {"\xC2\xA0\xE3\x80\x80", false, "", "", "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const auto jobs = parseCrontab(c.line);
    if (!c.entry) {
      EXPECT_TRUE(jobs.empty());
      continue;
    }
    ASSERT_EQ(jobs.size(), 1u);
    expectJob(jobs[0], {"line_1", c.schedule, c.command, c.comment, c.enabled, c.line});
  }
}

TEST(ParseCrontab, LinesNumberedAtLineFeedsOnly) {
  EXPECT_TRUE(parseCrontab("").empty());
  EXPECT_TRUE(parseCrontab("\n\n \t\n").empty());
  expectJobs(parseCrontab("\r\n# c\r\n0 1 * * * a\r\n\n@daily b\r"),
             {
                 {"line_3", "0 1 * * *", "a", "", true, "0 1 * * * a\r"},
                 {"line_5", "@daily", "b", "", true, "@daily b\r"},
             });
  // A vertical tab or form feed ends no line.
  expectJobs(parseCrontab("0 1 * * * a\vb\f\n"),
             {{"line_1", "0 1 * * *", "a\vb", "", true, "0 1 * * * a\vb\f"}});
}

// An id selects a line if "line_" is followed by a whole number from 1 to the number of pieces;
// the other ids append. Splitting text at its line feeds gives six pieces: three comments, two
// blank lines and the empty piece after the last line feed. So line_6 replaces that last piece and
// line_7 appends. Appending first drops trailing blank lines, while replacing keeps them.
// 9223372036854775808 is one more than a signed 64-bit integer holds.
TEST(UpdateCrontabContent, TargetsAndTrailingLines) {
  const CronJob entry = job("", "*/5 * * * *", "date", "", true);
  const auto with = [&](std::string id) {
    CronJob j = entry;
    j.ID = std::move(id);
    return j;
  };
  const std::string text = "# a\n# b\n# c\n\n\n";
  const struct {
    std::string label, text, id, want;
  } cases[] = {
      {"replace keeps trailing blank lines", text, "line_2", "# a\n*/5 * * * * date\n# c\n\n\n"},
      {"leading zeros name the line", text, "line_03", "# a\n# b\n*/5 * * * * date\n\n\n"},
      {"a plus sign names the line", text, "line_+3", "# a\n# b\n*/5 * * * * date\n\n\n"},
      {"a blank line is replaced", text, "line_4", "# a\n# b\n# c\n*/5 * * * * date\n\n"},
      {"the empty last piece is replaced", text, "line_6", "# a\n# b\n# c\n\n\n*/5 * * * * date\n"},
      {"append drops trailing blank lines", text, "", "# a\n# b\n# c\n*/5 * * * * date\n"},
      {"past the end appends", text, "line_7", "# a\n# b\n# c\n*/5 * * * * date\n"},
      {"line_0 appends", text, "line_0", "# a\n# b\n# c\n*/5 * * * * date\n"},
      {"negative appends", text, "line_-1", "# a\n# b\n# c\n*/5 * * * * date\n"},
      {"beyond 64 bits appends", text, "line_9223372036854775808",
       "# a\n# b\n# c\n*/5 * * * * date\n"},
      {"LINE_ prefix is not an identifier", text, "LINE_1", "# a\n# b\n# c\n*/5 * * * * date\n"},
      {"white space only counts as blank", "# a\n \t\n\xC2\xA0", "", "# a\n*/5 * * * * date\n"},
      {"no final line feed gets one on replace", "0 1 * * * a", "line_1", "*/5 * * * * date\n"},
      {"no final line feed gets one on append", "# a", "", "# a\n*/5 * * * * date\n"},
      {"empty text, no id", "", "", "*/5 * * * * date\n"},
      {"empty text, line_1", "", "line_1", "*/5 * * * * date\n"},
      {"empty text, line_5", "", "line_5", "*/5 * * * * date\n"},
      {"carriage returns of other lines stay", "0 1 * * * a\r\n# c\r\n", "line_1",
       "*/5 * * * * date\n# c\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(updateCrontabContent(c.text, with(c.id)), c.want);
  }
}

// The line is "# " if disabled, the schedule, a blank, the command, and then " # " and the comment
// if there is one. Nothing is trimmed: "  echo  " and " c " bring their own blanks, which gives
// three blanks on each side of echo and two before c.
TEST(UpdateCrontabContent, RendersFieldsUnchanged) {
  const struct {
    CronJob job;
    std::string want;
  } cases[] = {
      {job("", "@daily", "run", "", true), "@daily run\n"},
      {job("", "@daily", "run", "note # more", true), "@daily run # note # more\n"},
      {job("", "@daily", "run", "", false), "# @daily run\n"},
      {job("", "0\t1 * * *", "  echo  ", " c ", false), "# 0\t1 * * *   echo   #  c \n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    CronJob withRaw = c.job;
    // A parsed job carries its old line in Raw, and that line must not win over changed fields.
    withRaw.Raw = "ignored";
    EXPECT_EQ(updateCrontabContent("", withRaw), c.want);
  }
}

// Besides the chosen line, blank lines at the end go too, while those above stay. A text that
// ended without a line feed gets one, unless nothing is left.
TEST(DeleteCrontabContent, RemovesOneLineAndTrailingBlanks) {
  const struct {
    std::string label, text, id, want;
  } cases[] = {
      {"last entry leaves the comment", "# c\n0 1 * * * a\n\n", "line_2", "# c\n"},
      {"only line gives the empty text", "0 1 * * * a", "line_1", ""},
      {"disabled entry", "#0 1 * * * a\n@daily b\n", "line_1", "@daily b\n"},
      {"blank lines above stay", "\n\n@daily b\n# x", "line_3", "\n\n# x\n"},
      {"carriage returns stay", "@daily a\r\n# c\r\n@daily b\r\n", "line_1", "# c\r\n@daily b\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = deleteCrontabContent(c.text, c.id);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  // The third text does have a first line, but it is a comment, so line_1 still names no job.
  for (const std::string text : {"", " \n\t\n", "# c\nTZ=UTC\n"}) {
    SCOPED_TRACE(text);
    const auto r = deleteCrontabContent(text, "line_1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cron job not found with id: line_1");
  }
}

TEST(EditCrontab, OtherLinesSurviveUntouched) {
  // Every kind of line that is no entry, around one entry that is edited.
  const std::string others = "# \n#\n## 0 1 * * * x\n0 1 * * *\n@daily\n61 * * * * x\n"
                             "@every 5m x\nTZ=UTC\n0\t1\t*\t*\t*\trun\t--x=1\nPATH = /usr/bin\n"
                             "  \t\n\xC2\xA0tail\r\n";
  const std::string text = others + "0 0 * * * old\n" + others;
  // A count of one proves that none of the other lines parses as an entry, so the id taken next,
  // line_13, is that of the edited line.
  ASSERT_EQ(parseCrontab(text).size(), 1u);
  const std::string id = parseCrontab(text)[0].ID;

  const std::string replaced = updateCrontabContent(text, job(id, "@hourly", "new", "", true));
  EXPECT_EQ(replaced, others + "@hourly new\n" + others);

  const auto deleted = deleteCrontabContent(text, id);
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, others + others);
}

} // namespace
