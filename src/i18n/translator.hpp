#pragma once
// Translation tables built into the program and the translator a main window is built
// with. A translator is made once per window and only read afterwards, so it may be read
// from any thread.
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quarn::i18n {

using Table = std::map<std::string, std::string, std::less<>>;

// Every language with a built-in table, in the order a language tag is matched.
inline constexpr std::array<std::string_view, 6> kCodes = {"ar", "es", "fr", "he", "ru", "en"};

class Translator {
 public:
  // A translator over given tables; New builds one from the built-in ones.
  Translator(std::shared_ptr<const Table> strings, std::shared_ptr<const Table> base,
             std::string code)
      : strings_(std::move(strings)), base_(std::move(base)), code_(std::move(code)) {}

  // The text of the chosen language, else the English text, else the key itself.
  std::string T(std::string_view key) const;
  // The chosen language code.
  const std::string& Lang() const { return code_; }

 private:
  std::shared_ptr<const Table> strings_;
  std::shared_ptr<const Table> base_;
  std::string code_;
};

// A translator for a language tag such as "he_IL.UTF-8", "fr" or "" (English).
Translator New(std::string_view tag);

// The code of a tag: the first of kCodes that is a prefix of the lower-cased tag, else "en".
std::string normalize(std::string_view tag);
// The built-in table of a code; empty when there is none or it does not decode as one
// flat object of texts.
Table load(std::string_view code);
// Decodes one translation file: one flat JSON object whose every value is a text; empty
// on anything else.
Table decodeTable(std::string_view text);
// The built-in file of a code ("locales/<code>.json"); empty when there is none.
std::span<const std::byte> localeFile(std::string_view code);

}  // namespace quarn::i18n
