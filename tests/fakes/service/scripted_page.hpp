#pragma once
// The web client's passkey page as a test plays it: it fetches the options from the
// ceremony's loopback server and posts a credential made for them (or the browser's
// error), from its own task, as the browser would.
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace quarn::fakes {

// The value of `key` in the query of `url`; "" when absent.
inline std::string queryValue(const std::string& url, const std::string& key) {
  const std::string needle = key + "=";
  size_t at = url.find("?" + needle);
  if (at == std::string::npos) at = url.find("&" + needle);
  if (at == std::string::npos) return "";
  at += needle.size() + 1;
  return url.substr(at, url.find('&', at) - at);
}

// Plays the web client's passkey page: fetches the options and posts a credential made
// for them (or the browser's error), from its own task, as the browser would.
class ScriptedPage {
 public:
  std::string origin = "https://my.quarn.app";  // the page's origin, sent as "Origin"
  std::string client_origin;                    // the origin in the client data; "" = origin
  std::string type;                             // the client data type; "" = by mode
  std::string challenge;                        // "" = the options' challenge
  std::string credential_id = "cred-ann";
  std::string error;    // posts {"error": error} instead of a credential
  bool silent = false;  // opens but never answers

  ~ScriptedPage() { Join(); }

  // The opener the flow calls with the page URL.
  Status Open(const std::string& url) {
    std::scoped_lock lock(mu_);
    url_ = url;
    if (!silent) task_ = std::thread([this, url] { play(url); });
    return {};
  }
  void Join() {
    if (task_.joinable()) task_.join();
  }
  std::string Url() {
    std::scoped_lock lock(mu_);
    return url_;
  }
  int Port() { return std::stoi("0" + queryValue(Url(), "port")); }
  int options_status = 0, result_status = 0;
  std::string options_body;

 private:
  void play(const std::string& url) {
    const std::string mode = queryValue(url, "mode"), state = queryValue(url, "state");
    httplib::Client cli("127.0.0.1", std::stoi(queryValue(url, "port")));
    cli.set_read_timeout(std::chrono::seconds(5));
    auto opts = cli.Get("/options?state=" + state, {{"Origin", origin}});
    if (!opts) return;
    options_status = opts->status;
    options_body = opts->body;
    std::string body;
    if (!error.empty()) {
      body = core::Json{{"error", error}}.dump();
    } else {
      auto parsed = core::ParseJson(opts->body);
      if (!parsed || !parsed->is_object()) return;
      core::Json client{
          {"type", !type.empty()        ? type
                   : mode == "register" ? "webauthn.create"
                                        : "webauthn.get"},
          {"challenge", !challenge.empty() ? challenge : parsed->value("challenge", "")},
          {"origin", client_origin.empty() ? origin : client_origin}};
      core::Json cred{{"id", credential_id},
                      {"rawId", credential_id},
                      {"type", "public-key"},
                      {"response",
                       {{"clientDataJSON", core::Base64UrlEncode(client.dump(), false)},
                        {"authenticatorData", "AAAA"}}}};
      body = cred.dump();
    }
    auto res = cli.Post("/result?state=" + state, {{"Origin", origin}}, body, "application/json");
    if (res) result_status = res->status;
  }

  std::mutex mu_;  // guards url_
  std::string url_;
  std::thread task_;
};

}  // namespace quarn::fakes
