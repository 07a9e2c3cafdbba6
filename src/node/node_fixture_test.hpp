#pragma once
// The node's command tests' fixture: a node whose commands, clock and signal wait are
// fakes, and a service on loopback.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/hooks.hpp"
#include "config/service_config.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/hooks.hpp"
#include "core/paths.hpp"
#include "fakes/service/fake_service.hpp"
#include "kit/kit.hpp"
#include "node/hooks.hpp"
#include "node/keys_test.hpp"
#include "node/node.hpp"
#include "node/state.hpp"
#include "node/upnp.hpp"

namespace quarn::node {

using Uid = std::function<uid_t()>;

// The record a revocation kept aside.
inline Result<State> loadStateAside() {
  auto text = core::ReadFile(RevokedStateFile());
  if (!text) return Fail(text.error());
  return DecodeState(*text);
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A node whose files live in a temporary home, whose commands are recorded and never run,
// and whose clock and signal wait are virtual.
class Node : public ::testing::Test {
 protected:
  Node() {
    settings_.APIBaseURL = svc_.BaseUrl();
    SetEchoURL("");
  }
  ~Node() override { SetEchoURL(""); }

  std::string root(const std::string& rel) const { return core::JoinPath(home_.Root(), rel); }

  // Writes a paired state pointing at the fake service.
  State pairedState() {
    svc_.AddNode("node-7", "s3cret-7");
    State st;
    st.NodeID = "node-7";
    st.NodeSecret = core::Secret("s3cret-7");
    st.PrivateKey = core::Secret(kPriv);
    st.PublicKey = kPub;
    st.APIBaseURL = svc_.BaseUrl();
    EXPECT_TRUE(saveState(st));
    return st;
  }

  testkit::TempHome home_;
  fakes::FakeService svc_;
  config::Config settings_;
  std::vector<std::vector<std::string>> commands_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  // The signal the virtual wait reports after this many waits (0: never).
  size_t term_after_ = 0;

  Hooks& h_ = GetHooks();
  Override<Uid> uid_{h_.effective_uid, [] { return uid_t{0}; }};
  Override<NodePaths> paths_{
      h_.paths, NodePaths{root("etc/quarn"), root("run/quarn"), root("etc/systemd/system")}};
  Override<std::function<Status(const std::vector<std::string>&)>> run_{
      h_.run_cmd, [this](const std::vector<std::string>& argv) -> Status {
        commands_.push_back(argv);
        return {};
      }};
  Override<std::function<Result<std::string>(const std::vector<std::string>&,
                                             const std::optional<std::string>&)>>
      output_{h_.run_output,
              [this](const std::vector<std::string>& argv,
                     const std::optional<std::string>& input) -> Result<std::string> {
                commands_.push_back(argv);
                if (argv.at(1) == "genkey") return std::string(kPriv) + "\n";
                if (argv.at(1) == "pubkey" && input == kPriv) return std::string(kPub) + "\n";
                return Fail(Error("unexpected"));
              }};
  Override<std::function<std::string(const std::string&)>> look_{
      h_.look_path, [](const std::string& name) { return "/usr/bin/" + name; }};
  Override<std::function<Result<std::string>()>> host_{
      h_.host_name, []() -> Result<std::string> { return std::string("homebox"); }};
  Override<std::shared_ptr<core::Clock>> clockHook_{h_.clock, clock_};
  Override<std::function<int(std::chrono::nanoseconds)>> wait_{
      h_.wait_stop_signal, [this](std::chrono::nanoseconds d) {
        waits_.push_back(d);
        if (term_after_ != 0 && waits_.size() >= term_after_) return SIGTERM;
        clock_->Advance(d);
        return 0;
      }};
  Override<std::function<std::string()>> device_{api::hooks().device_id, [] { return ""; }};
  // No firewall tool answers, and there is no gateway.
  Override<std::function<CombinedOutput(const std::vector<std::string>&)>> combined_{
      h_.run_combined, [this](const std::vector<std::string>& argv) {
        commands_.push_back(argv);
        return CombinedOutput{"", Error("exit status 1")};
      }};
  // Only the node's interface is there, up.
  Override<std::function<Result<std::string>(const std::string&)>> sysFile_{
      h_.read_system_file, [](const std::string& path) -> Result<std::string> {
        if (path == "/sys/class/net/quarnhome/ifindex") return std::string("7\n");
        if (path == "/sys/class/net/quarnhome/flags") return std::string("0x1091\n");
        return Fail(Error("not here"));
      }};
  // No router answers, and nothing is sent to look for one.
  Override<std::function<Result<Igd>(const Context&)>> router_{
      h_.discover_router,
      [](const Context&) -> Result<Igd> { return Fail(Error("no UPnP router answered")); }};
};

}  // namespace quarn::node
