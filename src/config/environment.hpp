#pragma once
// The service environment the desktop client talks to, kept in environment.txt and
// reread on every query, and the service bases of each environment.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::config {

using AppEnvironment = std::string;
inline constexpr std::string_view kProduction = "production";
inline constexpr std::string_view kQA = "qa";

// The three HTTPS bases of one environment, each ending in "/".
struct ServiceBases {
  std::string api;     // path "/api/"
  std::string web;     // the web site
  std::string client;  // the web client
};

struct BaseTable {
  ServiceBases production;
  ServiceBases qa;
};

// The built-in bases.
BaseTable DefaultBases();
// The bases in use: the built-in ones (in test builds the test hook's).
const BaseTable& ActiveBases();

// The language segment of a web-site address: ar, en, es, fr or he, else "en".
std::string WebLanguage(std::string_view language);

class EnvironmentStore {
 public:
  explicit EnvironmentStore(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // "qa" when the trimmed file content is exactly "qa", else "production".
  AppEnvironment Current() const;
  // Folder 0700, file 0600, the name as the whole content.
  Status SetCurrent(std::string_view name) const;

  std::string APIBaseURL() const;
  std::string WebBaseURL() const;
  std::string ClientBaseURL() const;
  // Web-site base + language segment + "/" + path without one leading "/".
  std::string WebURL(std::string_view path, std::string_view language) const;

 private:
  const ServiceBases& bases() const;
  std::string path_;
};

// Where environment.txt lives: the "quarn" folder of the user configuration directory,
// else "quarn-environment.txt" in TMPDIR (else /tmp).
std::string EnvironmentPath();
// The process-wide store, made on first use (its path fixed then); any thread.
const EnvironmentStore& Env();

}  // namespace quarn::config
