/*
 * Feeds fixed command output and ready-made probe answers to the self-check's parsers and record
 * builder, then checks how a finished record and the service's answer become the sentence a user
 * reads. FakeProbes serves the tests of the record alone; FakeSystem replaces the commands, files
 * and clock beneath the real SysProbe, so it has to exist before those probes are asked. The dumps
 * from dumpWith derive each peer's numbers from its place, which shows by value which peer a test
 * got. The verdict table calls describeSelfTest directly with a result, a check and the rules
 * flag, and needs no system at all.
 */
#include "node/selfcheck.hpp"

#include <gtest/gtest.h>

#include "core/timefmt.hpp"
#include "node/fake_system_test.hpp"
#include "node/keys_test.hpp"
#include "node/selftest.hpp"

namespace quarn::node {
namespace {

using namespace std::chrono_literals;
using testing::FakeSystem;

// Probes answered from fields.
struct FakeProbes : SelfCheckSys {
  std::string gw, mac, lan, via;
  // Failing by default, so a test that sets no dump gets a record that is not listening and has no
  // peers.
  Result<std::string> dump = Fail(Error("exit status 1"));
  // The gateways lanIPFor was asked about, kept so that a test can also prove the lookup did not
  // happen.
  std::vector<std::string> lanAsked;
  std::string gatewayIP() override { return gw; }
  std::string gatewayMac() override { return mac; }
  std::string lanIPFor(const std::string& g) override {
    lanAsked.push_back(g);
    return lan;
  }
  std::string ourIface() override { return "quarnhome"; }
  std::string routeVia() override { return via; }
  Result<std::string> wgDump() override { return dump; }
  // Up by default, so a matching dump is enough to be listening, and a test lowers this flag to
  // show the link's part alone.
  bool up = true;
  bool rules = true;
  bool linkUp() override { return up; }
  bool tunnelRules() override { return rules; }
};

// Writes a dump whose peer i has the handshake 1700000000 + i and 100 + i bytes received: key3
// gets 1700000003 and 103. The bytes sent stay at 9, so a parser reading the wrong column is
// noticed.
std::string dumpWith(int64_t port, int peers) {
  std::string s = "privkey\tpubkey\t" + std::to_string(port) + "\toff\n";
  for (int i = 0; i < peers; ++i) {
    s += fmt::format("key{}\t(none)\t203.0.113.{}:5000\t10.99.77.{}/32\t{}\t{}\t9\toff\n", i, i, i,
                     1700000000 + i, 100 + i);
  }
  return s;
}

TEST(SelfCheck, ParseWgDump) {
  // The text is untidy on purpose: blanks before the interface line, a peer with "x" as its
  // received count and a line with too few columns.
  WgDumpInfo d = parseWgDump(
      "  priv\tpub\t51820\toff\n"
      "pk1\t(none)\t203.0.113.10:41000\t10.99.77.2/32\t1700000123\t4096\t8192\toff\n"
      "pk2\t(none)\t(none)\t10.99.77.3/32\t0\tx\t0\t25\n"
      "short\tline\n");
  EXPECT_EQ(d.listenPort, 51820);
  // The third value is the received count, not the sent one (8192 for pk1). The "x" becomes 0 and
  // keeps its peer, while the short line adds none.
  EXPECT_EQ(d.peers,
            (std::vector<api::HomeNodePeerStat>{{"pk1", 1700000123, 4096}, {"pk2", 0, 0}}));
  // A port that is not a number reads as 0, which callers such as waitListening take as not
  // listening.
  EXPECT_EQ(parseWgDump("priv\tpub\tnone\toff\n").listenPort, 0);
  EXPECT_EQ(parseWgDump("").listenPort, 0);
}

TEST(SelfCheck, SmallParsers) {
  EXPECT_EQ(parseIPRouteGet("9.9.9.9 via 192.168.77.1 dev h0 src 192.168.77.2 uid 0\n    cache\n"),
            "h0");
  EXPECT_EQ(parseIPRouteGet("unreachable 9.9.9.9\n"), "");
  // The carriage return goes with the second trim, after the cut at the line feed.
  EXPECT_EQ(firstLine("  wg v1  \r\nmore"), "wg v1");
  EXPECT_EQ(firstLine(std::string(100, 'v')), std::string(80, 'v'));
  // This is SHA-256 of no bytes at all, so a node without client peers still reports a full hash.
  EXPECT_EQ(appliedPeersHash({}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The keys are given with kB first. The hash must not depend on the order in which peers arrive,
  // otherwise the same set would look like a different one.
  EXPECT_EQ(appliedPeersHash({{kB, "b", "", ""}, {kA, "a", "", ""}}),
            "ce6d6e4960d6eed6a58fc73d456757ac72c13647750fe3ab31a2cf858f7981de");

  const std::vector<IfaceAddr> addrs{{"127.0.0.1", 8}, {"fd77::2", 64}, {"192.168.77.2", 24}};
  EXPECT_EQ(lanIPIn(addrs, "192.168.77.1"), "192.168.77.2");
  EXPECT_EQ(lanIPIn(addrs, "192.168.78.1"), "");
  EXPECT_EQ(lanIPIn(addrs, "router"), "");
  EXPECT_EQ(lanIPIn({{"::ffff:10.0.0.5", 104}}, "10.0.0.1"), "10.0.0.5");
}

TEST(SelfCheck, IsWGKey) {
  struct Case {
    std::string key;
    bool ok;
  };
  // A key is 32 bytes, 256 bits, while 43 Base64 characters carry 258, so the last character
  // before "=" must have its two low bits clear. "w" (48) and "0" (52) do, "B" (1) does not. The
  // other refusals are 43 or 45 characters, a missing "=", the URL alphabet's "-" and empty text.
  const Case cases[] = {
      {kA, true},
      {std::string(42, 'z') + "w=", true},
      {std::string(42, '+') + "0=", true},
      {std::string(42, 'A') + "B=", false},  // not a canonical 32-byte encoding
      {std::string(42, 'A') + "A", false},
      {std::string(43, 'A') + "A=", false},
      {std::string(42, 'A') + "AA", false},
      {std::string(41, 'A') + "-A=", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWGKey(c.key), c.ok) << c.key;
  // Blanks around the key are dropped before it is checked, and the trimmed form is what comes
  // back.
  EXPECT_EQ(probeKeyFrom(api::HomeNodeProbePeer{"  " + kB + " "}, {{kA, "a", "", ""}}), kB);
  // A key that a client already has is refused as the probe's, so one key cannot stand for two
  // peers.
  EXPECT_EQ(probeKeyFrom(api::HomeNodeProbePeer{kA}, {{kA, "a", "", ""}}), "");
  EXPECT_EQ(probeKeyFrom(api::HomeNodeProbePeer{"nope"}, {}), "");
  EXPECT_EQ(probeKeyFrom(std::nullopt, {}), "");
}

// One record is built from full answers, then single inputs are changed in turn. The changes add
// up: what an earlier step set in `p` or `in` still holds in the later ones.
TEST(SelfCheck, BuildFromTheProbes) {
  const auto now = std::chrono::system_clock::time_point{} + 1'700'000'000s;
  FakeProbes p;
  // Six peers more than the 64 a record holds, so the cut is exercised.
  p.dump = dumpWith(51820, 70);
  p.gw = "192.168.77.1";
  p.mac = "02:fc:00:00:00:05";
  p.lan = "192.168.77.2";
  p.via = "h0";
  SelfCheckInputs in;
  in.listenPort = 51820;
  in.probeKey = "key64";  // place 65 of the dump: beyond what is reported
  // 410 bytes with three control characters among them, to test the cleaning and the length limit
  // together.
  in.lastErr = std::string("bad\x01\nline\x7f") + std::string(400, 'x');
  in.lastErrT = now - 5s;
  in.now = now;
  api::HomeNodeSelfCheck c = buildSelfCheck(p, in);
  EXPECT_EQ(c.At, "2023-11-14T22:13:20Z");
  EXPECT_TRUE(c.Listening);
  ASSERT_EQ(c.Peers.size(), 64u);
  EXPECT_EQ(c.Peers[3], (api::HomeNodePeerStat{"key3", 1700000003, 103}));
  // The probe peer is looked up among the reported peers, so key64 counts as not installed
  // although the dump has it.
  EXPECT_FALSE(c.ProbePeerInstalled);
  EXPECT_EQ(c.DefaultRouteVia, "h0");
  EXPECT_FALSE(c.BehindVPN);
  EXPECT_EQ(c.GatewayIP, "192.168.77.1");
  EXPECT_EQ(c.GatewayMac, "02:fc:00:00:00:05");
  EXPECT_EQ(c.LanIP, "192.168.77.2");
  // The LAN address is looked up once, for the very gateway the probe gave.
  EXPECT_EQ(p.lanAsked, std::vector<std::string>{"192.168.77.1"});
  EXPECT_EQ(c.LastError.size(), 300u);
  // Each control character becomes one space: the \x01 and the line feed give the two after "bad",
  // the \x7f the one after "line".
  EXPECT_TRUE(c.LastError.starts_with("bad  line x"));
  EXPECT_EQ(c.LastErrorAt, "2023-11-14T22:13:15Z");

  in.probeKey = "key2";
  c = buildSelfCheck(p, in);
  EXPECT_TRUE(c.ProbePeerInstalled);
  EXPECT_EQ(c.ProbeLatestHandshake, 1700000002);

  // Another port than the state's, or no dump at all: not listening.
  in.listenPort = 51821;
  EXPECT_FALSE(buildSelfCheck(p, in).Listening);
  // Port 0 means the state names no port, and then whichever port the dump shows is accepted, here
  // 51820.
  in.listenPort = 0;
  EXPECT_TRUE(buildSelfCheck(p, in).Listening);
  // `wg show` reads a down interface as well: it listens only while up.
  p.up = false;
  EXPECT_FALSE(buildSelfCheck(p, in).Listening);
  p.up = true;
  p.dump = Fail(Error("Unable to access interface: No such device"));
  c = buildSelfCheck(p, in);
  EXPECT_FALSE(c.Listening);
  // A failed dump empties the peers and the probe's result too, so nothing of an earlier record
  // lingers.
  EXPECT_TRUE(c.Peers.empty());
  EXPECT_FALSE(c.ProbePeerInstalled);

  // No gateway: no LAN address asked for.
  p.gw = "";
  p.lanAsked.clear();
  EXPECT_EQ(buildSelfCheck(p, in).LanIP, "");
  EXPECT_TRUE(p.lanAsked.empty());
  // lastErrT is still set here: without an error text its time is left out as well.
  in.lastErr = "";
  EXPECT_EQ(buildSelfCheck(p, in).LastErrorAt, "");
}

TEST(SelfCheck, LinkFlagsAndTunnelRules) {
  // IFF_UP is the lowest bit: 0x1091 has it, 0x1090 does not. Text that is not hexadecimal to its
  // end counts as down, as "0x10g1" shows, even though its beginning would parse.
  const struct {
    const char* flags;
    bool up;
  } flags[] = {{"0x1091\n", true}, {"0x1090\n", false}, {"0x1", true},    {"", false},
               {"0x", false},      {"zz", false},       {"0x10g1", false}};
  for (const auto& c : flags) EXPECT_EQ(flagsUp(c.flags), c.up) << c.flags;

  // The DROP line names the same interface and stands before the accepts, so a check that stopped
  // at the first line for quarnhome would fail here.
  const std::string forward =
      "-P FORWARD ACCEPT\n"
      "-A FORWARD -i quarnhome -d 10.0.0.0/8 -j DROP\n"
      "-A FORWARD -i quarnhome -j ACCEPT\n"
      "-A FORWARD -o quarnhome -j ACCEPT\n";
  const std::string nat =
      "-P POSTROUTING ACCEPT\n-A POSTROUTING -s 10.99.77.0/24 -o h0 -j MASQUERADE\n";
  // Each refused case lacks one part or has it for another interface or network, since the tunnel
  // needs both directions and its own masquerade together.
  const struct {
    const char* name;
    std::string forward, nat;
    bool ok;
  } rules[] = {
      {"all there", forward, nat, true},
      {"no rules", "-P FORWARD ACCEPT\n", "-P POSTROUTING ACCEPT\n", false},
      {"one way only", "-A FORWARD -i quarnhome -j ACCEPT\n", nat, false},
      {"another interface's", "-A FORWARD -i wg0 -j ACCEPT\n-A FORWARD -o wg0 -j ACCEPT\n", nat,
       false},
      {"no masquerade", forward, "-P POSTROUTING ACCEPT\n", false},
      {"another network's", forward, "-A POSTROUTING -s 10.8.0.0/24 -o h0 -j MASQUERADE\n", false},
  };
  for (const auto& c : rules) EXPECT_EQ(hasTunnelRules(c.forward, c.nat), c.ok) << c.name;

  // The Linux probes read the link's flags, the forwarding switch and both tables.
  FakeSystem sys;
  // It takes no arguments, yet answers from the `sys` created just before it.
  SysProbe probes;
  EXPECT_FALSE(probes.linkUp());
  sys.PutInterface();
  EXPECT_TRUE(probes.linkUp());
  sys.output.Set("iptables -S FORWARD", {forward});
  // Both tables are complete from here on, so the next refusal can come from the forwarding switch
  // alone.
  sys.output.Set("iptables -t nat -S POSTROUTING", {nat});
  EXPECT_FALSE(probes.tunnelRules());  // forwarding off
  sys.files["/proc/sys/net/ipv4/ip_forward"] = "1\n";
  EXPECT_TRUE(probes.tunnelRules());
}

TEST(SelfCheck, BehindAnotherVpn) {
  struct Case {
    const char* via;
    bool behind;
  };
  // The name of the route's interface decides: the wg, tun, tailscale and zt names count as
  // another VPN. The node's own quarnhome does not, nor does an empty route.
  const Case cases[] = {{"wg0", true},        {"tun0", true},  {"tailscale0", true}, {"zt7", true},
                        {"quarnhome", false}, {"eth0", false}, {"", false},          {"h0", false}};
  for (const Case& c : cases) {
    FakeProbes p;
    p.via = c.via;
    EXPECT_EQ(buildSelfCheck(p, {}).BehindVPN, c.behind) << c.via;
  }
}

TEST(SelfCheck, FirewallSummary) {
  EXPECT_EQ(fwSummary(std::nullopt), "");
  EXPECT_EQ(fwSummary(api::HomeNodeFirewall{"none", false, false, false, true, false, ""}),
            "firewall: none off, exception ok");
  // The flags go by position: on, block-all, stealth, exception present, exception added just now.
  // The last field is the error, printed only when there is one.
  EXPECT_EQ(fwSummary(api::HomeNodeFirewall{"iptables", true, false, false, true, true, ""}),
            "firewall: iptables on, exception ok (added now)");
  EXPECT_EQ(fwSummary(api::HomeNodeFirewall{"nft", true, true, true, false, false, "add one"}),
            "firewall: nft on, block-all, stealth, exception MISSING, error: add one");
}

api::HomeSelfTestResult answer(const std::string& result, const std::string& state,
                               const std::string& code, const std::string& reason = "") {
  api::HomeSelfTestResult r;
  r.Result = result;
  // With all three texts empty the diagnosis stays unset, which differs from one with empty fields
  // and is the path the "direct" case takes.
  if (!state.empty() || !code.empty() || !reason.empty()) {
    r.Diagnosis = api::HomeDiagnosis{};
    r.Diagnosis->State = state;
    r.Diagnosis->ReasonCode = code;
    r.Diagnosis->Reason = reason;
  }
  return r;
}

// Sets just the three fields the verdict reads and leaves the rest of the record at its defaults.
api::HomeNodeSelfCheck check(bool listening, std::optional<api::HomeNodeFirewall> fw,
                             bool behind = false) {
  api::HomeNodeSelfCheck c;
  c.Listening = listening;
  c.Firewall = fw;
  c.BehindVPN = behind;
  return c;
}

TEST(SelfTest, Verdicts) {
  const api::HomeNodeFirewall open{"none", false, false, false, true, false, ""};
  const api::HomeNodeFirewall closed{"nft", true, false, false, false, false, "x"};
  // Fixed is set while the exception still counts as missing, which leads to the "try again" text.
  const api::HomeNodeFirewall fixed{"iptables", true, false, false, false, true, ""};
  const api::HomeNodeFirewall all{"ufw", true, true, false, false, false, ""};
  const std::string router = "The router at home does not allow connections from outside.";
  const std::string ready = "This computer is ready. The outside check is not available yet.";
  const std::string notSetUp =
      "The Home service is still setting up its tunnel. Check again in a minute.";
  const std::string unknown =
      "We couldn't confirm that your Home is reachable. Contact support if this continues.";
  struct Case {
    const char* name;
    std::optional<api::HomeSelfTestResult> result;
    std::optional<api::HomeNodeSelfCheck> check;
    SelfTestVerdict want;
    bool rules = true;  // the tunnel's forwarding rules are in place
  };
  // Several cases set two signals against each other to pin which wins: ready_relay beats the word
  // "blocked", a ready state drops the code double_nat, and a closed firewall comes before a VPN.
  // Where a case has a state, it must appear in the verdict even if the text was decided locally.
  const Case cases[] = {
      {"relay",
       answer("blocked", "ready_relay", "cgnat"),
       check(true, open),
       {"relay", "cgnat", "ready_relay", "Your Home is ready. Connected through a Quarn server."}},
      {"direct",
       answer("direct", "", ""),
       std::nullopt,
       {"direct", "", "", "Your Home is ready. Direct connection."}},
      {"ready without a word",
       answer("", "ready", "ok"),
       check(false, open),
       {"direct", "ok", "ready", "Your Home is ready. Direct connection."}},
      {"blocked ok",
       answer("blocked", "degraded", "ok"),
       check(true, open),
       {"blocked", "port_closed", "degraded", router}},
      {"blocked, old reason field",
       answer("blocked", "", "", "cgnat"),
       check(true, open),
       {"blocked", "cgnat", "",
        "Your home internet provider does not allow direct connections to your Home."}},
      {"checking",
       answer("unknown", "checking", "peer_pending"),
       check(true, open),
       {"pending", "peer_pending", "checking",
        "Still checking your Home. Run `sudo quarn node selftest` again in a minute."}},
      {"ready with another word",
       answer("maybe", "ready", "double_nat"),
       check(true, open),
       {"unavailable", "", "ready", ready}},
      {"other state, no code",
       answer("maybe", "degraded", ""),
       check(false, open),
       {"pending", "", "degraded",
        "The Home service is not running yet. It starts within a minute."}},
      {"other state with a code",
       answer("maybe", "degraded", "box_behind_vpn"),
       std::nullopt,
       {"blocked", "box_behind_vpn", "degraded",
        "This computer is connected to a VPN. Disconnect it so your Home can work."}},
      {"unknown code",
       answer("maybe", "degraded", "weird"),
       std::nullopt,
       {"blocked", "weird", "degraded", unknown}},
      {"firewall fixed",
       answer("blocked", "x", "firewall_blocked"),
       check(true, fixed),
       {"blocked", "firewall_blocked", "x",
        "The firewall on this computer blocked the connection. We fixed it, try again."}},
      {"firewall blocks all",
       answer("blocked", "x", "firewall_blocked"),
       check(true, all),
       {"blocked", "firewall_blocked", "x",
        "This computer blocks all incoming connections. Allow one exception in its firewall "
        "settings."}},
      {"firewall, no check",
       answer("blocked", "x", "firewall_blocked"),
       std::nullopt,
       {"blocked", "firewall_blocked", "x",
        "The firewall on this computer blocks the connection."}},
      // Without an answer from the service.
      {"no check",
       std::nullopt,
       std::nullopt,
       {"unavailable", "", "", "Could not run the self-test."}},
      {"not listening",
       std::nullopt,
       check(false, closed),
       {"pending", "", "", "The Home service is not running yet. It starts within a minute."}},
      {"behind a VPN",
       std::nullopt,
       check(true, std::nullopt, true),
       {"blocked", "box_behind_vpn", "",
        "This computer is connected to a VPN. Disconnect it so your Home can work."}},
      {"ready locally", std::nullopt, check(true, open), {"unavailable", "", "", ready}},
      {"listening without the tunnel's rules",
       std::nullopt,
       check(true, open),
       {"pending", "", "", notSetUp},
       false},
      {"ready by the service's state, without the rules",
       answer("maybe", "ready", "ok"),
       check(true, open),
       {"pending", "", "ready", notSetUp},
       false},
      {"port closed locally",
       std::nullopt,
       check(true, closed, true),
       {"blocked", "firewall_blocked", "", "The firewall on this computer blocks the connection."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelfTestVerdict v = describeSelfTest(c.result, c.check, c.rules);
    EXPECT_EQ(v.outcome, c.want.outcome);
    EXPECT_EQ(v.reason, c.want.reason);
    EXPECT_EQ(v.state, c.want.state);
    EXPECT_EQ(v.text, c.want.text);
  }
}

TEST(SelfTest, WaitListeningPollsEverySecond) {
  FakeSystem sys;
  const std::string dump = "wg show quarnhome dump";
  // No output is set, so the node never listens and the wait runs its full length on the fake
  // clock.
  EXPECT_FALSE(waitListening(25s));
  const std::vector<std::string> cmds = sys.Commands();
  // One look at second 0 and one after each of 25 sleeps makes 26. The last look falls on the
  // deadline and is not followed by a sleep.
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), dump), 26);
  EXPECT_EQ(sys.clock->Sleeps(), std::vector<core::Clock::Duration>(25, 1s));

  FakeSystem later;
  // A failed dump and then port 0 both mean not yet; the third look finds the port.
  later.output.Set(dump, {Fail(Error("No such device")), std::string("p\tk\t0\toff\n"),
                          std::string("p\tk\t51820\toff\n")});
  EXPECT_TRUE(waitListening(25s));
  // Once the port was seen the dump is not read again, and with the link down the firewall tables
  // are not asked for either. Three commands are therefore the whole count.
  EXPECT_EQ(later.Commands().size(), 3u);
  EXPECT_EQ(later.clock->Sleeps().size(), 25u);  // its link and rules never came

  // Listening at once, then up with its rules a second later: the wait ends there.
  FakeSystem ready;
  ready.output.Set(dump, {std::string("p\tk\t51820\toff\n")});
  // The first look finds no accepts and the second finds both, which accounts for the single
  // sleep.
  ready.output.Set("iptables -S FORWARD",
                   {std::string(), std::string("-A FORWARD -i quarnhome -j ACCEPT\n"
                                               "-A FORWARD -o quarnhome -j ACCEPT\n")});
  ready.output.Set("iptables -t nat -S POSTROUTING",
                   {std::string("-A POSTROUTING -s 10.99.77.0/24 -o h0 -j MASQUERADE\n")});
  ready.files["/proc/sys/net/ipv4/ip_forward"] = "1\n";
  ready.PutInterface();
  EXPECT_TRUE(waitListening(25s));
  EXPECT_EQ(ready.clock->Sleeps().size(), 1u);
}

}  // namespace
}  // namespace quarn::node
