/*
 * Pins down what Normalize accepts, rewrites and refuses, and the words, input and JSON made from
 * a checked profile. Good() supplies a valid profile and the Normalize tests change chosen fields
 * of it, so a failure points at what was changed. Most table rows compare the full error text,
 * which makes a reworded message a failing test. The fallback resolver is state shared between the
 * tests.
 */
#include "xray/profile.hpp"

#include <gtest/gtest.h>

#include "core/hooks.hpp"
#include "core/json.hpp"

namespace quarn::xray {
namespace {

// Flow, network, security and fingerprint stay empty so that Normalize has to fill them. The MTU
// is 1420, not the default 1400, so a kept value can be told from a filled one. The key is exactly
// 43 characters, which the "short" and "padded" rows rely on.
Profile Good() {
  Profile p;
  p.Address = "8.8.4.4";
  p.Port = 443;
  p.UUID = "0b4e1c2a-1111-4a2b-9c3d-0123456789ab";
  p.PublicKey = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE";
  p.ShortID = "0a1b";
  p.ServerName = "www.example.com";
  p.DNS = {"9.9.9.9"};
  p.MTU = 1420;
  return p;
}

TEST(XrayProfile, GoodProfileGetsDefaults) {
  auto r = Good().Normalize();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Flow, "xtls-rprx-vision");
  EXPECT_EQ(r->Network, "tcp");
  EXPECT_EQ(r->Security, "reality");
  EXPECT_EQ(r->Fingerprint, "chrome");
  EXPECT_EQ(r->MTU, 1420);
  EXPECT_EQ(r->DNS, std::vector<std::string>{"9.9.9.9"});
}

// Each row changes one field of a good profile; `error` empty means it must pass.
struct Case {
  const char* name;
  void (*change)(Profile&);
  // The whole error text, or "long" for overlong server names, where NormalizeTable checks only
  // how the message begins.
  const char* error;
};

// Normalize stops at its first failing check and the other fields are good, so each message comes
// from the changed field. The NUL row passes the length 9 to the string constructor, which would
// otherwise stop at the NUL and leave the valid address 8.8.4.4.
const Case kCases[] = {
    {"address trimmed", [](Profile& p) { p.Address = "  8.8.4.4 "; }, ""},
    {"private address", [](Profile& p) { p.Address = "10.1.2.3"; },
     "xray: address \"10.1.2.3\" is not a public IPv4 address"},
    {"shared address space", [](Profile& p) { p.Address = "100.64.0.1"; },
     "xray: address \"100.64.0.1\" is not a public IPv4 address"},
    {"benchmark network", [](Profile& p) { p.Address = "198.18.0.1"; },
     "xray: address \"198.18.0.1\" is not a public IPv4 address"},
    {"reserved class E", [](Profile& p) { p.Address = "240.0.0.1"; },
     "xray: address \"240.0.0.1\" is not a public IPv4 address"},
    {"loopback", [](Profile& p) { p.Address = "127.0.0.1"; },
     "xray: address \"127.0.0.1\" is not a public IPv4 address"},
    {"public IPv6", [](Profile& p) { p.Address = "2606:4700::1111"; },
     "xray: address \"2606:4700::1111\" is not a public IPv4 address"},
    {"IPv4 in IPv6 form", [](Profile& p) { p.Address = "::ffff:8.8.4.4"; },
     "xray: address \"::ffff:8.8.4.4\" is not a public IPv4 address"},
    {"host name", [](Profile& p) { p.Address = "example.com"; },
     "xray: address \"example.com\" is not a public IPv4 address"},
    {"address with a quote", [](Profile& p) { p.Address = "a\"b\n"; },
     "xray: address \"a\\\"b\\n\" is not a public IPv4 address"},
    {"address with a NUL", [](Profile& p) { p.Address = std::string("8.8.4.4\0x", 9); },
     "xray: address \"8.8.4.4\\x00x\" is not a public IPv4 address"},
    {"port zero", [](Profile& p) { p.Port = 0; }, "xray: bad port 0"},
    {"port too big", [](Profile& p) { p.Port = 65536; }, "xray: bad port 65536"},
    {"port max", [](Profile& p) { p.Port = 65535; }, ""},
    {"uuid upper case", [](Profile& p) { p.UUID = "0B4E1C2A-1111-4A2B-9C3D-0123456789AB"; }, ""},
    {"uuid with blanks", [](Profile& p) { p.UUID = " 0b4e1c2a-1111-4a2b-9c3d-0123456789ab"; },
     "xray: bad uuid"},
    {"uuid without dashes", [](Profile& p) { p.UUID = "0b4e1c2a11114a2b9c3d0123456789abcdef"; },
     "xray: bad uuid"},
    {"flow in capitals", [](Profile& p) { p.Flow = "XTLS-RPRX-VISION"; },
     "xray: unsupported flow/network/security \"XTLS-RPRX-VISION\"/\"tcp\"/\"reality\""},
    {"network ws", [](Profile& p) { p.Network = "ws"; },
     "xray: unsupported flow/network/security \"xtls-rprx-vision\"/\"ws\"/\"reality\""},
    {"security tls", [](Profile& p) { p.Security = "tls"; },
     "xray: unsupported flow/network/security \"xtls-rprx-vision\"/\"tcp\"/\"tls\""},
    {"explicit defaults",
     [](Profile& p) {
       // The three fixed settings pass written out just as they do left empty; "firefox" shows
       // that the fingerprint is not held to its default.
       p.Flow = "xtls-rprx-vision";
       p.Network = "tcp";
       p.Security = "reality";
       p.Fingerprint = "firefox";
     },
     ""},
    {"public key short", [](Profile& p) { p.PublicKey.pop_back(); }, "xray: bad public key"},
    {"public key padded", [](Profile& p) { p.PublicKey.back() = '='; }, "xray: bad public key"},
    {"short id odd", [](Profile& p) { p.ShortID = "abc"; }, "xray: bad short id"},
    {"short id not hex", [](Profile& p) { p.ShortID = "zz"; }, "xray: bad short id"},
    {"short id too long", [](Profile& p) { p.ShortID = std::string(18, 'a'); },
     "xray: bad short id"},
    {"short id empty", [](Profile& p) { p.ShortID = ""; }, ""},
    {"server name one label", [](Profile& p) { p.ServerName = "localhost"; },
     "xray: bad server name \"localhost\""},
    {"server name trailing dot", [](Profile& p) { p.ServerName = "example.com."; },
     "xray: bad server name \"example.com.\""},
    {"server name leading hyphen", [](Profile& p) { p.ServerName = "-a.example.com"; },
     "xray: bad server name \"-a.example.com\""},
    {"server name IPv4", [](Profile& p) { p.ServerName = "1.2.3.4"; }, ""},
    {"server name 253",
     [](Profile& p) {
       p.ServerName = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                      std::string(63, 'c') + "." + std::string(61, 'd');
     },
     ""},
    {"server name 254",
     [](Profile& p) {
       // Three labels of 63, one of 62 and three dots make 254. Each label is within its limit, so
       // only the total length causes the refusal; the row above stops at 253 and passes.
       p.ServerName = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                      std::string(63, 'c') + "." + std::string(62, 'd');
     },
     "long"},
    {"server name label 64", [](Profile& p) { p.ServerName = std::string(64, 'a') + ".com"; },
     "long"},
    {"fingerprint upper", [](Profile& p) { p.Fingerprint = "Chrome"; },
     "xray: bad fingerprint \"Chrome\""},
    {"fingerprint one char", [](Profile& p) { p.Fingerprint = "c"; },
     "xray: bad fingerprint \"c\""},
};

TEST(XrayProfile, NormalizeTable) {
  for (const auto& c : kCases) {
    Profile p = Good();
    c.change(p);
    auto r = p.Normalize();
    std::string want = c.error;
    if (want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else if (want == "long") {
      // ASSERT, because the next line reads an error that exists only on failure. It ends the
      // whole test, so later rows are not tried.
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Text().starts_with("xray: bad server name \"")) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), want) << c.name;
    }
  }
}

