/*
 * Runs the tunnel server's code against a fake system and checks the configuration text, the
 * commands run and the lines printed. The fixture scripts the answers to commands and the contents
 * of system files, then builds a Server whose firewall and version callbacks are replaced. The
 * tests render a configuration or call Apply and Down, then compare the recorded commands and the
 * file on disk with exact strings. The order of calls matters within a test, because the server's
 * state, the scripted answers and the command records carry over from one step to the next. The
 * address and parser tests need no server and call the free functions directly.
 */
#include "node/server.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "node/fake_system_test.hpp"
#include "node/keys_test.hpp"
#include "node/selfcheck.hpp"

namespace quarn::node {
namespace {

using testing::FakeSystem;

// A WireGuard key is 32 bytes in base64: 43 characters and one "=". The last character before the
// "=" carries two spare bits that must be zero, which holds for "A" (0) and "Q" (16). Both strings
// therefore pass as well-formed keys.
const std::string kC = std::string(42, 'C') + "A=";
const std::string kProbe = std::string(42, 'P') + "Q=";
constexpr const char* kRoute = "ip -4 route show default";

using testing::capture;
using testing::Captured;

// Fills the record by position, so the order must stay key, device name, IPv4 address, IPv6
// address. An empty address means the service gave none, and the peer is then numbered by its
// sorted key.
api::HomeNodeClientPeer peer(const std::string& key, const std::string& name,
                             const std::string& addr = "", const std::string& addr6 = "") {
  return {key, name, addr, addr6};
}

// Keeps the permission bits and drops the file type, so the result compares directly with 0600 or
// 0700. When stat fails, the zeroed struct gives 0 and the expectation names the path.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ServerTest : public ::testing::Test {
 protected:
  // The route answer makes h0 the outgoing interface in every NAT line expected below, unless a
  // test sets another answer. Both disable_ipv6 files must read 0 for IPv6 to count as available.
  // ListenPort is left at its default, which shows up as 51820 in the rendered text and in the
  // firewall calls.
  ServerTest() {
    sys_.output.Set(kRoute, {std::string("default via 192.168.77.1 dev h0 proto static\n")});
    sys_.files["/proc/sys/net/ipv6/conf/all/disable_ipv6"] = "0\n";
    sys_.files["/proc/sys/net/ipv6/conf/default/disable_ipv6"] = "0\n";
    State st;
    st.NodeID = "node-1";
    st.PrivateKey = core::Secret(kPriv);
    srv_ = newServer(st);
    // The firewall and the tool versions are other files' work: recorded only.
    srv_->ensureFW = [this](int64_t port) {
      fwChecks_.push_back(port);
      return std::optional<api::HomeNodeFirewall>(
          api::HomeNodeFirewall{"none", false, false, false, true, false, ""});
    };
    // Echoes the quick tool's name it was handed, so a test can see that Apply passed on the
    // binary chosen by newServer.
    srv_->versions = [](const std::string& quick) {
      return std::optional<api::HomeNodeTools>(api::HomeNodeTools{quick, "wg v1", ""});
    };
  }

  // The path under the fake root where the server writes its configuration. It is also the
  // argument of the quick tool, so the expected command strings are built from it.
  std::string conf() const { return sys_.Root("run/quarn/quarnhome.conf"); }

