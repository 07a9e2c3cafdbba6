#pragma once
// The service API client: one HTTPS request per call, JSON bodies, the account's bearer
// token and the device id; an answer becomes a decoded record or an error. Every call
// blocks the calling task until the answer, the client's 30 s time-out or the end of
// `ctx`; call from background tasks. Nothing is retried, logged or shown. A Client may
// be used by several tasks at once; copies share the last server date.
//
// Redirects are followed only to the same scheme, host and port (at most 10); any other
// redirect is not followed and fails the call with its 3xx status, so that the token,
// the device id and the node secret never reach another host.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.hpp"
#include "api/home.hpp"
#include "api/node.hpp"
#include "api/records.hpp"
#include "core/context.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "core/timefmt.hpp"
#include "homestatus/homestatus.hpp"
#include "sharedprofile/use.hpp"

namespace quarn::api {

// Extra request headers by name; applied after the standard ones and may replace them.
using ExtraHeaders = std::map<std::string, std::string>;

class Client : public HomeDeviceAPI {
 public:
  // Use New.
  Client(std::string base_url, std::string token);

  // Replaces the HTTP client when `http` is set (e.g. one bound outside the tunnel);
  // gives the same Client back for chaining after New.
  Client& WithHTTPClient(std::shared_ptr<const core::HttpClient> http) &;
  Client&& WithHTTPClient(std::shared_ptr<const core::HttpClient> http) &&;

  // The Date of the latest answer that carried a readable one; nullopt until then.
  std::optional<core::WallTime> LastServerDate() const;
  const std::string& BaseURL() const { return base_; }

  // --- Account and sign-in ---
  // Asks for a sign-in code by e-mail; falls back to "auth/register" on a service
  // without "auth/login".
  Status Login(const Context& ctx, std::string_view email, std::string_view language) const;
  Status Signup(const Context& ctx, std::string_view email, std::string_view full_name,
                std::string_view language) const;
  Status RequestOTP(const Context& ctx, std::string_view email, std::string_view language) const;
  // Trades the e-mailed code for the account's token.
  Result<VerifyOtpResult> VerifyOTP(const Context& ctx, std::string_view email,
                                    std::string_view code) const;
  Result<api::MyProfile> MyProfile(const Context& ctx) const;
  // Sends the fields as one JSON object, with "Accept-Language" when language is set.
  Status SubmitContact(const Context& ctx, const std::map<std::string, std::string>& fields,
                       std::string_view language) const;
  Status DeleteAccount(const Context& ctx) const;
  // The WebAuthn options as raw JSON text (an object), for the browser page.
  Result<std::string> PasskeyLoginOptions(const Context& ctx) const;
  Result<std::string> PasskeyRegisterOptions(const Context& ctx) const;
  // `credential` is the browser's raw JSON; it is embedded as it is.
  Result<VerifyOtpResult> PasskeyLoginVerify(const Context& ctx, std::string_view credential) const;
  Status PasskeyRegisterVerify(const Context& ctx, std::string_view credential,
                               std::string_view device_name) const;

  // --- Home node (node.cpp) ---
  // The owner's orders, a bare JSON array (no envelope).
  Result<std::vector<MyOrder>> MyOrders(const Context& ctx) const;
  Result<HomePairingCode> CreateHomePairingCode(const Context& ctx,
                                                std::string_view order_id) const;
  Result<HomeNodeRegisterResult> RegisterHomeNode(const Context& ctx,
                                                  const HomeNodeRegisterRequest& req) const;
  // Authenticated by "x-node-secret" alone; the node id is checked (CheckNodeID) and goes
  // into the path as it is.
  Result<HomeNodeHeartbeatResult> HomeNodeHeartbeat(const Context& ctx, std::string_view node_id,
                                                    const core::Secret& node_secret,
                                                    const HomeNodeHeartbeatRequest& req) const;
  Result<HomeSelfTestResult> HomeNodeSelfTest(const Context& ctx, std::string_view node_id,
                                              const core::Secret& node_secret,
                                              const std::optional<HomeNodeSelfCheck>& check) const;

  // --- Servers and profiles ---
  Result<std::vector<MyLocation>> MyLocations(const Context& ctx) const;
  // The AmneziaWG configuration text of one server (at most 1 MiB; a longer answer is cut).
  Result<std::string> WgConfig(const Context& ctx, std::string_view vpn_user_id) const;
  // The same, reporting that the connect failed (`protocol` "awg3.1", "awg2.0" or "").
  Result<std::string> WgConfigAfterFailure(const Context& ctx, std::string_view vpn_user_id,
                                           std::string_view protocol) const;
  // Not yet normalized: callers call Normalize before use.
  Result<XrayConfigData> XrayConfig(const Context& ctx, std::string_view vpn_user_id,
                                    const XrayRequest& req) const;
  Result<sharedprofile::Answer> ProfileInUseCheck(const Context& ctx,
                                                  std::string_view public_key) const;
  // The new configuration text.
  Result<std::string> SeparateProfile(const Context& ctx, std::string_view public_key) const;
  Result<std::string> DisconnectOtherDevice(const Context& ctx, std::string_view public_key) const;
  Result<MoveOptions> MoveOptionsFor(const Context& ctx, std::string_view order_id) const;
  // `country` empty sends no body at all.
  Result<MoveResult> MoveOrder(const Context& ctx, std::string_view order_id,
                               std::string_view country) const;
  Result<api::FirstConnectState> FirstConnectState(const Context& ctx, std::string_view locale,
                                                   std::string_view store_region) const;
  // The "status" word of the answer.
  Result<std::string> FirstConnectStart(const Context& ctx,
                                        const FirstConnectStartBody& body) const;

