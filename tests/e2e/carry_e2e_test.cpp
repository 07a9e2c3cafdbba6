// A split profile whose health probe lies outside its range, against the real WireGuard
// server of the harness: its probe answers beside the tunnel whatever the tunnel does, so
// only what comes through the tunnel may show it Connected. The server is silenced by
// dropping its UDP in the server namespace.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/engine_fixture.hpp"
#include "e2e/harness.hpp"
#include "vpn/monitor.hpp"
#include "vpn/system.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// The harness's profile without the lines whose key is one of `drop`.
std::string withoutKeys(const std::string& conf, const std::vector<std::string>& drop) {
  std::istringstream in(conf);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::string key = line.substr(0, line.find('='));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    bool keep = true;
    for (const auto& d : drop) keep = keep && key != d;
    if (keep) out += line + "\n";
  }
  return out;
}

struct Variant {
  const char* name;
  std::vector<std::string> drop;  // keys taken out of the harness's profile
};
// The range 192.0.2.0/24 with its name server inside (an in-tunnel probe), and without a
// name server or keepalive: nothing but the monitor's own datagrams goes into the tunnel.
const Variant kVariants[] = {
    {"with an in-tunnel name server", {}},
    {"without a name server or keepalive", {"DNS", "PersistentKeepalive"}},
};

class ServerSilence : public ServerDrop {
 public:
  ServerSilence() : ServerDrop({"udp", "dport", std::to_string(Get().wgPort)}) {}
};

class ScopedFreshness {
 public:
  explicit ScopedFreshness(vpn::Duration d) : saved_(std::exchange(vpn::CarryProofFresh(), d)) {}
  ~ScopedFreshness() { vpn::CarryProofFresh() = saved_; }
  ScopedFreshness(const ScopedFreshness&) = delete;
  ScopedFreshness& operator=(const ScopedFreshness&) = delete;

 private:
  vpn::Duration saved_;
};

class CarryE2E : public EngineE2E {
 protected:
  // The echo server on the outside host: reached beside the tunnel.
  std::vector<std::string> probes() const {
    return {Get().outsideHost + ":" + std::to_string(Get().echoTcpPort)};
  }
  // Polls until `done`; false when `limit` passes first. `each` sees every poll.
  template <class Done, class Each>
  bool pollUntil(Done done, Each each, std::chrono::seconds limit) {
    auto end = SteadyClock::now() + limit;
    while (!done()) {
      each();
      if (SteadyClock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

TEST_F(CarryE2E, ASplitProfileWhoseServerIsDroppedIsNeverConnected) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    ServerSilence silence;
    ASSERT_TRUE(silence.Ok());
    // The control: the probe beside the tunnel answers all the same.
    ASSERT_TRUE(vpn::real::tcpReach(Context::Background(), probes()).ok);
    std::atomic<bool> failed{false};
    engine_ = vpn::NewManager(nullptr);
    engine_->SetConnectCallbacks(nullptr, [&] { failed = true; });
    auto start = SteadyClock::now();
    ASSERT_TRUE(engine_->ConnectWith(withoutKeys(ClientConf(), v.drop), probes(), false));
    bool connected = false, handshake = false;
    ASSERT_TRUE(pollUntil([&] { return failed.load(); },
                          [&] {
                            connected = connected || engine_->State() == vpn::Connected;
                            handshake = handshake || SecondsSinceHandshake("quarn").has_value();
                          },
                          60s));
    std::printf("%s: given up after %.1f s\n", v.name, secondsSince(start));
    EXPECT_FALSE(connected);
    EXPECT_FALSE(handshake);
    EXPECT_EQ(engine_->State(), vpn::Disconnected);
    EXPECT_EQ(engine_->Failure(), vpn::FailureServerUnavailable);
    EXPECT_GE(secondsSince(start), 20.0);
    engine_.reset();
    EXPECT_TRUE(NothingLeft());
  }
}

TEST_F(CarryE2E, ASplitProfileWhoseServerAnswersStaysConnectedWithoutTraffic) {
  const Harness& h = Get();
  // Minutes in the product: shortened so that the quiet spell outlasts it.
  constexpr auto kFresh = 8s;
  ScopedFreshness fresh(kFresh);
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    engine_ = vpn::NewManager(nullptr);
    auto start = SteadyClock::now();
    ASSERT_TRUE(engine_->ConnectWith(withoutKeys(ClientConf(), v.drop), probes(), false));
    ASSERT_TRUE(pollUntil([&] { return engine_->State() == vpn::Connected; }, [] {}, 30s));
    std::printf("%s: connected after %.1f s\n", v.name, secondsSince(start));
    // It carries.
    auto body = HttpGet(h.serverTunnel, h.echoHttpPort, kGetsThrough);
    EXPECT_TRUE(body.has_value());

    // No traffic of the user's for three times the freshness: Connected throughout.
    auto quiet = SteadyClock::now();
    bool left = false;
    (void)pollUntil([&] { return secondsSince(quiet) > 3.0 * kFresh.count(); },
                    [&] { left = left || engine_->State() != vpn::Connected; }, 60s);
    EXPECT_FALSE(left);

    // The control: once the server falls silent the proof ages out, though the probe
    // beside the tunnel keeps answering.
    auto silent_at = SteadyClock::now();
    ServerSilence silence;
    ASSERT_TRUE(silence.Ok());
    EXPECT_TRUE(pollUntil([&] { return engine_->State() != vpn::Connected; }, [] {}, 60s));
    std::printf("%s: lost %.1f s after the server fell silent\n", v.name, secondsSince(silent_at));
    EXPECT_TRUE(vpn::real::tcpReach(Context::Background(), probes()).ok);
    silence.Lift();
    ASSERT_TRUE(engine_->Disconnect());
    engine_.reset();
    EXPECT_TRUE(NothingLeft());
  }
}

}  // namespace
}  // namespace quarn::e2e
