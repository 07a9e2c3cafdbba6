#pragma once
// Test only: one engine on a fake machine in a sandbox, with every state callback
// recorded. The engine's monitor is only marked as running: these tests follow the
// engine's own steps.
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "kit/sandbox.hpp"
#include "vpn/fake_machine.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::vpn {

class EngineOnFakeMachine : public ::testing::Test {
 protected:
  EngineOnFakeMachine() {
    engine_ = NewManager(
        [this](State s) {
          std::scoped_lock lock(mu_);
          seen_.push_back(s);
        },
        std::make_shared<const System>(fm_.MakeSystem()));
    engine_->MarkMonitorOnlyForTest();
  }

  std::vector<State> Seen() {
    std::scoped_lock lock(mu_);
    return seen_;
  }
  void ClearSeen() {
    std::scoped_lock lock(mu_);
    seen_.clear();
  }

  testkit::Sandbox box_;
  FakeMachine& fm_ = box_.Machine();
  std::shared_ptr<Manager> engine_;
  std::mutex mu_;
  std::vector<State> seen_;
};

}  // namespace quarn::vpn
