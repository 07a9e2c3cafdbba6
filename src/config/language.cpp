/*
 * Keeps the interface language in a small text file that is read anew on each query. Only reading
 * checks the code: SetCurrent writes what it is given, and a code outside the offered list then
 * reads back as "".
 */
#include "config/language.hpp"

#include "config/userfile.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace quarn::config {

std::string LanguageStore::Current() const {
  const std::string text = ReadUserFile(path_);
  // `code` is a view into `text`, so `text` must stay alive through the loop.
  std::string_view code = core::TrimSpace(text);
  for (std::string_view l : SupportedLanguages) {
    if (code == l) return std::string(l);
  }
  return "";
}

Status LanguageStore::SetCurrent(std::string_view code) const {
  // Clearing needs no folder, so it returns before one is made.
  if (code.empty()) return RemoveUserFile(path_);
  if (auto made = core::MkdirAll(core::DirName(path_), 0700); !made) return made;
  return WriteUserFile(path_, code, 0600);
}

std::string LanguagePath() { return *UserFilePath("language.txt", Fallback::Prefixed); }

const LanguageStore& Lang() {
  static const LanguageStore store(LanguagePath());
  return store;
}

bool IsRTL(std::string_view code) { return code == "he" || code == "ar"; }

std::string LanguageDisplayName(std::string_view code) {
  if (code == "en") return "English";
  if (code == "he") return "עברית";
  if (code == "ar") return "العربية";
  if (code == "es") return "Español";
  if (code == "fr") return "Français";
  if (code == "ru") return "Русский";
  return std::string(code);
}

}  // namespace quarn::config
