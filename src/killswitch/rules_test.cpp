/*
 * Checks the generated nftables script, the start line, the argument parser and the resolution of
 * profile endpoints, largely by comparing exact text and error messages. Tests that need names
 * install a table-driven resolver for as long as its object lives; one test calls the system
 * resolver with localhost instead. Random profiles then check that nothing but plain addresses and
 * ports reaches the output. The last test loads the scripts into a real nft and needs root, so it
 * skips itself where the tools or rights are absent.
 */
#include "killswitch/rules.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "core/hooks.hpp"
#include "core/text.hpp"
#include "killswitch/hooks.hpp"
#include "kit/kit.hpp"

namespace quarn::killswitch {
namespace {

// A bad literal marks the test as failed but still returns a default address, since a fatal
// assertion cannot be used in a function that returns a value.
core::IpAddr ip(std::string_view s) {
  std::optional<core::IpAddr> a = core::IpAddr::Parse(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a.value_or(core::IpAddr());
}

// Gives a UDP endpoint unless the last argument is true.
Endpoint ep(std::string_view addr, uint16_t port, bool tcp = false) {
  return Endpoint{ip(addr), port, tcp};
}

// The expected script is written out in full rather than built from the constants in the header,
// so a changed name, priority or line order shows up as a difference here.
const char* kSample =
    "table inet quarn_killswitch\n"
    "delete table inet quarn_killswitch\n"
    "table inet quarn_killswitch {\n"
    "\tchain output {\n"
    "\t\ttype filter hook output priority -10; policy drop;\n"
    "\t\toifname \"lo\" accept\n"
    "\t\toifname \"quarn\" accept\n"
    "\t\tip daddr 198.51.100.7 udp dport 51820 accept\n"
    "\t\tip6 daddr 2001:db8::5 tcp dport 443 accept\n"
    "\t\tudp sport 68 udp dport 67 accept\n"
    "\t\tudp sport 546 udp dport 547 accept\n"
    "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, "
    "mld-listener-report, mld2-listener-report } accept\n"
    "\t\tip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } meta l4proto "
    "{ tcp, udp } th dport 53 drop\n"
    "\t\tip6 daddr { fe80::/10, fc00::/7 } meta l4proto { tcp, udp } th dport 53 drop\n"
    "\t\tip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, "
    "255.255.255.255 } accept\n"
    "\t\tip6 daddr { fe80::/10, fc00::/7, ff00::/8 } accept\n"
    "\t\tdrop\n"
    "\t}\n"
    "}\n";

TEST(Rules, SampleScriptByteForByte) {
  // The IPv6 endpoint is passed first but expected second, so this also covers the grouping by
  // family.
  EXPECT_EQ(Rules({ep("2001:db8::5", 443, true), ep("198.51.100.7", 51820)}), kSample);
  EXPECT_EQ(RemoveRules(), "table inet quarn_killswitch\ndelete table inet quarn_killswitch\n");
  // The removal has to lead the script. The nft test relies on this too when it cuts that many
  // characters off the front.
  EXPECT_TRUE(std::string(kSample).starts_with(RemoveRules()));
}

TEST(Rules, SortedByTextIPv4First) {
  // The input order differs from the expected one. Comparison is by characters and not by number,
  // so .10 is wanted before .7, and the IPv6 line last although its text would sort between the
  // others.
  std::string s = Rules({ep("2001:db8::1", 1), ep("198.51.100.7", 51820),
                         ep("198.51.100.10", 51820), ep("203.0.113.1", 9)});
  size_t a = s.find("ip daddr 198.51.100.10 udp dport 51820");
  size_t b = s.find("ip daddr 198.51.100.7 udp dport 51820");
  size_t c = s.find("ip daddr 203.0.113.1 udp dport 9");
  size_t d = s.find("ip6 daddr 2001:db8::1 udp dport 1");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);

  std::string empty = Rules({});
  EXPECT_EQ(empty.find("dport 51820"), std::string::npos);
  // With no endpoints the fixed lines must all remain. The last string runs to the end of the
  // script, which pins the final accepts, the closing drop and the braces in that order.
  for (const char* want : {"oifname \"lo\" accept", "oifname \"quarn\" accept",
                           "udp sport 68 udp dport 67", "icmpv6 type", "th dport 53 drop",
                           "255.255.255.255 } accept\n\t\tip6 daddr { fe80::/10, fc00::/7, "
                           "ff00::/8 } accept\n\t\tdrop\n\t}\n}\n"}) {
    EXPECT_NE(empty.find(want), std::string::npos) << want;
  }
}

TEST(Rules, AddressForms) {
  struct Case {
    std::string in;
    std::optional<std::string> text;  // String() of the parsed address
  };
  const std::vector<Case> cases = {
      {"198.51.100.7", "198.51.100.7"},
      {"2001:DB8:0:0:0:0:0:5", "2001:db8::5"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::1%eth0", std::nullopt},
      {"fe80::1%25;reboot", std::nullopt},
      {"010.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {std::string("1.2.3.4\0;id", 11), std::nullopt},
      {"1.2.3.4;id", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<core::IpAddr> a = core::IpAddr::Parse(c.in);
    ASSERT_EQ(a.has_value(), c.text.has_value()) << c.in;
    if (a) {
      EXPECT_EQ(a->String(), *c.text);
    }
  }
  // A mapped address equals the plain IPv4 one only after Unmap; the parser cases below expect
  // that form from ParseArgs.
  EXPECT_EQ(ip("::ffff:198.51.100.7").Unmap(), ip("198.51.100.7"));
  EXPECT_EQ(ep("198.51.100.7", 51820).String(), "198.51.100.7:51820");
  // The brackets keep the colons of the address apart from the one before the port. TCP is marked
  // by a suffix, UDP by its absence.
  EXPECT_EQ(ep("2001:db8::5", 443, true).String(), "[2001:db8::5]:443/tcp");
  EXPECT_EQ(ep("2001:db8::5", 443, true).portArg(), "443/tcp");
}

TEST(Rules, ParseArgsTable) {
  struct Case {
    std::vector<std::string> words;
    std::string err;  // empty: success
    std::vector<Endpoint> want;
  };
  std::vector<std::string> many;
  // Seventeen pairs, one more than the parser takes.
  for (int i = 0; i < 17; ++i) {
    many.push_back("198.51.100." + std::to_string(i + 1));
    many.push_back("51820");
  }
  // The words come without the leading "on". Leading zeros in a port are accepted, so 00443 is
  // 443, while 65536 is the first number that no longer fits a port. Repeated pairs are kept, in
  // contrast to the profile lookup, which merges them. The last case shows that a good first pair
  // does not hide a bad second one.
  const std::vector<Case> cases = {
      {{"198.51.100.7", "443/tcp"}, "", {ep("198.51.100.7", 443, true)}},
      {{"::ffff:198.51.100.7", "51820"}, "", {ep("198.51.100.7", 51820)}},
      {{"2001:db8::5", "51820", "2001:db8::5", "51820"},
       "",
       {ep("2001:db8::5", 51820), ep("2001:db8::5", 51820)}},
      {{"198.51.100.7", "00443"}, "", {ep("198.51.100.7", 443)}},
      {{}, "expected <ip> <port> pairs", {}},
      {{"198.51.100.7"}, "expected <ip> <port> pairs", {}},
      {many, "at most 16 endpoints", {}},
      {{"0.0.0.0", "51820"}, "bad address \"0.0.0.0\"", {}},
      {{"::", "51820"}, "bad address \"::\"", {}},
      {{"fe80::1%eth0", "51820"}, "bad address \"fe80::1%eth0\"", {}},
      {{"vpn.example", "51820"}, "bad address \"vpn.example\"", {}},
      {{"198.51.100.7", "/tcp"}, "bad port \"\"", {}},
      {{"198.51.100.7", "tcp"}, "bad port \"tcp\"", {}},
      {{"198.51.100.7", "0"}, "bad port \"0\"", {}},
      {{"198.51.100.7", "65536"}, "bad port \"65536\"", {}},
      {{"198.51.100.7", "+443"}, "bad port \"+443\"", {}},
      {{"198.51.100.7", " 443"}, "bad port \" 443\"", {}},
      {{"198.51.100.7", "443/udp"}, "bad port \"443/udp\"", {}},
      {{"198.51.100.7", "1", "bad", "2"}, "bad address \"bad\"", {}},
  };
  for (const Case& c : cases) {
    Result<std::vector<Endpoint>> r = ParseArgs(c.words);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      // The assertion must come before the error is read, as a successful result holds none.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // Cutting 34 words to 32 leaves exactly sixteen pairs, the largest list that is accepted.
  many.resize(32);
  EXPECT_TRUE(ParseArgs(many).has_value());

  // Even an empty list yields the command word, though ParseArgs would refuse what is left after
  // it.
  EXPECT_EQ(Args({}), std::vector<std::string>{"on"});
  std::vector<Endpoint> three = {ep("198.51.100.7", 51820), ep("2001:db8::5", 443, true),
                                 ep("203.0.113.9", 1)};
  std::vector<std::string> words = Args(three);
  EXPECT_EQ(words, (std::vector<std::string>{"on", "198.51.100.7", "51820", "2001:db8::5",
                                             "443/tcp", "203.0.113.9", "1"}));
  // Without the command word, the remaining pairs must give back the same endpoints in the same
  // order.
  words.erase(words.begin());
  EXPECT_EQ(ParseArgs(words), three);
}

// A resolver that answers from a table and records what it was asked.
struct FakeResolver {
  // A name with an empty list is a lookup that succeeds with no address; a name that is not in the
  // map is a lookup that fails.
  std::map<std::string, std::vector<std::string>> answers;
  // Holds each query in order, repeated and failed ones included.
  std::vector<std::string> asked;
  // The lambda keeps a pointer to this object, so the object must stay where it is while the hook
  // is installed. Being the last member, the guard is destroyed first, while the map and the list
  // that the lambda uses still exist.
  Override<decltype(Hooks::lookupIP)> guard{
      hooks().lookupIP,
      [this](const Context&, const std::string& host) -> Result<std::vector<core::IpAddr>> {
        asked.push_back(host);
        auto it = answers.find(host);
        if (it == answers.end()) return Failf("lookup {}: no such host", host);
        std::vector<core::IpAddr> out;
        // Answers have to be valid address literals, since the parse result is used directly.
        for (const std::string& a : it->second) out.push_back(*core::IpAddr::Parse(a));
        return out;
      }};
};

TEST(Rules, ResolveEndpointsTable) {
  FakeResolver dns;
  dns.answers["dual.example"] = {"198.51.100.7", "2001:db8::7"};
  // Three answers make one endpoint: the mapped and the plain form are the same once unmapped, and
  // the unspecified address is left out.
  dns.answers["mapped.example"] = {"::ffff:203.0.113.5", "203.0.113.5", "0.0.0.0"};
  dns.answers["empty.example"] = {};
  // Twenty addresses, four above the limit, so that the list has to be cut.
  for (int i = 0; i < 20; ++i)
    dns.answers["many.example"].push_back("203.0.113." + std::to_string(i + 1));

  struct Case {
    std::string name;
    std::string text;
    std::string err;
    std::vector<Endpoint> want;
  };
  // Errors name the whole endpoint value first and then the part that was refused, with a double
  // quote inside a value escaped. A name that resolves to nothing is not an error by itself; the
  // profile fails because no endpoint is left. In the last case the first peer already fills the
  // list, yet the bad port of the second must still be reported.
  const std::vector<Case> cases = {
      {"two peers, one endpoint",
       "[Peer]\nEndpoint = 198.51.100.7:51820\n[Peer]\n  endpoint=198.51.100.7:51820  \n"
       "# Endpoint = 198.51.100.9:1\n",
       "",
       {ep("198.51.100.7", 51820)}},
      {"bracketed IPv6",
       "[Peer]\nEndpoint = [2001:db8::5]:51820\n",
       "",
       {ep("2001:db8::5", 51820)}},
      {"name with both families",
       "[Peer]\nEndpoint = dual.example:51820\n",
       "",
       {ep("198.51.100.7", 51820), ep("2001:db8::7", 51820)}},
      {"mapped answers become IPv4, unspecified ones are skipped",
       "[Peer]\nEndpoint = mapped.example:1\n",
       "",
       {ep("203.0.113.5", 1)}},
      {"at most sixteen", "[Peer]\nEndpoint = many.example:51820\n", "", {}},
      {"no endpoint", "[Interface]\nPrivateKey = a\n[Peer]\n", "no endpoint in the profile", {}},
      {"empty answer", "[Peer]\nEndpoint = empty.example:1\n", "no endpoint in the profile", {}},
      {"no port",
       "[Peer]\nEndpoint = 198.51.100.7\n",
       "endpoint \"198.51.100.7\": missing port in address",
       {}},
      {"unbracketed IPv6",
       "[Peer]\nEndpoint = 2001:db8::5:51820\n",
       "endpoint \"2001:db8::5:51820\": too many colons in address",
       {}},
      {"stray bracket",
       "[Peer]\nEndpoint = vpn]:1\n",
       "endpoint \"vpn]:1\": unexpected ']' in address",
       {}},
      {"port 0",
       "[Peer]\nEndpoint = 198.51.100.7:0\n",
       "endpoint \"198.51.100.7:0\": bad port \"0\"",
       {}},
      {"zone",
       "[Peer]\nEndpoint = [fe80::1%eth0]:51820\n",
       "endpoint \"[fe80::1%eth0]:51820\": bad address \"fe80::1%eth0\"",
       {}},
      {"unspecified literal",
       "[Peer]\nEndpoint = 0.0.0.0:51820\n",
       "endpoint \"0.0.0.0:51820\": bad address \"0.0.0.0\"",
       {}},
      {"shell characters",
       "[Peer]\nEndpoint = $(reboot);x:1\n",
       "endpoint \"$(reboot);x:1\": bad host \"$(reboot);x\"",
       {}},
      {"quotes and blanks",
       "[Peer]\nEndpoint = a \"b':1\n",
       "endpoint \"a \\\"b':1\": bad host \"a \\\"b'\"",
       {}},
      {"failed look-up",
       "[Peer]\nEndpoint = nowhere.example:1\n",
       "endpoint \"nowhere.example:1\": lookup nowhere.example: no such host",
       {}},
      {"a later error still fails",
       "[Peer]\nEndpoint = many.example:1\n[Peer]\nEndpoint = 198.51.100.7:99999\n",
       "endpoint \"198.51.100.7:99999\": bad port \"99999\"",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<Endpoint>> r = ResolveEndpoints(Context::Background(), c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // An empty expectation without an error stands for the case with too many answers, where only
    // the count is compared. It cannot be mistaken for an empty result, since a profile without
    // endpoints is an error.
    if (c.want.empty()) {
      EXPECT_EQ(r->size(), kMaxEndpoints);
    } else {
      EXPECT_EQ(*r, c.want);
    }
  }
  // Literal addresses never reach the resolver, nor do refused names.
  for (const std::string& h : dns.asked) {
    EXPECT_TRUE(h.ends_with(".example")) << h;
  }
  // The key matches in any case, a repeated value is listed once and a blank value is passed over.
  EXPECT_EQ(EndpointHostPorts("Endpoint = a:1\nENDPOINT = b:2\nEndpoint = a:1\nEndpoint =   \n"),
            (std::vector<std::string>{"a:1", "b:2"}));
}

// The tunnel start must reach what the block lets through: each host name becomes the
// first of its addresses that the block holds, the rest of the text stays as it was.
TEST(Rules, ResolvedEndpointsReplaceHostNames) {
  FakeResolver dns;
  dns.answers["v4.example"] = {"0.0.0.0", "198.51.100.7", "198.51.100.8"};
  dns.answers["v6.example"] = {"2001:db8::7", "198.51.100.9"};
  dns.answers["mapped.example"] = {"::ffff:203.0.113.5"};
  dns.answers["empty.example"] = {};
  // These sixteen addresses fill the list on their own, which leaves no room for a name that
  // follows.
  for (int i = 0; i < 16; ++i)
    dns.answers["many.example"].push_back("203.0.113." + std::to_string(i + 1));
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // The expected text differs from the input in the host part alone; line ends, blanks, key case
  // and comments must survive. A mapped literal stays as written, although the same address as an
  // answer to a name is written in IPv4 form. Names for which the list holds no address are left
  // in place.
  const std::vector<Case> cases = {
      {"IPv4 name, first usable address", "[Peer]\nEndpoint = v4.example:51820\nA = 1\n",
       "[Peer]\nEndpoint = 198.51.100.7:51820\nA = 1\n"},
      {"IPv6 in brackets", "[Peer]\nEndpoint = v6.example:443\n",
       "[Peer]\nEndpoint = [2001:db8::7]:443\n"},
      {"mapped answer as IPv4", "[Peer]\nEndpoint = mapped.example:1\n",
       "[Peer]\nEndpoint = 203.0.113.5:1\n"},
      {"key case, blanks and CRLF kept; every line of the name",
       "[Peer]\r\n  endPoint=v4.example:1  \r\n[Peer]\r\nEndpoint\t=\tv4.example:1\r\n",
       "[Peer]\r\n  endPoint=198.51.100.7:1  \r\n[Peer]\r\nEndpoint\t=\t198.51.100.7:1\r\n"},
      {"literals and comments untouched",
       "[Peer]\nEndpoint = [::ffff:1.2.3.4]:1\n# Endpoint = v4.example:1\n"
       "Endpoint = v4.example:2\n",
       "[Peer]\nEndpoint = [::ffff:1.2.3.4]:1\n# Endpoint = v4.example:1\n"
       "Endpoint = 198.51.100.7:2\n"},
      {"a name with no answer stays",
       "[Peer]\nEndpoint = empty.example:1\nEndpoint = v4.example:3\n",
       "[Peer]\nEndpoint = empty.example:1\nEndpoint = 198.51.100.7:3\n"},
      {"a name past the limit of the block stays",
       "[Peer]\nEndpoint = many.example:1\nEndpoint = v6.example:1\n",
       "[Peer]\nEndpoint = 203.0.113.1:1\nEndpoint = v6.example:1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Resolution> r = ResolveProfile(Context::Background(), c.text);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // Both functions must report the same endpoints for the same text, or the rules and the
    // rewritten profile could disagree.
    EXPECT_EQ(*ResolveEndpoints(Context::Background(), c.text), r->endpoints);
    std::string out = WithResolvedEndpoints(c.text, *r);
    EXPECT_EQ(out, c.want);
    // What the rewritten text names is held by the block (below its limit).
    if (r->endpoints.size() < kMaxEndpoints) {
      // Resolving the output once more looks up any name still in it. For empty.example that adds
      // nothing. The case with sixteen addresses is kept out by the limit, because its leftover
      // v6.example would now give addresses that the first list lacks.
      Result<std::vector<Endpoint>> again = ResolveEndpoints(Context::Background(), out);
      ASSERT_TRUE(again.has_value()) << again.error().Text();
      for (const Endpoint& e : *again) {
        EXPECT_NE(std::find(r->endpoints.begin(), r->endpoints.end(), e), r->endpoints.end())
            << e.String();
      }
    }
  }
  // No host name: the text comes back byte for byte.
  std::string literal = "[Peer]\nEndpoint = 198.51.100.7:1 \n";
  // The blank before the line end has to come back as well.
  EXPECT_EQ(WithResolvedEndpoints(literal, *ResolveProfile(Context::Background(), literal)),
            literal);
}

TEST(Rules, SystemResolverHonoursTheContext) {
  // A timeout of zero means the context is already done, so the call has to fail even for a name
  // that resolves at once.
  Context done = Context::Background().WithTimeout(std::chrono::seconds(0));
  Result<std::vector<core::IpAddr>> r = systemLookupIP(done, "localhost");
  ASSERT_FALSE(r.has_value());
  // The error has passed through Wrapf in systemLookupIP, so this also shows that added text does
  // not hide its kind.
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded));

  // localhost comes from the hosts file; no query leaves the machine.
  r = systemLookupIP(Context::Background().WithTimeout(std::chrono::seconds(5)), "localhost");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_FALSE(r->empty());
  for (const core::IpAddr& a : *r) {
    bool loopback = a.Is4() ? a.Bytes()[0] == 127 : a == *core::IpAddr::Parse("::1");
    EXPECT_TRUE(loopback) << a.String();
  }
}

TEST(Rules, HookLine) {
  EXPECT_EQ(HookPrefix(), "PreUp = /usr/libexec/quarn/quarn-killswitch ");
  // "PreUp = " takes 8 characters, the helper path 35 and the closing blank 1.
  EXPECT_EQ(HookPrefix().size(), 44u);
  // No "|| true": a failing helper stops the tunnel start.
  EXPECT_EQ(HookLine({ep("198.51.100.7", 51820)}),
            "PreUp = /usr/libexec/quarn/quarn-killswitch on 198.51.100.7 51820");

  // Whatever the profile says, the line holds only the helper, canonical addresses and
  // port words.
  FakeResolver dns;
  dns.answers["vpn.example"] = {"2001:db8::9", "198.51.100.1"};
  // regex_match has to cover the whole line, so trailing text fails. The final plus demands at
  // least one address and port pair.
  const std::regex safe(
      R"(PreUp = /usr/libexec/quarn/quarn-killswitch on( [0-9a-f.:]+ [0-9]+(/tcp)?)+)");
  // Usable hosts are mixed with ones that carry shell characters, zones, quotes or stray brackets,
  // so that a single text can hold both kinds.
  const std::vector<std::string> hosts = {"198.51.100.7",
                                          "[2001:db8::5]",
                                          "vpn.example",
                                          "[::ffff:1.2.3.4]",
                                          "fe80::1%eth0",
                                          "[fe80::1%;id]",
                                          "$(id)",
                                          "`id`",
                                          "a b",
                                          "'x'",
                                          "\"x\"",
                                          "0.0.0.0",
                                          "1.2.3.4;id",
                                          "x|y",
                                          "198.51.100.7\v",
                                          "\xC2\xA0vpn.example",
                                          "[2001:db8::5]\\"};
  const std::vector<std::string> ports = {"51820", "443", "0",     "$(id)", "1;id",
                                          "65535", "1 &", "00080", "2#x",   ""};
  // The separators matter as much as the values: a line break with a hash turns the next entry
  // into a comment, and a lone blank runs it into the value before.
  const std::vector<std::string> joins = {"\n", "\r\n", "\n# ", "\n\t", " ", "\n;"};
  // A fixed seed makes a failing round come up again when the same build is rerun.
  std::mt19937 rng(2);
  // Picks one entry with equal chance. The list must not be empty, because size() - 1 would wrap
  // around to the largest value.
  auto any = [&](const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  // Without endpoints the script consists of the fixed lines alone, so it serves as the list of
  // lines that need no further check.
  const std::string fixed = Rules({});
  const std::regex rule(R"(\t\tip6? daddr [0-9a-f.:]+ (udp|tcp) dport [0-9]+ accept)");
  int produced = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string text = "[Peer]\n";
    // Counts down to zero inclusive, which gives one to three entries: round 5 has 5 % 3 = 2 and
    // so adds three.
    for (int i = round % 3; i >= 0; --i) {
      text += "Endpoint = " + any(hosts) + ":" + any(ports) + any(joins);
    }
    Result<std::vector<Endpoint>> r = ResolveEndpoints(Context::Background(), text);
    // Refusing a text is a valid outcome here; what matters is the form of the output when one is
    // accepted.
    if (!r) continue;
    ++produced;
    std::string line = HookLine(*r);
    ASSERT_TRUE(std::regex_match(line, safe)) << line;
    // Every line is one of the fixed script's or an endpoint line of the safe form.
    const std::string rules = Rules(*r);
    for (std::string_view l : core::SplitLines(rules)) {
      // The added line break makes the match reach the end of a fixed line, so a line that is
      // merely the beginning of one still has to pass the pattern.
      if (fixed.find(std::string(l) + "\n") != std::string::npos) continue;
      ASSERT_TRUE(std::regex_match(std::string(l), rule)) << l;
    }
  }
  // Guards against a loop that checks nothing because nearly every text was refused.
  EXPECT_GT(produced, 100);
}

// A gateway marker with a value turns the block off, while a marker with nothing after the colon
// does not. The flag has to be true in either case.
TEST(Rules, Applies) {
  EXPECT_TRUE(Applies(true, "[Interface]\n"));
  EXPECT_FALSE(Applies(false, "[Interface]\n"));
  EXPECT_FALSE(Applies(true, "# quarn-gateway: acme\n[Interface]\n"));
  EXPECT_TRUE(Applies(true, "# quarn-gateway:\n[Interface]\n"));
}

// nft lists a priority by its name and the elements of an anonymous set in its own order.
std::string nftListing(std::string text) {
  // The function is run over both the listing and the generated text. Where the priority is
  // already given by name, nothing is found and the text stays as it is.
  const std::string prio = "priority -10;";
  if (size_t i = text.find(prio); i != std::string::npos) {
    text.replace(i, prio.size(), "priority filter - 10;");
  }
  std::string out;
  size_t pos = 0;
  while (true) {
    // The blank after the brace picks out sets such as "{ tcp, udp }"; the braces that open the
    // table and the chain are followed by a line break and are skipped.
    size_t open = text.find("{ ", pos);
    // A missing opening brace is passed on as a missing closing one, so a single test ends the
    // loop in both cases.
    size_t close = open == std::string::npos ? open : text.find(" }", open);
    if (close == std::string::npos) break;
    std::vector<std::string> items;
    std::string inner = text.substr(open + 2, close - open - 2);
    for (size_t b = 0;;) {
      size_t c = inner.find(", ", b);
      // For the last item c is npos and the length becomes huge; substr then stops at the end of
      // the string.
      items.push_back(inner.substr(b, c - b));
      if (c == std::string::npos) break;
      b = c + 2;
    }
    std::sort(items.begin(), items.end());
    // Copies up to and including the opening brace and its blank. Since pos moves to the closing "
    // }", that part is copied with the next stretch or by the final return.
    out += text.substr(pos, open + 2 - pos);
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    pos = close;
  }
  return out + text.substr(pos);
}

// The scripts against the real nft, in a network namespace of the test's own.
TEST(Rules, NftAcceptsAndLoadsTheScripts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (testkit::RunCommand({"sh", "-c", "command -v nft && command -v unshare"}).exit_code != 0) {
    GTEST_SKIP() << "nft or unshare is missing";
  }
  // Root alone may not be enough, for instance inside a container, so a namespace is made once as
  // a trial.
  if (testkit::RunCommand({"unshare", "-n", "true"}).exit_code != 0) {
    GTEST_SKIP() << "cannot make a network namespace";
  }
  // mkdtemp replaces the six X characters in place, which needs a writable array and not a string
  // literal.
  char tmpl[] = "/tmp/quarn-nft-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto write = [&](const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on file before nft
    // opens it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  };
  // Covers an empty set, one family at a time and both together, with UDP and TCP endpoints.
  const std::vector<std::vector<Endpoint>> sets = {
      {},
      {ep("198.51.100.7", 51820), ep("198.51.100.10", 51820)},
      {ep("2001:db8::5", 443, true)},
      {ep("2001:db8::5", 443, true), ep("198.51.100.7", 51820), ep("203.0.113.1", 80, true)},
  };
  for (const auto& set : sets) {
    std::string rules = write("rules.nft", Rules(set));
    std::string remove = write("remove.nft", RemoveRules());
    // Check, load twice (the second replaces the first), list, remove, list again.
    std::string script = "set -e; nft -c -f " + rules + "; nft -f " + rules + "; nft -f " + rules +
                         "; nft list table inet quarn_killswitch; nft -f " + remove +
                         "; ! nft list table inet quarn_killswitch 2>/dev/null; nft -f " + remove;
    // All steps run in one shell because the loaded table belongs to its network namespace and
    // goes away with it. Each set therefore starts with no tables, and the rules of the host are
    // not touched.
    testkit::CommandResult r = testkit::RunCommand({"unshare", "-n", "sh", "-c", script});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    // nft lists the table as it was written, without the two leading lines.
    std::string want = Rules(set).substr(RemoveRules().size());
    EXPECT_EQ(nftListing(r.out), nftListing(want));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarn::killswitch
