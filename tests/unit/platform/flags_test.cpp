/*
 * Checks how command-line arguments become flag values, and how the usage text is laid out. A
 * helper registers two string flags and a boolean on a new FlagSet, bound by pointer to its own
 * local variables, then parses the arguments and returns the outcome, the message and the values.
 * The table test calls it once for each row, so no row sees values left by another. The usage test
 * registers the same flags but parses nothing.
 */
#include "platform/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::FlagSet;

struct Parsed {
  FlagSet::Outcome outcome;
  std::string message;
  std::string port, token;
  bool dev;
};

// The flags must be registered before parse, which knows only those names, and the variables must
// outlive it because it writes through their addresses. The values are read for the result only
// after parse has returned.
Parsed parseAgentFlags(const std::vector<std::string> &args) {
  std::string port, token;
  bool dev = true; // proves the default is applied
  FlagSet flags("agent");
  flags.stringFlag("port", &port, "", "Server port (default: 9921)");
  flags.stringFlag("token", &token, "", "Custom security token (optional)");
  flags.boolFlag("dev", &dev, false, "Enable development mode (allows preview subdomains)");
  const auto r = flags.parse(args);
  return {r.outcome, r.message, port, token, dev};
}

TEST(FlagSet, Grammar) {
  using O = FlagSet::Outcome;
  // A string flag without "=" takes the next argument even if that looks like a flag, so "-port",
  // "-token" gives port the value "-token". Of repeated flags the last one counts, hence "2". The
  // messages for unknown flags name them with one dash, however many were typed.
  const struct {
    std::vector<std::string> args;
    O outcome;
    std::string message, port, token;
    bool dev;
  } cases[] = {
      {{}, O::Parsed, "", "", "", false},
      {{"-port", "8080"}, O::Parsed, "", "8080", "", false},
      {{"--port", "8080"}, O::Parsed, "", "8080", "", false},
      {{"-port=8080"}, O::Parsed, "", "8080", "", false},
      {{"--port=8080"}, O::Parsed, "", "8080", "", false},
      {{"-port="}, O::Parsed, "", "", "", false},
      {{"-port", "-token"}, O::Parsed, "", "-token", "", false},
      {{"-token", "a=b"}, O::Parsed, "", "", "a=b", false},
      {{"-dev"}, O::Parsed, "", "", "", true},
      {{"--dev=false"}, O::Parsed, "", "", "", false},
      {{"-dev=T"}, O::Parsed, "", "", "", true},
      {{"-dev=1"}, O::Parsed, "", "", "", true},
      // The boolean flag takes no separate value: "false" ends the flags.
      {{"-dev", "false", "-port", "1"}, O::Parsed, "", "", "", true},
      {{"--", "-port", "1"}, O::Parsed, "", "", "", false},
      {{"serve", "-port", "1"}, O::Parsed, "", "", "", false},
      {{"-", "-port", "1"}, O::Parsed, "", "", "", false},
      {{"-port", "1", "-port", "2"}, O::Parsed, "", "2", "", false},
      {{"-h"}, O::Help, "", "", "", false},
      {{"-help"}, O::Help, "", "", "", false},
      {{"--help"}, O::Help, "", "", "", false},
      {{"-nope"}, O::Failed, "flag provided but not defined: -nope", "", "", false},
      {{"--nope=1"}, O::Failed, "flag provided but not defined: -nope", "", "", false},
      {{"-port"}, O::Failed, "flag needs an argument: -port", "", "", false},
      {{"-dev=yes"},
       O::Failed,
       "invalid boolean value \"yes\" for -dev: parse error",
       "",
       "",
       false},
      // Quotes and control bytes in the value are escaped in the message.
      {{"-dev=\"a\x1b[2J"},
       O::Failed,
       "invalid boolean value \"\\\"a\\x1b[2J\" for -dev: parse error",
       "",
       "",
       false},
      {{"---port=1"}, O::Failed, "bad flag syntax: ---port=1", "", "", false},
      {{"-=1"}, O::Failed, "bad flag syntax: -=1", "", "", false},
  };
  for (const auto &c : cases) {
    std::string label;
    // Brackets keep the arguments apart in the trace: "-port", "8080" shows as [-port][8080],
    // while "-port=8080" shows as [-port=8080].
    for (const auto &a : c.args)
      label += "[" + a + "]";
    SCOPED_TRACE(label);
    const Parsed p = parseAgentFlags(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.message, c.message);
    // The values are compared only after a successful parse. In the rows for help and failure the
    // port, token and dev columns are mere fillers, so those rows say nothing about what the
    // variables hold.
    if (c.outcome == O::Parsed) {
      EXPECT_EQ(p.port, c.port);
      EXPECT_EQ(p.token, c.token);
      EXPECT_EQ(p.dev, c.dev);
    }
  }
}

// The flags are registered as port, token, dev but expected as dev, port, token, so output in
// registration order would fail. A string flag shows the word "string" after its name and a
// boolean shows none, as it takes no separate value.
TEST(FlagSet, UsageListsFlagsInNameOrder) {
  std::string port, token;
  bool dev = false;
  FlagSet flags("./quorvin-agent");
  flags.stringFlag("port", &port, "", "Server port (default: 9921)");
  flags.stringFlag("token", &token, "", "Custom security token (optional)");
  flags.boolFlag("dev", &dev, false, "Enable development mode (allows preview subdomains)");
  EXPECT_EQ(flags.usage(), "Usage of ./quorvin-agent:\n"
                           "  -dev\n"
                           "    \tEnable development mode (allows preview subdomains)\n"
                           "  -port string\n"
                           "    \tServer port (default: 9921)\n"
                           "  -token string\n"
                           "    \tCustom security token (optional)\n");
}

} // namespace
