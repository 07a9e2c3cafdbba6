/*
 * The tests go from pure functions to live exchanges. Literal strings go through the parsers, the
 * URL check, the request builders and the address classifier; then Igd methods talk to FakeIgd
 * over loopback, NatState drives the same calls on a schedule, and discovery runs against the
 * fake's SSDP port. The Router fixture owns the fake, and Nat adds a NatState whose discovery
 * function hands back a record that points at it. Faults set on the fake stay until set to 0, and
 * its call log keeps growing, so the steps within a test depend on their order.
 */
#include "node/upnp.hpp"

#include <map>
#include <variant>

#include <gtest/gtest.h>

#include "fakes/upnp/fake_igd.hpp"

namespace quarn::node {
namespace {

using namespace std::chrono_literals;
using fakes::FakeIgd;

constexpr const char* kIP = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* kPPP = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// Builds a new deadline at each use, so the ten seconds bound one operation and not a whole test
// that makes several.
Context ctx() { return Context::Background().WithTimeout(10s); }

TEST(Upnp, ParseSSDP) {
  struct Case {
    std::string datagram;
    std::string want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n",
       "http://192.168.1.1:5000/rootDesc.xml"},
      {"HTTP/1.1 200 OK\r\n  Location :  http://10.0.0.1/d.xml  \r\n", "http://10.0.0.1/d.xml"},
      // The first Location line wins; the rest of the line keeps its colons.
      {"HTTP/1.1 200 OK\nlocation:http://a:1/x\nLOCATION: http://b/\n", "http://a:1/x"},
      {"HTTP/1.1 404 Not Found\r\nLOCATION: http://192.168.1.1/\r\n", ""},
      {"NOTIFY * HTTP/1.1\r\nLOCATION: http://192.168.1.1/\r\n", ""},
      {"HTTP/1.1 200 OK\r\nLOCATIONS: http://192.168.1.1/\r\n", ""},
      {"", ""},
  };
  // Refusal is an empty string, not an error. It covers a status other than 200, a NOTIFY start
  // line, a header name that merely begins with LOCATION, and an empty datagram.
  for (const auto& c : cases) EXPECT_EQ(parseSSDP(c.datagram), c.want) << c.datagram;
}

TEST(Upnp, LanURLTakesOnlyPrivateAndLinkLocalAddresses) {
  struct Case {
    std::string url;
    bool lan;
  } cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", true},
      {"http://10.1.2.3/", true},
      {"http://172.31.255.1/x", true},
      {"http://169.254.7.7:80/x", true},
      {"http://[fd00::1]:5000/x", true},
      {"http://[fe80::1]/x", true},
      {"http://[::ffff:192.168.1.1]/x", true},
      {"HTTP://192.168.1.1/x", true},
      // Loopback would let any LAN host steer the node to its own local services.
      {"http://127.0.0.1:8080/x", false},
      {"http://[::1]/x", false},
      {"http://0.0.0.0/x", false},
      {"http://172.32.0.1/x", false},
      {"http://8.8.8.8/x", false},
      {"http://100.64.0.1/x", false},
      {"http://router.lan/x", false},
      {"https://192.168.1.1/x", false},
      {"ftp://192.168.1.1/x", false},
      {"http://[fe80::1%25eth0]/x", false},
      {"//192.168.1.1/x", false},
      {"/rootDesc.xml", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lanURL(c.url).has_value(), c.lan) << c.url;
  // An IPv4-mapped IPv6 host comes back as plain IPv4, so both spellings of one router give the
  // same host.
  auto u = lanURL("http://[::ffff:192.168.1.1]:5000/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host.String(), "192.168.1.1");
  EXPECT_EQ(u->port, 5000);
  // Without a port in the URL the result carries 80, so callers need not handle a missing one.
  EXPECT_EQ(lanURL("http://192.168.1.1/x")->port, 80);
}

TEST(Upnp, XmlScanner) {
  // The name is matched without its prefix but with its case, so a:service, the self-closed
  // service and b:service count while SERVICE does not. The last service is never closed and is
  // dropped, which leaves three.
  const std::string doc =
      "<?xml version=\"1.0\"?><!-- note --><root><a:service x=\"1\"><t>one</t></a:service>"
      "<service/><SERVICE>no</SERVICE><b:service>\n two &amp; &lt;3&gt; &quot;&apos; "
      "</b:service><service>open";
  auto elems = xmlElems(doc, "service");
  ASSERT_EQ(elems.size(), 3u);
  EXPECT_EQ(elems[0], "<t>one</t>");
  EXPECT_EQ(elems[1], "");
  // xmlElems returns the raw inner text, with entities and white space kept, so that it can be
  // scanned again for nested elements. Trimming and unescaping are left to xmlText.
  EXPECT_EQ(elems[2], "\n two &amp; &lt;3&gt; &quot;&apos; ");
  EXPECT_EQ(xmlText(doc, "t"), "one");
  // Entities are decoded in one pass: &amp;amp; gives &amp; and not a bare ampersand. A second
  // pass would turn escaped text into markup.
  EXPECT_EQ(xmlText("<x>\n two &amp; &lt;3&gt; &quot;&apos;&amp;amp; </x>", "x"),
            "two & <3> \"'&amp;");
  EXPECT_EQ(xmlText(doc, "missing"), "");
  // The text runs to the closing tag of the same full name.
  EXPECT_EQ(xmlText("<u:a><a>in</a></u:a>", "a"), "<a>in</a>");
  // A tag cut off before its closing bracket counts as absent.
  EXPECT_EQ(xmlText("<a", "a"), "");
}

TEST(Upnp, ParseRootDesc) {
  // Relative control URLs resolve against this location, and its host is the one that a URLBase or
  // an absolute control URL must share. The port may differ, as the cases with 49000 and 81 show.
  const std::string loc = "http://192.168.1.1:5000/rootDesc.xml";
  struct Case {
    std::string name;
    std::string desc;
    std::optional<RootService> want;
  } cases[] = {
      {"relative control URL", FakeIgd::Description({{kIP, "/ctl/IPConn"}}),
       RootService{"http://192.168.1.1:5000/ctl/IPConn", kIP}},
      {"IP preferred to an earlier PPP",
       FakeIgd::Description({{kPPP, "/ppp"}, {"urn:x:service:WANIPConnection:2", "/ip"}}),
       RootService{"http://192.168.1.1:5000/ip", "urn:x:service:WANIPConnection:2"}},
      {"only PPP", FakeIgd::Description({{kPPP, "/ppp"}}),
       RootService{"http://192.168.1.1:5000/ppp", kPPP}},
      {"URLBase on the router's host",
       FakeIgd::Description({{kIP, "ctl"}}, "http://192.168.1.1:49000/base/"),
       RootService{"http://192.168.1.1:49000/base/ctl", kIP}},
      {"URLBase elsewhere is ignored",
       FakeIgd::Description({{kIP, "/ctl"}}, "http://192.168.1.9:49000/"),
       RootService{"http://192.168.1.1:5000/ctl", kIP}},
      {"absolute control URL, other port", FakeIgd::Description({{kIP, "http://192.168.1.1:81/c"}}),
       RootService{"http://192.168.1.1:81/c", kIP}},
      {"host name skipped, next service used",
       FakeIgd::Description({{kIP, "http://router.lan/c"}, {kPPP, "/ppp"}}),
       RootService{"http://192.168.1.1:5000/ppp", kPPP}},
      {"public control URL", FakeIgd::Description({{kIP, "http://203.0.113.5/c"}}), std::nullopt},
      {"loopback control URL", FakeIgd::Description({{kIP, "http://127.0.0.1:5000/c"}}),
       std::nullopt},
      {"another LAN host", FakeIgd::Description({{kIP, "http://192.168.1.20/c"}}), std::nullopt},
      {"no WAN service",
       FakeIgd::Description({{"urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3"}}),
       std::nullopt},
  };
  // Presence is compared before the fields. A case that expects no service ends at the continue,
  // since there is nothing to dereference on either side.
  for (const auto& c : cases) {
    auto got = parseRootDesc(c.desc, loc);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->ctl, c.want->ctl) << c.name;
    EXPECT_EQ(got->svc, c.want->svc) << c.name;
  }
  // The control path is a good one here, so the refusal comes from the location: a relative path
  // would inherit its loopback host.
  EXPECT_FALSE(parseRootDesc(FakeIgd::Description({{kIP, "/ctl"}}), "http://127.0.0.1/d.xml"));
}

TEST(Upnp, RequestsAsExactBytes) {
  // Arguments are written in the order given, and an empty value still gets its pair of tags. A
  // change in either shows up here as a byte difference.
  EXPECT_EQ(soapBody(kIP, "DeletePortMapping",
                     {{"NewRemoteHost", ""}, {"NewExternalPort", "51830"}, {"NewProtocol", "UDP"}}),
            "<?xml version=\"1.0\"?><s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>51830</NewExternalPort>"
            "<NewProtocol>UDP</NewProtocol></u:DeletePortMapping></s:Body></s:Envelope>");
  // The order of the three searches matters to the discovery test below, which compares the list
  // the fake received with this one.
  auto searches = searchRequests();
  ASSERT_EQ(searches.size(), 3u);
  EXPECT_EQ(searches[0],
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
            "MX: 2\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
  EXPECT_TRUE(searches[1].ends_with("ST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n\r\n"));
  EXPECT_TRUE(
      searches[2].ends_with("ST: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n\r\n"));
}

TEST(Upnp, ParseSOAP) {
  auto ok = parseSOAP(200, "<r>fine</r>");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "<r>fine</r>");
  // An absent code means the error came from the HTTP status alone. A fault needs a non-empty
  // errorCode: x7 is not a number and reads as 0, while an empty element falls back to "http 500".
  // The description is cut, here from 80 characters to 60.
  struct Case {
    long status;
    std::string body;
    std::string text;
    std::optional<int> code;
  } cases[] = {
      {500, FakeIgd::FaultBody(718, "ConflictInMappingEntry"),
       "upnp error 718 ConflictInMappingEntry", 718},
      // A fault counts whatever the status.
      {200, FakeIgd::FaultBody(725, "OnlyPermanentLeasesSupported"),
       "upnp error 725 OnlyPermanentLeasesSupported", 725},
      {500, FakeIgd::FaultBody(0, "") + "", "upnp error 0 ", 0},
      {500,
       "<errorCode>x7</errorCode><errorDescription>" + std::string(80, 'd') + "</errorDescription>",
       "upnp error 0 " + std::string(60, 'd'), 0},
      {500, "<errorCode></errorCode>", "upnp: http 500", std::nullopt},
      {404, "", "upnp: http 404", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parseSOAP(c.status, c.body);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(soapFaultCode(r.error()), c.code) << c.text;
  }
}

TEST(Upnp, ClassifyWAN) {
  struct Case {
    std::string ip;
    bool shared;
    bool priv;
  } cases[] = {
      {"100.64.1.2", true, false},      {"100.127.255.255", true, false},
      {"100.128.0.1", false, false},    {"192.168.0.2", false, true},
      {"10.9.9.9", false, true},        {"172.20.0.1", false, true},
      {"::ffff:10.0.0.1", false, true}, {"203.0.113.1", false, false},
      {"fd00::1", false, false},        {"not an address", false, false},
  };
  for (const auto& c : cases) {
    api::HomeNodeNAT rep;
    rep.ExternalIP = c.ip;
    classifyWAN(rep);
    EXPECT_EQ(rep.SharedAddressSpace, c.shared) << c.ip;
    EXPECT_EQ(rep.PrivateWAN, c.priv) << c.ip;
  }
}

// The router dialogue against the fake router on loopback: the router record is made
// directly, since discovery takes no loopback router.
class Router : public ::testing::Test {
 protected:
  // The LAN address becomes NewInternalClient in the mapping request. Passing an empty one stands
  // for a router towards which no local address was found.
  Igd Gateway(std::string lan = "192.168.1.5") const {
    return Igd{igd_.BaseUrl() + "/ctl", kIP, std::move(lan)};
  }
  // Lists one argument of each AddPortMapping call in the order sent, refused calls included. The
  // log runs from the start of the test, so later checks see the earlier attempts too. An argument
  // that was not sent makes at() throw.
  std::vector<std::string> Tried(const std::string& field) const {
    std::vector<std::string> out;
    for (auto& c : igd_.Calls("AddPortMapping")) out.push_back(c.args.at(field));
    return out;
  }
  FakeIgd igd_;
};

TEST_F(Router, AddMappingSendsTheActionAndHeaders) {
  ASSERT_TRUE(Gateway().addMapping(ctx(), 51820, 51820, 3600));
  auto calls = igd_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The header value includes its own double quotes around the service type, the # and the action
  // name.
  EXPECT_EQ(calls[0].soap_action,
            "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
  EXPECT_EQ(calls[0].content_type, "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(calls[0].body, soapBody(kIP, "AddPortMapping",
                                    {{"NewRemoteHost", ""},
                                     {"NewExternalPort", "51820"},
                                     {"NewProtocol", "UDP"},
                                     {"NewInternalPort", "51820"},
                                     {"NewInternalClient", "192.168.1.5"},
                                     {"NewEnabled", "1"},
                                     {"NewPortMappingDescription", "Quarn Home Box"},
                                     {"NewLeaseDuration", "3600"}}));
  // The fake keys its mappings by external port and stores the internal client and port as the
  // value.
  EXPECT_EQ(igd_.Mappings().at(51820), "192.168.1.5:51820");
}

TEST_F(Router, MapPortFaults) {
  // Faults map an external port to the code the fake answers for it; before is the external port
  // held earlier, with 0 for none. The candidates go up in tens from the first port, so faults on
  // 51820 and 51830 lead to 51840, and after 51860 the last fault is returned. Only 718 and 724
  // move on to the next port, and 725 repeats the same port with lease 0.
  struct Case {
    std::string name;
    std::map<int, int> faults;
    bool permanent_only;
    int64_t before;
    std::vector<std::string> ports;
    std::vector<std::string> leases;
    std::variant<int64_t, std::string> want;
  } cases[] = {
      {"first port free", {}, false, 0, {"51820"}, {"3600"}, int64_t{51820}},
      {"718 moves on",
       {{51820, 718}},
       false,
       0,
       {"51820", "51830"},
       {"3600", "3600"},
       int64_t{51830}},
      {"724 moves on",
       {{51820, 724}, {51830, 724}},
       false,
       0,
       {"51820", "51830", "51840"},
       {"3600", "3600", "3600"},
       int64_t{51840}},
      {"725 asks again with lease 0",
       {},
       true,
       0,
       {"51820", "51820"},
       {"3600", "0"},
       int64_t{51820}},
      {"the port mapped before first", {}, false, 51840, {"51840"}, {"3600"}, int64_t{51840}},
      {"another fault stops",
       {{51820, 718}, {51830, 501}},
       false,
       0,
       {"51820", "51830"},
       {"3600", "3600"},
       std::string("upnp error 501 Refused")},
      {"every port refused",
       {{51820, 718}, {51830, 718}, {51840, 718}, {51850, 718}, {51860, 724}},
       false,
       0,
       {"51820", "51830", "51840", "51850", "51860"},
       {"3600", "3600", "3600", "3600", "3600"},
       std::string("upnp error 724 Refused")},
  };
  for (const auto& c : cases) {
    // Each case gets its own fake, so faults and calls do not leak into the next one. It also
    // leaves the fixture's router untouched, which the last check of this test relies on.
    FakeIgd fresh;
    Igd g{fresh.BaseUrl() + "/ctl", kIP, "192.168.1.5"};
    for (auto [port, code] : c.faults) fresh.SetFault(port, code);
    fresh.SetPermanentOnly(c.permanent_only);
    auto got = g.mapPort(ctx(), 51820, c.before);
    std::vector<std::string> ports, leases;
    for (auto& call : fresh.Calls("AddPortMapping")) {
      ports.push_back(call.args.at("NewExternalPort"));
      leases.push_back(call.args.at("NewLeaseDuration"));
      // Moving on changes the external port alone. The router must still forward to the port the
      // node listens on, so the internal one stays 51820 on every attempt.
      EXPECT_EQ(call.args.at("NewInternalPort"), "51820") << c.name;
    }
    EXPECT_EQ(ports, c.ports) << c.name;
    EXPECT_EQ(leases, c.leases) << c.name;
    // The variant's type tells the outcome: a number is the external port finally mapped, a string
    // the exact error text.
    if (auto* port = std::get_if<int64_t>(&c.want)) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, *port) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), std::get<std::string>(c.want)) << c.name;
    }
  }
  auto nolan = Gateway("").mapPort(ctx(), 51820, 0);
  ASSERT_FALSE(nolan);
  EXPECT_EQ(nolan.error().Text(), "upnp: no LAN address towards the router");
  // The loop above used other fakes, so an empty log here proves that the missing LAN address is
  // caught before a request goes out.
  EXPECT_TRUE(igd_.Calls().empty());
}

