#pragma once
// Test kit: what every test that builds the application or the engine runs in. A
// temporary home (kit.hpp's TempHome) and a fake machine rooted in it, installed as the
// process's system functions for the sandbox's life, so that nothing reaches the real
// pkexec, nft, awg-quick or systemctl, nor a marker or runtime file of the user's.
// Make it before any engine task starts and let it go after the last one ended.
#include "kit/kit.hpp"
#include "vpn/fake_machine.hpp"
#include "vpn/hooks.hpp"

namespace quarn::testkit {

class Sandbox {
 public:
  Sandbox() : machine_(home_.Root()), use_(machine_.MakeSystem()) {}
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  TempHome& Home() { return home_; }
  vpn::FakeMachine& Machine() { return machine_; }

 private:
  TempHome home_;
  vpn::FakeMachine machine_;
  vpn::ScopedSystem use_;
};

}  // namespace quarn::testkit
