#pragma once
// The client's side of the first-connect offer: whether to show it, what to do with the
// start answer, how long and how often to look for the new server, and the language tag
// and region the requests carry. Pure functions; the window runs requests and timers.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "api/records.hpp"
#include "core/error.hpp"

namespace quarn::firstconnect {

enum class UI : int {
  UIHidden = 0,
  UIOffer = 1,            // "firstConnect.offer"
  UIPreparing = 2,        // "firstConnect.preparing"
  UIPreparingLonger = 3,  // "firstConnect.preparingLonger"
  UIRetryLater = 4,       // "firstConnect.retryLater"
};
// The card shows a progress bar instead of its button.
bool Waiting(UI ui);

enum class StartStep : int { StartHide = 0, StartPoll = 1, StartRetryLater = 2 };

bool ShowOffer(const Result<api::FirstConnectState>& state);
// Exact words; the window passes "unavailable" for a failed start request.
StartStep NextFor(std::string_view status);

struct PollDelay {
  std::chrono::seconds delay{0};
  bool keep_looking = false;
  bool operator==(const PollDelay&) const = default;
};
// `elapsed` is the time since the start answer.
PollDelay NextPollDelay(std::chrono::seconds elapsed);
UI UIWhileWaiting(std::chrono::seconds elapsed);

// The first of LC_ALL, LC_MESSAGES and LANG that is not blank, trimmed.
std::string SystemLocale(const std::function<std::string(const char*)>& getenv);
struct LangRegion {
  std::string language;
  std::string region;
  bool operator==(const LangRegion&) const = default;
};
LangRegion split(std::string_view locale);
std::string LocaleTag(std::string_view locale);
std::string Region(std::string_view locale);
// Another interface language than the system's is sent without a region.
std::string PreferUI(std::string_view interface_language, std::string_view system_tag);

}  // namespace quarn::firstconnect