TEST(XrayProfile, NormalizedFieldsAreCanonical) {
  Profile p = Good();
  p.Address = " 8.8.4.4\t";
  p.UUID = "0B4E1C2A-1111-4A2B-9C3D-0123456789AB";
  p.ShortID = "ABCDEF";
  // Unlike the user id and the short id, the server name keeps its letter case: Normalize checks
  // it without rewriting it.
  p.ServerName = "WWW.Example.COM";
  p.NodeID = "n-1";
  p.NodeCountry = "DE";
  auto r = p.Normalize();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Address, "8.8.4.4");
  EXPECT_EQ(r->UUID, "0b4e1c2a-1111-4a2b-9c3d-0123456789ab");
  EXPECT_EQ(r->ShortID, "abcdef");
  EXPECT_EQ(r->ServerName, "WWW.Example.COM");
  EXPECT_EQ(r->NodeID, "n-1");
  EXPECT_EQ(r->NodeCountry, "DE");
  // The original is left as it was.
  EXPECT_EQ(p.ShortID, "ABCDEF");
}

// 0 gives 1400 because it means unset, while -5 counts as a value and is raised to 1280. The
// limits 1280 and 1500 must come back unchanged.
TEST(XrayProfile, MtuClamps) {
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 1400}, {576, 1280}, {9000, 1500}, {1420, 1420}, {1280, 1280}, {1500, 1500}, {-5, 1280}};
  for (auto [in, want] : cases) {
    Profile p = Good();
    p.MTU = in;
    auto r = p.Normalize();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->MTU, want) << in;
  }
}

