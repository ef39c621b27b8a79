/*
 * Checks three predicates against tables of inputs and expected answers: a host with an optional
 * port, a bare port, and a page origin with a development flag. Each test loops over its own table
 * and traces the input, so a failure names its row and the remaining rows still run. The rows
 * share no state, so they can be added or moved freely. The port limits tested alone also appear
 * in the host table, behind both the name and the IPv4 forms.
 */
#include "guards.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// An empty host passes. A bare "::1" passes only without a port: "::1:9921" is refused because the
// colons are ambiguous, while "[::1]:9921" is accepted. Brackets around anything else, such as
// "[localhost]", are refused.
TEST(ValidLoopbackHost, Table) {
  const struct {
    std::string host;
    bool want;
  } cases[] = {
      {"", true},
      {"localhost", true},
      {"LOCALHOST:9921", true},
      {"127.0.0.1", true},
      {"127.0.0.1:9921", true},
      {"localhost:09921", true},
      {"localhost:65535", true},
      {"localhost:1", true},
      {"[::1]:9921", true},
      {"[::1]", true},
      {"::1", true},
      {"localhost:0", false},
      {"localhost:65536", false},
      {"localhost:", false},
      {"localhost:abc", false},
      {"localhost:123456", false},
      {"::1:9921", false},
      {"[localhost]:9921", false},
      {"[127.0.0.1]:9921", false},
      {"[::2]:9921", false},
      {"127.0.0.1.evil.com:9921", false},
      {"localhost.evil.com:9921", false},
      {"localhost.:9921", false},
      {"user@localhost:9921", false},
      {"localhost/x:9921", false},
      {"localhost\\:9921", false},
      {"localhost?:9921", false},
      {"localhost#:9921", false},
      {"localhost :9921", false},
      {"localhost\t:9921", false},
      {"evil.com", false},
      {"evil.com:9921", false},
      {"[::1]]:9921", false},
      {"[[::1]:9921", false},
      {"[::1]x:9921", false},
      {"0.0.0.0:9921", false},
      // The common forms with a port, around their edges.
      {"127.0.0.1:1", true},
      {"127.0.0.1:65535", true},
      {"127.0.0.1:00080", true},
      {"localhost:9921", true},
      {"127.0.0.1:0", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:99999", false},
      {"127.0.0.1:123456", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:80:80", false},
      {"127.0.0.1:80a", false},
      {"127.0.0.1:+80", false},
      {"127.0.0.1:8 0", false},
      {"127.0.0.1:80/", false},
      {"127.0.0.1:80]", false},
      {"127.0.0.1::80", false},
      {"127.0.0.10:80", false},
      {"127.0.0.1x:80", false},
      {"localhost:80@x", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(validLoopbackHost(c.host), c.want);
  }
}

// Both length and value count. "09921" has five characters and is worth 9921, so it passes;
// "123456" is too long, and "99999" is short enough but above 65535. The last row is a digit
// outside ASCII, which must not count as one.
TEST(IsValidPort, Table) {
  const struct {
    std::string port;
    bool want;
  } cases[] = {
      {"1", true},      {"9921", true},   {"09921", true},  {"65535", true}, {"00001", true},
      {"0", false},     {"00000", false}, {"65536", false}, {"", false},     {"123456", false},
      {"99999", false}, {"-1", false},    {"+80", false},   {"8 0", false},  {"٣", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(isValidPort(c.port), c.want);
  }
}

TEST(IsAllowedOrigin, Table) {
  // The rows are built around the constants, so they follow a change of domain. Gluing "evil" to
  // the front of the name checks that a plain suffix match, without a dot before it, is not
  // enough.
  const std::string app = appDomain;
  const std::string preview = std::string("https://pr-12") + previewHostSuffix;
  const struct {
    std::string origin;
    bool dev;
    bool want;
  } cases[] = {
      {"", false, true},
      {"https://" + app, false, true},
      {"http://" + app, false, true},
      {"https://www." + app, false, true},
      {"https://" + app + ":8443", false, true},
      {"http://localhost:5173", false, true},
      {"http://LOCALHOST:5173", false, true},
      {"http://127.0.0.1:3000", false, true},
      {"http://[::1]:3000", false, true},
      {"http://[::1]", false, true},
      {"null", false, false},
      {"https://evil.com", false, false},
      {"https://" + app + ".evil.com", false, false},
      {"https://evil" + app, false, false},
      {"https://api." + app, false, false},
      {"https://api." + app, true, true},
      {preview, false, false},
      {preview, true, true},
      {"https://localhost.evil.com", true, false},
      {"http://127.0.0.2:3000", false, false},
      {"http://exa mple.com", false, false},
      {"localhost:5173", false, false},
      {"file://", false, false},
      // A name that merely begins with a dotted quad is a name, not that
      // address: the page's own server answers for it.
      {"http://127.0.0.1.evil.com", false, false},
      {"http://127.0.0.1.evil.com:3000", true, false},
      {"http://127.0.0.1x:3000", false, false},
      {"https://user@127.0.0.1.evil.com", false, false},
      {"http://127.0.0.1:80.evil.com", false, false},
      {"https://127.0.0.1." + app, false, false},
      {"https://127.0.0.1." + app + ":8443", true, true},
  };
  for (const auto &c : cases) {
    // Some origins appear twice with opposite answers, so the flag has to be part of the trace.
    SCOPED_TRACE(c.origin + (c.dev ? " (dev)" : ""));
    EXPECT_EQ(isAllowedOrigin(c.origin, c.dev), c.want);
  }
}

} // namespace
