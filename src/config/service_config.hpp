#pragma once
// The optional service settings file "quarn.config.json", read once per process.
#include <optional>
#include <string>
#include <string_view>

namespace quarn::config {

struct Config {
  std::string APIBaseURL;  // ends in "/"
  std::string WebBaseURL;  // ends in "/"
  std::string SupportEmail;
  std::optional<bool> XrayFallback;  // absent: allowed
  // "publicIpEchoUrl": the Home node's public address echo (answers the caller's address
  // as plain text).
  std::string PublicIPEchoURL;

  bool XrayEnabled() const { return XrayFallback.value_or(true); }
  // WebBaseURL followed by `path` without one leading "/".
  std::string WebURL(std::string_view path) const;
};

// Tries QUARN_CONFIG, the "quarn" folder of the user configuration directory, then the
// executable's folder; the first file that reads and decodes wins. Never fails: empty
// fields take the built-in values.
Config Load();

// Decodes one settings file; nullopt when it is not a JSON object (null counts as an
// empty one). Defaults are not applied here.
std::optional<Config> DecodeConfig(std::string_view text);

}  // namespace quarn::config