TEST_F(Router, ExternalIP) {
  igd_.SetExternalIP("198.51.100.7");
  auto ip = Gateway().externalIP(ctx());
  ASSERT_TRUE(ip) << ip.error().Text();
  EXPECT_EQ(*ip, "198.51.100.7");
  // The answer is 51 characters long, a quote mark and 50 x. The error keeps the first 40, the
  // mark and 39 x, and escapes the mark so that it cannot be taken for the end of the quoted text.
  igd_.SetExternalIP("\"" + std::string(50, 'x'));
  auto bad = Gateway().externalIP(ctx());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "upnp: bad external address \"\\\"" + std::string(39, 'x') + "\"");
}

// Runs NatState against the fake router with a time chosen by the test, so twenty-minute steps
// need no waiting.
class Nat : public Router {
 protected:
  Nat()
      : nat_([this](const Context&) -> Result<Igd> {
          // Failed attempts count as well, which lets a test tell a new discovery from the reuse
          // of a router already known.
          ++discoveries_;
          if (!discoverable_) return Fail(Error("no UPnP router answered"));
          return Gateway();
        }) {}

  // Refreshes at `at` after the start, capturing what it prints.
  std::string RefreshAt(std::chrono::seconds at) {
    ::testing::internal::CaptureStdout();
    // The context is new for each refresh, while the time is the fixed start plus the offset.
    nat_.refresh(ctx(), 51820, start_ + at);
    return ::testing::internal::GetCapturedStdout();
  }

