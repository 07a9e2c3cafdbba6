/*
 * Compares the complete rewritten card with the expected text, so a line that is lost, kept by
 * mistake or out of order fails the test. One long card goes through the rules for matching lines;
 * shorter ones cover line ends and the cards that yield no tunnel.
 */
#include "tunnels/cardtunnel.hpp"

#include <gtest/gtest.h>

namespace quarn::tunnels {
namespace {

TEST(CardTunnel, LeadsOnlyToThePortal) {
  // Lines are trimmed before they are matched, so the indented routing comment is dropped, while
  // "#quarn-routing" without the blank does not match the prefix and stays. DNS under [Peer] and
  // AllowedIPs under [Interface] stay too, as each rule applies to one section.
  const std::string card =
      "# quarn-signature: c1 k1 sig\n"
      "# quarn-card: v1\n"
      "# quarn-gateway: acme\n"
      "# quarn-portal: http://10.8.0.1:8080/\n"
      "# quarn-routing: split\n"
      "# quarn-killswitch: on\n"
      "# quarn-dns-servers: 10.8.0.53\n"
      "# quarn-dns-domains: corp.example\n"
      "# quarn-device: laptop\n"
      "  # quarn-routing: indented\n"
      "#quarn-routing: without the blank\n"
      "[Interface]\n"
      "PrivateKey = k\n"
      "Address = 10.8.0.2/24\n"
      "  DNS = 10.8.0.53\n"
      "dns=10.8.0.54\n"
      "# DNS = 1.1.1.1\n"
      "AllowedIPs = 10.0.0.0/8\n"
      "[Peer]\n"
      "PublicKey = p\n"
      "AllowedIPs = 0.0.0.0/0, ::/0\n"
      "  allowedips=10.0.0.0/8\n"
      "# AllowedIPs = 0.0.0.0/0\n"
      "DNS = 10.8.0.53\n"
      "Endpoint = gw.example:51820\n"
      "[ Peer ]\n"
      "AllowedIPs = 0.0.0.0/0";
  // Each AllowedIPs line is replaced where it stands, hence the two equal lines, and the result
  // ends with a line feed that the card lacked.
  const std::string want =
      "# quarn-signature: c1 k1 sig\n"
      "# quarn-card: v1\n"
      "# quarn-gateway: acme\n"
      "# quarn-portal: http://10.8.0.1:8080/\n"
      "# quarn-device: laptop\n"
      "#quarn-routing: without the blank\n"
      "[Interface]\n"
      "PrivateKey = k\n"
      "Address = 10.8.0.2/24\n"
      "# DNS = 1.1.1.1\n"
      "AllowedIPs = 10.0.0.0/8\n"
      "[Peer]\n"
      "PublicKey = p\n"
      "AllowedIPs = 10.8.0.1/32\n"
      "AllowedIPs = 10.8.0.1/32\n"
      "# AllowedIPs = 0.0.0.0/0\n"
      "DNS = 10.8.0.53\n"
      "Endpoint = gw.example:51820\n"
      "[ Peer ]\n"
      "AllowedIPs = 0.0.0.0/0\n";
  std::optional<std::string> got = ActivationTunnel(card);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);
}

TEST(CardTunnel, KeepsLineEndsAndNeedsADeclaredPortal) {
  const std::string crlf =
      "# quarn-gateway: acme\r\n# quarn-portal: http://010.008.000.001\r\n[Interface]\r\n"
      "Address = 10.8.0.2/24\r\nDNS = 10.8.0.1\r\n[Peer]\r\nAllowedIPs = 0.0.0.0/0\r\n";
  // Kept lines retain their CR, but the replaced line is built anew without one. The card's own
  // final line feed leaves an empty last line, so the result ends in two. The portal's padded
  // octets come out as 10.8.0.1.
  EXPECT_EQ(ActivationTunnel(crlf),
            "# quarn-gateway: acme\r\n# quarn-portal: http://010.008.000.001\r\n[Interface]\r\n"
            "Address = 10.8.0.2/24\r\n[Peer]\r\nAllowedIPs = 10.8.0.1/32\n\n");

  // The same card with its portal known only from DNS, or without the gateway comment.
  const std::string dns_only =
      "# quarn-gateway: acme\n[Interface]\nAddress = 10.8.0.2/24\nDNS = 10.8.0.1\n[Peer]\n"
      "AllowedIPs = 0.0.0.0/0\n";
  EXPECT_EQ(ActivationTunnel(dns_only), std::nullopt);
  EXPECT_EQ(ActivationTunnel("# quarn-portal: http://10.8.0.1/\n[Interface]\nAddress = "
                             "10.8.0.2/24\n[Peer]\nAllowedIPs = 0.0.0.0/0\n"),
            std::nullopt);
  // An empty card gives no value, not a text with a lone line feed.
  EXPECT_EQ(ActivationTunnel(""), std::nullopt);
}

}  // namespace
}  // namespace quarn::tunnels
