#pragma once
// A fake of the service API on loopback: every endpoint answers from a small model
// (accounts with e-mailed codes, servers with their configurations), any endpoint can
// be given a per-test answer, and every request is recorded. HTTP always; HTTPS on
// request with a certificate authority made by the test.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/json.hpp"
#include "fakes/service/test_ca.hpp"
#include "kit/http.hpp"

namespace quarn::fakes {

using Handler = testkit::FakeHttpServer::Handler;
using Recorded = testkit::Recorded;

// One account's server as the service lists it, with what it hands out for it.
struct FakeServer {
  std::string order_id;
  std::string vpn_user_id;
  std::string country_code = "NL";
  std::string country_name = "Netherlands";
  std::string server_name = "Amsterdam 1";
  std::string status = "active";
  std::string wg_config;
  core::Json xray;  // the Xray profile keys of the answer
};

class FakeService {
 public:
  FakeService();
  // Listens on `host` (an IP literal of a test's own namespace) instead of 127.0.0.1.
  explicit FakeService(const std::string& host);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:PORT/api/"
  std::string BaseUrl() const;
  // The origin without the API path, "http://127.0.0.1:PORT".
  std::string Origin() const;
  testkit::FakeHttpServer& Http() { return http_; }

  // Starts an HTTPS server with the same answers and records.
  void StartTls();
  // "https://127.0.0.1:PORT/api/"; only after StartTls.
  std::string TlsBaseUrl() const;
  // The CA that signed the HTTPS server's certificate; only after StartTls.
  const std::string& CaFile() const;

  // Per-test answers; `path` is relative to the API base ("me/locations").
  void Handle(const std::string& method, const std::string& path, Handler h);
  void Reply(const std::string& method, const std::string& path, int status, std::string body,
             std::string content_type = "application/json");
  // 200 with {"success":true,"data":data}.
  void ReplyData(const std::string& method, const std::string& path, const core::Json& data);
  // An error status with {"code":code,"message":message}.
  void ReplyError(const std::string& method, const std::string& path, int status,
                  const std::string& code, const std::string& message = "");

  // The model.
  void AddAccount(const std::string& email, const std::string& token,
                  std::optional<bool> had_subscription = std::nullopt);
  bool HasAccount(const std::string& email) const;
  // The last sign-in code "e-mailed" to the address ("" when none was sent).
  std::string SentCode(const std::string& email) const;
  // Lists the server for every account and serves its configurations.
  void AddServer(const FakeServer& s);
  // Takes the server out of the list (its configuration stays served).
  void RemoveServer(const std::string& vpn_user_id);
  // A passkey (by credential id) of the account: a passkey sign-in that posts it gives
  // the account's token. A verified passkey registration adds one too.
  void AddPasskey(const std::string& email, const std::string& credential_id);
  bool HasPasskey(const std::string& email, const std::string& credential_id) const;

  // The account (e-mail) whose bearer token the request carries; "" after setting a 401
  // answer. For routes added outside this class.
  std::string AccountOf(const httplib::Request& req, httplib::Response& res) const {
    return Authorized(req, res);
  }

  // Every request (HTTP, then HTTPS), with the path as sent ("/api/..." and query).
  std::vector<Recorded> Requests() const;
  // The requests to one endpoint (path relative to the API base, query ignored).
  std::vector<Recorded> RequestsTo(const std::string& method, const std::string& path) const;
  std::optional<Recorded> Last(const std::string& method, const std::string& path) const;
  size_t Count(const std::string& method, const std::string& path) const;
  void ClearRequests();

  // Home nodes (node_routes.cpp). Registration with a pairing code makes a node
  // "node-N" with a fresh secret; its heartbeat and self-test need that secret in
  // "x-node-secret" (else 401) and are refused with 403 once it is revoked.
  struct FakeNode {
    std::string id;
    std::string secret;
    std::string public_key;
    std::string hostname;
    std::string name;
  };
  void AddPairingCode(const std::string& code);
  void AddNode(const std::string& id, const std::string& secret);
  std::optional<FakeNode> Node(const std::string& id) const;
  // The "data" of the node's heartbeat answers; by default status "active", no peers.
  void SetHeartbeatData(const std::string& id, const core::Json& data);
  void RevokeNode(const std::string& id);
  // The node's next `count` heartbeats are answered only after `delay`.
  void HoldHeartbeats(const std::string& id, std::chrono::milliseconds delay, int count = 1);
  // While on, the node's heartbeats get a bare 403 in HTML, as a proxy or rate limiter
  // in front of the service would send.
  void RefuseLikeAProxy(const std::string& id, bool on);
  // The "data" of every node's self-test answers (nodes registered later too); by default
  // {"result":"ok","probeEnabled":true}.
  void SetSelfTestData(const core::Json& data);

 private:
  struct Account {
    std::string token;
    std::optional<bool> had_subscription;
    std::string code;
  };

  void InstallDefaults();
  struct NodeModel;
  void InstallNodeRoutes();
  void ServeNode(const std::string& id);
  void ServeServer(const FakeServer& s);
  // The account whose token the request carries, or "" (then the answer is set to 401).
  std::string Authorized(const httplib::Request& req, httplib::Response& res) const;
  void TlsDispatch(const httplib::Request& req, httplib::Response& res);

  testkit::FakeHttpServer http_;
  mutable std::mutex mu_;  // guards routes_, accounts_, servers_, passkeys_, tls_requests_,
                           // next_code_
  std::map<std::pair<std::string, std::string>, Handler> routes_;  // (method, "/api/...")
  std::map<std::string, Account> accounts_;                        // by e-mail
  std::vector<FakeServer> servers_;
  std::map<std::string, std::string> passkeys_;  // credential id -> e-mail
  std::vector<Recorded> tls_requests_;
  int next_code_ = 314159;

  std::shared_ptr<NodeModel> nodes_;
  std::unique_ptr<TestCA> ca_;
  std::unique_ptr<httplib::SSLServer> tls_;
  std::thread tls_thread_;
  int tls_port_ = 0;
};

// {"success":true,"data":data} as text.
std::string Envelope(const core::Json& data);

// For routes kept in other files.
// The request's JSON body; null when it is not JSON.
core::Json BodyJson(const httplib::Request& req);
// The string under `key` of an object; "" when there is none.
std::string Str(const core::Json& j, const char* key);
void SendJson(httplib::Response& res, int status, const core::Json& j);
// {"code":code,"message":message} with the status.
void SendError(httplib::Response& res, int status, const std::string& code,
               const std::string& message);
// 200 with the envelope of `data`.
void SendData(httplib::Response& res, const core::Json& data);

}  // namespace quarn::fakes
