/*
 * Turns the name stored in environment.txt into the addresses the client uses. Each address query
 * goes through bases(), which calls Current() and so reads the file again, then picks one row of
 * the active table. A change made by SetCurrent therefore shows on the next query, with no cache
 * to refresh.
 */
#include "config/environment.hpp"

#include "config/hooks.hpp"
#include "config/userfile.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace quarn::config {
namespace {

std::string withSlash(std::string url) {
  if (url.empty() || url.back() != '/') url.push_back('/');
  return url;
}

}  // namespace

BaseTable DefaultBases() {
  return BaseTable{
      .production = {.api = "https://api.quarn.app/api/",
                     .web = "https://quarn.app/",
                     .client = "https://my.quarn.app/"},
      .qa = {.api = "https://api.qa.quarn.app/api/",
             .web = "https://qa.quarn.app/",
             .client = "https://my.qa.quarn.app/"},
  };
}

const BaseTable& ActiveBases() {
#ifdef QUARN_TESTING
  return GetHooks().bases;
#else
  // Static, since callers receive a reference that must outlive the call.
  static const BaseTable table = DefaultBases();
  return table;
#endif
}

std::string WebLanguage(std::string_view language) {
  // The match is exact and case-sensitive, so "EN" and "he_IL" both end up as "en".
  for (std::string_view l : {"ar", "en", "es", "fr", "he"}) {
    if (language == l) return std::string(l);
  }
  return "en";
}

AppEnvironment EnvironmentStore::Current() const {
  if (core::TrimSpace(ReadUserFile(path_)) == kQA) return AppEnvironment(kQA);
  return AppEnvironment(kProduction);
}

Status EnvironmentStore::SetCurrent(std::string_view name) const {
  if (auto made = core::MkdirAll(core::DirName(path_), 0700); !made) return made;
  return WriteUserFile(path_, name, 0600);
}

const ServiceBases& EnvironmentStore::bases() const {
  const BaseTable& table = ActiveBases();
  return Current() == kQA ? table.qa : table.production;
}

std::string EnvironmentStore::APIBaseURL() const { return withSlash(bases().api); }
std::string EnvironmentStore::WebBaseURL() const { return bases().web; }
std::string EnvironmentStore::ClientBaseURL() const { return bases().client; }

std::string EnvironmentStore::WebURL(std::string_view path, std::string_view language) const {
  // "terms" and "/terms" give the same address: with language ru, the web base followed by
  // "en/terms". Only one slash is dropped, so "//terms" keeps one.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return bases().web + WebLanguage(language) + "/" + std::string(path);
}

std::string EnvironmentPath() { return *UserFilePath("environment.txt", Fallback::Prefixed); }

const EnvironmentStore& Env() {
  // Initialising a function-local static is thread-safe, so concurrent first calls still build a
  // single store.
  static const EnvironmentStore store(EnvironmentPath());
  return store;
}

}  // namespace quarn::config
