/*
 * Moves a profile to a new device key in two steps: a start opens a ticket for the key, and a
 * commit naming that ticket records the key as the current one. At most one ticket is open, held
 * in open_, and a client that missed the start's answer can fetch it with the GET route. Both
 * callbacks run with mu_ and, when called from a route, the gate held, so they must not call this
 * object's methods or wait for one of its routes.
 */
#include "fakes/portal/reclaim.hpp"

#include "fakes/portal/routes.hpp"
#include "testsigner/signer.hpp"

namespace quarn::testkit {

using nlohmann::json;
using routes::Answer;
using routes::StringField;

ReclaimRoutes::ReclaimRoutes(FakePortal& portal, TemplateFor template_for, std::string code)
    : portal_(portal), templateFor_(std::move(template_for)), code_(std::move(code)) {
  auto ticketJson = [](const Ticket& t) {
    return json{{"reclaimId", t.id},
                {"template", t.templ},
                {"signatureLine", t.signature_line},
                {"expiresInSec", 300}};
  };
  auto& server = portal_.Server();
  auto handle = [&](const char* method, const char* path, FakeHttpServer::Handler h) {
    server.Handle(method, path, gate_.Guard(std::move(h)));
  };
  handle("POST", "/api/mfa/reclaim/start",
         [this, ticketJson](const httplib::Request& req, httplib::Response& res) {
           std::string key = StringField(req, "wgPublicKey");
           std::scoped_lock lock(mu_);
           // The code is checked first, so a wrong code with an empty key gets 401, not 400.
           if (StringField(req, "code") != code_) return Answer(res, 401, {{"error", "invalid"}});
           if (key.empty()) return Answer(res, 400, {{"error", "bad_key"}});
           Ticket t = openLocked(key);
           // The ticket is already open at this point, so the pending query can still return it.
           // The flag is cleared on use, and a start refused above does not use it up.
           if (loseStart_) {
             loseStart_ = false;
             res.status = 200;
             return;
           }
           Answer(res, 200, ticketJson(t));
         });
  handle("GET", "/api/mfa/reclaim",
         [this, ticketJson](const httplib::Request&, httplib::Response& res) {
           std::scoped_lock lock(mu_);
           if (!open_) return Answer(res, 404, {{"error", "not_found"}});
           Answer(res, 200, ticketJson(*open_));
         });
  handle("POST", "/api/mfa/reclaim/commit",
         [this](const httplib::Request& req, httplib::Response& res) {
           std::string id = StringField(req, "reclaimId");
           std::scoped_lock lock(mu_);
           if (!open_) return Answer(res, 404, {{"error", "not_found"}});
           // After a second start "rc-2" is open, and a commit for "rc-1" ends here.
           if (open_->id != id) return Answer(res, 409, {{"error", "stale"}});
           // The ticket stays open after a commit, so repeating the commit succeeds, counts again
           // and calls onCommit_ again.
           committedKey_ = open_->public_key;
           ++commits_;
           if (onCommit_) onCommit_(committedKey_);
           Answer(res, 200, {{"method", "reclaim"}});
         });
}

ReclaimRoutes::Ticket ReclaimRoutes::openLocked(const std::string& public_key) {
  Ticket t;
  t.id = "rc-" + std::to_string(++serial_);
  t.public_key = public_key;
  t.templ = templateFor_(public_key);
  // If signing yields no value, the ticket still opens, with an empty signature line.
  t.signature_line = testsigner::SignTemplate(t.templ).value_or("");
  open_ = t;
  return t;
}

void ReclaimRoutes::LoseNextStartAnswer() {
  std::scoped_lock lock(mu_);
  loseStart_ = true;
}

void ReclaimRoutes::OnCommit(std::function<void(const std::string&)> f) {
  std::scoped_lock lock(mu_);
  onCommit_ = std::move(f);
}

void ReclaimRoutes::DropTicket() {
  std::scoped_lock lock(mu_);
  open_.reset();
}

void ReclaimRoutes::OpenTicketFor(const std::string& public_key) {
  std::scoped_lock lock(mu_);
  // This replaces the open ticket, so a client still holding the earlier id gets "stale" on
  // commit.
  openLocked(public_key);
}

std::string ReclaimRoutes::CommittedKey() const {
  std::scoped_lock lock(mu_);
  return committedKey_;
}

int ReclaimRoutes::Commits() const {
  std::scoped_lock lock(mu_);
  return commits_;
}

}  // namespace quarn::testkit
