#pragma once
// The chosen interface language (language.txt) and the offered languages.
#include <array>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::config {

// In menu order.
inline constexpr std::array<std::string_view, 6> SupportedLanguages = {"en", "he", "ar",
                                                                       "es", "fr", "ru"};

class LanguageStore {
 public:
  explicit LanguageStore(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }
  // The trimmed content when it is one of SupportedLanguages, else "" (follow the system).
  std::string Current() const;
  // A code: folder 0700, file 0600. "": removes the file (missing is success).
  Status SetCurrent(std::string_view code) const;

 private:
  std::string path_;
};

// "language.txt" in the "quarn" folder, else "quarn-language.txt" in TMPDIR (else /tmp).
std::string LanguagePath();
// The process-wide store, made on first use; any thread.
const LanguageStore& Lang();

bool IsRTL(std::string_view code);
// The language's own name, else the code itself.
std::string LanguageDisplayName(std::string_view code);

}  // namespace quarn::config
