// The boot unit's sandbox, checked by systemd's own tools on the written file.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "kit/kit.hpp"
#include "node/node.hpp"
#include "node/unit_settings_test.hpp"

namespace quarn::node {
namespace {

using namespace std::chrono_literals;

using unitcheck::ServiceSettings;

// Skipping in SetUp keeps the test bodies from running on a machine without systemd-analyze.
class UnitFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (core::LookPath("systemd-analyze").empty()) GTEST_SKIP() << "no systemd-analyze";
    // The unit's ExecStart has to name a real, executable file, since verify reports a command it
    // cannot run; a stub script is enough because nothing starts it.
    exe_ = home_.Write("bin/quarn", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(exe_.c_str(), 0755), 0);
    unit_ = home_.Write("quarn-home-node.service", UnitText(exe_));
  }

  testkit::TempHome home_;
  std::string exe_, unit_;
};

TEST_F(UnitFile, SecurityExposureIsAtMostFourAndAHalf) {
  testkit::CommandResult r =
      testkit::RunCommand({"systemd-analyze", "security", "--offline=true", unit_}, 60s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string mark = "Overall exposure level for quarn-home-node.service: ";
  // The score is read from just behind the mark, which holds the unit's file name from SetUp, so
  // the two must change together. strtod gives 0 when no number follows, which the check above 0.0
  // catches.
  const size_t at = r.out.find(mark);
  ASSERT_NE(at, std::string::npos) << r.out;
  const double score = std::strtod(r.out.c_str() + at + mark.size(), nullptr);
  EXPECT_GT(score, 0.0) << r.out;
  EXPECT_LE(score, 4.5) << r.out;
}

TEST_F(UnitFile, VerifiesClean) {
  testkit::CommandResult r = testkit::RunCommand({"systemd-analyze", "verify", unit_}, 60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Warnings can leave the exit status at 0, so standard error has to be empty as well.
  EXPECT_EQ(r.err, "");
}

// The sandbox leaves what the node's tunnel needs: its folders and wireguard-go's
// sockets writable, the network capabilities, netlink, /dev/net/tun and /proc/sys/net.
TEST(Unit, SandboxKeepsWhatTheTunnelNeeds) {
  auto s = ServiceSettings(UnitText("/usr/bin/quarn"));
  // Indexing adds an empty entry for a key that is not there, so a missing setting reads as false.
  auto has = [&](const std::string& key, const std::string& word) {
    const auto& words = s[key];
    return std::find(words.begin(), words.end(), word) != words.end();
  };
  EXPECT_EQ(s["ProtectSystem"], std::vector<std::string>{"strict"});
  for (const char* dir : {build::kEtcDir, build::kRunDir, "/run/wireguard"}) {
    EXPECT_TRUE(has("ReadWritePaths", dir)) << dir;
  }
  for (const char* cap : {"CAP_NET_ADMIN", "CAP_NET_RAW"}) {
    EXPECT_TRUE(has("CapabilityBoundingSet", cap)) << cap;
  }
  for (const char* family : {"AF_UNIX", "AF_INET", "AF_INET6", "AF_NETLINK"}) {
    EXPECT_TRUE(has("RestrictAddressFamilies", family)) << family;
  }
  // These must stay unset: PrivateDevices, for one, would hide /dev/net/tun, and
  // ProtectKernelTunables would make /proc/sys read-only. count is used because indexing would add
  // the key.
  for (const char* off : {"PrivateDevices", "ProtectKernelTunables", "PrivateNetwork",
                          "DevicePolicy", "ProtectProc", "PrivateUsers", "DynamicUser"}) {
    EXPECT_EQ(s.count(off), 0u) << off;
  }
}

}  // namespace
}  // namespace quarn::node
