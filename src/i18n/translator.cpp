/*
 * Picks a translation table for a language tag and looks texts up in it. New reduces the tag to a
 * code, load fetches that code's embedded bytes and decodes them, and T searches the chosen table
 * first and the English one second. A missing or undecodable locale gives an empty table instead
 * of an error, so its lookups simply fall through to English.
 */
#include "i18n/translator.hpp"

#include <nlohmann/json.hpp>

#include "embedded/i18n_locale_ar.hpp"
#include "embedded/i18n_locale_en.hpp"
#include "embedded/i18n_locale_es.hpp"
#include "embedded/i18n_locale_fr.hpp"
#include "embedded/i18n_locale_he.hpp"
#include "embedded/i18n_locale_ru.hpp"

namespace quarn::i18n {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, so the result does not depend on the process locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const std::string* find(const std::shared_ptr<const Table>& table, std::string_view key) {
  if (!table) return nullptr;
  // The table's std::less<> comparator accepts a string_view, so no temporary string is built.
  auto it = table->find(key);
  return it == table->end() ? nullptr : &it->second;
}

}  // namespace

std::span<const std::byte> localeFile(std::string_view code) {
  if (code == "ar") return embedded::i18n_locale_ar();
  if (code == "en") return embedded::i18n_locale_en();
  if (code == "es") return embedded::i18n_locale_es();
  if (code == "fr") return embedded::i18n_locale_fr();
  if (code == "he") return embedded::i18n_locale_he();
  if (code == "ru") return embedded::i18n_locale_ru();
  return {};
}

Table decodeTable(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  Table table;
  for (const auto& [key, value] : doc.items()) {
    // One non-text value also discards the entries already gathered: {"a": "x", "b": 1} gives an
    // empty table, not one holding "a".
    if (!value.is_string()) return {};
    table.emplace(key, value.get<std::string>());
  }
  return table;
}

Table load(std::string_view code) {
  std::span<const std::byte> file = localeFile(code);
  if (file.empty()) return {};
  return decodeTable(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
}

std::string normalize(std::string_view tag) {
  std::string t = lower(tag);
  for (std::string_view code : kCodes) {
    if (t.starts_with(code)) return std::string(code);
  }
  return "en";
}

Translator New(std::string_view tag) {
  std::string code = normalize(tag);
  // The English table is decoded once per process; every translator shares it.
  static const auto english = std::make_shared<const Table>(load("en"));
  // For English both pointers share one table, so T searches it twice before returning the key.
  auto strings = code == "en" ? english : std::make_shared<const Table>(load(code));
  return Translator(std::move(strings), english, std::move(code));
}

std::string Translator::T(std::string_view key) const {
  if (const std::string* s = find(strings_, key)) return *s;
  if (const std::string* s = find(base_, key)) return *s;
  return std::string(key);
}

}  // namespace quarn::i18n
