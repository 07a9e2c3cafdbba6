#pragma once
// Authenticator routes for the fake portal, installed over its built-in ones: enrolment
// start hands out a key, and enrolment finish and verify accept the RFC 6238 code of the
// portal's time (one step either side) or a recovery code not used before. After a run of
// wrong codes the portal asks to wait ("rate_limited" with a retry time).
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/portal/fake_portal.hpp"
#include "fakes/portal/routes.hpp"

namespace quarn::testkit {

class TotpRoutes {
 public:
  // Replaces the enrolment and verify routes of `portal`, which must outlive this.
  explicit TotpRoutes(FakePortal& portal, std::string key = "12345678901234567890123456789012");
  TotpRoutes(const TotpRoutes&) = delete;
  TotpRoutes& operator=(const TotpRoutes&) = delete;

  // The portal's clock for codes (Unix seconds).
  void SetTime(int64_t unix_time);
  // After `wrong` wrong codes in a row, answer "rate_limited" with `retry_after` seconds.
  void SetRateLimit(int wrong, double retry_after);
  // The key as handed out: Base32, grouped as an authenticator app would show it.
  std::string Secret() const;
  // The recovery codes enrolment finish gives.
  std::vector<std::string> RecoveryCodes() const;
  int WrongCodes() const;

 private:
  // Under mu_: whether `code` is the current code or an unused recovery code.
  bool acceptLocked(const std::string& code);

  FakePortal& portal_;
  const std::string key_;
  mutable std::mutex mu_;  // guards the fields below
  int64_t now_ = 1111111109;
  int limit_ = 0;
  double retryAfter_ = 0;
  int wrong_ = 0;
  std::vector<std::string> recovery_ = {"7KQ2-M9XD", "R4TZ-8WNA"};
  std::vector<std::string> usedRecovery_;
  routes::Gate gate_;  // last: closes first
};

}  // namespace quarn::testkit