  std::chrono::system_clock::time_point start_ = std::chrono::system_clock::time_point{} + 1000h;
  bool discoverable_ = true;
  int discoveries_ = 0;
  // Declared last, so the flag and the counter that its discovery function uses are initialised
  // first, and it is destroyed before them and before the fake router in the base class.
  NatState nat_;
};

TEST_F(Nat, RefreshMapsAndReportsAtMostEveryTwentyMinutes) {
  // Before the first refresh there is no report at all, which differs from a report that holds an
  // error.
  EXPECT_FALSE(nat_.report());
  igd_.SetExternalIP("100.64.1.2");
  // Refusing the first port makes the mapped port differ from the local one, so the checks below
  // can tell the two apart.
  igd_.SetFault(51820, 718);
  EXPECT_EQ(RefreshAt(0s), "upnp: router maps UDP 51830 → 192.168.1.5:51820\n");
  api::HomeNodeNAT want;
  want.UPnP = true;
  want.ExternalIP = "100.64.1.2";
  want.SharedAddressSpace = true;
  want.UPnPMapped = true;
  want.MappedPort = 51830;
  EXPECT_EQ(nat_.report(), want);
  EXPECT_EQ(nat_.mappedPort(), 51830);

  // A heartbeat 5 s later does not talk to the router at all.
  const size_t calls = igd_.Calls().size();
  EXPECT_EQ(RefreshAt(5s), "");
  // 1199 s is the last whole second inside the interval; the refresh at 1200 s is the first that
  // reaches the router again.
  EXPECT_EQ(RefreshAt(1199s), "");
  EXPECT_EQ(igd_.Calls().size(), calls);

  // Twenty minutes on, the mapped port is renewed first and nothing is printed.
  igd_.SetFault(51820, 0);
  igd_.SetExternalIP("192.168.0.2");
  EXPECT_EQ(RefreshAt(1200s), "");
  // The first two tries belong to the first refresh. The renewal asks for 51830 straight away
  // although 51820 is free again by now, so peers that know the mapped port can keep using it.
  EXPECT_EQ(Tried("NewExternalPort"), (std::vector<std::string>{"51820", "51830", "51830"}));
  want.ExternalIP = "192.168.0.2";
  // The shared flag must go back to false: each refresh reports the current address only, and a
  // flag left from the earlier one would fail this comparison.
  want.SharedAddressSpace = false;
  want.PrivateWAN = true;
  EXPECT_EQ(nat_.report(), want);
  // The second refresh reused the router found by the first.
  EXPECT_EQ(discoveries_, 1);

  ::testing::internal::CaptureStdout();
  nat_.unmap();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  auto deletes = igd_.Calls("DeletePortMapping");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].args.at("NewExternalPort"), "51830");
  EXPECT_EQ(nat_.mappedPort(), 0);
  // With no port mapped, a second call sends nothing, so the number of deletions stays at one.
  nat_.unmap();
  EXPECT_EQ(igd_.Calls("DeletePortMapping").size(), 1u);
}

