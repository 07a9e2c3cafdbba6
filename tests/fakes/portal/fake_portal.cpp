/*
 * Answers MFA requests from a few flags and strings that tests set. A client reads the status,
 * then goes through enrolment start and finish if it is not enrolled, or through verify if it is;
 * finish and verify both set authorized_, and session end clears it. Each handler and each setter
 * takes mu_, because requests are answered while a test thread may be changing the state.
 */
#include "fakes/portal/fake_portal.hpp"

namespace quarn::testkit {

namespace {

using nlohmann::json;

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The "code" of a request body, empty when there is none.
std::string codeOf(const httplib::Request& req) {
  // A body that is not JSON makes parse throw, and the catch turns that into the same empty result
  // as a missing code, so the handler still answers 401.
  try {
    json j = json::parse(req.body);
    if (j.is_object() && j.contains("code") && j["code"].is_string()) {
      return j["code"].get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return "";
}

}  // namespace

// The handlers capture this, so they are installed once the members exist, and the destructor
// stops the server before those members go away.
FakePortal::FakePortal() { install(); }

std::string FakePortal::BaseUrl() const { return server_.BaseUrl() + "/"; }

void FakePortal::SetRequired(bool v) {
  std::scoped_lock lock(mu_);
  required_ = v;
}
void FakePortal::SetEnrolled(bool v) {
  std::scoped_lock lock(mu_);
  enrolled_ = v;
}
void FakePortal::SetAuthorized(bool v) {
  std::scoped_lock lock(mu_);
  authorized_ = v;
}
void FakePortal::SetCode(std::string code) {
  std::scoped_lock lock(mu_);
  code_ = std::move(code);
}
void FakePortal::SetSecret(std::string secret) {
  std::scoped_lock lock(mu_);
  secret_ = std::move(secret);
}
void FakePortal::SetStatusExtra(nlohmann::json extra) {
  std::scoped_lock lock(mu_);
  extra_ = std::move(extra);
}
bool FakePortal::Authorized() const {
  std::scoped_lock lock(mu_);
  return authorized_;
}
bool FakePortal::Enrolled() const {
  std::scoped_lock lock(mu_);
  return enrolled_;
}

// Works on the server's routes only and leaves the state here alone: with a fixed answer on
// verify, a successful reply no longer sets authorized_.
void FakePortal::Reply(const std::string& method, const std::string& path, int status,
                       std::string body, std::string content_type) {
  server_.Reply(method, path, status, std::move(body), std::move(content_type));
}

// The caller must hold mu_; taking it again here would deadlock, as std::mutex is not recursive.
json FakePortal::statusLocked() const {
  json s = {{"required", required_},
            {"authorized", authorized_},
            {"enrolled", enrolled_},
            {"deviceLabel", "test laptop"}};
  // Extras are written last, so they also override the built-in keys: an extra "required" of false
  // is what the client sees, even while required_ is true.
  for (const auto& [k, v] : extra_.items()) s[k] = v;
  return s;
}

void FakePortal::install() {
  server_.Handle("GET", "/api/mfa/status", [this](const httplib::Request&, httplib::Response& res) {
    std::scoped_lock lock(mu_);
    answer(res, 200, statusLocked());
  });
  server_.Handle("POST", "/api/mfa/verify",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   std::scoped_lock lock(mu_);
                   // Enrolment is checked before the code, so a device that is not enrolled gets
                   // 409 whatever code it sends.
                   if (!enrolled_) return answer(res, 409, {{"error", "not_enrolled"}});
                   if (codeOf(req) != code_) return answer(res, 401, {{"error", "invalid"}});
                   authorized_ = true;
                   answer(res, 200, {{"method", "totp"}});
                 });
  server_.Handle("POST", "/api/mfa/enroll/start",
                 [this](const httplib::Request&, httplib::Response& res) {
                   std::scoped_lock lock(mu_);
                   if (enrolled_) return answer(res, 409, {{"error", "already_enrolled"}});
                   answer(res, 200,
                          {{"secret", secret_},
                           {"otpauthUri", "otpauth://totp/Quarn:test?secret=" + secret_},
                           {"qrPng", "data:image/png;base64,"}});
                 });
  server_.Handle("POST", "/api/mfa/enroll/finish",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   std::scoped_lock lock(mu_);
                   if (codeOf(req) != code_) return answer(res, 401, {{"error", "invalid"}});
                   // Finishing also authorizes, so a client needs no separate verify after
                   // enrolment.
                   enrolled_ = true;
                   authorized_ = true;
                   answer(res, 200, {{"recoveryCodes", json::array({"AAAA-BBBB", "CCCC-DDDD"})}});
                 });
  server_.Handle("POST", "/api/mfa/session/end",
                 [this](const httplib::Request&, httplib::Response& res) {
                   std::scoped_lock lock(mu_);
                   // Enrolment is kept, so the next session needs only a verify.
                   authorized_ = false;
                   answer(res, 200, json::object());
                 });
}

}  // namespace quarn::testkit
