/*
 * Implements the location, profile, move and first-connect calls of the client, plus the exit
 * address lookup. The client calls build a path and an optional JSON body, and leave sending and
 * decoding to doData. ClassifyMoveError then turns a failed move into one of a few outcomes.
 * ExitIP stands apart: it uses its own HTTP client and reports failure as an empty string.
 */
#include "api/servers.hpp"

#include "api/client.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace quarn::api {

namespace {

std::string Dump(const core::Json& j) { return core::DumpJson(j, false); }

}  // namespace

Result<std::vector<MyLocation>> Client::MyLocations(const Context& ctx) const {
  return doData<std::vector<MyLocation>>(ctx, "GET", "me/locations", std::nullopt);
}

Result<sharedprofile::Answer> Client::ProfileInUseCheck(const Context& ctx,
                                                        std::string_view public_key) const {
  core::Json body = {{"publicKey", public_key}};
  return doData<sharedprofile::Answer>(ctx, "POST", "vpn/profiles/in-use-check", Dump(body));
}

// Shared by both profile remedies, which differ only in their path.
Result<std::string> Client::profileConfig(const Context& ctx, std::string_view path,
                                          std::string_view public_key) const {
  core::Json body = {{"publicKey", public_key}};
  auto r = doData<ProfileConfig>(ctx, "POST", path, Dump(body));
  if (!r) return Fail(r.error());
  // An answer that decodes but has no configuration is an error too, so callers never get an empty
  // string as success. The path in the text tells which remedy it was.
  if (r->Config.empty()) return Fail(quarn::Error("api " + std::string(path) + ": no config"));
  return std::move(r->Config);
}

Result<std::string> Client::SeparateProfile(const Context& ctx, std::string_view public_key) const {
  return profileConfig(ctx, "vpn/profiles/separate", public_key);
}

Result<std::string> Client::DisconnectOtherDevice(const Context& ctx,
                                                  std::string_view public_key) const {
  return profileConfig(ctx, "vpn/profiles/disconnect-other", public_key);
}

Result<MoveOptions> Client::MoveOptionsFor(const Context& ctx, std::string_view order_id) const {
  return doData<MoveOptions>(
      ctx, "GET", "me/orders/" + core::PathEscape(order_id) + "/move/options", std::nullopt);
}

Result<MoveResult> Client::MoveOrder(const Context& ctx, std::string_view order_id,
                                     std::string_view country) const {
  std::optional<std::string> body;
  // With no country given, body stays unset and the request names no target at all.
  if (!country.empty()) body = Dump(core::Json{{"country", country}});
  return doData<MoveResult>(ctx, "POST", "me/orders/" + core::PathEscape(order_id) + "/move", body);
}

Result<api::FirstConnectState> Client::FirstConnectState(const Context& ctx,
                                                         std::string_view locale,
                                                         std::string_view store_region) const {
  std::string query;
  if (!locale.empty()) query = "locale=" + core::QueryEscape(locale);
  if (!store_region.empty()) {
    // The separator is added only after a locale: "en" and "DE" give locale=en&storeRegion=DE,
    // while a region alone starts the query itself.
    if (!query.empty()) query += '&';
    query += "storeRegion=" + core::QueryEscape(store_region);
  }
  std::string path = "vpn/first-connect";
  if (!query.empty()) path += "?" + query;
  // The api:: prefix is needed because inside this method the plain name means the method, not the
  // record.
  return doData<api::FirstConnectState>(ctx, "GET", path, std::nullopt);
}

Result<std::string> Client::FirstConnectStart(const Context& ctx,
                                              const FirstConnectStartBody& body) const {
  auto r =
      doData<FirstConnectStartResult>(ctx, "POST", "vpn/first-connect/start", Dump(ToJson(body)));
  if (!r) return Fail(r.error());
  return std::move(r->Status);
}

// The first match wins, so the order matters. A 404 with code "error.seat_move.busy" gives
// MoveNoTarget, because the codes for a missing target are tested before the 404.
MoveErrorKind ClassifyMoveError(const quarn::Error& err) {
  const Error* e = Find(err);
  // Without a service error inside there is no status or code to judge by.
  if (e == nullptr) return MoveErrorKind::MoveFailed;
  if (e->Status == 503 || e->Code == "error.seat_move.disabled")
    return MoveErrorKind::MoveNotOffered;
  if (e->Status == 429 || e->Code == "error.seat_move.rate_limited")
    return MoveErrorKind::MoveRateLimited;
  if (e->Code == "error.seat_move.no_target" || e->Code == "error.seat_move.busy") {
    return MoveErrorKind::MoveNoTarget;
  }
  if (e->Status == 404 || e->Code == "error.seat_move.not_eligible")
    return MoveErrorKind::MoveNotOffered;
  return MoveErrorKind::MoveFailed;
}

bool RoutesAllTraffic(std::string_view conf) {
  for (std::string_view line : core::SplitLines(conf)) {
    line = core::TrimSpace(line);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!core::EqualFold(core::TrimSpace(line.substr(0, eq)), "AllowedIPs")) continue;
    std::string_view rest = line.substr(eq + 1);
    while (true) {
      size_t comma = rest.find(',');
      if (core::TrimSpace(rest.substr(0, comma)) == "0.0.0.0/0") return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool IsIPAddress(std::string_view s) {
  // The shortest form is "::". The longest is IPv6 with an IPv4 tail: six groups of four digits
  // with six colons make 30, and 15 more make 45.
  if (s.size() < 2 || s.size() > 45) return false;
  if (s.find(':') == std::string_view::npos) {
    int parts = 0;
    while (true) {
      size_t dot = s.find('.');
      std::string_view part = s.substr(0, dot);
      // Three digits at most keep value below 1000, so it cannot overflow. The empty test also
      // refuses "1.2.3.4.", whose last part is empty.
      if (part.empty() || part.size() > 3) return false;
      int value = 0;
      for (char c : part) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
      }
      if (value > 255) return false;
      ++parts;
      if (dot == std::string_view::npos) break;
      s.remove_prefix(dot + 1);
    }
    return parts == 4;
  }
  // With a colon present only the characters are checked, not the grouping. A zone suffix such as
  // "%eth0" fails on its percent sign.
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
              c == ':' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string ParseExitIP(std::string_view body) {
  auto j = core::ParseJson(body);
  if (!j) return "";
  ExitIPAnswer a;
  if (!Decode(*j, a)) return "";
  // Only an explicit false refuses the answer; a missing "success" is accepted.
  if (a.Success.has_value() && !*a.Success) return "";
  if (!a.Payload) return "";
  std::string ip(core::TrimSpace(a.Payload->IP));
  return IsIPAddress(ip) ? ip : "";
}

std::string ExitIP(const Context& ctx, std::string_view api_base) {
  std::string url(api_base);
  // Ensures one slash before the path, whether or not the base ends in one. The empty test comes
  // first because back() on an empty string is undefined.
  if (url.empty() || url.back() != '/') url += '/';
  url += "public/my-ip";
  core::HttpClientOptions opts;
  opts.timeout = std::chrono::seconds(10);
  opts.redirects = core::RedirectPolicy::kAny;
  opts.max_redirects = 10;
  core::HttpClient http(opts);
  core::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"Cache-Control", "no-cache"}};
  core::BodyRead read;
  // Allows at most 4096 bytes of body whatever the status, ample for one short address.
  read.limit = [](long) { return std::optional<size_t>(4096); };
  auto resp = http.Do(ctx, req, read);
  if (!resp || resp->status >= 400) return "";
  return ParseExitIP(resp->body);
}

}  // namespace quarn::api
