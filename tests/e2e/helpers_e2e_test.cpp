// The built privileged helpers at their installed path under the real engine: a tunnel
// of the harness brought up and taken down through them, with the stand-in resolvconf
// keeping the DNS records the tunnel start gives it; and the stand-in pkexec they run under.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "e2e/engine_fixture.hpp"
#include "e2e/harness.hpp"
#include "vpn/helpers.hpp"
#include "vpn/hooks.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::e2e {
namespace {

// Where the stand-in resolvconf keeps its call log and its records.
constexpr const char* kResolvconfCalls = "/run/quarn-e2e/resolvconf/calls";
constexpr const char* kTunnelDNSRecord = "/run/quarn-e2e/resolvconf/interface/quarn";

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::string text = core::ReadFileOrEmpty(path);
  for (std::string_view line : core::SplitLines(text)) {
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

// The lines written to `path` after the first `seen`.
std::vector<std::string> linesAfter(const std::string& path, size_t seen) {
  auto all = lines(path);
  return {all.begin() + static_cast<long>(std::min(seen, all.size())), all.end()};
}

using HelpersE2E = EngineE2E;

// The stand-in pkexec is found where the real one is and gives what the real one gives:
// root's fixed environment in root's home, 126 for a refusal, 127 for no such program.
TEST(PkexecStandIn, GivesTheCommandRootsEnvironmentNotTheCallers) {
  std::string why;
  if (!Inside(&why)) GTEST_SKIP() << "e2e: " << why;
  core::RunOptions opts;
  opts.env = {"PATH=/usr/sbin:/usr/bin", "XDG_RUNTIME_DIR=/run/user/1000", "HOME=/home/u",
              "LANG=C.UTF-8"};
  auto env = core::Run(Context::Background(), {"pkexec", "sh", "-c", "env; pwd"}, opts);
  ASSERT_TRUE(env) << env.error().Text();
  auto got = core::SplitLines(env->out);
  std::vector<std::string> seen(got.begin(), got.end());
  std::sort(seen.begin(), seen.end());
  for (const char* want : {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root",
                           "LOGNAME=root", "PKEXEC_UID=0", "LANG=C.UTF-8", "/root"}) {
    EXPECT_TRUE(std::binary_search(seen.begin(), seen.end(), want)) << want << " in " << env->out;
  }
  EXPECT_EQ(env->out.find("XDG_RUNTIME_DIR"), std::string::npos) << env->out;
  EXPECT_EQ(env->out.find("QUARN_"), std::string::npos) << env->out;

  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> argv;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{"QUARN_PKEXEC_REFUSE=1"}, {"pkexec", "true"}, "exit status 126"},
      {{}, {"pkexec", "quarn-no-such-program"}, "exit status 127"},
      {{}, {"pkexec"}, "exit status 127"},
  };
  for (const Case& c : cases) {
    core::RunOptions o;
    o.env = c.env;
    auto r = core::Run(Context::Background(), c.argv, o);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST_F(HelpersE2E, DisconnectThroughTheDownHelperTakesTheTunnelsDNSAway) {
  const Harness& h = Get();
  ASSERT_TRUE(vpn::CurrentSystem()->tunnelDownHelperPresent())
      << "no trusted helper at " << vpn::TunnelDownHelperPath();
  size_t pkexec_seen = lines(h.pkexecLog).size();
  size_t dns_seen = lines(kResolvconfCalls).size();

  engine_ = vpn::NewManager(nullptr);
  ASSERT_TRUE(engine_->ConnectWith(ClientConf(), {h.serverTunnel + ":7070"}, false));
  std::string conf = vpn::confFilePath();
  // The start gave the profile's resolver to resolvconf.
  EXPECT_EQ(core::ReadFileOrEmpty(kTunnelDNSRecord), "nameserver " + h.serverTunnel + "\n");

  ASSERT_TRUE(engine_->Disconnect());
  EXPECT_EQ(engine_->State(), vpn::Disconnected);
  EXPECT_FALSE(core::Exists("/sys/class/net/quarn"));
  // The helper alone took the tunnel down, and its DNS entry with it.
  EXPECT_EQ(
      linesAfter(h.pkexecLog, pkexec_seen),
      (std::vector<std::string>{"/usr/sbin/awg-quick up " + conf, vpn::TunnelDownHelperPath()}));
  EXPECT_EQ(linesAfter(kResolvconfCalls, dns_seen),
            (std::vector<std::string>{"-a quarn -m 0 -x", "-d quarn -f"}));
  EXPECT_FALSE(core::Exists(kTunnelDNSRecord));
  EXPECT_TRUE(NothingLeft());
}

}  // namespace
}  // namespace quarn::e2e
