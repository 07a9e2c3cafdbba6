#include "tunnels/home.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "kit/kit.hpp"
#include "tunnels/home_samples_test.hpp"

namespace quarn::tunnels {
namespace {

using home_samples::kHomeConf;

TEST(Home, Visibility) {
  struct Case {
    bool home, enrolled;
    std::string env, account, current;
    bool signed_in;
    std::string email;
    bool visible;
  } cases[] = {
      {false, false, "qa", "a@x", "production", false, "", true},  // not a home: always
      {true, true, "", "", "production", false, "", false},        // enrolled, signed out
      {true, false, "", "", "production", false, "", true},        // imported home
      {true, false, "qa", "", "production", true, "", false},      // another environment
      {true, false, "qa", "", "qa", true, "", true},
      {true, false, "", "", "qa", true, "", true},  // no environment
      {true, true, "", "me@example.com", "production", true, "  ME@Example.COM ", true},
      {true, true, "", "me@example.com", "production", true, "other@example.com", false},
      {true, true, "", "me@example.com", "production", true, "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HomeVisible(c.home, c.enrolled, c.env, c.account, c.current, c.signed_in, c.email),
              c.visible)
        << c.home << c.enrolled << " env=" << c.env << " account=" << c.account
        << " current=" << c.current << " signed_in=" << c.signed_in << " email=" << c.email;
  }
  SavedTunnel t;
  t.Conf = kHomeConf;
  t.HomeNodeID = "n1";
  t.Enrolled = true;
  EXPECT_FALSE(VisibleIn(t, "production", false, ""));
  EXPECT_TRUE(VisibleIn(t, "production", true, "x@y"));
  EXPECT_EQ(Subtitle(t), "");
  t.Conf = "[Peer]\nEndpoint = vpn.example:51820\n";
  t.HomeNodeID.clear();
  EXPECT_EQ(Subtitle(t), "vpn.example");
  EXPECT_EQ(NormalizeEmail("  Me@Example.COM\t"), "me@example.com");
}

TEST(Home, ValidEndpoint) {
  struct Case {
    std::string endpoint;
    bool valid;
  } cases[] = {
      {"home-1.example:0", false},
      {"home-1.example:1", true},
      {"home-1.example:65535", true},
      {"home-1.example:65536", false},
      {"home-1.example:123456", false},
      {"home-1.example:005", true},
      {"[2001:db8::1]:51820", true},
      {"[2001:db8::g]:51820", false},
      {"[]:51820", false},
      {"2001:db8::1:51820", false},
      {"home-1.example", false},
      {"home-1.example:", false},
      {"  203.0.113.4:51820\n", true},
      {"home_1.example:51820", false},
      {":51820", false},
      {"host:5182a", false},
      {"[::1]51820", false},
      {"host:+5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidHomeEndpoint(c.endpoint), c.valid) << c.endpoint;
}

TEST(Home, PatchEndpoint) {
  const std::string base =
      "[Interface]\nPrivateKey = k\nAddress = 10.99.77.5/32\n\n\n[Peer]\nPublicKey = p\n"
      "Endpoint = old:1\nAllowedIPs = 0.0.0.0/0\n";
  struct Case {
    std::string name, text, endpoint;
    int64_t mtu;
    std::optional<std::string> want;
  } cases[] = {
      {"the MTU goes after the interface's last setting", base, " new.example:51820 ", 1420,
       "[Interface]\nPrivateKey = k\nAddress = 10.99.77.5/32\nMTU = 1420\n\n\n[Peer]\n"
       "PublicKey = p\nEndpoint = new.example:51820\nAllowedIPs = 0.0.0.0/0\n"},
      {"MTU 0 adds none", base, "new:2", 0,
       "[Interface]\nPrivateKey = k\nAddress = 10.99.77.5/32\n\n\n[Peer]\nPublicKey = p\n"
       "Endpoint = new:2\nAllowedIPs = 0.0.0.0/0\n"},
      {"MTU 0 drops every MTU line", "[Interface]\nMTU = 1280\nmtu=1300\n[Peer]\nEndpoint = a:1\n",
       "b:2", 0, "[Interface]\n[Peer]\nEndpoint = b:2\n"},
      {"the first MTU line is set and later ones dropped",
       "[Interface]\n MTU = 1280\nMTU=1300\n[Peer]\nEndpoint = a:1", "b:2", 9000,
       "[Interface]\nMTU = 9000\n[Peer]\nEndpoint = b:2"},
      {"later Endpoint lines of any peer go",
       "[Interface]\n[Peer]\nEndpoint = a:1\nendpoint = a:2\n[ PEER ]\nEndpoint = a:3\n", "b:2", 0,
       "[Interface]\n[Peer]\nEndpoint = b:2\n[ PEER ]\n"},
      {"an Endpoint in the interface section is no peer endpoint",
       "[Interface]\nEndpoint = x:1\n[Peer]\nPublicKey = p\n", "b:2", 0, std::nullopt},
      {"CR LF becomes LF", kHomeConf, "home-1.example:51820", 576,
       "[Interface]\nPrivateKey = GHQUH5wrUbg55Pf4NGcFP2vBQXTjhdl35CJesqXWbm0=\n"
       "Address = 10.99.77.5/32\nMTU = 576\n\n[Peer]\n"
       "PublicKey = bAazWjG1FpkFwMSaTqLdfb04hp7n8HDELeRk6tkdyzM=\nAllowedIPs = 0.0.0.0/0\n"
       "Endpoint = home-1.example:51820\n"},
      {"no Endpoint line", "[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = p\n", "b:2", 0,
       std::nullopt},
      {"an MTU is needed but the interface section ends the text",
       "[Peer]\nEndpoint = a:1\n[Interface]\nPrivateKey = k\n", "b:2", 1400, std::nullopt},
      {"MTU 575", base, "b:2", 575, std::nullopt},
      {"MTU 9001", base, "b:2", 9001, std::nullopt},
      // Ranged at full width: 1576 past 2^32 is no 1576, and no negative wraps to a valid one.
      {"MTU 4294968872", base, "b:2", 4294968872, std::nullopt},
      {"MTU -4294965720", base, "b:2", -4294965720, std::nullopt},
      {"a bad endpoint", base, "b:0", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PatchHomeEndpoint(c.text, c.endpoint, c.mtu), c.want) << c.name;
  }
}

TEST(Home, PatchedTextIsAcceptedByWgQuick) {
  if (std::system("command -v wg-quick >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "wg-quick is not installed";
  }
  testkit::TempHome home;
  auto patched = PatchHomeEndpoint(kHomeConf + "\r\n", "[2001:db8::7]:51821", 1380);
  ASSERT_TRUE(patched.has_value());
  const std::string path = home.Write("quarnhome0.conf", *patched);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto r = testkit::RunCommand({"wg-quick", "strip", path}, std::chrono::seconds(20));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Endpoint = [2001:db8::7]:51821"), std::string::npos) << r.out;
  // wg-quick takes MTU itself; what it hands to wg has no such line.
  EXPECT_EQ(r.out.find("MTU"), std::string::npos) << r.out;
}

TEST(Home, LabelsFollowTheServiceNames) {
  SavedTunnel home;
  home.ID = "imp:1";
  home.Label = "Home";
  home.HomeNodeID = "n1";
  SavedTunnel renamed = home;
  renamed.ID = "imp:2";
  renamed.HomeNodeID = "n2";
  renamed.Renamed = true;
  SavedTunnel plain;
  plain.ID = "imp:3";
  plain.Label = "Plain";

  EXPECT_EQ(HomeLabelFromServer(home, "  Cottage  "), (HomeLabel{"Cottage", true}));
  EXPECT_EQ(HomeLabelFromServer(home, "   "), (HomeLabel{"Home", false}));
  EXPECT_EQ(HomeLabelFromServer(home, "Home"), (HomeLabel{"Home", false}));
  EXPECT_EQ(HomeLabelFromServer(renamed, "Cottage"), (HomeLabel{"Home", false}));
  EXPECT_EQ(HomeLabelFromServer(plain, "Cottage"), (HomeLabel{"Plain", false}));

  auto [list, changed] =
      ApplyHomeNames({home, renamed, plain}, {{"n1", "Cottage"}, {"n2", "Flat"}, {"", "Odd"}});
  EXPECT_TRUE(changed);
  EXPECT_EQ(list[0].Label, "Cottage");
  EXPECT_FALSE(list[0].Renamed);  // later names keep being followed
  EXPECT_EQ(list[1].Label, "Home");
  EXPECT_EQ(list[2].Label, "Plain");
  EXPECT_FALSE(ApplyHomeNames({home}, {{"n9", "Other"}}).second);
}

TEST(Home, JoinDecisions) {
  auto avail = [](std::string status, std::string role, bool enrolled) {
    return HomeAvailability{"n1", "Home", std::move(role), std::move(status), enrolled};
  };
  struct Case {
    HomeAvailability home;
    bool on_device, joined, seen;
    JoinAction want;
    bool listed;
  } cases[] = {
      {avail("inactive", "", false), false, true, true, JoinAction::JoinNothing, false},
      {avail("active", "", false), true, true, true, JoinAction::JoinNothing, true},
      {avail("active", "member", true), false, true, true, JoinAction::JoinNothing, false},
      {avail("active", "member", false), false, true, true, JoinAction::JoinSilently, true},
      {avail("active", "owner", true), false, false, true, JoinAction::JoinNothing,
       true},  // declined
      {avail("active", "owner", true), false, false, false, JoinAction::JoinOffer, true},
      {avail("Active", "", false), false, false, false, JoinAction::JoinNothing, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HomeJoinAction(c.home, c.on_device, c.joined, c.seen), c.want)
        << c.home.Status << "/" << c.home.Role << "/" << c.home.Enrolled << " " << c.on_device
        << c.joined << c.seen;
    EXPECT_EQ(HomeListedToJoin(c.home), c.listed) << c.home.Status << "/" << c.home.Role;
  }
}

TEST(Home, RunningHiddenProfile) {
  SavedTunnel a, b;
  a.ID = "a";
  b.ID = "b";
  EXPECT_EQ(RunningHidden(b, true, {a}), b);
  EXPECT_EQ(RunningHidden(a, true, {a}), std::nullopt);
  EXPECT_EQ(RunningHidden(b, false, {a}), std::nullopt);
  EXPECT_EQ(RunningHidden(std::nullopt, true, {a}), std::nullopt);
  EXPECT_TRUE(ShowConnectHome(1, false));
  EXPECT_TRUE(ShowConnectHome(0, true));
  EXPECT_FALSE(ShowConnectHome(0, false));
}

}  // namespace
}  // namespace quarn::tunnels
