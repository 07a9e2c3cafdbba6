#pragma once
// HTTP client over libcurl: per-request deadline and Context, headers, capped reads,
// optional binding to an interface, a redirect policy per client, the system trust store.
// A client holds no connection between requests unless reuse is asked for. Thread-safe:
// Do() may run on many threads at once.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace quarn::core {

using Headers = std::vector<std::pair<std::string, std::string>>;
// The first header of that name (ASCII case-insensitive), "" when absent.
std::string HeaderValue(const Headers& headers, std::string_view name);

enum class RedirectPolicy {
  kNever,       // a 3xx answer is returned as it is
  kSameOrigin,  // follow only to the same scheme, host and port; else return the 3xx
  kAny,         // follow anywhere (plain downloads without credentials)
};

struct HttpClientOptions {
  RedirectPolicy redirects = RedirectPolicy::kNever;
  int max_redirects = 10;
  // Whole-request time limit (also bounded by the request's Context).
  std::chrono::milliseconds timeout{30000};
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Bind sockets to this interface ("if!NAME"); empty: no binding.
  std::string interface;
  // Ignore proxy settings from the environment.
  bool no_proxy = false;
  // Cap on the answer body; more is an error matching kBodyTooLarge.
  size_t max_body = 10 << 20;
  // Cap on the header block; more is an error matching kHeadersTooLarge.
  size_t max_header_bytes = 1 << 20;
  // CA bundle for tests; honoured only in test builds (QUARN_TESTING).
  std::string ca_file;
  // Resolves a host name (never an IP literal) to addresses, in place of the system
  // resolver; a failure fails the request with its error. Empty: the system resolver.
  std::function<Result<std::vector<std::string>>(const Context&, const std::string& host)> resolve;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

// How the body of an answer is read.
struct BodyRead {
  // How much of the body to read, by the answer's status; empty or nullopt: all of it
  // (more than the client's max_body is an error). The rest is left unread, no error.
  std::function<std::optional<size_t>(long status)> limit;
  // Once the answer's head has arrived, a body that breaks off (cut short, reset, timed
  // out) gives the answer with what was read and HttpResponse::read_error, instead of
  // failing the request.
  bool keep_partial = false;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // as received, names in their own case
  std::string body;
  std::string url;  // the URL finally answered (after followed redirects)
  // Why the body broke off (only with BodyRead::keep_partial).
  std::optional<Error> read_error;
  // First header of that name (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
};

inline constexpr Sentinel kBodyTooLarge{"http: body too large"};
inline constexpr Sentinel kHeadersTooLarge{"http: header block too large"};
// Transport failures (no answer at all): refused, unreachable, DNS, TLS.
inline constexpr Sentinel kTransport{"http: transport failure"};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});
  // A failed transport is an Error (wrapping kTransport, kDeadlineExceeded or kCanceled);
  // any HTTP status is a response.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req,
                          const BodyRead& read = {}) const;
  const HttpClientOptions& Options() const { return opts_; }

 private:
  HttpClientOptions opts_;
};

// Canonical MIME header name ("x-node-secret" -> "X-Node-Secret").
std::string CanonicalHeaderName(std::string_view name);
// Escapes one path segment (Go's url.PathEscape).
std::string PathEscape(std::string_view segment);
// Escapes a query value (Go's url.QueryEscape).
std::string QueryEscape(std::string_view value);

// Call once in main before any thread starts; safe to call again.
void HttpGlobalInit();

}  // namespace quarn::core