TEST_F(Nat, FailuresAreReportedAndRetriedTwentyMinutesLater) {
  discoverable_ = false;
  RefreshAt(0s);
  EXPECT_EQ(nat_.report()->Error, "no UPnP router answered");
  EXPECT_FALSE(nat_.report()->UPnP);
  // A failure is held for the full interval too: one minute later no new search is made.
  RefreshAt(60s);
  EXPECT_EQ(discoveries_, 1);

  // A router that stops answering the address query is forgotten.
  discoverable_ = true;
  igd_.SetActionFault("GetExternalIPAddress", 501);
  RefreshAt(1200s);
  // The first discovery gave no router, so this refresh had to search again. The third one below
  // has another cause: the failed address query dropped the router found here.
  EXPECT_EQ(discoveries_, 2);
  EXPECT_EQ(nat_.report()->Error, "upnp error 501 ActionFailed");
  igd_.SetActionFault("GetExternalIPAddress", 0);
  igd_.SetActionFault("AddPortMapping", 606);
  RefreshAt(2400s);
  EXPECT_EQ(discoveries_, 3);
  api::HomeNodeNAT want;
  // The address query succeeded before the mapping failed, so the report keeps the router and its
  // address and adds the error with a "mapping:" prefix.
  want.UPnP = true;
  want.ExternalIP = "203.0.113.1";
  want.Error = "mapping: upnp error 606 ActionFailed";
  EXPECT_EQ(nat_.report(), want);
  EXPECT_EQ(nat_.mappedPort(), 0);
  // The router stays known after a failed mapping.
  igd_.SetActionFault("AddPortMapping", 0);
  EXPECT_EQ(RefreshAt(3600s), "upnp: router maps UDP 51820 → 192.168.1.5:51820\n");
  EXPECT_EQ(discoveries_, 3);

  // The removal's failure is printed, and the port counts as unmapped either way.
  igd_.SetActionFault("DeletePortMapping", 714);
  ::testing::internal::CaptureStdout();
  nat_.unmap();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "upnp: removing the mapping failed: upnp error 714 ActionFailed\n");
  EXPECT_EQ(nat_.mappedPort(), 0);
}

