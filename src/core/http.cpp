/*
 * Sends HTTP and HTTPS requests through libcurl and follows redirects itself instead of leaving
 * them to curl. HttpClient::Do fixes one deadline for the whole call and then loops:
 * Performer::Once runs a single request, and Do decides from the status, the Location header and
 * the redirect policy whether to return the answer or to rewrite the Hop and go round again. While
 * a request runs, curl's callbacks fill a Transfer and enforce the size limits; its flags tell
 * Once afterwards why curl stopped. The header and escaping helpers at the end work on plain
 * strings.
 */
#include "core/http.hpp"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "core/netaddr.hpp"
#include "core/text.hpp"

namespace quarn::core {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The back also loses CR and LF, because curl hands over header lines with their line ending. A
// bare "\r\n" thus becomes empty.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
// Owns a curl list. curl keeps only the pointer it is given, so an Slist must outlive the transfer
// that uses it. Copying is off because two owners would free the same list.
struct Slist {
  curl_slist* p = nullptr;
  Slist() = default;
  Slist(const Slist&) = delete;
  Slist& operator=(const Slist&) = delete;
  ~Slist() { curl_slist_free_all(p); }
  bool Add(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list alone, so `p` changes only
    // on success and the destructor still frees what was added before.
    curl_slist* n = curl_slist_append(p, line.c_str());
    if (!n) return false;
    p = n;
    return true;
  }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// Owns a string that curl allocated, which must go back through curl_free. Null is fine and reads
// as "".
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
  std::string str() const { return p ? std::string(p) : std::string(); }
};

// Null when the text does not parse or memory runs out. With no flags set, a URL without a scheme
// does not parse.
UrlPtr ParseUrl(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

// A missing part and a failed lookup both give "", so callers cannot tell them apart.
std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  CurlString s;
  if (curl_url_get(u, part, &s.p, flags) != CURLUE_OK) return "";
  return s.str();
}

// The URL for error texts: a password in it is replaced.
std::string Redacted(const std::string& url) {
  UrlPtr u = ParseUrl(url);
  if (!u) return url;
  if (UrlPart(u.get(), CURLUPART_PASSWORD).empty()) return url;
  curl_url_set(u.get(), CURLUPART_PASSWORD, "xxxxx", 0);
  std::string out = UrlPart(u.get(), CURLUPART_URL);
  return out.empty() ? url : out;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Origin OriginOf(CURLU* u) {
  Origin o;
  o.scheme = UrlPart(u, CURLUPART_SCHEME);
  o.host = UrlPart(u, CURLUPART_HOST);
  o.port = UrlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::transform(o.host.begin(), o.host.end(), o.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return o;
}

// State of one transfer, reached from curl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  size_t max_body = 0;
  bool body_too_large = false;
  const std::function<std::optional<size_t>(long)>* read_limit = nullptr;
  // The outer optional is empty until the limit function has been asked. An empty inner one means
  // there is no such limit, and then `max_body` applies.
  std::optional<std::optional<size_t>> limit;  // decided at the first body bytes
  bool limited = false;                        // stopped at the limit on purpose
  Headers headers;
  // Runs over all head blocks of one transfer: it is not set back when a new status line clears
  // `headers`.
  size_t header_bytes = 0;
  size_t max_header_bytes = 0;
  bool headers_too_large = false;
  bool head_done = false;  // the blank line after the last head block arrived
  const Context* ctx = nullptr;
};

long StatusOf(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Takes one piece of the body. curl stops the transfer with CURLE_WRITE_ERROR when fewer bytes are
// returned than were given, so both limits work by returning 0, and the flag set beforehand tells
// Once which one it was.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->limit) {
    // By the first body bytes the status is known, so the limit can depend on it. It is asked once
    // and then kept for the rest of the transfer.
    t->limit = (t->read_limit && *t->read_limit) ? (*t->read_limit)(StatusOf(t->easy))
                                                 : std::optional<size_t>();
  }
  if (*t->limit) {
    // The min keeps the unsigned subtraction from going below zero. With a limit of 10, 8 bytes
    // held and 5 arriving, `room` is 2: two bytes are added and the transfer stops. Had just 2
    // arrived, it would go on until the next piece.
    size_t room = **t->limit - std::min(t->body.size(), **t->limit);
    size_t take = std::min(room, len);
    t->body.append(data, take);
    if (take == len) return len;
    t->limited = true;
    return 0;  // the rest is not wanted: curl stops here
  }
  // A body of exactly `max_body` bytes passes. The piece that would go over is dropped whole.
  if (t->body.size() + len > t->max_body) {
    t->body_too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

// curl calls this once per header line, line ending included. It collects the fields of the latest
// head block and notes when that block is complete.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->header_bytes += len;
  if (t->header_bytes > t->max_header_bytes) {
    t->headers_too_large = true;
    return 0;
  }
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx or the next one): keep only the last block.
    t->headers.clear();
    t->head_done = false;
    return len;
  }
  if (TrimOWS(line).empty()) {
    // The blank line after an interim response sets this too; the next status line takes it back.
    t->head_done = true;
    return len;
  }
  // A line that starts with a blank continues the previous field: "X: a" followed by "  b" gives
  // the value "a b".
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    std::string_view more = TrimOWS(line);
    if (!more.empty()) {
      std::string& v = t->headers.back().second;
      if (!v.empty()) v += ' ';
      v.append(more);
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;  // the empty line ending the block
  // Repeated fields stay separate entries in the order they came, with the name spelled as it was
  // sent.
  t->headers.emplace_back(std::string(line.substr(0, colon)),
                          std::string(TrimOWS(line.substr(colon + 1))));
  return len;
}

// A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, so a cancel is also seen while
// curl is busy with the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

// What one request sends. Do changes it in place between redirects, so whatever is dropped for one
// hop stays dropped for the later ones.
struct Hop {
  std::string method;
  std::string url;
  Headers headers;
  std::string body;
  // Kept apart from `body` because an empty body may still have to be sent, as with a POST without
  // data.
  bool send_body = false;
  // Points into the caller's BodyRead, which has to live as long as the call.
  const std::function<std::optional<size_t>(long)>* read_limit = nullptr;
  bool keep_partial = false;
};

bool HasHeader(const Headers& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(),
                     [&](const auto& kv) { return EqualFoldAscii(kv.first, name); });
}

