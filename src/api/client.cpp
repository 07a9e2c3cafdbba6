/*
 * Builds the service requests, sends them and turns the answers into text, records or errors. Each
 * call goes through newRequest, which sets the common headers, and then send, which limits how
 * much is read and decides what counts as a failure. doWithHeaders is the general way through
 * both, while the two configuration fetches call them directly to drop a header and set their own
 * size limit. Copies of a Client share the HTTP client and the mutex-guarded server date.
 */
#include "api/client.hpp"

#include "api/hooks.hpp"
#include "core/text.hpp"

namespace quarn::api {

namespace {

// An error body is read to this size at most.
constexpr size_t kErrorBodyCap = 65536;

// Keeps one entry per header name whatever its case: an extra "content-type" overwrites the
// existing "Content-Type" in place instead of adding a second line.
void SetHeader(core::Headers& headers, std::string_view name, std::string value) {
  std::string canonical = core::CanonicalHeaderName(name);
  for (auto& [k, v] : headers) {
    if (core::EqualFoldAscii(k, canonical)) {
      k = canonical;
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(canonical), std::move(value));
}

void RemoveHeader(core::Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return core::EqualFoldAscii(h.first, name); });
}

std::string Cut(std::string_view body, size_t cap) {
  return std::string(body.substr(0, std::min(body.size(), cap)));
}

}  // namespace

core::HttpClientOptions DefaultHTTPOptions() {
  core::HttpClientOptions o;
  o.timeout = std::chrono::seconds(30);
  o.redirects = core::RedirectPolicy::kSameOrigin;
  o.max_redirects = 10;
  return o;
}

Client::Client(std::string base_url, std::string token)
    : base_(std::move(base_url)),
      token_(std::move(token)),
      http_(std::make_shared<const core::HttpClient>(DefaultHTTPOptions())),
      date_(std::make_shared<DateBox>()) {
  // newRequest joins base and path with nothing between them, so without this slash "v1" and
  // "auth/login" would become "v1auth/login". Paths are therefore given without a leading slash.
  if (base_.empty() || base_.back() != '/') base_ += '/';
}

Client New(std::string_view base_url, std::string_view token) {
  return Client(std::string(base_url), std::string(token));
}

Client& Client::WithHTTPClient(std::shared_ptr<const core::HttpClient> http) & {
  if (http) http_ = std::move(http);
  return *this;
}

// The result refers to the temporary itself, so it must be moved into a Client within the same
// expression; a reference kept to it would dangle.
Client&& Client::WithHTTPClient(std::shared_ptr<const core::HttpClient> http) && {
  if (http) http_ = std::move(http);
  return std::move(*this);
}

std::optional<core::WallTime> Client::LastServerDate() const {
  // The date is copied out before the lock is released, so a call finishing on another task cannot
  // change it halfway.
  std::scoped_lock lock(date_->mu);
  return date_->date;
}

Result<core::HttpRequest> Client::newRequest(std::string_view method, std::string_view path,
                                             const ExtraHeaders& extra,
                                             const std::optional<std::string>& body) const {
  core::HttpRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  if (body) req.body = *body;
  SetHeader(req.headers, "Content-Type", "application/json");
  if (!token_.Empty()) SetHeader(req.headers, "Authorization", "Bearer " + token_.Reveal());
  // The hook may be unset, and calling an empty std::function throws. It is asked on each request,
  // so a changed id takes effect at once.
  std::string device = hooks().device_id ? hooks().device_id() : std::string();
  if (!device.empty()) SetHeader(req.headers, "X-Device-Id", std::move(device));
  // Must come last, so that a caller's header replaces the standard one of the same name.
  for (const auto& [k, v] : extra) SetHeader(req.headers, k, v);
  return req;
}

Result<core::HttpResponse> Client::send(const Context& ctx, const core::HttpRequest& req,
                                        std::string_view method, std::string_view path,
                                        bool keep_date, std::optional<size_t> success_cap) const {
  core::BodyRead read;
  read.keep_partial = true;
  // A 3xx is read as an error answer only when it was not followed; a success body is not
  // needed then.
  read.limit = [success_cap](long status) -> std::optional<size_t> {
    if (status >= 400) return kErrorBodyCap;
    // An empty success_cap does not equal 0, so this applies only to calls that skip the body;
    // without it their unfollowed redirects would have no error text to read.
    if (status >= 300 && success_cap == size_t{0}) return kErrorBodyCap;
    return success_cap;
  };
  auto resp = http_->Do(ctx, req, read);
  if (!resp) return Fail(resp.error());
  // Done before the status check, so error answers update the date too. A missing or unreadable
  // Date leaves the earlier one in place.
  if (keep_date) {
    if (auto when = core::ParseHttpDate(resp->Header("Date"))) {
      std::scoped_lock lock(date_->mu);
      date_->date = *when;
    }
  }
  // A redirect that was not followed did not reach the endpoint: a failure, not an
  // answer to decode.
  const bool unfollowed =
      resp->status >= 300 && resp->status < 400 && !resp->Header("Location").empty();
  // A 3xx without a Location passes as a success. The cut is needed for redirects, whose body may
  // have been read up to the larger success limit.
  if (resp->status >= 400 || unfollowed) {
    // A body that broke off still counts for what was read of it.
    std::string cut = Cut(resp->body, kErrorBodyCap);
    return Fail(ToError(Error{std::string(method), std::string(path), int(resp->status),
                              ErrorCode(cut), ErrorMessage(cut)}));
  }
  // A success body that broke off fails the call, unless the caller asked for no body.
  if (resp->read_error && success_cap != size_t{0}) return Fail(*resp->read_error);
  return resp;
}