TEST(XrayProfile, DnsFiltering) {
  struct {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"192.168.1.1", "fe80::1%eth0", "dns.example.com", " 9.9.9.9 "}, {"9.9.9.9"}},
      {{"1.0.0.1", "8.8.8.8", "9.9.9.9", "149.112.112.112", "208.67.222.222"},
       {"1.0.0.1", "8.8.8.8", "9.9.9.9", "149.112.112.112"}},
      {{}, {"1.1.1.1"}},
      {{"10.0.0.1", "127.0.0.53", "fd00::1", "100.64.1.1"}, {"1.1.1.1"}},
      {{"2606:4700:4700:0000:0000:0000:0000:1111"}, {"2606:4700:4700::1111"}},
      {{"::ffff:8.8.8.8", "::ffff:10.0.0.1"}, {"::ffff:8.8.8.8"}},
      {{"2001:db8::53", "64:ff9b:1::1", "64:ff9b::1"}, {"64:ff9b::1"}},
      {{"2001:0:0:1:0:0:0:1"}, {"2001:0:0:1::1"}},
      {{"2001:db9:0:1:0:1:0:1"}, {"2001:db9:0:1:0:1:0:1"}},
  };
  for (const auto& c : cases) {
    Profile p = Good();
    p.DNS = c.in;
    auto r = p.Normalize();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->DNS, c.want) << (c.in.empty() ? "(empty)" : c.in.front());
  }
}

TEST(XrayProfile, DefaultResolverIsASetting) {
  // Must be in place before Normalize, which reads the setting when the filtered list comes out
  // empty. It must not outlast this test, because DnsFiltering expects 1.1.1.1.
  Override guard(FirstPublicResolver(), std::string("203.0.113.53"));
  Profile p = Good();
  p.DNS = {"10.0.0.1"};
  auto r = p.Normalize();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->DNS, std::vector<std::string>{"203.0.113.53"});
}

TEST(XrayProfile, PublicAddr) {
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", true},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"255.255.255.255", false},
      {"224.0.0.251", false},
      {"169.254.1.1", false},
      {"172.16.0.1", false},
      {"172.32.0.1", true},
      {"192.0.0.8", false},
      {"192.0.1.1", true},
      {"198.20.0.1", true},
      {"::", false},
      {"::1", false},
      {"ff02::1", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"2001:db8::1", false},
      {"2606:4700::1", true},
      {"::ffff:127.0.0.1", false},
      {"not an ip", false},
      {"08.8.8.8", false},
  };
  for (auto [ip, want] : cases) EXPECT_EQ(publicAddr(ip), want) << ip;
}

