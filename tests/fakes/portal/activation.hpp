#pragma once
// Card activation at the fake portal: one card whose reservation, commit and
// replacement follow the portal's rules, installed on a FakePortal's server.
#include <functional>
#include <mutex>
#include <string>

#include "fakes/portal/fake_portal.hpp"
#include "fakes/portal/routes.hpp"

namespace quarn::testkit {

class FakeActivation {
 public:
  // Installs the "api/activation/" routes on `portal`, which must outlive this.
  explicit FakeActivation(FakePortal& portal);
  FakeActivation(const FakeActivation&) = delete;
  FakeActivation& operator=(const FakeActivation&) = delete;

  // The activation code the portal asks for; empty: none is asked for.
  void SetCode(std::string code);
  // The next start makes its reservation, but its answer cannot be read.
  void LoseNextStartAnswer();
  // Commits bind the key as usual but answer with this error (status 0: normally).
  void SetCommitError(int status, std::string code);
  // The card that a replacement request with this TOTP code hands out.
  void SetReplacement(std::string card, std::string totp_code);
  // Runs with the newly bound device public key when a commit binds it (before the
  // answer goes out), e.g. to let the gateway's WireGuard accept that key.
  void OnBind(std::function<void(const std::string& device_key)> bind);

  // The device public key bound by a commit; empty while the card is unbound.
  std::string BoundKey() const;
  // The public key of the open reservation; empty without one.
  std::string PendingKey() const;

 private:
  void install(FakeHttpServer& server);

  mutable std::mutex mu_;  // guards the fields below
  bool card_ = true;
  std::string code_;
  bool lose_start_ = false;
  int commit_status_ = 0;
  std::string commit_code_;
  std::string pending_id_;
  std::string pending_key_;
  std::string committed_id_;
  std::string bound_key_;
  int next_id_ = 1;
  std::string replacement_;
  std::string replacement_code_;
  std::function<void(const std::string&)> on_bind_;
  routes::Gate gate_;  // last: closes first
};

}  // namespace quarn::testkit