Result<std::string> Client::doWithHeaders(const Context& ctx, std::string_view method,
                                          std::string_view path, const ExtraHeaders& extra,
                                          const std::optional<std::string>& body,
                                          bool read_body) const {
  auto req = newRequest(method, path, extra, body);
  if (!req) return Fail(req.error());
  // The date is kept here, and the body is either read without a limit (nullopt) or not at all
  // (0).
  auto resp =
      send(ctx, *req, method, path, true, read_body ? std::nullopt : std::optional<size_t>(0));
  if (!resp) return Fail(resp.error());
  if (!read_body) return std::string();
  return std::move(resp->body);
}

ExtraHeaders WgConfigHeaders(const ExtraHeaders& extra) {
  ExtraHeaders h;
  if (hooks().supports31 && hooks().supports31()) h["X-Quarn-Awg"] = "3.1";
  if (hooks().supports_timing && hooks().supports_timing()) h["X-Quarn-Awg-Keys"] = "timing";
  // Written after the hook-driven headers, so the caller's value wins for an equal name.
  for (const auto& [k, v] : extra) h[k] = v;
  return h;
}

ExtraHeaders ConnectResultHeaders(std::string_view protocol) {
  ExtraHeaders h{{"X-Quarn-Connect-Result", "failed"}};
  if (!protocol.empty()) h["X-Quarn-Connect-Protocol"] = std::string(protocol);
  return h;
}

ExtraHeaders XrayHeaders(const XrayRequest& req) {
  ExtraHeaders h{{"X-Quarn-Xray", "1"}};
  // An Xray result takes precedence: with XrayResult and AwgFailed both set, only the Xray outcome
  // is reported, under protocol "xray". With AwgFailed alone, the protocol header is left out when
  // its name is empty.
  if (!req.XrayResult.empty()) {
    h["X-Quarn-Connect-Result"] = req.XrayResult;
    h["X-Quarn-Connect-Protocol"] = "xray";
  } else if (req.AwgFailed) {
    h["X-Quarn-Connect-Result"] = "failed";
    if (!req.AwgProtocol.empty()) h["X-Quarn-Connect-Protocol"] = req.AwgProtocol;
  }
  return h;
}

Result<std::string> Client::wgConfigWith(const Context& ctx, std::string_view vpn_user_id,
                                         const ExtraHeaders& extra) const {
  static constexpr size_t kConfigCap = 1 << 20;
  // Escaping keeps an id with "/" or "?" in it from changing the route.
  const std::string path = "vpn/users/" + core::PathEscape(vpn_user_id) + "/wg-config";
  auto req = newRequest("GET", path, WgConfigHeaders(extra), std::nullopt);
  if (!req) return Fail(req.error());
  // newRequest sets Content-Type on everything, and this GET has no body to describe.
  RemoveHeader(req->headers, "Content-Type");
  // Passing false for keep_date leaves LastServerDate as it was.
  auto resp = send(ctx, *req, "GET", path, false, kConfigCap);
  if (!resp) return Fail(resp.error());
  return std::move(resp->body);
}

Result<std::string> Client::WgConfig(const Context& ctx, std::string_view vpn_user_id) const {
  return wgConfigWith(ctx, vpn_user_id, {});
}

Result<std::string> Client::WgConfigAfterFailure(const Context& ctx, std::string_view vpn_user_id,
                                                 std::string_view protocol) const {
  return wgConfigWith(ctx, vpn_user_id, ConnectResultHeaders(protocol));
}

Result<XrayConfigData> Client::XrayConfig(const Context& ctx, std::string_view vpn_user_id,
                                          const XrayRequest& xr) const {
  const std::string path = "vpn/users/" + core::PathEscape(vpn_user_id) + "/xray-config";
  auto req = newRequest("GET", path, XrayHeaders(xr), std::nullopt);
  if (!req) return Fail(req.error());
  RemoveHeader(req->headers, "Content-Type");
  // The limit for error bodies serves for the success body here too. A JSON object cut short by it
  // fails in ParseJson, whereas wgConfigWith hands on whatever text was read.
  auto resp = send(ctx, *req, "GET", path, false, kErrorBodyCap);
  if (!resp) return Fail(resp.error());
  auto j = core::ParseJson(resp->body);
  if (!j) return Fail(j.error());
  ApiResponse<XrayConfigData> env;
  if (auto st = Decode(*j, env); !st) return Fail(st.error());
  return std::move(env.Data);
}

}  // namespace quarn::api
