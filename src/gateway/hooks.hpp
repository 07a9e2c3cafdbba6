#pragma once
// Replaceable system pieces of the gateway package; defaults are the real ones.
#include <functional>
#include <string>

namespace quarn::gateway {

struct Hooks {
  // The interface every portal connection is bound to. The portal speaks plain HTTP at a
  // private address, so with the tunnel down a request must fail rather than go out on the
  // local network. Empty: no binding (tests on loopback).
  std::function<std::string()> portal_interface = [] { return std::string("quarn"); };
};

// The package's hooks; swap members only with quarn::Override while no session runs.
Hooks& hooks();

}  // namespace quarn::gateway
