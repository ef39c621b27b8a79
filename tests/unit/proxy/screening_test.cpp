// Proxy target screening: the address notations, the blocked ranges, the
// connect-time hook and the URL judgement, with the parser corner cases.

#include "platform/http_client.hpp"
#include "platform/resolver.hpp"
#include "proxy/screening.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// "none", dotted decimal for 4 bytes, RFC 5952 text for 16.
std::string show(const std::optional<IPAddress> &a) {
  // Results are compared as text, so a failed expectation prints readable addresses and an absent
  // one can stand in the same table column.
  if (!a)
    return "none";
  char text[INET6_ADDRSTRLEN] = {};
  if (a->size == 4)
    return inet_ntop(AF_INET, a->bytes.data(), text, sizeof text);
  // The prefix keeps a 16-byte address apart from a 4-byte one. In "v6:::1" the first colon
  // belongs to the prefix and the address is ::1.
  if (a->size == 16)
    return std::string("v6:") + inet_ntop(AF_INET6, a->bytes.data(), text, sizeof text);
  // No table expects this text, so an address of an unexpected size fails its row instead of being
  // read with the wrong family.
  return "size " + std::to_string(a->size);
}

// Builds a 16-byte address and leaves IPv4-mapped forms as they are, so the functions under test
// have to unwrap them. A text that does not parse adds a non-fatal failure, and the returned
// optional still holds a value.
std::optional<IPAddress> v6(const char *text) {
  IPAddress a;
  a.size = 16;
  if (inet_pton(AF_INET6, text, a.bytes.data()) != 1)
    ADD_FAILURE() << "bad fixture " << text;
  return a;
}

// With fewer than four parts, the last part fills all remaining bytes: in 169.254.43518, 43518 is
// 169 * 256 + 254, giving 169.254. The last part's limit therefore depends on the count:
// 4294967295 alone, 16777215 after one part, 65535 after two and 255 after three. A leading 0
// means octal, so 0251 is 128 + 40 + 1 = 169. The row with 18446744073709551616, which is 2 to the
// 64th, matters because a wrapped 64-bit sum would be 0, and "0" is an accepted address.
TEST(ParseIPv4Alternate, Table) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"2852039166", "169.254.169.254"},
      {"0xA9FEA9FE", "169.254.169.254"},
      {"0XA9FEA9FE", "169.254.169.254"},
      {"0251.0376.0251.0376", "169.254.169.254"},
      {"0xa9.0xfe.0xa9.0xfe", "169.254.169.254"},
      {"0o251.254.169.254", "169.254.169.254"},
      {"169.254.43518", "169.254.169.254"},
      {"169.16689662", "169.254.169.254"},
      {"1684301000", "100.100.100.200"},
      {"0xA83F8110", "168.63.129.16"},
      {"0", "0.0.0.0"},
      {"00", "0.0.0.0"},
      {"4294967295", "255.255.255.255"},
      {"255.16777215", "255.255.255.255"},
      {"255.255.65535", "255.255.255.255"},
      {"1_0.0.0.1", "10.0.0.1"},
      {"0x_a9.254.169.254", "169.254.169.254"},
      {"0_1.0.0.1", "1.0.0.1"},
      // Refused: bounds, part counts, prefixes, separators, signs, bases.
      {"4294967296", "none"},
      {"256.16777215", "none"},
      {"1.16777216", "none"},
      {"1.2.65536", "none"},
      {"256.1.1.1", "none"},
      {"1.2.3.256", "none"},
      {"1.2.3.4.5", "none"},
      {"1..2.3", "none"},
      {"1.2.3.", "none"},
      {"", "none"},
      {"0b10101001.254.169.254", "none"},
      {"0B1", "none"},
      {"0x", "none"},
      {"0o", "none"},
      {"08", "none"},
      {"0xg", "none"},
      {"1_", "none"},
      {"_1", "none"},
      {"1__0", "none"},
      {"+1", "none"},
      {"-1", "none"},
      {" 1", "none"},
      {"1a", "none"},
      {"::1", "none"},
      {"18446744073709551616", "none"},
      {"0x1ffffffffffffffff", "none"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(show(parseIPv4Alternate(c.text)), c.want);
  }
}