// Removes every field of that name, in whatever case it was written.
void RemoveHeader(Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return EqualFoldAscii(kv.first, name); });
}

// Other 3xx codes, such as 304, are not followed and reach the caller as ordinary answers.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// The first match wins. A missing field and an empty one both give "".
std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

std::string HttpResponse::Header(std::string_view name) const { return HeaderValue(headers, name); }

// curl wants its global setup done before other use. call_once makes threads that arrive together
// wait until it is finished.
void HttpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::HttpClient(HttpClientOptions opts) : opts_(std::move(opts)) {}

namespace {

// Holds references to the options and the context, so it must not outlive the Do call that makes
// it. The deadline is shared by all hops.
class Performer {
 public:
  Performer(const HttpClientOptions& opts, const Context& ctx,
            std::optional<SteadyClock::time_point> deadline)
      : opts_(opts), ctx_(ctx), deadline_(deadline) {}

  // One request without following redirects. `what` is "METHOD url" for error texts.
  Result<HttpResponse> Once(const Hop& hop) {
    const std::string what = fmt::format("http: {} {}", hop.method, Redacted(hop.url));
    if (auto err = ctx_.Err()) return Wrapf(what, *err);
    long timeout_ms = 0;
    if (deadline_) {
      // Rounded up, since a timeout of 0 means none to curl: 0.4 ms left becomes 1 and not 0. A
      // deadline already reached fails here, before a connection is tried.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - SteadyClock::now());
      if (left.count() <= 0) return Wrapf(what, Error(kDeadlineExceeded));
      timeout_ms = static_cast<long>(left.count());
    }

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return Fail(Error(what + ": cannot start a transfer", kTransport));
    CURL* h = easy.get();
    Transfer t;
    t.easy = h;
    t.read_limit = hop.read_limit;
    t.max_body = opts_.max_body;
    t.max_header_bytes = opts_.max_header_bytes;
    t.ctx = &ctx_;
    char errbuf[CURL_ERROR_SIZE] = {0};

    Slist list;
    for (const auto& [k, v] : hop.headers) {
      // A CR or LF would end the line early and turn the rest of the value into a field of its
      // own. A NUL would cut the value short when it is passed on as a C string.
      if (k.empty() || k.find_first_of(":\r\n \t") != std::string::npos ||
          v.find_first_of("\r\n") != std::string::npos || v.find('\0') != std::string::npos) {
        return Fail(Error(fmt::format("{}: invalid header field {}", what, Quote(k))));
      }
      // "Name;" is curl's way to send a header with an empty value.
      if (!list.Add(v.empty() ? k + ";" : k + ": " + v)) {
        return Fail(Error(what + ": out of memory", kTransport));
      }
    }
    // curl adds these on its own; Go's client sends none of them.
    if (!HasHeader(hop.headers, "Accept")) list.Add("Accept:");
    if (!HasHeader(hop.headers, "Expect")) list.Add("Expect:");
    if (hop.send_body && !HasHeader(hop.headers, "Content-Type")) list.Add("Content-Type:");

    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    // Keeps curl from using signals for its timeouts, which does not work in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Do follows redirects, so that its policy, its limit and its removal of credentials apply to
    // each hop.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Together with the next option this gives every transfer a connection of its own that is
    // closed afterwards.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.p);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    // curl calls the progress function only when this is 0; without it OnProgress would never run.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    // Unset or zero leaves curl's own connect timeout in force.
    if (opts_.connect_timeout && opts_.connect_timeout->count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(opts_.connect_timeout->count()));
    }
    std::string iface;
    if (!opts_.interface.empty()) {
      // The "if!" prefix makes curl take the text as an interface name only, never as a host name
      // or an address.
      iface = "if!" + opts_.interface;
      curl_easy_setopt(h, CURLOPT_INTERFACE, iface.c_str());
    }
    // Declared outside the block below because curl reads the list during Perform.
    Slist resolved;
    if (opts_.resolve) {
      UrlPtr u = ParseUrl(hop.url);
      std::string host = u ? UrlPart(u.get(), CURLUPART_HOST) : "";
      // Only names are looked up. An IPv6 literal starts with '[' in a URL, and an IPv4 literal
      // parses as an address.
      if (!host.empty() && host.front() != '[' && !IpAddr::Parse(host)) {
        auto addrs = opts_.resolve(ctx_, host);
        if (!addrs) return Wrapf(what, addrs.error());
        if (addrs->empty()) return Fail(Error(fmt::format("{}: no address for {}", what, host)));
        // Builds curl's "host:port:address,address" form. The port is the URL's own or the
        // scheme's default, as in "name:443:". IPv6 addresses go in brackets because they contain
        // colons.
        std::string line = host + ":" + UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) + ":";
        for (size_t i = 0; i < addrs->size(); ++i) {
          auto ip = IpAddr::Parse((*addrs)[i]);
          if (!ip) return Fail(Error(fmt::format("{}: bad address {}", what, Quote((*addrs)[i]))));
          if (i > 0) line += ",";
          line += ip->Is4() ? ip->String() : "[" + ip->String() + "]";
        }
        if (!resolved.Add(line)) return Fail(Error(what + ": out of memory", kTransport));
        // curl now connects to these addresses without a lookup of its own. The URL keeps the
        // name, so the Host header and the certificate check still go by it.
        curl_easy_setopt(h, CURLOPT_RESOLVE, resolved.p);
      }
    }
    // An empty proxy string also overrides the proxies named in the environment.
    if (opts_.no_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
#ifdef QUARN_TESTING
    if (!opts_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts_.ca_file.c_str());
#endif

    if (hop.method == "GET" && !hop.send_body) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
      // NOBODY is needed and not just the method name: curl would otherwise wait for a body that a
      // HEAD answer does not have.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (hop.send_body) {
        // With the size given, a body containing NUL bytes is sent whole. curl does not copy
        // POSTFIELDS, so `hop` must stay unchanged until the transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
      }
      // POSTFIELDS already makes the request a POST, so the name is set only for other methods,
      // such as a PUT, or when there is no body.
      if (hop.method != "POST" || !hop.send_body) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
      }
    }

    CURLcode rc = Perform(h);

    std::optional<Error> failure;
    // Stopping at the read limit looks like a write error to curl but is a success here.
    if (rc != CURLE_OK && !(t.limited && rc == CURLE_WRITE_ERROR)) {
      // The size flags come first, because curl's code says only that a callback refused data.
      // These two errors are returned even when a partial answer was asked for.
      if (t.body_too_large) {
        return Fail(
            Error(fmt::format("{}: body too large (more than {} bytes)", what, opts_.max_body),
                  kBodyTooLarge));
      }
      if (t.headers_too_large) {
        return Fail(Error(fmt::format("{}: header block too large (more than {} bytes)", what,
                                      opts_.max_header_bytes),
                          kHeadersTooLarge));
      }
      // Asking the context as well covers a cancel that surfaced as some other curl error.
      if (rc == CURLE_ABORTED_BY_CALLBACK || ctx_.Done()) {
        failure = Error::Wrap(what, ctx_.Err().value_or(Error(kCanceled)));
      } else if (rc == CURLE_OPERATION_TIMEDOUT && deadline_ &&
                 SteadyClock::now() + std::chrono::milliseconds(5) >= *deadline_) {
        // curl reports the connect timeout with the same code, so the clock decides: well before
        // the deadline it counts as a transport error. The 5 ms allow for curl's timer firing
        // slightly early.
        failure = Error::Wrap(what, Error(kDeadlineExceeded));
      } else {
        // The buffer holds the detailed reason when curl wrote one; otherwise the general text for
        // the code is used.
        std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        failure = Error(fmt::format("{}: {}", what, reason), kTransport);
      }
      // Without the whole head there is no answer to give.
      if (!hop.keep_partial || !t.head_done || StatusOf(h) < 200) return Fail(std::move(*failure));
    }

    // With a failure set, this point is reached only for a partial answer: the head is complete,
    // `body` holds what arrived, and `read_error` says why the rest is missing.
    HttpResponse resp;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    resp.headers = std::move(t.headers);
    resp.body = std::move(t.body);
    resp.url = hop.url;
    resp.read_error = std::move(failure);
    return resp;
  }

 private:
  // Runs the transfer on its own multi handle so a cancel wakes the wait at once.
  CURLcode Perform(CURL* h) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    CURLM* m = multi.get();
    if (curl_multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    {
      // curl_multi_wakeup may be called from another thread. The callback's destructor waits for a
      // call in progress, so this scope must close before the multi handle is cleaned up.
      std::stop_callback wake(ctx_.Token(), [m] { curl_multi_wakeup(m); });
      int running = 1;
      while (running > 0) {
        // The wakeup only ends the poll; this check is what turns a cancel into a result.
        if (ctx_.Done()) {
          result = CURLE_ABORTED_BY_CALLBACK;
          break;
        }
        CURLMcode mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) {
          result = CURLE_FAILED_INIT;
          break;
        }
        if (running == 0) break;
        // Waits for at most a second, less if curl has a timer due, data arrives or a cancel wakes
        // it.
        mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) {
          result = CURLE_FAILED_INIT;
          break;
        }
      }
      // curl delivers the transfer's own result as a message once nothing is running. After a
      // cancel `running` is still above 0, so the abort code stays.
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
        }
      }
    }
    // The easy handle has to leave the multi handle before either is freed, so every way out of
    // the loop passes here.
    curl_multi_remove_handle(m, h);
    return result;
  }

  const HttpClientOptions& opts_;
  const Context& ctx_;
  std::optional<SteadyClock::time_point> deadline_;
};

}  // namespace

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req,
                                    const BodyRead& read) const {
  HttpGlobalInit();
  std::optional<SteadyClock::time_point> deadline = ctx.Deadline();
  if (opts_.timeout.count() > 0) {
    auto own = SteadyClock::now() + opts_.timeout;
    // The earlier of the two ends wins and covers all hops: with a timeout of 10 s and 4 s spent
    // on the first hop, 6 s are left for the others.
    if (!deadline || own < *deadline) deadline = own;
  }
  Performer perform(opts_, ctx, deadline);

  Hop hop{req.method.empty() ? "GET" : req.method,
          req.url,
          req.headers,
          req.body,
          false,
          &read.limit,
          read.keep_partial};
  // These three methods send a body even when it is empty, so the server is told a length of 0.
  hop.send_body =
      !hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  // Kept for the error texts, which name the URL first asked for, while `hop.url` moves on.
  const std::string first = Redacted(req.url);

  for (int hops = 0;; ++hops) {
    auto resp = perform.Once(hop);
    if (!resp || opts_.redirects == RedirectPolicy::kNever || !IsRedirect(resp->status)) {
      return resp;
    }
    std::string location = resp->Header("Location");
    // A redirect status without a target is handed over as an ordinary answer.
    if (location.empty()) return resp;

    UrlPtr cur = ParseUrl(hop.url);
    if (!cur) return resp;
    UrlPtr next(curl_url_dup(cur.get()));
    // Setting a relative reference on a parsed URL resolves it against that URL.
    if (!next || curl_url_set(next.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
      return Fail(Error(fmt::format("http: {} {}: bad redirect location {}", hop.method, first,
                                    Quote(location))));
    }
    std::string scheme = UrlPart(next.get(), CURLUPART_SCHEME);
    // A target outside HTTP is left to the caller, who gets the 3xx answer itself.
    if (scheme != "http" && scheme != "https") return resp;
    bool same = OriginOf(cur.get()) == OriginOf(next.get());
    if (opts_.redirects == RedirectPolicy::kSameOrigin && !same) return resp;
    // With a maximum of 3, the redirects seen at `hops` 0, 1 and 2 are followed and the next one
    // fails, so at most four requests go out.
    if (hops >= opts_.max_redirects) {
      return Fail(Error(fmt::format("http: {} {}: stopped after {} redirects", req.method, first,
                                    opts_.max_redirects)));
    }

    // Browsers and Go turn these into a GET without a body; 307/308 keep both.
    long st = resp->status;
    // A 301 turns a POST into a GET but leaves a PUT and its body alone; a 303 turns both into a
    // GET. A HEAD stays a HEAD.
    if (((st == 301 || st == 302) && hop.method == "POST") ||
        (st == 303 && hop.method != "GET" && hop.method != "HEAD")) {
      hop.method = "GET";
      hop.body.clear();
      hop.send_body = false;
      // These two fields describe the body that has just been dropped.
      RemoveHeader(hop.headers, "Content-Type");
      RemoveHeader(hop.headers, "Content-Length");
    }
    // The fields are removed from the hop itself, so they do not return if a later redirect leads
    // back to the first origin.
    if (!same) {
      // Credentials stay with the origin they were meant for.
      RemoveHeader(hop.headers, "Authorization");
      RemoveHeader(hop.headers, "Proxy-Authorization");
      RemoveHeader(hop.headers, "Cookie");
      RemoveHeader(hop.headers, "Www-Authenticate");
    }
    hop.url = UrlPart(next.get(), CURLUPART_URL);
  }
}

// Puts a name in the usual form: "content-type" becomes "Content-Type". One character that is not
// allowed in a header name, such as a space, leaves the whole name as it was.
std::string CanonicalHeaderName(std::string_view name) {
  auto token = [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  for (char c : name) {
    if (!token(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // The next letter is a capital only after a hyphen: "x_foo-BAR" gives "X_foo-Bar".
    upper = c == '-';
  }
  return out;
}

namespace {

// Spelled out as ranges so that the answer does not depend on the locale, as isalnum would.
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Works byte by byte, so a UTF-8 character of two bytes becomes two escapes. `keep` names the
// bytes that stay in addition to the unreserved ones.
template <class Keep>
std::string Escape(std::string_view s, Keep keep, bool space_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Without the cast, a byte above 127 could be negative and index outside `kHex`.
    unsigned char c = static_cast<unsigned char>(ch);
    if (Unreserved(c) || keep(c)) {
      out += ch;
    } else if (c == ' ' && space_plus) {
      out += '+';
    } else {
      out += '%';
      // The high half comes first: '/' is 0x2F and becomes "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view segment) {
  // Within a segment Go keeps these sub-delimiters and escapes '/', ';', ',' and '?'.
  return Escape(
      segment,
      [](unsigned char c) {
        // So "a b/c" becomes "a%20b%2Fc", while "k=v" stays as it is.
        return c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
      },
      false);
}

// Keeps nothing extra and writes a space as '+': "a b&c" becomes "a+b%26c". A real '+' becomes
// "%2B", so the two stay distinct.
std::string QueryEscape(std::string_view value) {
  return Escape(
      value, [](unsigned char) { return false; }, true);
}

}  // namespace quarn::core
