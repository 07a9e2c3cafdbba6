/*
 * Pins down which portal, if any, comes out of a profile's text. A table of whole profiles runs
 * through ResolvePortal, then a second test covers the gateway comment, comment values and the
 * portal's two address strings. Most rows build their text with profile(), so they show just the
 * lines under test; rows that vary the gateway comment or the line ends write out the full text.
 */
#include "gateway/discovery.hpp"

#include <gtest/gtest.h>

namespace quarn::gateway {
namespace {

// The gateway comment is fixed, so a refusal in a row built here comes from something else. Each
// argument must bring its own line ends; since `peer` closes the text, a row can use it to add a
// DNS line to the peer section or a second peer.
std::string profile(const std::string& comments, const std::string& iface,
                    const std::string& peer = "AllowedIPs = 10.8.0.0/24\n") {
  return "# quarn-gateway: acme\n" + comments + "[Interface]\nPrivateKey = k\n" + iface +
         "[Peer]\nPublicKey = p\n" + peer;
}

TEST(Discovery, ResolvePortalTable) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<Portal> want;
  };
  const std::string addr = "Address = 10.8.0.2/24\n";
  const std::vector<Case> cases = {
      {"declared with port and slash",
       profile("# quarn-portal: http://10.8.0.1:8080/\n", addr, "AllowedIPs = 0.0.0.0/0\n"),
       Portal{"10.8.0.1", 8080, true}},
      {"own address refused, DNS not tried",
       profile("# quarn-portal: http://10.8.0.2:8080/\n", addr + "DNS = 10.8.0.1\n"), std::nullopt},
      {"capital scheme, leading zeros, no port",
       profile("#   QUARN-PORTAL:   HTTP://010.008.000.001\n", "Address = 10.8.0.2/32\n"),
       Portal{"10.8.0.1", 80, true}},
      {"host name", profile("# quarn-portal: http://portal.acme:8080/\n", addr), std::nullopt},
      {"https", profile("# quarn-portal: https://10.8.0.1/\n", addr), std::nullopt},
      {"path", profile("# quarn-portal: http://10.8.0.1/api\n", addr), std::nullopt},
      {"user part", profile("# quarn-portal: http://u@10.8.0.1/\n", addr), std::nullopt},
      {"port 0", profile("# quarn-portal: http://10.8.0.1:0/\n", addr), std::nullopt},
      {"port 65536", profile("# quarn-portal: http://10.8.0.1:65536/\n", addr), std::nullopt},
      {"empty port", profile("# quarn-portal: http://10.8.0.1:/\n", addr), std::nullopt},
      {"two slashes", profile("# quarn-portal: http://10.8.0.1//\n", addr), std::nullopt},
      {"public address carried by the tunnel",
       profile("# quarn-portal: http://8.8.8.8/\n", addr, "AllowedIPs = 0.0.0.0/0\n"),
       std::nullopt},
      {"portal outside the tunnel", profile("# quarn-portal: http://10.9.0.1/\n", addr),
       std::nullopt},
      {"DNS: public first, then private",
       profile("", addr + "DNS = 1.1.1.1, 10.8.0.1\n", "AllowedIPs = 0.0.0.0/0\n"),
       Portal{"10.8.0.1", 8090, false}},
      {"DNS private but not routed", profile("", addr + "DNS = 192.168.1.1\n"), std::nullopt},
      {"empty portal comment falls back to DNS",
       profile("# quarn-portal:\n", addr + "DNS = 10.8.0.1\n"), Portal{"10.8.0.1", 8090, false}},
      {"carrier-grade range",
       profile("# quarn-portal: http://100.64.0.1:81\n", "Address = 100.64.0.2/32\n",
               "AllowedIPs = 100.64.0.0/10\n"),
       Portal{"100.64.0.1", 81, true}},
      {"both peers count",
       profile("# quarn-portal: http://172.16.5.5\n", addr,
               "AllowedIPs = 10.8.0.0/24\n[Peer]\nAllowedIPs = 172.16.5.0/24\n"),
       Portal{"172.16.5.5", 80, true}},
      {"DNS of a peer section does not count",
       profile("", addr, "AllowedIPs = 10.8.0.0/24\nDNS = 10.8.0.1\n"), std::nullopt},
      {"bad prefixes are skipped",
       profile("# quarn-portal: http://10.8.0.1\n",
               "Address = 10.8.0.2/33, fd00::2/64, 10.8.0.2/24x\n", "AllowedIPs = 10.8.0.0/24\n"),
       Portal{"10.8.0.1", 80, true}},
      {"not a gateway",
       "# quarn-portal: http://10.8.0.1/\n[Interface]\nAddress = 10.8.0.2/24\n[Peer]\n",
       std::nullopt},
      {"empty gateway value ends the search",
       "# quarn-gateway:\n# quarn-gateway: acme\n# quarn-portal: http://10.8.0.1/\n"
       "[Interface]\nAddress = 10.8.0.2/24\n",
       std::nullopt},
      {"CR LF",
       "#quarn-gateway: acme\r\n# quarn-portal: http://10.8.0.1:8080/\r\n"
       "[Interface]\r\nAddress = 10.8.0.2/24\r\n",
       Portal{"10.8.0.1", 8080, true}},
  };
  for (const Case& c : cases) {
    // Names the row in a failure; EXPECT_EQ lets the remaining rows still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolvePortal(c.text), c.want);
  }
  EXPECT_EQ(ResolvePortal(""), std::nullopt);
}

TEST(Discovery, CommentsAndAddresses) {
  EXPECT_TRUE(IsGatewayProfile("#quarn-gateway: acme"));
  EXPECT_TRUE(IsGatewayProfile("   #    QUARN-GATEWAY:   acme  \r"));
  // The first matching line decides: its value is blank, so the filled one below is not used.
  EXPECT_FALSE(IsGatewayProfile("# quarn-gateway:   \n# quarn-gateway: acme\n"));
  // Neither line counts: one lacks the hash sign, the other has a word before the key.
  EXPECT_FALSE(IsGatewayProfile("quarn-gateway: acme\n# x quarn-gateway: acme\n"));
  // Blanks inside the value stay, trailing ones go.
  EXPECT_EQ(commentValue("# quarn-gateway: a b \t\n", "quarn-gateway:"), "a b");

  Portal p{"10.8.0.1", 8080, true};
  EXPECT_EQ(p.HostPort(), "10.8.0.1:8080");
  EXPECT_EQ(p.URL(), "http://10.8.0.1:8080/");
}

}  // namespace
}  // namespace quarn::gateway