TEST(ParseNormalizedIP, Table) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"169.254.169.254", "169.254.169.254"},
      {" 169.254.169.254. ", "169.254.169.254"},
      {"169.254.169.254...", "169.254.169.254"},
      {"\xC2\xA0"
       "169.254.169.254\xE3\x80\x80",
       "169.254.169.254"},
      {"[::ffff:169.254.169.254]", "169.254.169.254"},
      {"[::ffff:a9fe:a9fe]", "169.254.169.254"},
      {"::169.254.169.254", "v6:::169.254.169.254"},
      {"[fd00:ec2:0:0:0:0:0:254]", "v6:fd00:ec2::254"},
      {"fe80::1", "v6:fe80::1"},
      {"::1", "v6:::1"},
      {"0xA9FEA9FE", "169.254.169.254"},
      // Leading zeros leave the standard reading and are octal here.
      {"010.0.0.1", "8.0.0.1"},
      {"fe80::1%eth0", "none"},
      {"", "none"},
      {"[]", "none"},
      {"...", "none"},
      {"example.com", "none"},
      {"1.2.3.4.5", "none"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(show(parseNormalizedIP(c.text)), c.want);
  }
}

// A compatible address has twelve zero bytes followed by the IPv4 address. :: and ::1 fit that
// shape too, yet must stay IPv6, so the lowest value converted is ::0.0.0.2. The mapped form fails
// the zero test because of its ffff group.
TEST(ParseIPv4Compatible, Table) {
  const struct {
    std::optional<IPAddress> in;
    std::string want;
    std::string label;
  } cases[] = {
      {v6("::169.254.169.254"), "169.254.169.254", "compatible"},
      {v6("::0.0.0.2"), "0.0.0.2", "smallest that is not :: or ::1"},
      {v6("::1"), "none", "loopback stays IPv6"},
      {v6("::"), "none", "unspecified stays IPv6"},
      {v6("::ffff:169.254.169.254"), "none", "mapped is not compatible"},
      {v6("1::169.254.169.254"), "none", "non-zero prefix"},
      {IPAddress::v4(169, 254, 169, 254), "none", "already 4 bytes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // The dereference is unchecked, so each row must hold an address; an absent one cannot be
    // tested in this table.
    EXPECT_EQ(show(parseIPv4Compatible(*c.in)), c.want);
  }
}

// Boundary rows sit on both sides of each range. fe80::/10 fixes only the first ten bits, so it
// runs from fe80 to febf, and fec0 is already outside. Embedded IPv4 addresses are found at
// different places: the last four bytes for the mapped, compatible, NAT64 and translated forms,
// but bytes 2 to 5 for 6to4, where 2002:a83f:8110 carries 168.63.129.16. An embedded address is
// judged like a plain one, so the harmless rows must pass. Loopback and private ranges pass as
// well, as does an absent address.
TEST(IsBlockedMetadataIP, Table) {
  const struct {
    std::optional<IPAddress> in;
    bool want;
    std::string label;
  } cases[] = {
      {std::nullopt, false, "none"},
      {IPAddress::v4(169, 254, 169, 254), true, "metadata link-local"},
      {IPAddress::v4(169, 254, 0, 0), true, "first of 169.254/16"},
      {IPAddress::v4(169, 254, 255, 255), true, "last of 169.254/16"},
      {IPAddress::v4(169, 253, 255, 255), false, "just below"},
      {IPAddress::v4(169, 255, 0, 0), false, "just above"},
      {IPAddress::v4(100, 100, 100, 200), true, "Alibaba"},
      {IPAddress::v4(168, 63, 129, 16), true, "Azure"},
      {IPAddress::v4(168, 63, 129, 17), false, "next to Azure"},
      {IPAddress::v4(127, 0, 0, 1), false, "loopback"},
      {IPAddress::v4(10, 0, 0, 1), false, "private"},
      {IPAddress::v4(192, 168, 1, 1), false, "private"},
      {v6("::ffff:169.254.1.1"), true, "mapped link-local"},
      {v6("::ffff:100.100.100.200"), true, "mapped Alibaba"},
      {v6("::169.254.169.254"), true, "compatible"},
      {v6("::0.0.0.2"), false, "compatible, harmless"},
      {v6("fd00:ec2::254"), true, "EC2 IPv6"},
      {v6("fd00:ec2::255"), false, "next to EC2 IPv6"},
      {v6("fe80::1"), true, "first of fe80::/10"},
      {v6("febf:ffff::1"), true, "last of fe80::/10"},
      {v6("fec0::1"), false, "just above fe80::/10"},
      {v6("fe7f::1"), false, "just below fe80::/10"},
      {v6("::1"), false, "IPv6 loopback"},
      {v6("::"), false, "unspecified"},
      {v6("2001:db8::1"), false, "documentation"},
      // IPv6 forms that carry an IPv4 address elsewhere.
      {v6("64:ff9b::169.254.169.254"), true, "NAT64 link-local"},
      {v6("64:ff9b::100.100.100.200"), true, "NAT64 Alibaba"},
      {v6("64:ff9b::10.0.0.1"), false, "NAT64 harmless"},
      {v6("64:ff9b:1::169.254.169.254"), false, "outside 64:ff9b::/96"},
      {v6("2002:a9fe:a9fe::1"), true, "6to4 link-local"},
      {v6("2002:a83f:8110::"), true, "6to4 Azure"},
      {v6("2002:0a00:0001::1"), false, "6to4 harmless"},
      {v6("::ffff:0:169.254.169.254"), true, "IPv4-translated"},
      {v6("::ffff:0:10.0.0.1"), false, "IPv4-translated harmless"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label + " " + show(c.in));
    EXPECT_EQ(isBlockedMetadataIP(c.in), c.want);
  }
}

// The address may come with or without a port. The bare fe80::1 row matters because its last colon
// must not be taken for a port separator. Text that cannot be read as a standard numeric address
// is let through, including the empty string and an address with a zone.
TEST(CheckConnectAddress, Table) {
  const struct {
    std::string address;
    bool refused;
  } cases[] = {
      {"169.254.169.254:80", true},
      {"[fd00:ec2::254]:443", true},
      {"[::ffff:100.100.100.200]:80", true},
      {"[fe80::1]:80", true},
      {"[64:ff9b::a9fe:a9fe]:80", true},
      {"169.254.169.254", true},
      {"fe80::1", true},
      {"203.0.113.10:443", false},
      {"127.0.0.1:8080", false},
      {"[::1]:80", false},
      // Only the standard reading: the dialer's address is always numeric.
      {"0xA9FEA9FE:80", false},
      {"[fe80::1%eth0]:80", false},
      {"", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.address);
    const auto r = checkConnectAddress("tcp", c.address, nullptr);
    EXPECT_EQ(!r.ok(), c.refused);
    if (!r.ok()) {
      // The text is the same for every refusal and does not include the address, so a change of
      // wording has to be made here as well.
      EXPECT_EQ(r.error(), "connection blocked: target address is cloud metadata");
    }
  }
}

TEST(IsBlockedProxyTarget, LiteralsAndNames) {
  const struct {
    std::string url;
    bool blocked;
  } cases[] = {
      {"http://169.254.169.254/latest/meta-data/", true},
      {"http://169.254.169.254./", true},
      {"http://169.254.169.254:8080/", true},
      {"https://2852039166/", true},
      {"http://0xA9FEA9FE/", true},
      {"http://0251.0376.0251.0376/", true},
      {"http://0xa9.0xfe.0xa9.0xfe/", true},
      {"http://169.254.43518/", true},
      {"http://169.16689662/", true},
      {"http://1684301000/", true},
      {"http://0xA83F8110/", true},
      {"http://[::ffff:169.254.169.254]/", true},
      {"http://[::ffff:a9fe:a9fe]/", true},
      {"http://[::169.254.169.254]/", true},
      {"http://[fd00:ec2:0:0:0:0:0:254]/", true},
      {"http://[fe80::1]/", true},
      {"http://[64:ff9b::a9fe:a9fe]/", true},
      {"http://[2002:a9fe:a9fe::1]/", true},
      {"http://[::ffff:0:a9fe:a9fe]/", true},
      {"http://METADATA.GOOGLE.INTERNAL/", true},
      {"http://metadata.google.internal./computeMetadata/v1/", true},
      {"http://metadata/", true},
      {"http://Metadata.Goog/", true},
      {"http://instance-data/", true},
      {"http://instance-data.ec2.internal/", true},
      {"http://user:pw@169.254.169.254/", true},
      {"http://127.0.0.1@169.254.169.254/", true},
      // White space around the host is Unicode white space, written
      // plainly or as the escapes of its UTF-8 bytes.
      {"http://169.254.169.254\xC2\xA0/", true},
      {"http://\xE3\x80\x80metadata.google.internal/", true},
      {"http://169.254.169.254%C2%A0/", true},
      {"http://[::1]/", false},
      {"http://[::]/", false},
      {"http://127.0.0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://192.168.1.1/", false},
      {"http://[::0.0.0.2]/", false},
      {"http://169.254.169.254@127.0.0.1/", false},
      {"HTTP://127.0.0.1:9921/x?y#z", false},
      // Not an address and not a name that resolves: not blocked here; the
      // connect-time hook still judges whatever is connected.
      {"http://0b10101001.254.169.254/", false},
      {"http://1.2.3.4.5/", false},
      {"http://256.1.1.1/", false},
      {"http://metadata.google.internal.evil.invalid/", false},
      {"http://no-such-host.invalid/", false},
      {"http://localhost/", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isBlockedProxyTarget(c.url), c.blocked);
  }
}

// Where the client's URL parser would accept more than the rules allow,
// the URL is refused; what it accepts otherwise is judged by the host it
// will really connect to.
TEST(IsBlockedProxyTarget, ParserCornerCases) {
  const struct {
    // A std::string rather than a character pointer, so that a row can carry a NUL byte in the
    // middle of the host.
    std::string url;
    bool blocked;
    std::string label;
  } cases[] = {
      {"", true, "empty"},
      {"/relative/path", true, "relative"},
      {"http:", true, "scheme only"},
      {"http://", true, "empty authority"},
      {"http://:8080/", true, "authority with only a port"},
      {"http:/127.0.0.1/", true, "one slash: no authority"},
      {"http:///127.0.0.1/", true, "three slashes: empty authority"},
      {"http:127.0.0.1/", true, "no slashes"},
      {"http://%31%32%37.0.0.1/", true, "ASCII written as percent-escapes"},
      {"http://exa%6Dple.invalid/", true, "one escaped ASCII letter"},
      {"http://%7f.invalid/", true, "escaped control character"},
      {"http://[fe80::1%25eth0]/", true, "zone"},
      {"http://[::1%25lo]/", true, "zone on a harmless address"},
      {"http://%E2%98%83.invalid/", false, "escaped non-ASCII is allowed"},
      {"http://169.254.169.254%2e/", true, "escaped trailing dot"},
      {"http://127.0.0.1\\@169.254.169.254/", true, "backslash stays in the authority"},
      {" http://127.0.0.1/", true, "leading blank"},
      {"http://127.0.0.1 /", true, "blank in the host"},
      {"http://[::1]:80:80/", true, "two ports"},
      {"http://[::1/", true, "unclosed bracket"},
      {std::string("http://127.0.0.1\0.169.254.169.254/", 35), true, "NUL byte"},
      {"file:///etc/passwd", true, "file without a host"},
      {"mailto:x@169.254.169.254", true, "no authority"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label + ": " + c.url);
    EXPECT_EQ(isBlockedProxyTarget(c.url), c.blocked);
  }
}

// What can be judged where nothing may wait: every address notation, the
// table and an absent host, each as the whole screening judges it; only a
// name is left for the lookup.
TEST(IsBlockedWithoutLookup, LeavesOnlyNamesToTheLookup) {
  // Names the three states of the optional result: false is passes, true is blocked, and no value
  // means the host still needs a lookup.
  enum Verdict { passes, blocked, lookup };
  const struct {
    std::string url;
    Verdict want;
  } cases[] = {
      {"http://169.254.169.254:8080/", blocked},
      {"http://0251.0376.0251.0376/", blocked},
      {"http://169.16689662/", blocked},
      {"http://[::ffff:a9fe:a9fe]/", blocked},
      {"http://[fe80::1]/", blocked},
      {"http://METADATA.GOOGLE.INTERNAL./", blocked},
      {"http://instance-data/", blocked},
      {"http:/127.0.0.1/", blocked},
      {"http://%31%32%37.0.0.1/", blocked},
      {"http://127.0.0.1:9921/x", passes},
      {"http://2130706433/", passes},
      {"http://[::1]/", passes},
      {"http://[::0.0.0.2]/", passes},
      {"http://localhost/", lookup},
      {"file://localhost/etc/passwd", lookup},
      {"http://0b10101001.254.169.254/", lookup},
      {"http://1.2.3.4.5/", lookup},
      {"http://metadata.google.internal.evil.invalid/", lookup},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    auto url = platform::ParsedURL::parse(c.url);
    ASSERT_TRUE(url.ok()) << url.error();
    const std::optional<bool> verdict = isBlockedWithoutLookup(*url, c.url);
    EXPECT_EQ(verdict ? (*verdict ? blocked : passes) : lookup, c.want);
    if (verdict) {
      // An early verdict must equal the full one, or the outcome would depend on which of the two
      // functions a caller uses. Rows left to the lookup are not compared, so this test sends no
      // queries for them.
      EXPECT_EQ(*verdict, isBlockedProxyTarget(c.url));
    }
  }
}

// A resolver that never answers must not hold the caller past the
// deadline, and the threads it ties up are bounded.
TEST(LookupWithDeadline, HungResolverIsBounded) {
  // Shared with the abandoned lookups, which may still be waking up when
  // the test has returned.
  struct Gate {
    std::mutex mutex;
    std::condition_variable released;
    // Read and written under mutex, unlike started, which is atomic because the lookups raise it
    // before taking the lock and the test reads it without one.
    bool release = false;
    std::atomic<int> started{0};
  };
  const auto gate = std::make_shared<Gate>();
  // These references are for the test body alone. The lambda below captures the shared pointer by
  // value instead, which keeps the gate alive for a lookup that outlasts the test.
  std::mutex &mutex = gate->mutex;
  std::condition_variable &released = gate->released;
  bool &release = gate->release;
  std::atomic<int> &started = gate->started;
  const platform::AddressLookup hang = [gate](const std::string &) {
    ++gate->started;
    std::unique_lock lock(gate->mutex);
    // The predicate covers spurious wake-ups and also a lookup that gets here after release was
    // set, which then returns without waiting for a notification it has missed.
    gate->released.wait(lock, [&] { return gate->release; });
    return platform::Result<platform::AddressList>(platform::AddressList{});
  };
  const auto first =
      platform::lookupWithDeadline("hung.invalid", std::chrono::milliseconds(50), hang);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "lookup hung.invalid: deadline exceeded");
  // Counting starts at 1 because the first lookup still occupies a place. After the loop, 1 +
  // (maxLookupsInFlight - 1) lookups are hanging and the limit is reached exactly.
  for (std::size_t i = 1; i < platform::maxLookupsInFlight; ++i)
    EXPECT_FALSE(
        platform::lookupWithDeadline("hung.invalid", std::chrono::milliseconds(1), hang).ok());
  // The long deadline separates refusal from expiry: a call that queued for a free place would
  // hold the test for up to 60 s and end with the other error text.
  const auto refused =
      platform::lookupWithDeadline("one.more.invalid", std::chrono::seconds(60), hang);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "lookup one.more.invalid: too many lookups in progress");
  {
    // Setting the flag under the mutex keeps the change from falling between a waiter's check and
    // its sleep, where the notification would be lost.
    const std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  // Once the hung lookups end, lookups run again.
  const platform::AddressLookup answer = [](const std::string &) {
    return platform::Result<platform::AddressList>(
        platform::AddressList{std::string("\x7f\0\0\1", 4)});
  };
  // The released lookups give up their places in their own time, so early attempts may still be
  // refused. With 10 ms between them, 500 attempts allow at least 5 s.
  for (int attempt = 0; attempt < 500; ++attempt) {
    auto r = platform::lookupWithDeadline("x.invalid", std::chrono::seconds(5), answer);
    if (r.ok()) {
      EXPECT_EQ(r->size(), 1u);
      // Had the refused call run its resolver, the count could exceed the limit. The answer lambda
      // does not touch the counter, so these retries leave it unchanged.
      EXPECT_LE(started.load(), static_cast<int>(platform::maxLookupsInFlight));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reached only when no attempt succeeded, since the first success returns from the test.
  ADD_FAILURE() << "lookups stayed refused after the hung ones ended";
}

} // namespace
