/*
 * Holds the decisions behind the first-connect offer as functions of their arguments alone. A
 * start answer maps to hide, poll or retry later, and the elapsed time then gives both the polling
 * pace and the text shown. Locale names pass through split, on which LocaleTag and Region are
 * built, and PreferUI weighs the resulting tag against the interface language.
 */
#include "firstconnect/firstconnect.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace quarn::firstconnect {

namespace {

// ASCII only, whatever the C locale. True for empty text, so callers check the length as well.
bool letters(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

}  // namespace

bool Waiting(UI ui) { return ui == UI::UIPreparing || ui == UI::UIPreparingLonger; }

bool ShowOffer(const Result<api::FirstConnectState>& state) {
  // A failed request counts as no offer.
  return state && state->Eligible && !state->Live;
}

StartStep NextFor(std::string_view status) {
  if (status == "started" || status == "live") return StartStep::StartPoll;
  if (status == "full" || status == "unavailable") return StartStep::StartRetryLater;
  // An unknown word, including one in another case such as "Started", hides the card.
  return StartStep::StartHide;
}

PollDelay NextPollDelay(std::chrono::seconds elapsed) {
  using namespace std::chrono_literals;
  // Limits belong to the later stage: 59 s gives 3 s, 60 s gives 15 s, and 15 min stops the
  // polling.
  if (elapsed >= 15min) return {0s, false};
  if (elapsed < 60s) return {3s, true};
  return {15s, true};
}

UI UIWhileWaiting(std::chrono::seconds elapsed) {
  return elapsed < std::chrono::seconds(60) ? UI::UIPreparing : UI::UIPreparingLonger;
}

std::string SystemLocale(const std::function<std::string(const char*)>& getenv) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string value = getenv(name);
    std::string_view v = core::TrimSpace(value);
    // Copied, because the view points into `value`, which ends with this round of the loop.
    if (!v.empty()) return std::string(v);
  }
  return "";
}

LangRegion split(std::string_view locale) {
  std::string_view s = core::TrimSpace(locale);
  // Drops charset and modifier before the comparison, so "C.UTF-8" is recognised as "C".
  s = s.substr(0, s.find_first_of(".@"));
  if (s.empty() || s == "C" || s == "POSIX") return {};
  std::string t(s);
  std::replace(t.begin(), t.end(), '-', '_');
  size_t cut = t.find('_');
  std::string_view lang = std::string_view(t).substr(0, cut);
  std::string_view region = cut == std::string::npos ? "" : std::string_view(t).substr(cut + 1);
  // A language that is not 2 or 3 letters discards the region too: "english_US" gives nothing.
  if (lang.size() < 2 || lang.size() > 3 || !letters(lang)) return {};
  LangRegion out{Lower(lang), ""};
  // Any other region is dropped and the language kept: "en_USA" gives just "en".
  if (region.size() == 2 && letters(region)) out.region = Upper(region);
  return out;
}

std::string LocaleTag(std::string_view locale) {
  LangRegion lr = split(locale);
  if (lr.language.empty()) return "";
  return lr.region.empty() ? lr.language : lr.language + "-" + lr.region;
}

std::string Region(std::string_view locale) { return split(locale).region; }

std::string PreferUI(std::string_view interface_language, std::string_view system_tag) {
  std::string ui = Lower(core::TrimSpace(interface_language));
  std::string_view sys_lang = system_tag.substr(0, system_tag.find('-'));
  // Only the languages are compared: "de" against "de-DE" keeps the full tag, while "fr" replaces
  // it.
  if (!ui.empty() && !core::EqualFold(ui, sys_lang)) return ui;
  return std::string(system_tag);
}

}  // namespace quarn::firstconnect
