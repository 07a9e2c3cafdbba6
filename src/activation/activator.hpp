#pragma once
// Card activation: while the tunnel runs on an activation card's own profile, bind the
// card to a key made on this device through the gateway portal, then switch the tunnel
// to the device key, keeping the switch only when a handshake proves it.
//
// The Activator has no lock and no task of its own: Check and Activate run on the
// caller's background task and block; they end early only through their context.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "activation/portal.hpp"
#include "activation/tunnel.hpp"
#include "configsig/wgkey.hpp"
#include "core/context.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"

namespace quarn::activation {

// The reservation kept between attempts.
struct Pending {
  core::Secret PrivateKey;   // base64 device private key
  std::string ActivationID;  // the portal's id; empty while the portal has not answered
};

// What Check found the dialog should do next.
enum class Next {
  NextCode = 0,      // the portal wants the activation code
  NextActivate = 1,  // activation proceeds without a code
};

// The reservation and final configuration of one saved profile.
class Profiles {
 public:
  virtual ~Profiles() = default;
  virtual Status DropPending() = 0;
  virtual Status Finish(const std::string& conf) = 0;
  // Found only when a private key is stored.
  virtual std::optional<activation::Pending> Pending() = 0;
  virtual Status SavePending(const activation::Pending& pending) = 0;
};

// The device profile: the card body without its signature and card lines, its one
// [Interface] PrivateKey line replaced by `private_key`. None when the key is not a
// valid X25519 private key or the body has not exactly one such line. Pure.
std::optional<std::string> ActivatedConfig(std::string_view card_body,
                                           std::string_view private_key);

class Activator {
 public:
  std::shared_ptr<activation::Portal> Portal;
  std::shared_ptr<activation::Tunnel> Tunnel;
  std::shared_ptr<activation::Profiles> Profiles;
  // Body of the stored card, already verified by the caller.
  std::string CardBody;
  // The configuration the tunnel runs on now; every failed round switches back to it.
  std::string Conf;
  // Key maker; empty means configsig::NewWireGuardKey.
  std::function<Result<configsig::WireGuardKey>()> NewKey;
  // Handshake wait after a switch; zero or less means 8 s.
  std::chrono::nanoseconds HandshakeWithin{0};
  // Commit-and-switch rounds; zero or less means 3.
  int Rounds = 0;
  // Pause between status tries in Check; zero or less means 1 s.
  std::chrono::nanoseconds Poll{0};
  // Log sink for one formatted line; empty means the standard log with "[quarn-activation] ".
  std::function<void(const std::string&)> Logf;

  // Asks the portal what comes next, trying again for 20 s while it is unreachable.
  CallResult<Next> Check(const Context& ctx) const;
  // None once the tunnel runs on the activated profile and it is stored.
  std::optional<CallError> Activate(const Context& ctx, std::string_view code) const;

 private:
  struct Reserved {
    std::string conf;  // the device profile
    std::string activation_id;
  };
  CallResult<Next> decide(const gateway::ActivationStatus& status) const;
  CallResult<Reserved> reserve(const Context& ctx, const std::string& code) const;
  std::optional<CallError> switchOver(const Context& ctx, const std::string& conf,
                                      const std::string& activation_id) const;
  // A key that stays pending is tried again by the next activation: its failure is logged.
  void dropPending() const;
  void logf(const std::string& message) const;
};

}  // namespace quarn::activation
