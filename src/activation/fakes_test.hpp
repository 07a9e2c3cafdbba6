#pragma once
// Test doubles of the activation tests: the profile store's side of one card profile,
// a tunnel that records its switches, and the card texts.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "activation/activator.hpp"
#include "configsig/canonical.hpp"
#include "configsig/card.hpp"
#include "core/clock.hpp"
#include "testsigner/signer.hpp"
#include "tunnels/conftext.hpp"

namespace quarn::activation::testing {

inline const std::string kCardKey = "GHQUH5wrUbg55Pf4NGcFP2vBQXTjhdl35CJesqXWbm0=";
inline const std::string kDeviceKey = "oCknGpqrNxwGUlllKn3zg8qMZAarDA7EqQKUk5sghFU=";

inline std::string CardText(const std::string& key = kCardKey) {
  return "# quarn-gateway: acme\n"
         "# quarn-card: v1\n"
         "# quarn-activation: act_abcdefghijklmnopqrstuvwxyz\n"
         "# quarn-card-expires: 2027-03-01T10:00:00Z\n"
         "# quarn-portal: http://10.8.0.1:8080/\n"
         "[Interface]\nPrivateKey = " +
         key +
         "\nAddress = 10.8.0.2/32\nDNS = 10.8.0.53\n\n"
         "[Peer]\nPublicKey = bAazWjG1FpkFwMSaTqLdfb04hp7n8HDELeRk6tkdyzM=\n"
         "Endpoint = gw.example:51820\nAllowedIPs = 0.0.0.0/0\n";
}

// The card file as the portal hands it out.
inline std::string SignedCard(const std::string& key = kCardKey) {
  auto s = testsigner::SignCard(CardText(key), testsigner::TestSeed());
  EXPECT_TRUE(s) << s.error().Text();
  return s.value_or("");
}

// The public key of a configuration's PrivateKey; empty when it has none.
inline std::string PublicOf(const std::string& conf) {
  return configsig::PublicKey(tunnels::PrivateKeyValue(conf)).value_or("");
}

// The reservation of one profile, in memory; failures of SavePending on demand.
class MemProfiles : public Profiles {
 public:
  Status DropPending() override {
    std::scoped_lock lock(mu);
    ++drops;
    if (fail_saves) return Failf("disk full");
    stored.reset();
    return {};
  }
  Status Finish(const std::string& conf) override {
    std::scoped_lock lock(mu);
    finished = conf;
    stored.reset();
    return {};
  }
  std::optional<activation::Pending> Pending() override {
    std::scoped_lock lock(mu);
    if (!stored || stored->PrivateKey.Empty()) return std::nullopt;
    return stored;
  }
  Status SavePending(const activation::Pending& p) override {
    std::scoped_lock lock(mu);
    if (fail_saves) return Failf("disk full");
    stored = p;
    return {};
  }

  std::mutex mu;
  std::optional<activation::Pending> stored;
  std::optional<std::string> finished;
  int drops = 0;
  bool fail_saves = false;
};

// Records every switch; a handshake comes when `answers` says so for the running text.
class FakeTunnel : public Tunnel {
 public:
  explicit FakeTunnel(std::function<bool(const std::string& conf)> answers)
      : answers_(std::move(answers)) {}

  bool Handshake(const Context& ctx, std::chrono::nanoseconds within) override {
    std::string running;
    {
      std::scoped_lock lock(mu_);
      running = switches_.empty() ? "" : switches_.back();
    }
    if (answers_(running)) return true;
    if (hold_) ctx.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(within));
    return false;
  }
  Status Switch(const Context& ctx, const std::string& conf) override {
    if (ctx.Done()) return std::unexpected(*ctx.Err());
    std::scoped_lock lock(mu_);
    switches_.push_back(conf);
    return {};
  }

  // A handshake that does not come waits out its time (or the context).
  void HoldHandshakes() { hold_ = true; }
  std::vector<std::string> Switches() const {
    std::scoped_lock lock(mu_);
    return switches_;
  }

 private:
  std::function<bool(const std::string&)> answers_;
  bool hold_ = false;
  mutable std::mutex mu_;  // guards switches_
  std::vector<std::string> switches_;
};

// Virtual time whose sleeps wait until Advance has moved the time past their end (or
// their context is cancelled).
class SteppedClock : public core::Clock {
 public:
  WallTime Now() override {
    std::scoped_lock lock(mu_);
    return WallTime{} + elapsed_;
  }
  Mono Monotonic() override {
    std::scoped_lock lock(mu_);
    return Mono{} + elapsed_;
  }
  bool Sleep(const Context& ctx, Duration d) override {
    std::unique_lock lock(mu_);
    const Duration end = elapsed_ + d;
    ++sleepers_;
    cv_.notify_all();
    bool slept = cv_.wait(lock, ctx.Token(), [&] { return elapsed_ >= end; });
    --sleepers_;
    return slept;
  }
  void Advance(Duration d) {
    std::scoped_lock lock(mu_);
    elapsed_ += d;
    cv_.notify_all();
  }
  int Sleepers() {
    std::scoped_lock lock(mu_);
    return sleepers_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Duration elapsed_{};
  int sleepers_ = 0;
};

}  // namespace quarn::activation::testing
