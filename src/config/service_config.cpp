/*
 * Finds the service settings by trying candidate paths in order and taking the first file that
 * decodes; files are not merged. Decoding leaves absent fields empty, and Load then fills the
 * empty ones and ends both base URLs in a slash, which WebURL relies on when it joins by plain
 * concatenation.
 */
#include "config/service_config.hpp"

#include <cstdlib>
#include <vector>

#include "config/environment.hpp"
#include "config/hooks.hpp"
#include "config/userfile.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

namespace quarn::config {
namespace {

constexpr const char* kFileName = "quarn.config.json";
constexpr const char* kSupportEmail = "support@quarn.app";
constexpr const char* kPublicIPEcho = "https://ip.quarn.app/";

void endWithSlash(std::string& url) {
  if (url.empty() || url.back() != '/') url.push_back('/');
}

std::vector<std::string> candidates() {
  std::vector<std::string> out;
  if (const char* env = std::getenv("QUARN_CONFIG"); env != nullptr && *env != '\0') {
    out.emplace_back(env);
  }
  if (auto path = UserFilePath(kFileName, Fallback::NotStored)) out.push_back(*path);
  // A failed or empty lookup drops only this candidate.
  if (auto exe = GetHooks().executable_path(); exe && !exe->empty()) {
    out.push_back(core::JoinPath(core::DirName(*exe), kFileName));
  }
  return out;
}

}  // namespace

std::string Config::WebURL(std::string_view path) const {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return WebBaseURL + std::string(path);
}

std::optional<Config> DecodeConfig(std::string_view text) {
  auto json = core::ParseJson(text);
  if (!json) return std::nullopt;
  Config c;
  // A null file gives an empty record, which still ends the search in Load.
  if (json->is_null()) return c;
  if (!json->is_object()) return std::nullopt;
  core::ReadField(*json, "apiBaseUrl", c.APIBaseURL);
  core::ReadField(*json, "webBaseUrl", c.WebBaseURL);
  core::ReadField(*json, "supportEmail", c.SupportEmail);
  core::ReadField(*json, "publicIpEchoUrl", c.PublicIPEchoURL);
  // Read into a local so that an absent or non-boolean value leaves XrayFallback unset, which is
  // distinct from a stored false.
  bool xray = false;
  if (core::ReadField(*json, "xrayFallback", xray)) c.XrayFallback = xray;
  return c;
}

Config Load() {
  Config c;
  for (const std::string& path : candidates()) {
    auto text = core::ReadFile(path);
    if (!text) continue;
    if (auto decoded = DecodeConfig(*text)) {
      c = *decoded;
      // Stops even when the file sets a single field; the rest come from the defaults below, not
      // from later candidates.
      break;
    }
  }
  const BaseTable& bases = ActiveBases();
  if (c.APIBaseURL.empty()) c.APIBaseURL = bases.production.api;
  if (c.WebBaseURL.empty()) c.WebBaseURL = bases.production.web;
  if (c.SupportEmail.empty()) c.SupportEmail = kSupportEmail;
  if (c.PublicIPEchoURL.empty()) c.PublicIPEchoURL = kPublicIPEcho;
  // Done after the defaults so that bases from the table get their slash too.
  endWithSlash(c.APIBaseURL);
  endWithSlash(c.WebBaseURL);
  return c;
}

}  // namespace quarn::config
