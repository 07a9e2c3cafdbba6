/*
 * Enrols and verifies a device with time-based codes or one-time recovery codes, in place of the
 * fixed code a FakePortal accepts by itself. The enrolled and authorized flags stay in the portal,
 * while the clock, the run of wrong codes and the used recovery codes live here under mu_.
 * Handlers lock the gate, then mu_, then the portal's own mutex inside its setters and getters,
 * and new code must keep that order to avoid a deadlock.
 */
#include "fakes/portal/codes.hpp"

#include <algorithm>

#include "fakes/portal/routes.hpp"
#include "fakes/portal/totp.hpp"

namespace quarn::testkit {

using nlohmann::json;
using routes::Answer;
using routes::StringField;

TotpRoutes::TotpRoutes(FakePortal& portal, std::string key)
    : portal_(portal), key_(std::move(key)) {
  auto& server = portal_.Server();
  auto handle = [&](const char* method, const char* path, FakeHttpServer::Handler h) {
    server.Handle(method, path, gate_.Guard(std::move(h)));
  };
  handle("POST", "/api/mfa/enroll/start", [this](const httplib::Request&, httplib::Response& res) {
    if (portal_.Enrolled()) return Answer(res, 409, {{"error", "already_enrolled"}});
    // No lock is needed here, since the secret and the URI are both derived from key_, which is
    // const.
    std::string secret = Secret();
    Answer(
        res, 200,
        {{"secret", secret},
         {"otpauthUri", "otpauth://totp/Acme:laptop?algorithm=SHA256&secret=" + Base32Encode(key_)},
         {"qrPng", "data:image/png;base64,"}});
  });
  handle("POST", "/api/mfa/enroll/finish",
         [this](const httplib::Request& req, httplib::Response& res) {
           std::scoped_lock lock(mu_);
           if (portal_.Enrolled()) return Answer(res, 409, {{"error", "already_enrolled"}});
           if (!acceptLocked(StringField(req, "code"))) {
             return Answer(res, 401, {{"error", "invalid"}});
           }
           portal_.SetEnrolled(true);
           portal_.SetAuthorized(true);
           Answer(res, 200, {{"recoveryCodes", recovery_}});
         });
  handle("POST", "/api/mfa/verify", [this](const httplib::Request& req, httplib::Response& res) {
    std::scoped_lock lock(mu_);
    if (!portal_.Enrolled()) return Answer(res, 409, {{"error", "not_enrolled"}});
    // Tested before the code, so once the limit is reached even a right code gets 429, and wrong_
    // stays as it is. With limit_ 3, three wrong codes get 401 and the next request 429; limit_ 0
    // turns the limit off.
    if (limit_ > 0 && wrong_ >= limit_) {
      return Answer(res, 429, {{"error", "rate_limited"}, {"retryAfter", retryAfter_}});
    }
    if (!acceptLocked(StringField(req, "code"))) return Answer(res, 401, {{"error", "invalid"}});
    portal_.SetAuthorized(true);
    Answer(res, 200, {{"method", "totp"}});
  });
}

bool TotpRoutes::acceptLocked(const std::string& code) {
  // With now_ at 1111111109 the codes for 1111111079, 1111111109 and 1111111139 all match. A time
  // code is not recorded as used, so it can be accepted again.
  for (int64_t step : {now_ - 30, now_, now_ + 30}) {
    if (code == Totp(key_, step)) {
      wrong_ = 0;
      return true;
    }
  }
  bool unused = std::find(usedRecovery_.begin(), usedRecovery_.end(), code) == usedRecovery_.end();
  if (unused && std::find(recovery_.begin(), recovery_.end(), code) != recovery_.end()) {
    usedRecovery_.push_back(code);
    wrong_ = 0;
    return true;
  }
  ++wrong_;
  return false;
}

void TotpRoutes::SetTime(int64_t unix_time) {
  std::scoped_lock lock(mu_);
  now_ = unix_time;
}

void TotpRoutes::SetRateLimit(int wrong, double retry_after) {
  std::scoped_lock lock(mu_);
  limit_ = wrong;
  retryAfter_ = retry_after;
}

std::string TotpRoutes::Secret() const {
  std::string plain = Base32Encode(key_);
  std::string grouped;
  for (size_t i = 0; i < plain.size(); ++i) {
    if (i > 0 && i % 4 == 0) grouped += ' ';
    // The cast matters because std::tolower is undefined for negative char values. Grouping turns
    // "ABCDEFGHIJ" into "abcd efgh ij".
    grouped += static_cast<char>(std::tolower(static_cast<unsigned char>(plain[i])));
  }
  return grouped;
}

std::vector<std::string> TotpRoutes::RecoveryCodes() const {
  std::scoped_lock lock(mu_);
  return recovery_;
}

int TotpRoutes::WrongCodes() const {
  std::scoped_lock lock(mu_);
  return wrong_;
}

}  // namespace quarn::testkit
