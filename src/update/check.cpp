/*
 * Fetches a release description and lets it through four gates in order: a 200 status, the scheme
 * of the address that answered, decoding, and version order. Failing any gate gives the same empty
 * result, so a caller cannot tell an outage from being up to date. The one object shared between
 * calls is the HTTP client, built on first use.
 */
#include "update/check.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

#include "config/download.hpp"
#include "core/http.hpp"
#include "core/json.hpp"

namespace quarn::update {
namespace {

// `prefix` must be lower case: only `s` is folded, and only its ASCII letters.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && hasPrefixFold(a, b);
}

// A decimal integer with an optional sign, as strconv-style parsers read it; else 0.
long long part(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // The whole part has to be digits, so "24-beta" counts as 0 and not as 24.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  // std::from_chars accepts a minus sign but no plus.
  if (s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for long long ends here and counts as 0.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// The views point into the text behind `v`, which must outlive them. There is at least one part
// even for "", which gives one empty part; "v0.4" gives "0" and "4".
std::vector<std::string_view> parts(std::string_view v) {
  while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t dot = v.find('.', start);
    out.push_back(v.substr(start, dot == std::string_view::npos ? v.npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

const core::HttpClient& client() {
  static const core::HttpClient c([] {
    core::HttpClientOptions o;
    o.redirects = core::RedirectPolicy::kAny;
    o.timeout = std::chrono::seconds(8);
    return o;
  }());
  return c;
}

}  // namespace

std::string DescriptionURL() { return config::DownloadBaseURL() + "linux/latest.json"; }

int compare(std::string_view a, std::string_view b) {
  auto pa = parts(a);
  auto pb = parts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    long long x = i < pa.size() ? part(pa[i]) : 0;
    long long y = i < pb.size() ? part(pb[i]) : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

std::optional<Info> parseInfo(std::string_view body) {
  auto doc = core::ParseFirstJson(body);
  // A JSON null gets past this line but leaves both required fields empty, so it is refused below.
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  Info info;
  if (doc->is_object()) {
    for (const auto& [key, value] : doc->items()) {
      std::string* field = equalFold(key, "version")    ? &info.Version
                           : equalFold(key, "url")      ? &info.URL
                           : equalFold(key, "urlarm64") ? &info.URLArm64
                                                        : nullptr;
      if (field == nullptr || value.is_null()) continue;
      if (!value.is_string()) return std::nullopt;
      *field = value.get<std::string>();
    }
  }
  if (info.Version.empty() || info.URL.empty()) return std::nullopt;
  if (!hasPrefixFold(info.URL, "https://")) return std::nullopt;
  return info;
}

bool keepsHttps(std::string_view requested, std::string_view answered) {
  return !hasPrefixFold(requested, "https://") || hasPrefixFold(answered, "https://");
}

std::optional<Info> Check(const Context& ctx, const std::string& url, std::string_view running) {
  core::HttpRequest req;
  req.url = url;
  auto resp = client().Do(ctx, req);
  if (!resp || resp->status != 200) return std::nullopt;
  // The client follows redirects by itself, so the scheme is judged from the address that finally
  // answered.
  if (!keepsHttps(url, resp->url)) return std::nullopt;
  auto info = parseInfo(resp->body);
  if (!info || compare(info->Version, running) != 1) return std::nullopt;
  return info;
}

}  // namespace quarn::update