  // Declared before the server so that it is built first and destroyed last: newServer already
  // asks the hooks for a tool and a path.
  FakeSystem sys_;
  std::unique_ptr<Server> srv_;
  std::vector<int64_t> fwChecks_;
};

const std::string kHead = std::string("[Interface]\nPrivateKey = ") + kPriv + "\n";
// The last two platform lines, present with and without LAN access. The first is a single PostUp
// holding three commands. The PostDown deletes the same three rules, each with "|| true" so that
// one already gone doesn't stop the rest.
constexpr const char* kForwardLines =
    "PostUp = iptables -A FORWARD -i %i -j ACCEPT; iptables -A FORWARD -o %i -j ACCEPT; iptables "
    "-t nat -A POSTROUTING -s 10.99.77.0/24 -o h0 -j MASQUERADE\n"
    "PostDown = iptables -D FORWARD -i %i -j ACCEPT || true; iptables -D FORWARD -o %i -j ACCEPT "
    "|| true; iptables -t nat -D POSTROUTING -s 10.99.77.0/24 -o h0 -j MASQUERADE || true\n";

// Without LAN access: the other ranges that are not the internet, and the node host
// itself but for answers and pings.
const std::string kClosedLines = [] {
  // The order of the INPUT rules carries meaning. Each -I puts its rule at the top of the chain,
  // so the DROP is inserted first and ends up below the two ACCEPT rules. Reversed, the DROP would
  // match before answers and pings could be accepted.
  std::string t;
  for (const char* range :
       {"100.64.0.0/10", "169.254.0.0/16", "192.0.0.0/24", "198.18.0.0/15", "224.0.0.0/3"}) {
    t += std::string("PostUp = iptables -I FORWARD -i %i -d ") + range + " -j DROP\n";
    t += std::string("PostDown = iptables -D FORWARD -i %i -d ") + range + " -j DROP || true\n";
  }
  return t +
         "PostUp = iptables -I INPUT -i %i -j DROP\n"
         "PostDown = iptables -D INPUT -i %i -j DROP || true\n"
         "PostUp = iptables -I INPUT -i %i -p icmp --icmp-type echo-request -j ACCEPT\n"
         "PostDown = iptables -D INPUT -i %i -p icmp --icmp-type echo-request -j ACCEPT || true\n"
         "PostUp = iptables -I INPUT -i %i -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n"
         "PostDown = iptables -D INPUT -i %i -m conntrack --ctstate ESTABLISHED,RELATED -j "
         "ACCEPT || true\n";
}();

// Peer blocks keep the order of the list, while numbers follow the sorted keys. Laptop comes first
// but its key is second in order, so it gets 1 + 2 = .3. Phone keeps the service's .50. The
// carriage return and line feed in its name become two blanks, which holds the "PostUp" text
// inside the comment line.
TEST_F(ServerTest, RenderWithoutLanAccess) {
  std::vector<api::HomeNodeClientPeer> peers{peer(kB, "Laptop"),
                                             peer(kA, "Phone\r\nPostUp = rm -rf /", "10.99.77.50")};
  EXPECT_EQ(srv_->render(peers, false, false, ""),
            kHead +
                "Address = 10.99.77.1/24\n"
                "ListenPort = 51820\n"
                "PostUp = sysctl -w net.ipv4.ip_forward=1\n"
                "PostUp = iptables -I FORWARD -i %i -d 10.0.0.0/8 -j DROP\n"
                "PostDown = iptables -D FORWARD -i %i -d 10.0.0.0/8 -j DROP || true\n"
                "PostUp = iptables -I FORWARD -i %i -d 172.16.0.0/12 -j DROP\n"
                "PostDown = iptables -D FORWARD -i %i -d 172.16.0.0/12 -j DROP || true\n"
                "PostUp = iptables -I FORWARD -i %i -d 192.168.0.0/16 -j DROP\n"
                "PostDown = iptables -D FORWARD -i %i -d 192.168.0.0/16 -j DROP || true\n" +
                kClosedLines + kForwardLines +
                "\n"
                "[Peer]\n"
                "# Laptop\n"
                "PublicKey = " +
                kB +
                "\n"
                "AllowedIPs = 10.99.77.3/32\n"
                "\n"
                "[Peer]\n"
                "# Phone  PostUp = rm -rf /\n"
                "PublicKey = " +
                kA +
                "\n"
                "AllowedIPs = 10.99.77.50/32\n");
}

// With LAN access there are no DROP lines at all, neither for IPv4 nor for the host's IPv6. Laptop
// names fd99:77::1, the node's own address, so it gets an IPv4 entry only. The probe peer has no
// AllowedIPs line, which is why nothing is routed to it.
TEST_F(ServerTest, RenderWithLanAccessIPv6AndTheProbePeer) {
  std::vector<api::HomeNodeClientPeer> peers{peer(kA, "Phone", "", "fd99:77::2"),
                                             peer(kB, "Laptop", "", "fd99:77::1")};
  const std::string cleanup =
      "while ip -6 rule del iif %i lookup 51877 priority 5207 2>/dev/null; do :; done; ip -6 "
      "route flush table 51877 2>/dev/null || true\n";
  EXPECT_EQ(srv_->render(peers, true, true, kProbe),
            kHead +
                "Address = 10.99.77.1/24, fd99:77::1/64\n"
                "ListenPort = 51820\n"
                "PostUp = sysctl -w net.ipv4.ip_forward=1\n" +
                kForwardLines +
                "PostUp = sysctl -q -w net.ipv6.conf.%i.forwarding=0 || true\n"
                "PostUp = " +
                cleanup +
                "PostUp = ip -6 route replace unreachable default table 51877 || true; ip -6 rule "
                "add iif %i lookup 51877 priority 5207 || true\n"
                "PostDown = " +
                cleanup +
                "\n"
                "[Peer]\n"
                "# Phone\n"
                "PublicKey = " +
                kA +
                "\n"
                "AllowedIPs = 10.99.77.2/32, fd99:77::2/128\n"
                "\n"
                "[Peer]\n"
                "# Laptop\n"
                "PublicKey = " +
                kB +
                "\n"
                "AllowedIPs = 10.99.77.3/32\n"
                "\n"
                "[Peer]\n"
                "# Quarn reachability probe: handshake only, routes nothing\n"
                "PublicKey = " +
                kProbe + "\n");
  // The key must survive the round trip, because the comment line is what tells the probe peer
  // from an ordinary one when the file is read back.
  EXPECT_EQ(probeKeyFromConf(srv_->render(peers, true, true, kProbe)), kProbe);
  EXPECT_EQ(probeKeyFromConf(srv_->render(peers, true, true, "")), "");
}

// A peer is left out when its key is malformed or its address isn't IPv4 text. The key ending in
// "B=" has the right length, but "B" sets one of the two spare bits. This differs from a proper
// IPv4 address outside the client network, whose peer stays in the file under a number of its own.
TEST_F(ServerTest, OnlyCheckedPeersAreWritten) {
  std::vector<api::HomeNodeClientPeer> peers{
      peer("short-key", "Bad key"),
      peer(std::string(42, 'D') + "B=", "Not canonical"),
      peer(kA, "IPv6 as address", "fd99:77::5"),
      peer(kB, "Not an address", "10.99.77.5; rm -rf /"),
      peer(kC, "Fine"),
  };
  std::string text = srv_->render(peers, true, false, "");
  EXPECT_EQ(text.find("Bad key"), std::string::npos);
  EXPECT_EQ(text.find("Not canonical"), std::string::npos);
  EXPECT_EQ(text.find("IPv6 as address"), std::string::npos);
  EXPECT_EQ(text.find("rm -rf"), std::string::npos);
  EXPECT_NE(text.find("# Fine\nPublicKey = " + kC + "\nAllowedIPs = 10.99.77."), std::string::npos);
  // Without the route query's answer the interface falls back to eth0.
  sys_.output.Set(kRoute, {Fail(Error("exit status 2"))});
  EXPECT_NE(srv_->render({}, true, false, "").find("-o eth0 -j MASQUERADE"), std::string::npos);
}

// Checks the address and the reason for refusal together, since both come from one pass over the
// peers. A refused address doesn't leave the peer without one: it is numbered like a peer for
// which the service gave nothing.
TEST(PeerAddress, Table) {
  struct Case {
    const char* name;
    std::vector<api::HomeNodeClientPeer> peers;
    std::string key;
    std::string want;
    bool refused;
  };
  // A key at place k among the sorted keys starts at k + 2 and moves past numbers already given
  // out. In "and the next ones after it" A holds .3, so B starts at 3, finds it taken and gets .4.
  // C then starts at max(4, 5) and gets .5. A key that isn't in the list falls through to .254.
  const Case cases[] = {
      {"sorted A", {peer(kB, "b"), peer(kA, "a"), peer(kC, "c")}, kA, "10.99.77.2", false},
      {"sorted B", {peer(kB, "b"), peer(kA, "a"), peer(kC, "c")}, kB, "10.99.77.3", false},
      {"sorted C", {peer(kB, "b"), peer(kA, "a"), peer(kC, "c")}, kC, "10.99.77.4", false},
      {"service's own", {peer(kA, "a"), peer(kB, "b", "10.99.77.50")}, kB, "10.99.77.50", false},
      {"unknown key", {peer(kA, "a")}, kC, "10.99.77.254", false},
      {"home router", {peer(kA, "a"), peer(kB, "b", "192.168.1.1")}, kB, "10.99.77.3", true},
      {"the node", {peer(kA, "a", "10.99.77.1")}, kA, "10.99.77.2", true},
      {"network", {peer(kA, "a", "10.99.77.0")}, kA, "10.99.77.2", true},
      {"broadcast", {peer(kA, "a", "10.99.77.255")}, kA, "10.99.77.2", true},
      {"public", {peer(kA, "a", "8.8.8.8")}, kA, "10.99.77.2", true},
      {"not an address", {peer(kA, "a", "banana")}, kA, "10.99.77.2", true},
      {"first keeps it",
       {peer(kB, "b", "10.99.77.9"), peer(kA, "a", "10.99.77.9")},
       kB,
       "10.99.77.9",
       false},
      {"second is refused",
       {peer(kB, "b", "10.99.77.9"), peer(kA, "a", "10.99.77.9")},
       kA,
       "10.99.77.2",
       true},
      // A number the service gave another peer is skipped.
      {"numbered past the service's",
       {peer(kB, "b", "10.99.77.2"), peer(kA, "a")},
       kA,
       "10.99.77.3",
       false},
      {"and the next ones after it",
       {peer(kA, "a", "10.99.77.3"), peer(kB, "b"), peer(kC, "c")},
       kC,
       "10.99.77.5",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(peerAddress(c.peers, c.key), c.want);
    EXPECT_EQ(!peerAddressRefusal(c.peers, c.key).empty(), c.refused);
  }
  // The refused text is quoted because it may be anything the service sent. The duplicate message
  // below prints the parsed address instead, so it carries no quotes.
  EXPECT_EQ(peerAddressRefusal({peer(kA, "a", "192.168.1.1")}, kA),
            "address \"192.168.1.1\" is outside 10.99.77.2-10.99.77.254");
  EXPECT_EQ(peerAddressRefusal({peer(kB, "b", "10.99.77.9"), peer(kA, "a", "10.99.77.9")}, kA),
            "address 10.99.77.9 is already another peer's");
}

// Numbers .2 to .254 make 253 places. The keys are padded to three digits so that text order
// equals number order: k252 gets 252 + 2 = 254, and k253 would need 255 and gets the empty string.
// Short keys will do here, as the numbering doesn't check their form.
TEST(PeerAddress, TheNetworkHoldsTwoHundredFiftyThree) {
  std::vector<api::HomeNodeClientPeer> peers;
  for (int i = 0; i < 254; ++i) peers.push_back(peer(fmt::format("k{:03}", i), "d"));
  EXPECT_EQ(peerAddress(peers, "k252"), "10.99.77.254");
  EXPECT_EQ(peerAddress(peers, "k253"), "");
}

// The address is parsed and printed again before it is compared with the node's own, so another
// spelling of the same address gives the same text. The first eight bytes must match fd99:77:0:0
// exactly, which is why fd99:77:0:1::5 is refused although it starts alike.
TEST(PeerAddress6, Table) {
  struct Case {
    const char* addr6;
    const char* want;
  };
  const Case cases[] = {
      {"fd99:77::5", "fd99:77::5"},
      {"FD99:0077:0000:0000:0000:0000:0000:0005", "fd99:77::5"},
      {"fd99:77::ffff:1", "fd99:77::ffff:1"},
      {"fd99:77::1", ""},       // the node
      {"::ffff:10.0.0.1", ""},  // IPv4-mapped
      {"fd99:78::5", ""},
      {"fd99:77:0:1::5", ""},  // outside the /64
      {"10.99.77.5", ""},
      {"fd99:77::5%eth0", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peerAddress6(peer(kA, "a", "", c.addr6)), c.want) << c.addr6;
  }
}

TEST(ProbeKeyFromConf, OnlyAKeyRightAfterTheComment) {
  // Repeats the marker text that the renderer writes, character for character. If the two drift
  // apart, a probe key in an existing configuration is no longer found.
  const std::string comment = "# Quarn reachability probe: handshake only, routes nothing";
  // Blanks around both lines are trimmed, but the key must stand on the very next line: an empty
  // line between them gives no key. A malformed key doesn't end the search, so in the last case
  // the second marker still yields its key.
  EXPECT_EQ(probeKeyFromConf("  " + comment + "  \n  PublicKey = " + kProbe + "  \n"), kProbe);
  EXPECT_EQ(probeKeyFromConf(comment + "\nPublicKey = not-a-key\n"), "");
  EXPECT_EQ(probeKeyFromConf(comment + "\n\nPublicKey = " + kProbe + "\n"), "");
  EXPECT_EQ(probeKeyFromConf("[Peer]\nPublicKey = " + kProbe + "\n"), "");
  EXPECT_EQ(probeKeyFromConf(comment + "\nPublicKey = bad\n" + comment + "\nPublicKey = " + kA),
            kA);
}

// The kernel's route table prints addresses in hex with the first octet in the lowest byte.
// 0101A8C0 is read from its end as C0, A8, 01, 01, giving 192.168.1.1. The first row isn't a
// default route, and the second is one without a gateway, so the search passes both.
TEST(Gateway, FromTheKernelTables) {
  const std::string route =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
      "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n"
      "eth0\t00000000\t00000000\t0003\t0\t0\t0\t00000000\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\n";
  EXPECT_EQ(gatewayFromRoute(route), "192.168.1.1");
  // "ZZ" isn't hex, so the row is skipped rather than read in part, and with no other row the
  // answer is empty.
  EXPECT_EQ(gatewayFromRoute("Iface\tDestination\tGateway\n"
                             "eth0\t00000000\tZZ01A8C0\t0003\n"),
            "");
  EXPECT_EQ(gatewayFromRoute("eth0\t00000000\t0101A8C0\t0003\n"), "");  // the header line
  const std::string arp =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.10     0x1         0x2         AA:BB:CC:00:11:22     *        eth0\n"
      "192.168.1.1      0x1         0x0         00:00:00:00:00:00     *        eth0\n";
  // An all-zero hardware address marks a neighbour the kernel hasn't resolved, so it counts as
  // unknown. A resolved one comes back in lower case.
  EXPECT_EQ(macFromArp(arp, "192.168.1.1"), "");
  EXPECT_EQ(macFromArp(arp, "192.168.1.10"), "aa:bb:cc:00:11:22");
}

// Follows one server through a first start, a repeated answer, a change and a stop. Its hash, its
// up flag and the recorded commands build up from step to step, so the steps can't be reordered.
TEST_F(ServerTest, AppliesOnlyChanges) {
  std::vector<api::HomeNodeClientPeer> peers{peer(kA, "Phone"), peer(kB, "Laptop")};
  // An ASSERT that fails inside the captured lambda leaves just the lambda, and the test goes on
  // with the checks below it.
  Captured first = capture([&] { ASSERT_TRUE(srv_->Apply(peers, false, "")); });
  EXPECT_EQ(first.out,
            "tunnel up: 2 peer(s), LAN access false, IPv6 reject false, probe peer false\n"
            "  Phone → 10.99.77.2\n"
            "  Laptop → 10.99.77.3\n"
            "firewall: none off, exception ok\n");
  EXPECT_EQ(sys_.Passed(), std::vector<std::string>{"wg-quick up " + conf()});
  // The file must hold exactly what render gives for the same input, as the hash of that text
  // decides whether a later Apply restarts anything.
  EXPECT_EQ(core::ReadFileOrEmpty(conf()), srv_->render(peers, false, false, ""));
  EXPECT_EQ(modeOf(conf()), 0600u);
  EXPECT_EQ(modeOf(sys_.Root("run/quarn")), 0700u);
  EXPECT_TRUE(srv_->up);
  EXPECT_EQ(srv_->appliedHash, appliedPeersHash(peers));
  EXPECT_EQ(srv_->tools->Quick, "wg-quick");
  EXPECT_EQ(fwChecks_, std::vector<int64_t>{51820});

  // The same answer again: nothing restarts and the firewall is not asked.
  Captured same = capture([&] { ASSERT_TRUE(srv_->Apply(peers, false, "")); });
  // Apply returns early when the server is up, the hash is unchanged and the interface still
  // exists. That return comes before the summary, the firewall call and the quick tool.
  EXPECT_EQ(same.out, "");
  EXPECT_EQ(sys_.Passed().size(), 1u);
  EXPECT_EQ(fwChecks_.size(), 1u);

  // Any change restarts the interface: down first, then up with the new text.
  ASSERT_TRUE(core::WriteFileMode(conf(), "", 0644));  // widened meanwhile: replaced
  // LAN access and the probe key both enter the text, so the hash differs. Down removes the old
  // file before the new one is written, which is why the mode is 0600 again despite the 0644 set
  // above.
  capture([&] { ASSERT_TRUE(srv_->Apply(peers, true, kProbe)); });
  EXPECT_EQ(sys_.Passed(),
            (std::vector<std::string>{"wg-quick up " + conf(), "wg-quick down " + conf(),
                                      "wg-quick up " + conf()}));
  EXPECT_EQ(modeOf(conf()), 0600u);
  EXPECT_EQ(srv_->probe, kProbe);
  EXPECT_EQ(probeKeyFromConf(core::ReadFileOrEmpty(conf())), kProbe);

  srv_->Down();
  EXPECT_EQ(sys_.Passed().back(), "wg-quick down " + conf());
  EXPECT_FALSE(core::Exists(conf()));
  EXPECT_FALSE(srv_->up);
  // The applied hash and the probe key are cleared with the tunnel, so a stopped server doesn't go
  // on describing peers it no longer serves.
  EXPECT_EQ(srv_->appliedHash, "");
  EXPECT_EQ(srv_->probe, "");
  const size_t passed = sys_.Passed().size();
  srv_->Down();  // not up: nothing to do
  EXPECT_EQ(sys_.Passed().size(), passed);
}

// The first peer to name .9 keeps it. The second sorts at place 1 and gets .3; the third sorts at
// place 2 and gets .4. The line feed in "Lap\ntop" is printed as a blank, so one peer can't spread
// over two log lines.
TEST_F(ServerTest, RefusedAddressesAreLogged) {
  std::vector<api::HomeNodeClientPeer> peers{peer(kA, "Phone", "10.99.77.9"),
                                             peer(kB, "Lap\ntop", "10.99.77.9"),
                                             peer(kC, "Tablet", "192.168.1.1")};
  Captured c = capture([&] { ASSERT_TRUE(srv_->Apply(peers, false, "")); });
  EXPECT_EQ(c.err,
            "tunnel: peer Lap top: address 10.99.77.9 is already another peer's; using "
            "10.99.77.3\n"
            "tunnel: peer Tablet: address \"192.168.1.1\" is outside 10.99.77.2-10.99.77.254; "
            "using 10.99.77.4\n");
  const std::string text = core::ReadFileOrEmpty(conf());
  EXPECT_EQ(text.find("192.168.1.1"), std::string::npos);
  EXPECT_NE(text.find("PublicKey = " + kC + "\nAllowedIPs = 10.99.77.4/32\n"), std::string::npos);
  // Logged with a new configuration only, not at every heartbeat.
  EXPECT_EQ(capture([&] { ASSERT_TRUE(srv_->Apply(peers, false, "")); }).err, "");
}

// The retry without IPv6 happens inside a single Apply: up fails, down clears what may be left,
// and a second up runs with a text rendered anew. The caller sees success, and the first error
// appears just in the printed note.
TEST_F(ServerTest, FailedStartWithIPv6RetriesWithoutIt) {
  std::vector<api::HomeNodeClientPeer> peers{peer(kA, "Phone", "", "fd99:77::2")};
  // Answers are taken in order: the first "up" fails and the second succeeds.
  sys_.run.Set("wg-quick up " + conf(), {Fail(Error("exit status 1")), Status{}});
  Captured c = capture([&] { ASSERT_TRUE(srv_->Apply(peers, true, "")); });
  EXPECT_EQ(c.out,
            "IPv6: rejecting client IPv6 on the tunnel (no IPv6 exit at home)\n"
            "IPv6: tunnel up failed with IPv6 (exit status 1); continuing IPv4-only\n"
            "tunnel up: 1 peer(s), LAN access true, IPv6 reject false, probe peer false\n"
            "  Phone → 10.99.77.2\n"
            "firewall: none off, exception ok\n");
  EXPECT_EQ(sys_.Passed(),
            (std::vector<std::string>{"wg-quick up " + conf(), "wg-quick down " + conf(),
                                      "wg-quick up " + conf()}));
  // The file of the second attempt must carry neither the node's IPv6 address nor the peer's.
  EXPECT_EQ(core::ReadFileOrEmpty(conf()).find("fd99"), std::string::npos);
  EXPECT_FALSE(srv_->v6Active);
  // The switch stays set for the life of this server. Without it the next Apply would render the
  // IPv6 text again, find a different hash and restart a working tunnel.
  EXPECT_TRUE(srv_->v6Off);
  // IPv6 stays off: the same answer keeps the IPv4 text and restarts nothing.
  Captured again = capture([&] { ASSERT_TRUE(srv_->Apply(peers, true, "")); });
  // The note is printed although nothing restarts, because the IPv6 decision is made before the
  // hash is compared.
  EXPECT_EQ(again.out, "IPv6: disabled after a failed attempt; IPv4-only until restart\n");
  EXPECT_EQ(sys_.Passed().size(), 3u);
}

// Two parts share the fake: first the decision about IPv6 and its printed note, then the removal
// of the policy rule and its table.
TEST_F(ServerTest, IPv6NotesAndCleanup) {
  std::vector<api::HomeNodeClientPeer> peers{peer(kA, "Phone", "", "fd99:77::2")};
  sys_.files["/proc/sys/net/ipv6/conf/default/disable_ipv6"] = "1\n";
  // Both the "all" and the "default" setting must be 0. Here "all" passes and "default" gives the
  // reason.
  EXPECT_EQ(capture([&] { EXPECT_FALSE(srv_->wantIPv6(peers)); }).out,
            "IPv6: skipped (net.ipv6.conf.default.disable_ipv6=1); IPv4 unaffected\n");
  EXPECT_EQ(capture([&] { srv_->wantIPv6(peers); }).out, "");  // printed when it changes
  // The node's own address doesn't count as a peer's IPv6, so none is wanted. The note becomes
  // empty without being printed, and a later reason is printed again.
  EXPECT_FALSE(srv_->wantIPv6({peer(kA, "Phone", "", "fd99:77::1")}));
  EXPECT_EQ(srv_->v6Note, "");
  sys_.files.clear();
  EXPECT_EQ(capture([&] { srv_->wantIPv6(peers); }).out,
            "IPv6: skipped (IPv6 not available in this kernel); IPv4 unaffected\n");

  // The rule goes as often as it was added, at most 8 times; then the table is flushed.
  const std::string del = "ip -6 rule del iif quarnhome lookup 51877 priority 5207";
  // Two deletes succeed and the third fails, which ends the loop. The flush runs either way.
  sys_.output.Set(del, {std::string(), std::string(), Fail(Error("exit status 2"))});
  platformIPv6Cleanup();
  std::vector<std::string> want{del, del, del, "ip -6 route flush table 51877"};
  EXPECT_EQ(sys_.Commands(), want);
  sys_.commands.clear();
  // Here the delete goes on succeeding, so the limit ends the loop: 8 deletes and 1 flush make 9
  // commands.
  sys_.output.Set(del, {std::string()});
  platformIPv6Cleanup();
  EXPECT_EQ(sys_.Commands().size(), 9u);
}

// Covers a start that can't begin and one that begins and fails. Neither leaves the server marked
// as up, so the same configuration is tried again at the next Apply.
TEST_F(ServerTest, StartFailures) {
  // The tool's name was chosen when the server was built, but Apply looks it up again. With the
  // tool gone it returns the error before it touches a running tunnel or writes a file.
  sys_.tools = {"ip"};
  Captured missing = capture([&] {
    auto r = srv_->Apply({}, false, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              "wireguard tools not found (install wireguard-tools or amneziawg-tools)");
  });
  EXPECT_TRUE(sys_.Passed().empty());

  sys_.tools = {"wg-quick"};
  // There are no peers and so no IPv6, which means a failed "up" isn't retried within the same
  // Apply.
  sys_.run.Set("wg-quick up " + conf(), {Fail(Error("exit status 1")), Status{}});
  capture([&] {
    auto r = srv_->Apply({}, false, "");
    ASSERT_FALSE(r);
  });
  EXPECT_FALSE(srv_->up);
  EXPECT_EQ(srv_->lastErr, "exit status 1");
  // Not up: the same text is started again.
  capture([&] { ASSERT_TRUE(srv_->Apply({}, false, "")); });
  // Two ups and no down: the failed start left no interface, and Apply removed its file, so there
  // was nothing half built to take down.
  EXPECT_EQ(sys_.Passed().size(), 2u);
  EXPECT_TRUE(srv_->up);
}

TEST_F(ServerTest, DownForceTakesALeftoverDown) {
  // Nothing left: only the IPv6 cleanup.
  srv_->DownForce();
  EXPECT_TRUE(sys_.Passed().empty());
  // Apply normally makes this folder. It hasn't run here, so the test makes it before placing a
  // leftover file.
  ASSERT_TRUE(core::MkdirAll(sys_.Root("run/quarn"), 0700));
  ASSERT_TRUE(core::WriteFileMode(conf(), "[Interface]\n", 0600));
  sys_.PutInterface();
  srv_->DownForce();
  EXPECT_EQ(sys_.Passed(), std::vector<std::string>{"wg-quick down " + conf()});
  EXPECT_FALSE(core::Exists(conf()));
}

// The userspace WireGuard ended with the node (a unit's stop, a crash): the quick tool
// refuses a configuration without its interface, so its PostDown lines run without it,
// at the shutdown as at the next start, and only lines of the node's own forms.
TEST_F(ServerTest, RulesGoWithTheirLinesWhenTheInterfaceIsGone) {
  // Picks the firewall deletes from the recorded commands and leaves out the inserts. "rm" and
  // "reboot" are picked too, so that a foreign line from the file would show up as an extra entry
  // if it ran.
  auto deletes = [&] {
    std::vector<std::string> d;
    for (const auto& c : sys_.Commands()) {
      if (c.starts_with("iptables") || c.starts_with("ip6tables") || c.starts_with("rm") ||
          c.starts_with("reboot")) {
        if (c.find(" -I ") == std::string::npos) d.push_back(c);
      }
    }
    return d;
  };
  capture([&] { ASSERT_TRUE(srv_->Apply({peer(kA, "Phone")}, false, "")); });
  // The interface goes while the configuration file stays. Down then skips the quick tool and runs
  // the file's own PostDown lines, so the deletes come in the order the file lists them.
  sys_.PutInterface(false);
  srv_->Down();
  std::vector<std::string> want;
  for (const char* range : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10",
                            "169.254.0.0/16", "192.0.0.0/24", "198.18.0.0/15", "224.0.0.0/3"}) {
    want.push_back(std::string("iptables -D FORWARD -i quarnhome -d ") + range + " -j DROP");
  }
  for (const char* rule : {"-j DROP", "-p icmp --icmp-type echo-request -j ACCEPT",
                           "-m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT"}) {
    want.push_back(std::string("iptables -D INPUT -i quarnhome ") + rule);
  }
  // The last PostDown line is split at "; " into three commands. Each loses its "|| true", and %i
  // becomes quarnhome, since no shell and no quick tool stands in between.
  want.push_back("iptables -D FORWARD -i quarnhome -j ACCEPT");
  want.push_back("iptables -D FORWARD -o quarnhome -j ACCEPT");
  want.push_back("iptables -t nat -D POSTROUTING -s 10.99.77.0/24 -o h0 -j MASQUERADE");
  EXPECT_EQ(deletes(), want);
  EXPECT_EQ(sys_.Passed(), std::vector<std::string>{"wg-quick up " + conf()});
  EXPECT_FALSE(core::Exists(conf()));
  EXPECT_FALSE(srv_->up);

  // A file with lines of other forms: only the node's own run, whatever outgoing
  // interface its NAT line names.
  sys_.commands.clear();
  // Lines are compared whole, so the one ending in "; reboot" is left out entirely, even though
  // its first command is a form the node writes. "$(reboot)" isn't a plain interface name, so the
  // NAT form is built from the next usable line, which names enp3s0. The INPUT line for eth0
  // doesn't match because the node's own lines say %i.
  ASSERT_TRUE(core::WriteFileMode(
      conf(),
      "[Interface]\n"
      "PostDown = rm -rf /\n"
      "PostDown = iptables -D FORWARD -i %i -j ACCEPT || true; reboot\n"
      "PostDown = iptables -D FORWARD -i %i -j ACCEPT || true; iptables -D FORWARD -o %i -j "
      "ACCEPT || true; iptables -t nat -D POSTROUTING -s 10.99.77.0/24 -o $(reboot) -j "
      "MASQUERADE || true\n"
      "PostDown = iptables -D FORWARD -i %i -j ACCEPT || true; iptables -D FORWARD -o %i -j "
      "ACCEPT || true; iptables -t nat -D POSTROUTING -s 10.99.77.0/24 -o enp3s0 -j "
      "MASQUERADE || true\n"
      "PostDown = ip6tables -D INPUT -i %i -j DROP || true\n"
      "PostDown = iptables -D INPUT -i eth0 -j DROP || true\n",
      0600));
  srv_->DownForce();
  EXPECT_EQ(deletes(),
            (std::vector<std::string>{
                "iptables -D FORWARD -i quarnhome -j ACCEPT",
                "iptables -D FORWARD -o quarnhome -j ACCEPT",
                "iptables -t nat -D POSTROUTING -s 10.99.77.0/24 -o enp3s0 -j MASQUERADE",
                "ip6tables -D INPUT -i quarnhome -j DROP",
            }));
  EXPECT_FALSE(core::Exists(conf()));

  // The quick tool's "down" failing with the interface still there: the same lines.
  capture([&] { ASSERT_TRUE(srv_->Apply({peer(kA, "Phone")}, true, "")); });
  sys_.commands.clear();
  // With the interface present the quick tool is tried first. Its failure leads to the same
  // PostDown lines, here just the three forwarding and NAT rules, because this configuration was
  // written with LAN access.
  sys_.run.Set("wg-quick down " + conf(), {Fail(Error("exit status 1"))});
  srv_->Down();
  EXPECT_EQ(deletes(), (std::vector<std::string>{
                           "iptables -D FORWARD -i quarnhome -j ACCEPT",
                           "iptables -D FORWARD -o quarnhome -j ACCEPT",
                           "iptables -t nat -D POSTROUTING -s 10.99.77.0/24 -o h0 -j MASQUERADE",
                       }));
  // The quick tool failed, so it was the link delete after it that removed the interface.
  EXPECT_FALSE(interfaceExists());
}

// Goes through the leftovers of an unfinished start: the file, the interface, or both. Apply
// clears them before its own "up", though the server never counted itself as up.
TEST_F(ServerTest, AHalfBuiltTunnelIsTakenDownBeforeTheNextUp) {
  const std::string del = "ip link delete dev quarnhome";
  const struct {
    const char* name;
    bool conf, iface;
    std::vector<std::string> passed;  // before the new "up"
    bool deleted;                     // the bare interface went by `ip link delete`
  } cases[] = {
      {"its configuration", true, false, {}, false},
      {"its interface", false, true, {}, true},
      {"both", true, true, {"wg-quick down " + conf()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The records are emptied for each case, since the expected lists cover one round.
    sys_.passed.clear();
    sys_.commands.clear();
    ASSERT_TRUE(core::MkdirAll(sys_.Root("run/quarn"), 0700));
    if (c.conf) {
      ASSERT_TRUE(core::WriteFileMode(conf(), "[Interface]\n", 0600));
    }
    sys_.PutInterface(c.iface);
    ASSERT_FALSE(srv_->up);
    EXPECT_TRUE(srv_->halfBuilt());
    capture([&] { ASSERT_TRUE(srv_->Apply({peer(kA, "Phone")}, false, "")); });
    std::vector<std::string> want = c.passed;
    want.push_back("wg-quick up " + conf());
    EXPECT_EQ(sys_.Passed(), want);
    const std::vector<std::string> cmds = sys_.Commands();
    // The count is compared with a bool: true stands for exactly one delete and false for none.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), del), c.deleted);
    EXPECT_TRUE(srv_->up);
    EXPECT_FALSE(srv_->halfBuilt());
    // Takes the new tunnel down so that the next case starts with just the leftovers it places
    // itself.
    srv_->Down();
    EXPECT_FALSE(srv_->halfBuilt());
  }
}

TEST_F(ServerTest, AnUpCutShortIsTakenDownAtShutdown) {
  // Killed by its time limit with the interface made and the configuration written.
  sys_.run.Set("wg-quick up " + conf(), {Fail(Error("signal: killed"))});
  // Makes the fake leave the interface behind although "up" fails. Apply then keeps the file as
  // well, because the next Down needs it to remove the rules.
  sys_.upCutShort = true;
  capture([&] { EXPECT_FALSE(srv_->Apply({peer(kA, "Phone")}, false, "")); });
  ASSERT_FALSE(srv_->up);
  ASSERT_TRUE(srv_->halfBuilt());
  // The up flag is false here, so it is the half-built check that lets Down act at all.
  srv_->Down();
  EXPECT_EQ(sys_.Passed(),
            (std::vector<std::string>{"wg-quick up " + conf(), "wg-quick down " + conf()}));
  EXPECT_FALSE(core::Exists(conf()));
  EXPECT_FALSE(interfaceExists());
  // The quick tool refuses an interface it does not know as its own: deleted after it.
  sys_.PutInterface();
  ASSERT_TRUE(core::WriteFileMode(conf(), "[Interface]\n", 0600));
  // This file holds no PostDown lines, so after the failed "down" nothing is left but to delete
  // the link.
  sys_.run.Set("wg-quick down " + conf(), {Fail(Error("exit status 1"))});
  srv_->Down();
  EXPECT_EQ(sys_.Commands().back().rfind("ip -6", 0), 0u);  // the IPv6 cleanup comes last
  const std::vector<std::string> cmds = sys_.Commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "ip link delete dev quarnhome"), cmds.end());
  EXPECT_FALSE(interfaceExists());
  EXPECT_FALSE(core::Exists(conf()));
}

TEST_F(ServerTest, GatewayMacFollowsTheDefaultRoute) {
  sys_.files["/proc/net/route"] =
      "Iface\tDestination\tGateway\tFlags\n"
      "h0\t00000000\t014DA8C0\t0003\n";
  sys_.files["/proc/net/arp"] =
      "IP address HW type Flags HW address Mask Device\n"
      "192.168.77.1 0x1 0x2 02:FC:00:00:00:05 * h0\n";
  EXPECT_EQ(defaultGatewayIP(), "192.168.77.1");
  EXPECT_EQ(detectGatewayMac(), "02:fc:00:00:00:05");
  // The neighbour row is still there, but without a default route no address is known to look for,
  // so the result is empty.
  sys_.files.erase("/proc/net/route");
  EXPECT_EQ(detectGatewayMac(), "");
}

// The name is written unquoted into lines that a shell runs, so a name with other characters is
// replaced by eth0 as a whole, not stripped of them. Dots, "@", "-" and "_" are allowed, 15
// characters is the limit, and ".." is refused although its characters are allowed.
TEST_F(ServerTest, OnlyAPlainInterfaceNameReachesTheShellLines) {
  const struct {
    const char* route;
    const char* wan;
  } cases[] = {
      {"default via 192.168.77.1 dev eth0.10 proto dhcp\n", "eth0.10"},
      {"default via 192.168.77.1 dev wl_p-2@x\n", "wl_p-2@x"},
      {"default via 192.168.77.1 dev q;sh</tmp/x proto static\n", "eth0"},
      {"default via 192.168.77.1 dev $(reboot)\n", "eth0"},
      {"default via 192.168.77.1 dev abcdefghijklmnop\n", "eth0"},  // 16 letters
      {"default via 192.168.77.1 dev ..\n", "eth0"},
  };
  for (const auto& c : cases) {
    sys_.output.Set(kRoute, {std::string(c.route)});
    EXPECT_EQ(defaultWanIface(), c.wan) << c.route;
    // Checks the rendered NAT line as well as the function's result, since the line is what
    // reaches the shell.
    const std::string text = srv_->render({}, true, false, "");
    EXPECT_NE(text.find(std::string(" -o ") + c.wan + " -j MASQUERADE"), std::string::npos) << text;
  }
}

// An unchanged hash isn't enough to skip the work: the interface must exist too. The command list
// shows two ups with no "down" between them, because the quick tool isn't called for an interface
// that is gone.
TEST_F(ServerTest, AVanishedInterfaceComesBack) {
  std::vector<api::HomeNodeClientPeer> peers{peer(kA, "Phone")};
  capture([&] { ASSERT_TRUE(srv_->Apply(peers, false, "")); });
  ASSERT_EQ(sys_.Passed().size(), 1u);
  // Its userspace process died and took the interface along: the same answer brings
  // it up again.
  sys_.files.erase("/sys/class/net/quarnhome/ifindex");
  capture([&] { ASSERT_TRUE(srv_->Apply(peers, false, "")); });
  EXPECT_EQ(sys_.Passed(),
            (std::vector<std::string>{"wg-quick up " + conf(), "wg-quick up " + conf()}));
  EXPECT_TRUE(srv_->up);
}

// Of 256 peers 253 fit, so 3 are left out. They are missing from the summary's count and from its
// list, and the error line is printed when that number changes.
TEST_F(ServerTest, PeersPastTheNetworkAreCountedOnceAndNeverListed) {
  std::vector<api::HomeNodeClientPeer> peers;
  for (int i = 0; i < 256; ++i) {
    // Pads the number to 42 digits and adds "A=", which gives a well-formed key. Malformed keys
    // wouldn't be counted as left out. The padding also keeps the sorted order equal to the number
    // order.
    std::string key = fmt::format("{:0>42}A=", i);
    peers.push_back(peer(key, fmt::format("Device {}", i)));
  }
  Captured first = capture([&] { ASSERT_TRUE(srv_->Apply(peers, false, "")); });
  EXPECT_EQ(first.err, "tunnel: 3 peer(s) left out: the client network holds 253 devices\n");
  EXPECT_TRUE(first.out.starts_with("tunnel up: 253 peer(s),")) << first.out.substr(0, 80);
  EXPECT_EQ(first.out.find(" → \n"), std::string::npos);
  // Logged once: not again for the same answer, again after the network had room.
  EXPECT_EQ(capture([&] { ASSERT_TRUE(srv_->Apply(peers, false, "")); }).err, "");
  // With 250 peers there is room for all of them, so the remembered count falls from 3 to 0
  // without a message. The full list afterwards changes it back to 3, and the line is printed once
  // more.
  std::vector<api::HomeNodeClientPeer> fewer(peers.begin(), peers.begin() + 250);
  EXPECT_EQ(capture([&] { ASSERT_TRUE(srv_->Apply(fewer, false, "")); }).err, "");
  EXPECT_EQ(capture([&] { ASSERT_TRUE(srv_->Apply(peers, false, "")); }).err, first.err);
}

}  // namespace
}  // namespace quarn::node
