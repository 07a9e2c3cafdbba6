/*
 * Answers the status and replace routes from fields that a test sets beforehand. The constructor
 * installs both handlers on the portal's server; the setters change what later requests get.
 * Handlers and setters share one mutex, so a test may change answers while the server runs.
 */
#include "fakes/portal/transfer.hpp"

#include "fakes/portal/routes.hpp"

namespace quarn::testkit {

using nlohmann::json;
using routes::Answer;

FakeTransfer::FakeTransfer(FakePortal& portal) {
  FakeHttpServer& server = portal.Server();
  // Wraps each handler with gate_ before it is registered, since the handlers hold `this` and the
  // portal's server outlives this object.
  auto handle = [&](const char* method, const char* path, FakeHttpServer::Handler h) {
    server.Handle(method, path, gate_.Guard(std::move(h)));
  };
  handle("GET", "/api/activation/status", [this](const httplib::Request&, httplib::Response& res) {
    std::scoped_lock lock(mu_);
    Answer(res, 200,
           {{"card", false},
            {"state", "active"},
            {"keyOrigin", "device"},
            {"authorization", "none"},
            {"replace", {{"available", available_}, {"methods", methods_}}}});
  });
  handle("POST", "/api/activation/replace",
         [this](const httplib::Request& req, httplib::Response& res) {
           std::scoped_lock lock(mu_);
           // With exceptions off, a malformed body becomes a discarded JSON value instead of
           // throwing.
           json body = json::parse(req.body, nullptr, false);
           // Recorded before any check, so requests answered with an error are in Requests() too.
           requests_.push_back(body);
           if (error_status_ != 0) return Answer(res, error_status_, {{"error", error_code_}});
           const std::string method = routes::StringField(req, "method");
           // Checks the confirmation against the stored values, not against methods_, which only
           // feeds the status answer. While user_ is empty, as it is at the start, every directory
           // sign-in gets 401.
           const bool ok = (method == "totp" && routes::StringField(req, "code") == code_) ||
                           (method == "directory" && !user_.empty() &&
                            routes::StringField(req, "username") == user_ &&
                            routes::StringField(req, "password") == password_);
           if (!ok) return Answer(res, 401, {{"error", "invalid"}});
           json answer = {{"card", card_}, {"fileName", file_name_}};
           if (!expires_at_.empty()) answer["expiresAt"] = expires_at_;
           Answer(res, 200, answer);
         });
}

void FakeTransfer::Offer(bool available, std::vector<std::string> methods) {
  std::scoped_lock lock(mu_);
  available_ = available;
  methods_ = std::move(methods);
}

void FakeTransfer::SetCode(std::string code) {
  std::scoped_lock lock(mu_);
  code_ = std::move(code);
}

void FakeTransfer::SetDirectory(std::string user, std::string password) {
  std::scoped_lock lock(mu_);
  user_ = std::move(user);
  password_ = std::move(password);
}

void FakeTransfer::SetCard(std::string card, std::string file_name, std::string expires_at) {
  std::scoped_lock lock(mu_);
  card_ = std::move(card);
  file_name_ = std::move(file_name);
  expires_at_ = std::move(expires_at);
}

// The error stays in force for all later replace requests until this is called with status 0.
void FakeTransfer::SetError(int status, std::string code) {
  std::scoped_lock lock(mu_);
  error_status_ = status;
  error_code_ = std::move(code);
}

std::vector<json> FakeTransfer::Requests() const {
  std::scoped_lock lock(mu_);
  return requests_;
}

}  // namespace quarn::testkit