TEST_F(Nat, LongErrorsAreCut) {
  igd_.SetActionFault("AddPortMapping", 0);
  // Each control byte is quoted as four.
  igd_.SetExternalIP(std::string(50, '\x01'));
  RefreshAt(0s);
  std::string quoted;
  // The 40 bytes kept become 160 characters, and with the 28 before them the text would be 188
  // long. The cut at 120 leaves 23 quoted bytes and no closing quote mark.
  for (int i = 0; i < 40; ++i) quoted += "\\x01";
  EXPECT_EQ(nat_.report()->Error, ("upnp: bad external address \"" + quoted).substr(0, 120));
}

// Discovery against an SSDP answerer on loopback: every location it names is refused
// before any request is made, so nothing leaves loopback.
TEST(UpnpDiscovery, SendsTheSearchesAndRefusesLocationsOffTheAnsweringHost) {
  FakeIgd igd;
  igd.SetLocations({igd.Location(),                           // loopback
                    "http://192.168.77.1:5000/rootDesc.xml",  // not the answering host
                    "http://203.0.113.9/rootDesc.xml",        // public
                    "http://router.lan/rootDesc.xml"});
  SsdpTarget target{"127.0.0.1", igd.SsdpPort(), 300ms, ""};
  auto got = discoverIGD(ctx(), target);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "no UPnP router answered");
  EXPECT_EQ(igd.Searches(), searchRequests());
  // The general error would look the same if a description had been fetched and then rejected. The
  // zero count shows that the refusal came first.
  EXPECT_EQ(igd.DescriptionGets(), 0u);

  // Asked directly, the location gives its own reason, which discovery replaces with its general
  // text. Host and sender agree here, so loopback alone is the cause.
  auto direct = igdFrom(ctx(), igd.Location(), *core::IpAddr::Parse("127.0.0.1"));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Text(), "upnp: location not on the LAN");
  EXPECT_EQ(igd.DescriptionGets(), 0u);
}

