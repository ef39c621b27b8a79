// The parser of ps output.

#include "process/listing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// pid|name|memory|session|user|cpu|ports, one text per record.
std::vector<std::string> describe(const std::vector<ProcessItem> &items) {
  // Flattens each record to one text, so that a failed comparison prints readable rows. The order
  // is not that of the ps columns: "1 root 0.0 0.1 systemd" becomes "1|systemd|0.1||root|0.0|",
  // with nothing between the bars where the session is empty.
  std::vector<std::string> out;
  for (const auto &i : items) {
    // Stays empty for the parser's own records, which is why the expected texts end in a bar.
    std::string ports;
    for (const auto &p : i.Ports)
      ports += p + ",";
    out.push_back(i.PID + "|" + i.Name + "|" + i.Memory + "|" + i.Session + "|" + i.User + "|" +
                  i.CPU + "|" + ports);
  }
  return out;
}

// A row needs five fields, and those from the fifth on are joined by single blanks as the name.
// The first must be a whole signed 64-bit integer, so 9223372036854775807 passes and
// 9223372036854775808 is skipped. The PID keeps its text as written: "+7" stays "+7".
TEST(ParseProcessList, PsRows) {
  const struct {
    std::string label, output;
    std::vector<std::string> want;
  } cases[] = {
      {"header only", "  PID USER     %CPU %MEM COMMAND\n", {}},
      {"empty output", "", {}},
      {"realistic sample",
       R"(    PID USER     %CPU %MEM COMMAND
      1 root      0.0  0.1 systemd
    812 postgres  0.3  1.4 postgres
   4242 dev      12.5  3.0 node
)",
       {"1|systemd|0.1||root|0.0|", "812|postgres|1.4||postgres|0.3|", "4242|node|3.0||dev|12.5|"}},
      {"blanks inside the name collapse to one",
       "1234 alice 0.5 1.2 Web    Content\n",
       {"1234|Web Content|1.2||alice|0.5|"}},
      {"four fields and a non-integer first field are skipped",
       "1234 alice 0.5 1.2\nabc alice 0.5 1.2 bash\n12a alice 0.5 1.2 bash\n5 bob 0 0 sh\n",
       {"5|sh|0||bob|0|"}},
      {"signed and out-of-range PIDs",
       "+7 a 0 0 x\n-3 a 0 0 y\n9223372036854775807 a 0 0 z\n9223372036854775808 a 0 0 w\n",
       {"+7|x|0||a|0|", "-3|y|0||a|0|", "9223372036854775807|z|0||a|0|"}},
      {"a PID line is skipped anywhere, not only first",
       "1 root 0 0 init\nPID USER %CPU %MEM COMMAND\n2 root 0 0 kthreadd\n",
       {"1|init|0||root|0|", "2|kthreadd|0||root|0|"}},
      {"carriage returns and tabs",
       "PID USER\r\n9\tbob\t1.0\t2.0\tvim\r\n",
       {"9|vim|2.0||bob|1.0|"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Comparing whole vectors also checks that skipped rows leave no empty record and that the
    // rest keep their input order.
    EXPECT_EQ(describe(parseProcessList(c.output, "linux")), c.want);
    // Every platform name but "windows" reads the ps format.
    EXPECT_EQ(describe(parseProcessList(c.output, "darwin")), c.want);
  }
}

// Pieces one, two, three and five become name, PID, session and memory; the fourth is required but
// not stored. User and CPU have no source here, so the texts end in three bars.
TEST(ParseProcessList, WindowsQuotedRows) {
  const struct {
    std::string label, output;
    std::vector<std::string> want;
  } cases[] = {
      {"a comma inside the memory figure is kept",
       "\"app.exe\",\"4321\",\"Console\",\"1\",\"12,345 K\"\r\n",
       {"4321|app.exe|12,345 K|Console|||"}},
      {"pieces after the fifth are ignored, the PID is not tested",
       "\"svc.exe\",\"n/a\",\"Services\",\"0\",\"1 K\",\"extra\"\n",
       {"n/a|svc.exe|1 K|Services|||"}},
      {"rows without a leading quote or with four pieces are skipped",
       "Image Name,PID\napp.exe,\"1\",\"Console\",\"1\",\"5 K\"\n\"a\",\"1\",\"Console\",\"1\"\n",
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(describe(parseProcessList(c.output, "windows")), c.want);
  }
  // The ps format reads nothing from these rows.
  EXPECT_TRUE(parseProcessList(cases[0].output, "linux").empty());
}

} // namespace
