#pragma once
// The presence proof at the fake portal: challenges, registrations and proofs, each
// signature checked here with OpenSSL over the device message the fake rebuilds.
#include <map>
#include <mutex>
#include <string>

#include "fakes/portal/fake_portal.hpp"
#include "fakes/portal/routes.hpp"

namespace quarn::testkit {

class FakePresence {
 public:
  // Installs the challenge and "api/presence/" routes on `portal`, which must outlive this.
  explicit FakePresence(FakePortal& portal);
  FakePresence(const FakePresence&) = delete;
  FakePresence& operator=(const FakePresence&) = delete;

  // The nonce of the challenges handed out from now on; empty: a fresh random one.
  void SetNonce(std::string nonce);
  // Forgets every registered key.
  void Forget();

  // Key ids of the registered keys, each with its SPKI DER public key.
  std::map<std::string, std::string> Keys() const;
  int Registrations() const;  // accepted
  int Proofs() const;         // accepted
  int Refused() const;        // registrations and proofs refused

 private:
  struct Challenge {
    std::string nonce;
    std::string purpose;
  };
  void install(FakeHttpServer& server);

  mutable std::mutex mu_;  // guards the fields below
  std::string nonce_;
  int next_ = 1;
  std::map<std::string, Challenge> open_;    // challenge id -> challenge, used once
  std::map<std::string, std::string> keys_;  // key id -> SPKI DER
  int registrations_ = 0;
  int proofs_ = 0;
  int refused_ = 0;
  routes::Gate gate_;  // last: closes first
};

}  // namespace quarn::testkit