// A mesh unit, an old router or a hostile host answers the search as well: with the
// default gateway known only the gateway is asked for its description.
TEST(UpnpDiscovery, OnlyTheGatewaysAnswerIsTakenWhenItIsKnown) {
  struct Case {
    std::string sender;
    std::string gateway;
    bool taken;
  } cases[] = {
      {"192.168.1.1", "192.168.1.1", true},
      {"::ffff:192.168.1.1", "192.168.1.1", true},
      {"192.168.1.1", "::ffff:192.168.1.1", true},
      {"192.168.1.20", "192.168.1.1", false},
      {"10.0.0.1", "192.168.1.1", false},
      {"fe80::1", "192.168.1.1", false},
      {"192.168.1.20", "", true},
  };
  for (const auto& c : cases) {
    auto sender = core::IpAddr::Parse(c.sender);
    ASSERT_TRUE(sender) << c.sender;
    // An empty gateway string does not parse, and without a known gateway any sender is taken.
    // Mapped and plain IPv4 forms match in both directions, but the link-local fe80::1 does not
    // match an IPv4 gateway.
    EXPECT_EQ(answerTaken(*sender, core::IpAddr::Parse(c.gateway)), c.taken)
        << c.sender << " gateway " << c.gateway;
  }
}

TEST(UpnpDiscovery, EndsWithTheContext) {
  FakeIgd igd;
  igd.SetLocations({});
  // The context is cancelled before the call, so discovery must return at once and not sit out the
  // 60 s given below. The caller gets the same error as when nobody answers.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  auto got = discoverIGD(done, {"127.0.0.1", igd.SsdpPort(), 60s, ""});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "no UPnP router answered");
}

}  // namespace
}  // namespace quarn::node
