/*
 * Checks the firewall exception against scripted tools: which firewall is chosen, what is run,
 * what the marker holds and how it is undone, then the output parsers, the IPv6 lines and the tool
 * versions. The decision and removal tests pair a FakeSystem, whose temporary home holds the
 * marker, with a Recorder that stands in for the command runner. The FakeSystem has to exist
 * before the marker's path is read, since it is what redirects the paths. Expected command lists
 * are compared whole and in order, so an extra, lost or moved command fails a test.
 */
#include "node/firewall.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "node/fake_system_test.hpp"
#include "node/server.hpp"

namespace quarn::node {
namespace {

using testing::FakeSystem;
using testing::Line;
using testing::Script;

CombinedOutput ok(std::string out = "") { return {std::move(out), std::nullopt}; }
// Keeps the output beside the error, as a tool does that prints its reason and exits with 1; the
// "refuses" rows need both in the message.
CombinedOutput failed(std::string out = "") { return {std::move(out), Error("exit status 1")}; }

// A firewall made of scripted answers; every command asked is recorded.
struct Recorder {
  // The programs that Have reports as installed; Run does not look at it.
  std::set<std::string> tools;
  Script<CombinedOutput> script;
  // Full command lines in the order they were run. Lookups through Have are not recorded.
  std::vector<std::string> asked;

