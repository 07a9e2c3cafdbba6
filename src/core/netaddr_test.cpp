/*
 * Table tests for splitting "host:port" text and for the address range checks. Each row is run
 * through the public functions, and its text is attached to a failure so that the row can be told
 * apart. A row that should fail gives the exact error text, so the order in which SplitHostPort
 * makes its checks is pinned down too.
 */
#include "core/netaddr.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarn::core {
namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    // Owned here because the host and port that come back are views into this text.
    std::string in;
    std::string host, port;
    std::string error;  // empty: splits
  };
  const Case cases[] = {
      {"vpn.example.com:51820", "vpn.example.com", "51820", ""},
      {"192.0.2.1:443", "192.0.2.1", "443", ""},
      {"[2001:db8::1]:51820", "2001:db8::1", "51820", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"[::1]:", "::1", "", ""},
      {"", "", "", "missing port in address"},
      {"host", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1]x:80", "", "", "missing port in address"},
      {"2001:db8::1:80", "", "", "too many colons in address"},
      {"[::1]:80:90", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"a[b:80", "", "", "unexpected '[' in address"},
      {"a]b:80", "", "", "unexpected ']' in address"},
      {"[a]b]:80", "", "", "missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SplitHostPort(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

}  // namespace
}  // namespace quarn::core

namespace quarn::core {
namespace {

TEST(IpAddr, LoopbackAndPrefixes) {
  struct Case {
    const char* text;
    bool loopback, in10, in169_254, inFc7;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false},        {"127.255.0.9", true, false, false, false},
      {"128.0.0.1", false, false, false, false},       {"::1", true, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false}, {"::2", false, false, false, false},
      {"10.200.0.1", false, true, false, false},       {"169.254.3.4", false, false, true, false},
      {"169.255.3.4", false, false, false, false},     {"fd00::1", false, false, false, true},
      {"fe00::1", false, false, false, false},
  };
  for (const Case& c : cases) {
    auto a = IpAddr::Parse(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->IsLoopback(), c.loopback) << c.text;
    // The family test comes first because InPrefix compares raw bytes: an IPv6 address whose first
    // byte is 10 would match {10} as well.
    EXPECT_EQ(a->Is4() && a->InPrefix({10}, 8), c.in10) << c.text;
    EXPECT_EQ(a->Is4() && a->InPrefix({169, 254}, 16), c.in169_254) << c.text;
    EXPECT_EQ(!a->Is4() && a->InPrefix({0xfc}, 7), c.inFc7) << c.text;
  }
}

}  // namespace
}  // namespace quarn::core