TEST(XrayProfile, ArgsWords) {
  Profile p = Good();
  p.ShortID = "";
  p.DNS = {"9.9.9.9", "2606:4700::1111"};
  auto r = p.Normalize();
  ASSERT_TRUE(r);
  EXPECT_EQ(Args(true, *r),
            (std::vector<std::string>{
                "up", "8.8.4.4", "443", "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE", "-",
                "www.example.com", "chrome", "1420", "9.9.9.9,2606:4700::1111", "1"}));
  // The user id travels apart from the words.
  EXPECT_EQ(HelperInput(*r), "0b4e1c2a-1111-4a2b-9c3d-0123456789ab\n");
  // Args does not check its profile, so the normalized copy can be edited directly to see a short
  // id replace the "-".
  r->ShortID = "0a1b";
  auto words = Args(false, *r);
  // Stops the test on a wrong count, since the indexing below could otherwise run past the end.
  ASSERT_EQ(words.size(), 10u);
  EXPECT_EQ(words[4], "0a1b");
  EXPECT_EQ(words[9], "0");
}

// A name counts in either letter case and with blanks around it, but only whole and followed by
// '='. In the commented line the "#" becomes part of the name, and the trailing X makes a
// different one.
TEST(XrayProfile, AwgProtocol) {
  EXPECT_EQ(AwgProtocol("[Interface]\nPrivateKey = x\nHeaderProtectionKey = abc\n"), "awg3.1");
  EXPECT_EQ(AwgProtocol("[Interface]\n  headerprotectionkey\t=abc"), "awg3.1");
  EXPECT_EQ(AwgProtocol("# HeaderProtectionKey = commented\n"), "awg2.0");
  EXPECT_EQ(AwgProtocol("[Interface]\nJc = 4\nH1 = 1\n"), "awg2.0");
  EXPECT_EQ(AwgProtocol("HeaderProtectionKeyX = 1\nHeaderProtectionKey\n"), "awg2.0");
  EXPECT_EQ(AwgProtocol(""), "awg2.0");
}

TEST(XrayProfile, JsonRoundTripKeepsKeyOrder) {
  auto r = Good().Normalize();
  ASSERT_TRUE(r);
  // Comparing the dumped text fixes the order of the keys and shows that nodeId and nodeCountry
  // are absent while empty.
  EXPECT_EQ(
      core::DumpJson(ToJson(*r), false),
      "{\"address\":\"8.8.4.4\",\"port\":443,\"uuid\":\"0b4e1c2a-1111-4a2b-9c3d-0123456789ab\","
      "\"flow\":\"xtls-rprx-vision\",\"network\":\"tcp\",\"security\":\"reality\","
      "\"publicKey\":\"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE\",\"shortId\":\"0a1b\","
      "\"serverName\":\"www.example.com\",\"fingerprint\":\"chrome\",\"dns\":[\"9.9.9.9\"],"
      "\"mtu\":1420}");
  Profile with = *r;
  with.NodeID = "n1";
  with.NodeCountry = "NL";
  Profile back;
  ASSERT_TRUE(FromJson(ToJson(with), back));
  EXPECT_EQ(back, with);
}

TEST(XrayProfile, FromJsonRefusesWrongTypes) {
  // Each text is valid JSON, so the refusal has to come from FromJson. 1e3 is a whole number but
  // is parsed as floating point, and 18446744073709551615 is an integer beyond int64_t.
  const char* bad[] = {
      R"({"port":"443"})",
      R"({"port":443.5})",
      R"({"port":1e3})",
      R"({"port":18446744073709551615})",
      R"({"dns":"9.9.9.9"})",
      R"({"dns":[1]})",
      R"({"address":7})",
      R"([1,2])",
      R"("text")",
  };
  for (const char* text : bad) {
    auto j = core::ParseJson(text);
    ASSERT_TRUE(j) << text;
    Profile p;
    EXPECT_FALSE(FromJson(*j, p)) << text;
  }
  // The null port keeps the 0 of a fresh profile, and the null DNS entry becomes an empty string
  // in its place. An MTU of -1 is read as it stands, because ranges are left to Normalize.
  auto j = core::ParseJson(R"({"port":null,"dns":[null,"9.9.9.9"],"other":{"x":1},"mtu":-1})");
  ASSERT_TRUE(j);
  Profile p;
  ASSERT_TRUE(FromJson(*j, p));
  EXPECT_EQ(p.Port, 0);
  EXPECT_EQ(p.MTU, -1);
  EXPECT_EQ(p.DNS, (std::vector<std::string>{"", "9.9.9.9"}));
}

}  // namespace
}  // namespace quarn::xray
