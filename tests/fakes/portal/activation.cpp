#include "fakes/portal/activation.hpp"

#include <openssl/evp.h>

namespace quarn::testkit {
namespace {

using nlohmann::json;

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

std::string field(const httplib::Request& req, const char* key) {
  try {
    json j = json::parse(req.body);
    if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  } catch (const std::exception&) {
  }
  return "";
}

// A WireGuard public key: standard Base64 of 32 bytes.
bool isWireGuardKey(const std::string& b64) {
  if (b64.size() != 44 || b64.back() != '=' || b64[42] == '=') return false;
  unsigned char out[33];
  return EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(b64.data()), 44) == 33;
}

}  // namespace

FakeActivation::FakeActivation(FakePortal& portal) { install(portal.Server()); }

void FakeActivation::SetCode(std::string code) {
  std::scoped_lock lock(mu_);
  code_ = std::move(code);
}
void FakeActivation::SetExpired(bool expired) {
  std::scoped_lock lock(mu_);
  expired_ = expired;
}
void FakeActivation::LoseNextStartAnswer() {
  std::scoped_lock lock(mu_);
  lose_start_ = true;
}
void FakeActivation::SetCommitError(int status, std::string code) {
  std::scoped_lock lock(mu_);
  commit_status_ = status;
  commit_code_ = std::move(code);
}
void FakeActivation::SetReplacement(std::string card, std::string totp_code) {
  std::scoped_lock lock(mu_);
  replacement_ = std::move(card);
  replacement_code_ = std::move(totp_code);
}
void FakeActivation::OnBind(std::function<void(const std::string&)> bind) {
  std::scoped_lock lock(mu_);
  on_bind_ = std::move(bind);
}
std::string FakeActivation::BoundKey() const {
  std::scoped_lock lock(mu_);
  return bound_key_;
}
std::string FakeActivation::PendingKey() const {
  std::scoped_lock lock(mu_);
  return pending_key_;
}

void FakeActivation::install(FakeHttpServer& server) {
  server.Handle("GET", "/api/activation/status",
                [this](const httplib::Request&, httplib::Response& res) {
                  std::scoped_lock lock(mu_);
                  json s = {{"card", card_},
                            {"state", expired_ ? "expired" : "active"},
                            {"keyOrigin", bound_key_.empty() ? "card" : "device"},
                            {"authorization", code_.empty() ? "none" : "code"}};
                  if (!pending_id_.empty()) s["pending"] = {{"activationId", pending_id_}};
                  if (!bound_key_.empty() && !replacement_.empty()) {
                    s["replace"] = {{"available", true}, {"methods", json::array({"totp"})}};
                  }
                  answer(res, 200, s);
                });
  server.Handle("POST", "/api/activation/start",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::scoped_lock lock(mu_);
                  if (!card_) return answer(res, 409, {{"error", "already_activated"}});
                  if (expired_) return answer(res, 410, {{"error", "card_expired"}});
                  if (!code_.empty() && field(req, "code") != code_) {
                    return answer(res, 401, {{"error", "invalid"}});
                  }
                  std::string key = field(req, "wgPublicKey");
                  if (!isWireGuardKey(key)) return answer(res, 400, {{"error", "bad_key"}});
                  pending_id_ = "act-" + std::to_string(next_id_++);
                  pending_key_ = key;
                  if (lose_start_) {
                    lose_start_ = false;
                    res.status = 200;  // an empty body: no usable answer
                    return;
                  }
                  answer(res, 200, {{"activationId", pending_id_}});
                });
  server.Handle("POST", "/api/activation/commit",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::scoped_lock lock(mu_);
                  if (expired_) return answer(res, 410, {{"error", "card_expired"}});
                  std::string id = field(req, "activationId");
                  bool again = !committed_id_.empty() && id == committed_id_;
                  if (!again && (pending_id_.empty() || id != pending_id_)) {
                    return answer(res, 409, {{"error", "stale"}});
                  }
                  if (!again) {
                    card_ = false;
                    bound_key_ = pending_key_;
                    committed_id_ = id;
                    pending_id_.clear();
                    pending_key_.clear();
                    if (on_bind_) on_bind_(bound_key_);
                  }
                  if (commit_status_ != 0) {
                    return answer(res, commit_status_, {{"error", commit_code_}});
                  }
                  answer(res, 200, json::object());
                });
  server.Handle("POST", "/api/activation/replace",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::scoped_lock lock(mu_);
                  if (bound_key_.empty() || replacement_.empty()) {
                    return answer(res, 409, {{"error", "replace_not_available"}});
                  }
                  if (field(req, "method") != "totp" || field(req, "code") != replacement_code_) {
                    return answer(res, 401, {{"error", "invalid"}});
                  }
                  // The binding of the old device ends; the new card waits for its own.
                  card_ = true;
                  bound_key_.clear();
                  committed_id_.clear();
                  answer(res, 200,
                         {{"card", replacement_},
                          {"fileName", "acme.quarn"},
                          {"expiresAt", "2027-03-01T10:00:00Z"}});
                });
}

}  // namespace quarn::testkit
