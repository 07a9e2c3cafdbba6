#pragma once
// The card transfer at the fake portal: an activated device that may ask for a new card,
// confirmed by an authenticator code or a directory sign-in. Installs the status and
// replace routes of "api/activation/" on a FakePortal's server.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/portal/fake_portal.hpp"
#include "fakes/portal/routes.hpp"

namespace quarn::testkit {

class FakeTransfer {
 public:
  // `portal` must outlive this.
  explicit FakeTransfer(FakePortal& portal);
  FakeTransfer(const FakeTransfer&) = delete;
  FakeTransfer& operator=(const FakeTransfer&) = delete;

  // What the status offers: available or not, and the methods in the portal's order.
  void Offer(bool available, std::vector<std::string> methods);
  // The accepted confirmations.
  void SetCode(std::string code);
  void SetDirectory(std::string user, std::string password);
  // The card handed out; an empty `expires_at` sends none.
  void SetCard(std::string card, std::string file_name, std::string expires_at);
  // Every replace request answers with this error instead (status 0: normally).
  void SetError(int status, std::string code);

  // The JSON bodies of the replace requests, in order.
  std::vector<nlohmann::json> Requests() const;

 private:
  mutable std::mutex mu_;  // guards the fields below
  bool available_ = true;
  std::vector<std::string> methods_{"totp"};
  std::string code_ = "123456";
  std::string user_, password_;
  std::string card_, file_name_, expires_at_;
  int error_status_ = 0;
  std::string error_code_;
  std::vector<nlohmann::json> requests_;
  routes::Gate gate_;  // last: closes first
};

}  // namespace quarn::testkit