  // --- Homes and Boxes ---
  // Paths carry PeerKeyID of the device's key; node and Box ids must pass ValidPathID
  // (else kBadPathID, nothing sent).
  Result<std::vector<api::HomeAvailability>> HomeAvailability(const Context& ctx) const;
  Result<HomeEnrollResult> EnrollHome(const Context& ctx, std::string_view node_id,
                                      std::string_view device_name) const;
  Result<std::vector<HomeBox>> MyHomeBoxes(const Context& ctx) const;
  // Succeeds only on an answer with a JSON body.
  Status AcceptHomeBox(const Context& ctx, std::string_view box_id) const;
  // `refresh` asks the service to look again ("?refresh=1").
  Result<homestatus::Result> HomeDiagnosis(const Context& ctx, std::string_view public_key,
                                           bool refresh) const;
  // `network` "wifi", "ethernet" or "other"; `endpoint` "" sends none.
  Result<homestatus::Result> HomeConnectFailed(const Context& ctx, std::string_view public_key,
                                               std::string_view network, std::string_view endpoint,
                                               std::string_view app_version) const;
  // `applied` is the endpoint just put into the profile; "" sends an empty object.
  Result<HomeEndpointResult> HomeEndpoint(const Context& ctx, std::string_view public_key,
                                          std::string_view applied) const;
  Status ApproveHomeNetwork(const Context& ctx, std::string_view node_id) const;
  Status RevokeHomeNode(const Context& ctx, std::string_view node_id) const;
  Status RemoveHomePeer(const Context& ctx, std::string_view node_id,
                        std::string_view public_key) const override;
  Status UnenrollHome(const Context& ctx, std::string_view node_id,
                      std::string_view public_key) const override;
  Result<HomePeerInfo> HomePeerByKey(const Context& ctx,
                                     std::string_view public_key) const override;

 private:
  Result<core::HttpRequest> newRequest(std::string_view method, std::string_view path,
                                       const ExtraHeaders& extra,
                                       const std::optional<std::string>& body) const;
  // Sends one built request. Status 400 or more (or a redirect not followed) becomes an
  // api::Error from at most 65,536 bytes of the body, however its reading ended. Of a
  // success body at most `success_cap` bytes are read (nullopt: all; 0: none, and then
  // the call succeeds whatever became of the body).
  Result<core::HttpResponse> send(const Context& ctx, const core::HttpRequest& req,
                                  std::string_view method, std::string_view path, bool keep_date,
                                  std::optional<size_t> success_cap) const;
  // One call; the body of a successful answer when `read_body`, else "" without reading it.
  Result<std::string> doWithHeaders(const Context& ctx, std::string_view method,
                                    std::string_view path, const ExtraHeaders& extra,
                                    const std::optional<std::string>& body,
                                    bool read_body = false) const;
  // A call whose answer is not read.
  Result<std::string> doRequest(const Context& ctx, std::string_view method, std::string_view path,
                                const std::optional<std::string>& body) const {
    return doWithHeaders(ctx, method, path, {}, body);
  }
  // A call whose answer's body is wanted.
  Result<std::string> doText(const Context& ctx, std::string_view method, std::string_view path,
                             const std::optional<std::string>& body) const {
    return doWithHeaders(ctx, method, path, {}, body, true);
  }
  template <class T>
  Result<T> doDecode(const Context& ctx, std::string_view method, std::string_view path,
                     const std::optional<std::string>& body) const {
    auto text = doText(ctx, method, path, body);
    if (!text) return Fail(text.error());
    return DecodeBody<T>(*text);
  }
  template <class T>
  Result<T> doData(const Context& ctx, std::string_view method, std::string_view path,
                   const std::optional<std::string>& body) const {
    auto env = doDecode<ApiResponse<T>>(ctx, method, path, body);
    if (!env) return Fail(env.error());
    return std::move(env->Data);
  }
  Result<std::string> wgConfigWith(const Context& ctx, std::string_view vpn_user_id,
                                   const ExtraHeaders& extra) const;
  Result<std::string> profileConfig(const Context& ctx, std::string_view path,
                                    std::string_view public_key) const;
  Result<std::string> passkeyOptions(const Context& ctx, std::string_view path) const;

  struct DateBox {
    mutable std::mutex mu;  // guards date
    std::optional<core::WallTime> date;
  };

  std::string base_;
  core::Secret token_;
  std::shared_ptr<const core::HttpClient> http_;
  std::shared_ptr<DateBox> date_;
};

// A client on `base_url` (one "/" appended when it does not end in one) with the bearer
// token (empty: none sent) and a fresh HTTP client with a 30 s time-out.
Client New(std::string_view base_url, std::string_view token);

// The HTTP client New uses.
core::HttpClientOptions DefaultHTTPOptions();

// Headers of the configuration fetches.
ExtraHeaders WgConfigHeaders(const ExtraHeaders& extra);
ExtraHeaders ConnectResultHeaders(std::string_view protocol);
ExtraHeaders XrayHeaders(const XrayRequest& req);

}  // namespace quarn::api
