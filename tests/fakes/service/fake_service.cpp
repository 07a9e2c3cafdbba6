/*
 * Serves a model of accounts, servers and passkeys over HTTP and, once StartTls has run, over
 * HTTPS. Handle stores each handler in routes_, and both servers look it up there for each
 * request, so a test's later answer replaces a default on both. Handlers that need a signed-in
 * account call Authorized first and stop when it returns "". The model is guarded by mu_, which is
 * not recursive: code holding it must not call a method that locks it again. Requests are recorded
 * per server and joined when read.
 */
#include "fakes/service/fake_service.hpp"

#include <chrono>
#include <stdexcept>

namespace quarn::fakes {

const std::string kApi = "/api/";

// Swallows the parse error so that a malformed body reaches the handler as null. Str then reads
// every field of it as "", and the handler gives its usual answer for a missing field.
core::Json BodyJson(const httplib::Request& req) {
  try {
    return core::Json::parse(req.body);
  } catch (const std::exception&) {
    return core::Json();
  }
}

// A value of another type counts as missing: {"email": 5} gives "" for "email", where
// get<std::string>() alone would throw.
std::string Str(const core::Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

void SendJson(httplib::Response& res, int status, const core::Json& j) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& code,
               const std::string& message) {
  SendJson(res, status, core::Json{{"code", code}, {"message", message}});
}

void SendData(httplib::Response& res, const core::Json& data) {
  res.status = 200;
  res.set_content(Envelope(data), "application/json");
}

namespace {

// The "id" of the credential a passkey verify request carries under "response".
std::string CredentialId(const core::Json& body) {
  // A body that is no object, or has no "response", gives "", which the verify handlers treat as
  // no credential.
  if (!body.is_object()) return "";
  auto it = body.find("response");
  return it == body.end() ? "" : Str(*it, "id");
}

// Without a '?' find gives npos and substr keeps the whole target; "/api/profile?x=1" becomes
// "/api/profile".
std::string PathOnly(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

std::string Envelope(const core::Json& data) {
  core::Json env = core::Json::object();
  env["success"] = true;
  env["data"] = data;
  return env.dump();
}

FakeService::FakeService() {
  InstallDefaults();
  InstallNodeRoutes();
}

FakeService::FakeService(const std::string& host) : http_(host) {
  InstallDefaults();
  InstallNodeRoutes();
}

// Both servers stop before any member is destroyed, because their handlers use mu_ and the model.
// http_ is declared ahead of those members and would otherwise be destroyed after them. The TLS
// thread is joined after stop() ends its listening; destroying a thread that is still joinable
// would terminate the process.
FakeService::~FakeService() {
  http_.Stop();
  if (tls_) tls_->stop();
  if (tls_thread_.joinable()) tls_thread_.join();
}

std::string FakeService::Origin() const { return http_.BaseUrl(); }
std::string FakeService::BaseUrl() const { return http_.BaseUrl() + kApi; }

void FakeService::StartTls() {
  // A second call keeps the running server, its port and its CA.
  if (tls_) return;
  ca_ = std::make_unique<TestCA>();
  tls_ = std::make_unique<httplib::SSLServer>(ca_->CertFile().c_str(), ca_->KeyFile().c_str());
  if (!tls_->is_valid()) throw std::runtime_error("fake service: TLS server not valid");
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    TlsDispatch(req, res);
  };
  // Catch-all patterns leave the routing to TlsDispatch, so routes added after the start are found
  // as well. A method other than these four does not reach routes_ over HTTPS.
  tls_->Get(".*", dispatch);
  tls_->Post(".*", dispatch);
  tls_->Delete(".*", dispatch);
  tls_->Put(".*", dispatch);
  tls_port_ = testkit::ServeOnLoopback(*tls_, tls_thread_);
  if (tls_port_ <= 0) throw std::runtime_error("fake service: cannot bind the TLS port");
}

std::string FakeService::TlsBaseUrl() const {
  return "https://127.0.0.1:" + std::to_string(tls_port_) + kApi;
}

const std::string& FakeService::CaFile() const {
  if (!ca_) throw std::logic_error("fake service: StartTls first");
  return ca_->CaFile();
}

// Finds the handler by method and path as the HTTP side does, after recording the request, so
// requests that end in 404 are counted too.
void FakeService::TlsDispatch(const httplib::Request& req, httplib::Response& res) {
  Recorded rec = testkit::RecordRequest(req);
  Handler h;
  {
    std::scoped_lock lock(mu_);
    tls_requests_.push_back(rec);
    auto it = routes_.find({req.method, PathOnly(rec.path)});
    // The first lookup uses the path as sent, without its query; the second uses the path as
    // httplib parsed it, for a target whose raw spelling differs from the route.
    if (it == routes_.end()) it = routes_.find({req.method, req.path});
    if (it != routes_.end()) h = it->second;
  }
  if (!h) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  // Runs on a copy of the handler with mu_ released, since handlers lock mu_ themselves and may
  // replace routes.
  h(req, res);
}

// Stores the handler under (method, full path) and registers a small forwarder with the HTTP
// server. The forwarder looks the handler up on each request, so after a second Handle for the
// same key the newest one answers. Handle locks mu_ and must be called without it.
void FakeService::Handle(const std::string& method, const std::string& path, Handler h) {
  const std::string full = kApi + path;
  auto key = std::make_pair(method, full);
  {
    std::scoped_lock lock(mu_);
    routes_[key] = std::move(h);
  }
  http_.Handle(method, full, [this, key](const httplib::Request& req, httplib::Response& res) {
    Handler h;
    {
      std::scoped_lock lock(mu_);
      // Copied under the lock, so a Handle call from the test during the request cannot destroy
      // the handler while it runs.
      h = routes_[key];
    }
    h(req, res);
  });
}

void FakeService::Reply(const std::string& method, const std::string& path, int status,
                        std::string body, std::string content_type) {
  Handle(method, path, testkit::FixedAnswer(status, std::move(body), std::move(content_type)));
}

void FakeService::ReplyData(const std::string& method, const std::string& path,
                            const core::Json& data) {
  Reply(method, path, 200, Envelope(data));
}

void FakeService::ReplyError(const std::string& method, const std::string& path, int status,
                             const std::string& code, const std::string& message) {
  Reply(method, path, status, core::Json{{"code", code}, {"message", message}}.dump());
}

void FakeService::AddAccount(const std::string& email, const std::string& token,
                             std::optional<bool> had_subscription) {
  std::scoped_lock lock(mu_);
  // Replaces the whole entry: adding an existing address again changes its token and drops a code
  // that was sent but not used.
  accounts_[email] = Account{token, had_subscription, ""};
}

bool FakeService::HasAccount(const std::string& email) const {
  std::scoped_lock lock(mu_);
  return accounts_.count(email) != 0;
}

std::string FakeService::SentCode(const std::string& email) const {
  std::scoped_lock lock(mu_);
  auto it = accounts_.find(email);
  return it == accounts_.end() ? "" : it->second.code;
}

// Compares the header with "Bearer " plus each account's token. It locks mu_ itself, so handlers
// call it before taking the lock. On "" the 401 answer is already complete and the handler must
// return without writing another.
std::string FakeService::Authorized(const httplib::Request& req, httplib::Response& res) const {
  std::string auth = req.get_header_value("Authorization");
  std::scoped_lock lock(mu_);
  for (const auto& [email, a] : accounts_) {
    // Accounts with an empty token are skipped; otherwise a bare "Bearer " header would sign in as
    // one of them.
    if (!a.token.empty() && auth == "Bearer " + a.token) return email;
  }
  res.status = 401;
  res.set_content(
      core::Json{{"code", "error.auth.unauthorized"}, {"message", "Sign in first"}}.dump(),
      "application/json");
  return "";
}

void FakeService::AddServer(const FakeServer& s) {
  {
    std::scoped_lock lock(mu_);
    servers_.push_back(s);
  }
  // Outside the lock, because ServeServer goes through Handle, which takes mu_.
  ServeServer(s);
}

void FakeService::RemoveServer(const std::string& vpn_user_id) {
  std::scoped_lock lock(mu_);
  std::erase_if(servers_, [&](const FakeServer& s) { return s.vpn_user_id == vpn_user_id; });
}

void FakeService::AddPasskey(const std::string& email, const std::string& credential_id) {
  std::scoped_lock lock(mu_);
  // A credential belongs to one account: adding the same id again moves it to the new address.
  passkeys_[credential_id] = email;
}

bool FakeService::HasPasskey(const std::string& email, const std::string& credential_id) const {
  std::scoped_lock lock(mu_);
  auto it = passkeys_.find(credential_id);
  return it != passkeys_.end() && it->second == email;
}

// Installs the routes for one server, with its ids built into the paths. The handlers hold copies
// of the values, so they go on answering after RemoveServer and do not follow later changes to
// servers_. A second server with the same id replaces the routes of the first.
void FakeService::ServeServer(const FakeServer& s) {
  const std::string user = "vpn/users/" + s.vpn_user_id;
  Handle("GET", user + "/wg-config",
         [this, conf = s.wg_config](const httplib::Request& req, httplib::Response& res) {
           if (Authorized(req, res).empty()) return;
           res.status = 200;
           res.set_content(conf, "text/plain");
         });
  Handle("GET", user + "/xray-config",
         [this, xray = s.xray](const httplib::Request& req, httplib::Response& res) {
           if (Authorized(req, res).empty()) return;
           core::Json data = xray.is_object() ? xray : core::Json::object();
           data["protocol"] = "vless";
           data["uri"] = "vless://" + Str(xray, "uuid") + "@" + Str(xray, "address");
           SendData(res, data);
         });
  const std::string order = "me/orders/" + s.order_id;
  Handle("GET", order + "/move/options",
         [this, cc = s.country_code](const httplib::Request& req, httplib::Response& res) {
           if (Authorized(req, res).empty()) return;
           SendData(res, core::Json{{"currentCountryCode", cc},
                                    {"countries", core::Json::array({"DE", "FI"})},
                                    {"rateLimited", false}});
         });
  Handle("POST", order + "/move", [this, s](const httplib::Request& req, httplib::Response& res) {
    if (Authorized(req, res).empty()) return;
    std::string to = Str(BodyJson(req), "country");
    // Only the answer reports the move: servers_ keeps its country, so "me/locations" lists the
    // old one. A request without a country is answered with "DE".
    SendData(res, core::Json{{"orderId", s.order_id},
                             {"countryCode", to.empty() ? "DE" : to},
                             {"previousCountryCode", s.country_code},
                             {"configRefetchRequired", true}});
  });
}

// Installs the default answers through Handle, so a test can override any of them by the same
// method and path. The handlers read the model at request time, which lets accounts and servers be
// added later.
void FakeService::InstallDefaults() {
  // A code for the address, when it has an account.
  auto send_code = [this](const std::string& email) {
    // Codes count up from next_code_: the first is 314159, the second 314160, whichever address
    // asks. A new code replaces the account's previous one. The handlers hold copies of this
    // lambda, as the local one is gone when InstallDefaults returns.
    std::scoped_lock lock(mu_);
    auto it = accounts_.find(email);
    if (it == accounts_.end()) return false;
    it->second.code = std::to_string(next_code_++);
    return true;
  };

  Handle("POST", "auth/login", [send_code](const httplib::Request& req, httplib::Response& res) {
    if (!send_code(Str(BodyJson(req), "email"))) {
      SendError(res, 404, "error.auth.account_not_found", "No account for this address");
      return;
    }
    SendJson(res, 200, core::Json{{"success", true}});
  });
  Handle("POST", "auth/register",
         [this, send_code](const httplib::Request& req, httplib::Response& res) {
           core::Json body = BodyJson(req);
           std::string email = Str(body, "email");
           // A known address only gets a new code, with no name needed. A new one needs a name and
           // gets the token "token-" plus the address; its subscription history stays unset, so
           // the profile leaves it out.
           if (!HasAccount(email)) {
             if (Str(body, "fullName").empty()) {
               SendError(res, 400, "error.auth.invalid_name", "A name is needed");
               return;
             }
             AddAccount(email, "token-" + email);
           }
           send_code(email);
           SendJson(res, 200, core::Json{{"success", true}});
         });
  Handle("POST", "auth/signup",
         [this, send_code](const httplib::Request& req, httplib::Response& res) {
           core::Json body = BodyJson(req);
           std::string email = Str(body, "email");
           // The account check comes first, so a known address gets 409 even when the terms are
           // missing.
           if (HasAccount(email)) {
             SendError(res, 409, "error.auth.account_exists", "This address has an account");
             return;
           }
           auto terms = body.is_object() ? body.find("acceptTerms") : body.end();
           // The type is tested before get<bool>(), which would throw on a value such as the
           // string "true".
           if (terms == body.end() || !terms->is_boolean() || !terms->get<bool>()) {
             SendError(res, 400, "error.auth.terms_required", "Accept the terms");
             return;
           }
           // The explicit false makes the profile send "hadSubscription": false, unlike an account
           // made by auth/register.
           AddAccount(email, "token-" + email, false);
           send_code(email);
           SendJson(res, 200, core::Json{{"success", true}});
         });
  Handle("POST", "auth/verify-otp", [this](const httplib::Request& req, httplib::Response& res) {
    core::Json body = BodyJson(req);
    std::string email = Str(body, "email"), otp = Str(body, "otp");
    // Held from the comparison to the clearing, so of two requests with the same code only one
    // succeeds.
    std::scoped_lock lock(mu_);
    auto it = accounts_.find(email);
    // The empty check matters: without it a request with no "otp" would match an account that has
    // no code waiting.
    if (it == accounts_.end() || it->second.code.empty() || it->second.code != otp) {
      SendError(res, 400, "error.auth.invalid_otp", "Wrong code");
      return;
    }
    it->second.code.clear();
    SendJson(res, 200, core::Json{{"token", it->second.token}, {"role", "user"}});
  });
  Handle("GET", "profile", [this](const httplib::Request& req, httplib::Response& res) {
    // Before the lock below, because Authorized takes mu_ too.
    std::string email = Authorized(req, res);
    if (email.empty()) return;
    core::Json j{{"email", email}};
    std::scoped_lock lock(mu_);
    // Tests whether a value is set, not whether it is true, so a stored false is still sent.
    if (auto had = accounts_[email].had_subscription) j["hadSubscription"] = *had;
    SendJson(res, 200, j);
  });
  Handle("POST", "contact", [](const httplib::Request& req, httplib::Response& res) {
    // The length is in bytes: 19 are refused, 20 pass, and a missing message counts as 0.
    if (Str(BodyJson(req), "message").size() < 20) {
      SendError(res, 400, "error.contact.message_too_short", "Please tell us a bit more");
      return;
    }
    SendJson(res, 200, core::Json{{"success", true}});
  });
  Handle("DELETE", "me/account", [this](const httplib::Request& req, httplib::Response& res) {
    std::string email = Authorized(req, res);
    if (email.empty()) return;
    {
      std::scoped_lock lock(mu_);
      // The token goes with the account, so the next request that carries it gets 401. Its
      // passkeys stay in passkeys_, which is why the passkey sign-in also checks that the account
      // exists.
      accounts_.erase(email);
    }
    SendJson(res, 200, core::Json{{"success", true}});
  });
  Handle("POST", "auth/webauthn/login/options",
         [](const httplib::Request&, httplib::Response& res) {
           SendJson(res, 200, core::Json{{"challenge", "Y2hhbGxlbmdl"}, {"rpId", "quarn.test"}});
         });
  Handle("POST", "auth/webauthn/register/options",
         [this](const httplib::Request& req, httplib::Response& res) {
           if (Authorized(req, res).empty()) return;
           SendJson(res, 200,
                    core::Json{{"challenge", "cmVnaXN0ZXI"}, {"rp", {{"id", "quarn.test"}}}});
         });
  Handle("POST", "auth/webauthn/login/verify",
         [this](const httplib::Request& req, httplib::Response& res) {
           std::string id = CredentialId(BodyJson(req));
           std::scoped_lock lock(mu_);
           auto it = passkeys_.find(id);
           // The account must exist before accounts_[...] below, which would otherwise create an
           // empty one for a deleted address.
           if (id.empty() || it == passkeys_.end() || accounts_.count(it->second) == 0) {
             SendError(res, 404, "error.auth.passkey_not_found", "No passkey");
             return;
           }
           SendJson(res, 200, core::Json{{"token", accounts_[it->second].token}});
         });
  Handle("POST", "auth/webauthn/register/verify",
         [this](const httplib::Request& req, httplib::Response& res) {
           std::string email = Authorized(req, res);
           if (email.empty()) return;
           // AddPasskey locks mu_, so it is called with the lock free.
           if (std::string id = CredentialId(BodyJson(req)); !id.empty()) AddPasskey(email, id);
           SendJson(res, 200, core::Json{{"verified", true}});
         });

  Handle("GET", "me/locations", [this](const httplib::Request& req, httplib::Response& res) {
    if (Authorized(req, res).empty()) return;
    core::Json list = core::Json::array();
    // Held while the list is built, since AddServer and RemoveServer may change servers_ from the
    // test's thread. With no servers the data is an empty array, not null.
    std::scoped_lock lock(mu_);
    for (const auto& s : servers_) {
      list.push_back(core::Json{{"orderId", s.order_id},
                                {"vpnUserId", s.vpn_user_id},
                                {"countryCode", s.country_code},
                                {"countryName", s.country_name},
                                {"serverName", s.server_name},
                                {"status", s.status}});
    }
    SendData(res, list);
  });
  Handle("POST", "vpn/profiles/in-use-check",
         [this](const httplib::Request& req, httplib::Response& res) {
           if (Authorized(req, res).empty()) return;
           SendData(res, core::Json{{"inUseElsewhere", false},
                                    {"canSeparate", false},
                                    {"canDisconnectOther", false}});
         });
  // Both remedies give the same fixed configuration, which a test can tell from the one set in
  // wg_config.
  for (const char* remedy : {"vpn/profiles/separate", "vpn/profiles/disconnect-other"}) {
    Handle("POST", remedy, [this](const httplib::Request& req, httplib::Response& res) {
      if (Authorized(req, res).empty()) return;
      SendData(res, core::Json{{"config", "[Interface]\nPrivateKey = fresh\n"}});
    });
  }
  Handle("GET", "vpn/first-connect", [this](const httplib::Request& req, httplib::Response& res) {
    if (Authorized(req, res).empty()) return;
    SendData(res, core::Json{{"eligible", true}, {"live", false}});
  });
  Handle("POST", "vpn/first-connect/start",
         [this](const httplib::Request& req, httplib::Response& res) {
           if (Authorized(req, res).empty()) return;
           SendData(res, core::Json{{"status", "started"}});
         });
  Handle("GET", "public/my-ip", [](const httplib::Request&, httplib::Response& res) {
    // Answers without a sign-in, in the same shape as Envelope.
    SendJson(res, 200, core::Json{{"success", true}, {"data", {{"ip", "203.0.113.9"}}}});
  });
}

std::vector<Recorded> FakeService::Requests() const {
  // http_ is read before mu_ is taken, as it keeps its own record. HTTPS requests follow all HTTP
  // ones, so the order is by arrival only within each server.
  std::vector<Recorded> all = http_.Requests();
  std::scoped_lock lock(mu_);
  all.insert(all.end(), tls_requests_.begin(), tls_requests_.end());
  return all;
}

std::vector<Recorded> FakeService::RequestsTo(const std::string& method,
                                              const std::string& path) const {
  std::vector<Recorded> out;
  for (auto& r : Requests()) {
    // Moving is fine here: Requests() returned a copy, which lives until the loop ends.
    if (r.method == method && PathOnly(r.path) == kApi + path) out.push_back(std::move(r));
  }
  return out;
}

std::optional<Recorded> FakeService::Last(const std::string& method,
                                          const std::string& path) const {
  auto all = RequestsTo(method, path);
  if (all.empty()) return std::nullopt;
  // When both servers were used this is the last HTTPS request, even if an HTTP one arrived after
  // it.
  return all.back();
}

size_t FakeService::Count(const std::string& method, const std::string& path) const {
  return RequestsTo(method, path).size();
}

// Clears the two records one after the other, so a request arriving in between may remain; call it
// while no client is active.
void FakeService::ClearRequests() {
  http_.ClearRequests();
  std::scoped_lock lock(mu_);
  tls_requests_.clear();
}

}  // namespace quarn::fakes
