/*
 * Compares whole queries byte for byte and feeds the readers hand-built datagrams, so any change
 * in the wire layout shows up here.
 */
#include "vpn/dnswire.hpp"

#include <gtest/gtest.h>

namespace quarn::vpn {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(DnsWire, VersionBindQueryIsTheFixedThirtyBytes) {
  Bytes want = {0xbe, 0xef, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00, 7,    'v',  'e',  'r',  's',  'i',  'o',  'n',
                4,    'b',  'i',  'n',  'd',  0,    0x00, 0x10, 0x00, 0x03};
  EXPECT_EQ(dnsQuery(0xbeef), want);
}

TEST(DnsWire, AddressQueryAsksRecursivelyForTheName) {
  auto q = dnsAQuery(0x0102, "api.example.");
  ASSERT_TRUE(q);
  // The trailing dot of the name leaves no trace: after "example" comes the single zero that ends
  // the name.
  Bytes want = {0x01, 0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00, 3,    'a',  'p',  'i',  7,    'e',  'x',  'a',
                'm',  'p',  'l',  'e',  0,    0x00, 0x01, 0x00, 0x01};
  EXPECT_EQ(*q, want);
}

TEST(DnsWire, AddressQueryRefusesNamesThatCannotBeEncoded) {
  // The 64-byte label is one over its limit, and the 254-byte name is one over the limit for a
  // whole name.
  for (std::string name :
       {std::string(""), std::string("."), std::string("a..b"), std::string(".a"),
        std::string(64, 'x') + ".com", std::string(254, 'a')}) {
    EXPECT_FALSE(dnsAQuery(1, name)) << name;
  }
  // 63 bytes is the longest label allowed.
  EXPECT_TRUE(dnsAQuery(1, std::string(63, 'x') + ".com"));
}

TEST(DnsWire, ReplyTestLooksAtIdAndReplyBitOnly) {
  // 0x81 sets the reply bit and recursion desired; the low four bits of 0x05 are the refused code,
  // which the reply test must ignore.
  Bytes refused = {0x12, 0x34, 0x81, 0x05, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    Bytes d;
    uint16_t id;
    bool want;
  } cases[] = {
      {refused, 0x1234, true},
      {refused, 0x1235, false},
      {Bytes(refused.begin(), refused.end() - 1), 0x1234, false},         // 11 bytes
      {{0x12, 0x34, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, 0x1234, false},  // a query
      {dnsQuery(0x1234), 0x1234, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDNSReplyTo(c.d, c.id), c.want);

  auto h = parseDnsHeader(refused);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->id, 0x1234);
  EXPECT_TRUE(h->reply);
  EXPECT_EQ(h->rcode, kRcodeRefused);
  EXPECT_EQ(h->answers, 0);
  // Five bytes are short of the 12-byte header, so there is nothing to parse.
  EXPECT_FALSE(parseDnsHeader(Bytes(5, 0)));
}

}  // namespace
}  // namespace quarn::vpn