  // An unscripted command fails, which the code under test reads as "no" from -C or --query-port,
  // so rows leave those answers out. The returned function points back at this recorder and must
  // not outlive it.
  FwRunner Run() {
    return [this](const std::string& program, const std::vector<std::string>& args) {
      std::vector<std::string> argv{program};
      argv.insert(argv.end(), args.begin(), args.end());
      asked.push_back(Line(argv));
      if (auto r = script.Next(Line(argv))) return *r;
      return failed();
    };
  }
  FwHave Have() {
    return [this](const std::string& p) { return tools.count(p) != 0; };
  }
};

// The hook and the policy share a line because the parser wants both on one. The "%s" is not for
// printf: nftRuleset swaps it for extra rules.
constexpr const char* kNftDrop =
    "table inet filter {\n"
    "\tchain input {\n"
    "\t\ttype filter hook input priority filter; policy drop;\n"
    "\t\tct state established,related accept\n"
    "%s"
    "\t}\n"
    "}\n";

// Replaces the two characters of "%s"; an empty extra gives a chain that drops and has no rule for
// the port.
std::string nftRuleset(const std::string& extra) {
  std::string s = kNftDrop;
  s.replace(s.find("%s"), 2, extra);
  return s;
}

// Each row sets the installed tools and their answers, then checks the result, the exact commands
// and the marker together.
TEST(Firewall, DecisionTable) {
  using Answers = std::vector<std::pair<std::string, std::vector<CombinedOutput>>>;
  struct Case {
    const char* name;
    std::set<std::string> tools;
    Answers answers;
    // In the rows the values are Kind, Enabled, two flags this check leaves false, Allowed, Fixed
    // and Error. So true, false, false, true, false reads as an active firewall that had the port
    // open already.
    api::HomeNodeFirewall want;
    std::vector<std::string> asked;
    std::string marker;  // the marker file's text afterwards, "" for none
  };
  // The DROP policy settles it on the first line; the loopback rule after it has no say.
  const std::string dropSet = "-P INPUT DROP\n-A INPUT -i lo -j ACCEPT\n";
  // In the firewalld row that adds the port, the --permanent command has no scripted answer and so
  // fails. Fixed and the marker are expected all the same, because the runtime rule is what opens
  // the port.
  const Case cases[] = {
      {"ufw allows it already",
       {"ufw", "iptables"},
       {{"ufw status", {ok("Status: active\n\nTo Action From\n51820/udp ALLOW Anywhere\n")}}},
       {"ufw", true, false, false, true, false, ""},
       {"ufw status"},
       ""},
      {"ufw opens it",
       {"ufw"},
       {{"ufw status", {ok("Status: active\n22/tcp ALLOW Anywhere\n")}},
        {"ufw allow 51820/udp comment Quarn Home", {ok("Rule added\n")}}},
       {"ufw", true, false, false, true, true, ""},
       {"ufw status", "ufw allow 51820/udp comment Quarn Home"},
       R"({"kind":"ufw","port":51820})"},
      {"ufw refuses",
       {"ufw"},
       {{"ufw status", {ok("Status: active\n")}},
        {"ufw allow 51820/udp comment Quarn Home", {failed("  ERROR: problem running\n")}}},
       {"ufw", true, false, false, false, false, "ufw allow: exit status 1 ERROR: problem running"},
       {"ufw status", "ufw allow 51820/udp comment Quarn Home"},
       ""},
      {"ufw inactive, firewalld adds to the interface's zone",
       {"ufw", "firewall-cmd"},
       {{"ufw status", {ok("Status: inactive\n")}},
        {"firewall-cmd --state", {ok("running\n")}},
        {"firewall-cmd --get-zone-of-interface=eth1", {ok("home\n")}},
        {"firewall-cmd --zone=home --add-port=51820/udp", {ok("success\n")}}},
       {"firewalld", true, false, false, true, true, ""},
       {"ufw status", "firewall-cmd --state", "firewall-cmd --get-zone-of-interface=eth1",
        "firewall-cmd --zone=home --query-port=51820/udp",
        "firewall-cmd --zone=home --add-port=51820/udp",
        "firewall-cmd --zone=home --permanent --add-port=51820/udp"},
       R"({"kind":"firewalld","port":51820,"zone":"home"})"},
      {"firewalld without a zone, port open",
       {"firewall-cmd"},
       {{"firewall-cmd --state", {ok("running\n")}},
        {"firewall-cmd --query-port=51820/udp", {ok("yes\n")}}},
       {"firewalld", true, false, false, true, false, ""},
       {"firewall-cmd --state", "firewall-cmd --get-zone-of-interface=eth1",
        "firewall-cmd --query-port=51820/udp"},
       ""},
      {"firewalld not running, iptables drops",
       {"firewall-cmd", "iptables"},
       {{"firewall-cmd --state", {failed("not running\n")}},
        {"iptables -S INPUT", {ok(dropSet)}},
        {"iptables -I INPUT -i eth1 -p udp --dport 51820 -j ACCEPT", {ok()}}},
       {"iptables", true, false, false, true, true, ""},
       {"firewall-cmd --state", "iptables -S INPUT",
        "iptables -C INPUT -i eth1 -p udp --dport 51820 -j ACCEPT",
        "iptables -I INPUT -i eth1 -p udp --dport 51820 -j ACCEPT"},
       R"({"kind":"iptables","port":51820,"iface":"eth1"})"},
      {"iptables has the rule",
       {"iptables"},
       {{"iptables -S INPUT", {ok(dropSet)}},
        {"iptables -C INPUT -i eth1 -p udp --dport 51820 -j ACCEPT", {ok()}}},
       {"iptables", true, false, false, true, false, ""},
       {"iptables -S INPUT", "iptables -C INPUT -i eth1 -p udp --dport 51820 -j ACCEPT"},
       ""},
      {"iptables refuses",
       {"iptables"},
       {{"iptables -S INPUT", {ok(dropSet)}},
        {"iptables -I INPUT -i eth1 -p udp --dport 51820 -j ACCEPT", {failed("no chain\n")}}},
       {"iptables", true, false, false, false, false, "iptables -I INPUT: exit status 1 no chain"},
       {"iptables -S INPUT", "iptables -C INPUT -i eth1 -p udp --dport 51820 -j ACCEPT",
        "iptables -I INPUT -i eth1 -p udp --dport 51820 -j ACCEPT"},
       ""},
      {"iptables drops one source only, nft drops",
       {"iptables", "nft"},
       {{"iptables -S INPUT", {ok("-P INPUT ACCEPT\n-A INPUT -s 198.51.100.7/32 -j DROP\n")}},
        {"nft list ruleset", {ok(nftRuleset(""))}}},
       {"nft", true, false, false, false, false,
        "nft input policy drop: add an accept for 51820/udp"},
       {"iptables -S INPUT", "nft list ruleset"},
       ""},
      {"nft accepts the port",
       {"nft"},
       {{"nft list ruleset", {ok(nftRuleset("\t\tudp dport 51820 accept\n"))}}},
       {"nft", true, false, false, true, false, ""},
       {"nft list ruleset"},
       ""},
      {"nft without a dropping input",
       {"nft"},
       {{"nft list ruleset", {ok("table ip nat {\n}\n")}}},
       {"none", false, false, false, true, false, ""},
       {"nft list ruleset"},
       ""},
      {"no firewall at all", {}, {}, {"none", false, false, false, true, false, ""}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each row, so a marker written by one can't be found by the next.
    FakeSystem sys;
    Recorder fw;
    fw.tools = c.tools;
    for (const auto& [line, answers] : c.answers) fw.script.Set(line, answers);
    auto got = ensureLinuxFirewall(fw.Run(), fw.Have(), 51820, "eth1");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(fw.asked, c.asked);
    const std::string marker = GetHooks().paths.FirewallMarker();
    // Comparing the raw text also pins the order of the fields and that empty ones are left out.
    EXPECT_EQ(core::ReadFileOrEmpty(marker), c.marker);
    if (!c.marker.empty()) {
      struct stat st {};
      ASSERT_EQ(::stat(marker.c_str(), &st), 0);
      // The mask drops the file type bits and leaves the permissions: only the owner may read or
      // write the marker.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

// Plays a host whose default route moves from eth0 to wlan0: the old rule has to go before the new
// one is added, or the port would stay open on an interface no longer used.
TEST(Firewall, IptablesExceptionFollowsTheInterface) {
  FakeSystem sys;
  // Stands for an earlier run that added its rule on eth0.
  ASSERT_TRUE(saveMarker("iptables", 51820, "", "", "eth0"));
  Recorder fw;
  fw.tools = {"iptables"};
  fw.script.Set("iptables -S INPUT", {ok("-P INPUT DROP\n")});
  // Two copies of the old rule, then none.
  fw.script.Set("iptables -D INPUT -i eth0 -p udp --dport 51820 -j ACCEPT",
                {ok(), ok(), failed("Bad rule\n")});
  // The -C for wlan0 is not scripted yet, so it fails and the code goes on to this insert.
  fw.script.Set("iptables -I INPUT -i wlan0 -p udp --dport 51820 -j ACCEPT", {ok()});
  auto got = ensureLinuxFirewall(fw.Run(), fw.Have(), 51820, "wlan0");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Fixed);
  const std::string del = "iptables -D INPUT -i eth0 -p udp --dport 51820 -j ACCEPT";
  // Three deletes: two that succeed and the failing one that ends the loop, well short of its
  // limit of eight.
  EXPECT_EQ(fw.asked, (std::vector<std::string>{
                          "iptables -S INPUT", del, del, del,
                          "iptables -C INPUT -i wlan0 -p udp --dport 51820 -j ACCEPT",
                          "iptables -I INPUT -i wlan0 -p udp --dport 51820 -j ACCEPT"}));
  // The marker has to name the new interface, or the next call would take wlan0 for a change
  // again.
  auto m = loadMarker();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Iface, "wlan0");

  // The same interface keeps its rule; no deletes.
  fw.asked.clear();
  // Now the rule is reported as present, so neither a delete nor an insert may follow.
  fw.script.Set("iptables -C INPUT -i wlan0 -p udp --dport 51820 -j ACCEPT", {ok()});
  ensureLinuxFirewall(fw.Run(), fw.Have(), 51820, "wlan0");
  EXPECT_EQ(fw.asked,
            (std::vector<std::string>{
                "iptables -S INPUT", "iptables -C INPUT -i wlan0 -p udp --dport 51820 -j ACCEPT"}));
}

// Starts from marker text alone, as `disable` does in a later process with nothing left in memory.
TEST(Firewall, RemovalUndoesWhatTheMarkerRecords) {
  struct Case {
    const char* marker;
    std::vector<std::string> asked;
    // Whether the marker file must still be there afterwards.
    bool kept;
  };
  // Port 51821 differs from the other rows, which shows that the number comes from the marker.
  const std::string del = "iptables -D INPUT -i eth0 -p udp --dport 51821 -j ACCEPT";
  // The iptables row expects two deletes, one that works and one that fails and stops the loop. A
  // kind with no branch of its own, such as "pf", runs nothing and keeps its file, as does text
  // that can't be read as a marker.
  const Case cases[] = {
      {R"({"kind":"ufw","port":51820})", {"ufw delete allow 51820/udp"}, false},
      {R"({"kind":"firewalld","port":51820,"zone":"home"})",
       {"firewall-cmd --zone=home --remove-port=51820/udp",
        "firewall-cmd --zone=home --permanent --remove-port=51820/udp"},
       false},
      {R"({"kind":"firewalld","port":51820})",
       {"firewall-cmd --remove-port=51820/udp", "firewall-cmd --permanent --remove-port=51820/udp"},
       false},
      {R"({"kind":"iptables","port":51821,"iface":"eth0"})", {del, del}, false},
      {R"({"kind":"pf","port":51820})", {}, true},
      {R"({"port":51820})", {}, true},  // no kind: no marker
      {"not json", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    FakeSystem sys;
    const std::string path = GetHooks().paths.FirewallMarker();
    ASSERT_TRUE(core::MkdirAll(core::DirName(path), 0700));
    // Written directly and not with saveMarker, since some rows need text that saveMarker would
    // not produce.
    ASSERT_TRUE(core::WriteFileMode(path, c.marker, 0600));
    Recorder fw;
    // Scripted for every row, but only the iptables one asks for it.
    fw.script.Set(del, {ok(), failed()});
    fw.script.Set("ufw delete allow 51820/udp", {failed()});  // errors do not keep the marker
    removeLinuxFirewall(fw.Run());
    EXPECT_EQ(fw.asked, c.asked);
    EXPECT_EQ(core::Exists(path), c.kept);
  }
  // A new home without a marker: removal must not run a single command.
  FakeSystem none;
  Recorder fw;
  removeLinuxFirewall(fw.Run());
  EXPECT_TRUE(fw.asked.empty());
}

TEST(Firewall, RuleParsers) {
  struct Case {
    const char* text;
    bool drops;
  };
  // The rows cover the policy, a closing rule for everyone or for one interface, and rules that
  // don't close the host: one limited to a source, one without a target, and one in another chain.
  // Spaces around a line must not matter.
  const Case iptables[] = {
      {"-P INPUT DROP\n", true},
      {"  -P INPUT REJECT  \n", true},
      {"-P INPUT ACCEPT\n-A INPUT -j DROP\n", true},
      {"-P INPUT ACCEPT\n-A INPUT -i eth0 -j DROP\n", true},
      {"-A INPUT -j REJECT --reject-with icmp-port-unreachable\n", true},
      {"-A INPUT -s 198.51.100.7/32 -j DROP\n", false},
      {"-A INPUT -j DROP\n-A INPUT -p udp -j ACCEPT\n", false},  // the last one decides
      {"-A INPUT -i eth0\n", false},
      {"-P INPUT ACCEPT\n-A OUTPUT -j DROP\n", false},
      // The tunnel's rules that close the host to its clients are not the host's firewall.
      {"-P INPUT ACCEPT\n-A INPUT -i quarnhome -j DROP\n", false},
      {"-A INPUT -i eth0 -j DROP\n-A INPUT -i quarnhome -j ACCEPT\n", true},
      {"", false},
  };
  // Prints the rule text on a mismatch, as the rows have no names.
  for (const Case& c : iptables) EXPECT_EQ(iptablesInputDrops(c.text), c.drops) << c.text;
  EXPECT_TRUE(nftInputDrops(nftRuleset("")));
  EXPECT_FALSE(nftInputDrops("chain input {\ntype filter hook input priority 0; policy accept;\n"));
  EXPECT_FALSE(nftInputDrops("hook input\npolicy drop\n"));  // one line holds both
  EXPECT_TRUE(nftAllowsPort("udp dport 51820 accept", 51820));
  // Neither the longer number nor the drop may pass for an accept of 51820.
  EXPECT_FALSE(nftAllowsPort("udp dport 518200 drop", 51820));
  EXPECT_TRUE(ufwAllows("To Action From\n51820/udp  ALLOW  Anywhere\n", "51820/udp"));
  EXPECT_FALSE(ufwAllows("51820/udp DENY Anywhere\n", "51820/udp"));
  // A bare port is not the same text as "51820/udp", so it is not taken as open.
  EXPECT_FALSE(ufwAllows("51820 ALLOW Anywhere\n", "51820/udp"));
  // Without an interface there is no -i pair at all, rather than an empty value.
  EXPECT_EQ(iptablesRule("", 51820),
            (std::vector<std::string>{"INPUT", "-p", "udp", "--dport", "51820", "-j", "ACCEPT"}));
}

// LAN access off closes the node host to its clients over IPv6 as over IPv4: each rule
// goes with the interface, and only an interface that carries IPv6 gets them.
TEST(Firewall, ClosedHostIPv6Lines) {
  // One joined block, so that the order is checked as well as the lines. DROP stands first because
  // each insert goes above the one before it.
  const std::string want =
      "PostUp = ip6tables -I INPUT -i %i -j DROP\n"
      "PostDown = ip6tables -D INPUT -i %i -j DROP || true\n"
      "PostUp = ip6tables -I INPUT -i %i -p ipv6-icmp --icmpv6-type echo-request -j ACCEPT\n"
      "PostDown = ip6tables -D INPUT -i %i -p ipv6-icmp --icmpv6-type echo-request -j ACCEPT "
      "|| true\n"
      "PostUp = ip6tables -I INPUT -i %i -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n"
      "PostDown = ip6tables -D INPUT -i %i -m conntrack --ctstate ESTABLISHED,RELATED -j "
      "ACCEPT || true\n";
  std::string lines;
  for (const auto& l : closedHostIPv6Lines()) lines += l + "\n";
  EXPECT_EQ(lines, want);

  FakeSystem sys;
  State st;
  st.PrivateKey = core::Secret("aGTjzE5rgZ8pKO1to0XqCAFwkTAijYDlu9Q1BYKrOpi=");
  auto srv = newServer(st);
  // One client is needed so that the text has a [Peer] part to compare positions with. The key is
  // 42 + 2 = 44 characters, the length of 32 bytes in base64.
  const std::vector<api::HomeNodeClientPeer> peers{
      {std::string(42, 'A') + "A=", "Phone", "10.99.77.2", "fd99:77::2"}};
  // The block is expected only with LAN access off and IPv6 on; the other two rows each change one
  // of these.
  struct Case {
    bool lan_access, ipv6, closed;
  } cases[] = {{false, true, true}, {true, true, false}, {false, false, false}};
  for (const Case& c : cases) {
    const std::string text = srv->render(peers, c.lan_access, c.ipv6, "");
    const size_t at = text.find(want);
    EXPECT_EQ(at != std::string::npos, c.closed) << c.lan_access << c.ipv6 << "\n" << text;
    // In the interface's part, not a peer's.
    if (at != std::string::npos) {
      EXPECT_LT(at, text.find("[Peer]"));
    }
    // The search for the whole block would miss a part of it, so this makes sure no single
    // ip6tables line is left where none belongs.
    EXPECT_EQ(text.find("ip6tables") != std::string::npos, c.closed) << text;
  }
}

TEST(Firewall, ToolVersions) {
  FakeSystem sys;
  // The leading spaces and the second line must both be gone from the reported version.
  sys.combined.Set("wg --version", {ok("  wireguard-tools v1.0.20210914 - https://x\nmore\n")});
  sys.combined.Set("wireguard-go --version", {ok("wireguard-go v0.0.20220316\n\nUserspace\n")});
  auto t = toolVersions("wg-quick");
  ASSERT_TRUE(t);
  // wireguard-go has an answer scripted but is not among the installed tools, so its field stays
  // empty until it is added below.
  EXPECT_EQ(*t, (api::HomeNodeTools{"wg-quick", "wireguard-tools v1.0.20210914 - https://x", ""}));
  sys.tools.insert("wireguard-go");
  EXPECT_EQ(toolVersions("wg-quick")->WireguardGo, "wireguard-go v0.0.20220316");
  // awg only; its version line failing leaves it out.
  sys.tools = {"awg"};
  EXPECT_EQ(*toolVersions("awg-quick"), (api::HomeNodeTools{"awg-quick", "", ""}));
  // As the last command run, it shows that awg was asked in place of the absent wg, and that
  // nothing was asked of wireguard-go after it.
  EXPECT_EQ(sys.Commands().back(), "awg --version");
}

}  // namespace
}  // namespace quarn::node
