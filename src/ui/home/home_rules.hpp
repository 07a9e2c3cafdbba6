#pragma once
// The Home features' decisions as pure functions (the status row, home connects, the Box
// card and home joins): no GTK, no I/O, no threads.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/home.hpp"
#include "config/homeenroll.hpp"
#include "core/error.hpp"
#include "homebox/homebox.hpp"
#include "homestatus/homestatus.hpp"
#include "ui/base/records.hpp"
#include "ui/home/homeboxwatch_record.hpp"

namespace quarn::ui {

// The dot's CSS class of a tone.
const char* homeToneClass(homestatus::Tone tone);
// What the home row shows for `line` (none hides the row, as does being signed out).
struct HomeRowView {
  bool shown = false;
  std::string toneClass;
  bool actionShown = false;
  std::string actionKey;  // the button's translation key
  bool actionSensitive = false;
  bool operator==(const HomeRowView&) const = default;
};
HomeRowView homeRowView(const std::optional<homestatus::Line>& line, bool signed_in, bool busy);
// The sentence of a line from the translation of its key.
std::string homeSentence(std::string_view translated, const homestatus::Line& line);
// "14:05" for a time of today's local date, else "03.11.2026 14:05"; isolated.
std::string homeTimeText(homestatus::Time t, homestatus::Time now);
// A profile's endpoint try key: id, text length and endpoint; a new text gets a new key.
std::string homeEndpointTryKey(std::string_view id, std::string_view conf);
// Whether a home configuration the service delivered may be stored: a configuration at
// all, and no script hook (the tunnel start runs those lines as root).
Status deliveredHomeConf(std::string_view conf);

// While a home prepares this device, how long until the next look at it; none once
// `waited` reached the limit of the wait.
std::optional<std::chrono::milliseconds> homeWaitDelay(std::chrono::steady_clock::duration waited);
// The connect gate's answer to one look at the home.
enum class HomeGate {
  Cancelled,  // the pending start was cancelled meanwhile
  Wait,       // still preparing: look again after `delay`
  Refuse,     // paused, offline or removed: the connect does not start
  Proceed,
};
struct HomeGateStep {
  HomeGate gate = HomeGate::Proceed;
  std::chrono::milliseconds delay{0};
  bool operator==(const HomeGateStep&) const = default;
};
// `diagnosis` is the cached one after a fresh answer, else none.
HomeGateStep homeGateStep(bool pending, const std::optional<homestatus::Diagnosis>& diagnosis,
                          std::chrono::steady_clock::duration waited);

// "wifi", "ethernet" or "other" for the interface of the first IPv4 default route.
// `read` gives a file's text (none when unreadable), `exists` whether a path exists;
// the paths asked for are /proc/net/route and below /sys/class/net.
std::string networkKindFrom(
    const std::function<std::optional<std::string>(const std::string&)>& read,
    const std::function<bool(const std::string&)>& exists);
// What the Box card shows (`refreshHomeBoxCard`); `shown` false hides it.
struct HomeBoxCardView {
  bool shown = false;
  std::string boxID;
  std::string tail;     // the isolated display tail, "" hides the line
  bool offer = false;   // the body and both buttons
  bool error = false;   // the failed acceptance of this Box
  bool adding = false;  // the spinner line
  bool late = false;    // the not-online text
  bool operator==(const HomeBoxCardView&) const = default;
};
HomeBoxCardView homeBoxCardView(const HomeBoxState& s, const homebox::Dismissed& dismissed);
// Takes an answered Box list into the state: the fast window for a newly ready Box, the
// acceptances still running, the late ones and the failed id. Returns the dismissals
// still in force.
homebox::Dismissed takeHomeBoxes(HomeBoxState& s, homebox::Boxes list,
                                 const homebox::Dismissed& dismissed, homebox::Time now);
// The delay of the next Box poll after an answer; nothing when nothing is watched.
std::optional<std::chrono::seconds> homeBoxNextPoll(const HomeBoxState& s,
                                                    const homebox::Dismissed& dismissed,
                                                    homebox::Time now);

// Whether a node id is carried by a stored profile.
using OnDevice = std::function<bool(const std::string& node_id)>;

// The homes that stay join rows, in order: no stored profile carries them and no join
// of them is under way.
std::vector<api::HomeAvailability> joinRowsFor(const std::vector<api::HomeAvailability>& homes,
                                               const OnDevice& on_device,
                                               const std::map<std::string, bool>& enrolling);

// What one availability answer asks of the window: the one home to offer (the first never
// seen) and the homes joined before, to join again without asking.
struct HomeEnrollPlan {
  std::optional<api::HomeAvailability> offer;
  std::vector<api::HomeAvailability> silent;
  bool operator==(const HomeEnrollPlan&) const = default;
};
HomeEnrollPlan homeEnrollPlan(const std::vector<api::HomeAvailability>& homes,
                              const OnDevice& on_device, const config::HomeEnrollState& choices);

// The names the service gives its nodes, by node id.
std::map<std::string, std::string> homeNames(const std::vector<api::HomeAvailability>& homes);

}  // namespace quarn::ui
