#include "core/netaddr.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarn::core {
namespace {

TEST(SplitHostPort, Table) {
  struct Case {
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
