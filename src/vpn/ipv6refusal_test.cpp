/*
 * Checks which AllowedIPs values call for the IPv6 refusal, and that adding and then removing its
 * hook lines gives back the same profile.
 */
#include "vpn/ipv6refusal.hpp"

#include <string>

#include <gtest/gtest.h>

#include "vpn/adopt.hpp"
#include "vpn/helpers.hpp"
#include "vpn/samples_test.hpp"

namespace quarn::vpn {
namespace {

TEST(IPv6Refusal, OnlyATunnelOfAllIPv4WithoutIPv6RefusesIt) {
  struct Case {
    const char* allowed;
    bool refuses;
  };
  // The two /1 routes together cover all IPv4 yet expect false, because only a prefix length of 0
  // counts. "::0/0" shows that addresses are parsed, not compared as text.
  for (const Case& c :
       {Case{"0.0.0.0/0", true}, Case{"192.0.2.0/24, 0.0.0.0/0", true},
        Case{" 0.0.0.0/0 , fd00::/64", true}, Case{"0.0.0.0/0, ::/0", false},
        Case{"::/0, 0.0.0.0/0", false}, Case{"0.0.0.0/0,::0/0", false}, Case{"192.0.2.0/24", false},
        Case{"::/0", false}, Case{"0.0.0.0/1, 128.0.0.0/1", false}, Case{"", false}}) {
    SCOPED_TRACE(c.allowed);
    // The lower-case key also checks that the key is matched without regard to case.
    std::string conf =
        std::string("[Interface]\nPrivateKey = x\n[Peer]\nallowedips = ") + c.allowed + "\n";
    EXPECT_EQ(refusesIPv6(conf), c.refuses);
  }
  // A second peer's IPv6 default counts; a commented one does not.
  EXPECT_FALSE(refusesIPv6(std::string(kConf) + "\n[Peer]\nAllowedIPs = ::/0\n"));
  EXPECT_TRUE(refusesIPv6(std::string(kConf) + "# AllowedIPs = ::/0\n"));
}

TEST(IPv6Refusal, HookLinesComeAfterTheInterfaceLineAndGoAgainByteForByte) {
  const std::string refuse = "PostUp = " + StandbyHelperPath() + " refuse-ipv6";
  const std::string release = "PreDown = " + StandbyHelperPath() + " release-ipv6 || true";
  std::string with = withIPv6Refusal(kConf);
  EXPECT_EQ(with.substr(0, with.find("PrivateKey")),
            "[Interface]\n" + refuse + "\n" + release + "\n");
  // A second pass finds the lines and adds nothing.
  EXPECT_EQ(withIPv6Refusal(with), with);
  EXPECT_EQ(stripIPv6Refusal(with), kConf);
  EXPECT_EQ(RunningConf(with), kConf);
  // None of these holds a hook line, so the text comes back before any split or join, CRLF ends
  // included.
  for (const char* text : {"", "[Peer]\nAllowedIPs = 0.0.0.0/0", "[Interface]\r\nA = b\r\n"}) {
    EXPECT_EQ(stripIPv6Refusal(text), text);
  }
  EXPECT_EQ(withIPv6Refusal("[Peer]\nAllowedIPs = 0.0.0.0/0\n"),
            "[Peer]\nAllowedIPs = 0.0.0.0/0\n");
}

}  // namespace
}  // namespace quarn::vpn
