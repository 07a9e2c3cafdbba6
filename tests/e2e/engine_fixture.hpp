#pragma once
// The fixture of the engine's end-to-end tests: skips outside the harness, gives each test
// a fresh home and a clean client namespace, and disconnects the engine a test made.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "kit/kit.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::e2e {

// Nothing of what `list` finds is left once the tunnel daemons have ended.
inline ::testing::AssertionResult NothingLeft(
    const std::function<std::vector<std::string>()>& list = Leftovers) {
  std::vector<std::string> left = SettledLeftovers(list);
  if (left.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "left: " << ::testing::PrintToString(left);
}

class EngineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Inside(&why)) GTEST_SKIP() << "e2e: " << why;
    home_ = std::make_unique<testkit::TempHome>();
    ASSERT_TRUE(NothingLeft());
  }
  void TearDown() override {
    if (engine_) (void)engine_->Disconnect();
  }

  std::unique_ptr<testkit::TempHome> home_;
  std::shared_ptr<vpn::Manager> engine_;
};

}  // namespace quarn::e2e
