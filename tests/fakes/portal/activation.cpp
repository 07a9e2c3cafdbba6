/*
 * Plays the portal's activation endpoints as a small state machine shared by the handlers under
 * one mutex. A start turns a card into a pending id and key, a commit turns the pending key into
 * the bound one and uses up the card, and a replace drops the binding and makes a card available
 * again. The setters choose the codes, failures and replacement that the handlers then meet, and
 * the getters show which key got how far.
 */
#include "fakes/portal/activation.hpp"

#include <openssl/evp.h>

#include "fakes/portal/routes.hpp"

namespace quarn::testkit {
namespace {

using nlohmann::json;
using routes::Answer;

// A WireGuard public key: standard Base64 of 32 bytes.
bool isWireGuardKey(const std::string& b64) {
  // The length check comes first so that back() and index 42 are valid. Exactly one "=" at the end
  // is what 32 bytes need: 44 characters decode to 33 bytes, less one for the padding.
  if (b64.size() != 44 || b64.back() != '=' || b64[42] == '=') return false;
  unsigned char out[33];
  // EVP_DecodeBlock counts the padding as a zero byte, so a good key gives 33 rather than 32, and
  // the buffer needs that extra byte. Bad characters give -1.
  return EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(b64.data()), 44) == 33;
}

}  // namespace

// The handlers keep `this`, so the object must live as long as the server may call them.
FakeActivation::FakeActivation(FakePortal& portal) { install(portal.Server()); }

// An empty code means that a start needs none.
void FakeActivation::SetCode(std::string code) {
  std::scoped_lock lock(mu_);
  code_ = std::move(code);
}
void FakeActivation::LoseNextStartAnswer() {
  std::scoped_lock lock(mu_);
  lose_start_ = true;
}
// Stays in effect for every later commit until set again; status 0 turns it off.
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
// The function runs inside the commit handler with `mu_` held, so it should work from the key it
// is given.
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

// Each handler is wrapped by the same gate before it is registered.
void FakeActivation::install(FakeHttpServer& server) {
  auto handle = [&](const char* method, const char* path, FakeHttpServer::Handler h) {
    server.Handle(method, path, gate_.Guard(std::move(h)));
  };
  handle("GET", "/api/activation/status", [this](const httplib::Request&, httplib::Response& res) {
    std::scoped_lock lock(mu_);
    json s = {{"card", card_},
              {"state", "active"},
              {"keyOrigin", bound_key_.empty() ? "card" : "device"},
              {"authorization", code_.empty() ? "none" : "code"}};
    // A client that lost the answer to its start can learn the id here.
    if (!pending_id_.empty()) s["pending"] = {{"activationId", pending_id_}};
    if (!bound_key_.empty() && !replacement_.empty()) {
      s["replace"] = {{"available", true}, {"methods", json::array({"totp"})}};
    }
    Answer(res, 200, s);
  });
  handle("POST", "/api/activation/start",
         [this](const httplib::Request& req, httplib::Response& res) {
           std::scoped_lock lock(mu_);
           // A used card is reported before a wrong code, and a wrong code before a bad key. None
           // of these refusals touches a pending start.
           if (!card_) return Answer(res, 409, {{"error", "already_activated"}});
           if (!code_.empty() && routes::StringField(req, "code") != code_) {
             return Answer(res, 401, {{"error", "invalid"}});
           }
           std::string key = routes::StringField(req, "wgPublicKey");
           if (!isWireGuardKey(key)) return Answer(res, 400, {{"error", "bad_key"}});
           // A second start overwrites the first, whose id then gets "stale" at commit.
           pending_id_ = "act-" + std::to_string(next_id_++);
           pending_key_ = key;
           // Checked after the pending fields are set, so the start has taken effect though its
           // answer is lost.
           if (lose_start_) {
             lose_start_ = false;
             res.status = 200;  // an empty body: no usable answer
             return;
           }
           Answer(res, 200, {{"activationId", pending_id_}});
         });
  handle("POST", "/api/activation/commit",
         [this](const httplib::Request& req, httplib::Response& res) {
           std::scoped_lock lock(mu_);
           std::string id = routes::StringField(req, "activationId");
           // Lets a client repeat a commit: after act-1 is committed, a second commit of act-1
           // skips the binding and does not call `on_bind_` again.
           bool again = !committed_id_.empty() && id == committed_id_;
           if (!again && (pending_id_.empty() || id != pending_id_)) {
             return Answer(res, 409, {{"error", "stale"}});
           }
           if (!again) {
             card_ = false;
             bound_key_ = pending_key_;
             committed_id_ = id;
             pending_id_.clear();
             pending_key_.clear();
             if (on_bind_) on_bind_(bound_key_);
           }
           // Comes after the binding, so a commit answered with this error has still bound the
           // key.
           if (commit_status_ != 0) {
             return Answer(res, commit_status_, {{"error", commit_code_}});
           }
           Answer(res, 200, json::object());
         });
  handle("POST", "/api/activation/replace",
         [this](const httplib::Request& req, httplib::Response& res) {
           std::scoped_lock lock(mu_);
           if (bound_key_.empty() || replacement_.empty()) {
             return Answer(res, 409, {{"error", "replace_not_available"}});
           }
           if (routes::StringField(req, "method") != "totp" ||
               routes::StringField(req, "code") != replacement_code_) {
             return Answer(res, 401, {{"error", "invalid"}});
           }
           // The binding of the old device ends; the new card waits for its own.
           card_ = true;
           bound_key_.clear();
           // Without this, a repeat of the old commit would still succeed although its binding is
           // gone.
           committed_id_.clear();
           Answer(res, 200,
                  {{"card", replacement_},
                   {"fileName", "acme.quarn"},
                   {"expiresAt", "2027-03-01T10:00:00Z"}});
         });
}

}  // namespace quarn::testkit
