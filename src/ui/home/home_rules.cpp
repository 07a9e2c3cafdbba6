/*
 * Turns service answers, clock readings and stored choices into small values that the home row,
 * the connect gate, the Box card and the join rows can act on. Nothing is remembered here: times,
 * file access and the on-device test come in as arguments, so equal inputs give equal results. The
 * Box functions share a HomeBoxState, which only takeHomeBoxes changes. Run it first on each
 * answered list, then give its returned dismissals to homeBoxCardView and homeBoxNextPoll, which
 * read the updated state.
 */
#include "ui/home/home_rules.hpp"

#include <ctime>

#include "core/text.hpp"
#include "tunnels/accountsync.hpp"
#include "tunnels/conftext.hpp"
#include "tunnels/home.hpp"
#include "ui/base/rules.hpp"

namespace quarn::ui {

const char* homeToneClass(homestatus::Tone tone) {
  switch (tone) {
    case homestatus::Tone::ToneGood:
      return "quarn-home-dot-good";
    case homestatus::Tone::ToneWorking:
      return "quarn-home-dot-working";
    case homestatus::Tone::ToneBad:
      return "quarn-home-dot-bad";
    // Any tone not named above gets the attention dot, so the row never lacks a class.
    default:
      return "quarn-home-dot-attention";
  }
}

HomeRowView homeRowView(const std::optional<homestatus::Line>& line, bool signed_in, bool busy) {
  HomeRowView v;
  if (!line || !signed_in) return v;
  v.shown = true;
  v.toneClass = homeToneClass(line->Tone);
  v.actionKey = std::string(homestatus::LabelKey(line->Action));
  // An action whose label key is empty gets no button, since it would have no text.
  v.actionShown = line->Action != homestatus::Action::ActionNone && !v.actionKey.empty();
  v.actionSensitive = !busy;
  return v;
}

std::string homeSentence(std::string_view translated, const homestatus::Line& line) {
  if (line.Argument.empty()) return std::string(translated);
  return fillPlaceholder(translated, line.Argument);
}

std::string homeTimeText(homestatus::Time t, homestatus::Time now) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  const std::time_t nt = std::chrono::system_clock::to_time_t(now);
  std::tm at{}, today{};
  localtime_r(&tt, &at);
  localtime_r(&nt, &today);
  char buf[32];
  // Year and day of year are both compared, because the day number alone would also match the same
  // day of another year.
  if (at.tm_year == today.tm_year && at.tm_yday == today.tm_yday) {
    std::strftime(buf, sizeof buf, "%H:%M", &at);
  } else {
    std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M", &at);
  }
  return ltrIsolate(buf);
}

std::string homeEndpointTryKey(std::string_view id, std::string_view conf) {
  return std::string(id) + ":" + std::to_string(conf.size()) + ":" +
         tunnels::EndpointHostPort(conf);
}

// The form is checked before the hooks, so a text failing both reports that it is not a
// configuration.
Status deliveredHomeConf(std::string_view conf) {
  if (!tunnels::IsValid(conf)) return Fail(Error("home: not a configuration"));
  if (tunnels::HasScriptHook(conf)) return Fail(tunnels::kConfigScriptHook);
  return {};
}

namespace {
constexpr auto kHomeWaitLimit = std::chrono::seconds(90);
constexpr auto kHomeFastPolls = std::chrono::seconds(20);
}  // namespace

// The steps are half-open: 19 s waited gives 1500 ms, exactly 20 s gives 4000 ms, and exactly 90 s
// gives none, which ends the wait.
std::optional<std::chrono::milliseconds> homeWaitDelay(std::chrono::steady_clock::duration waited) {
  if (waited >= kHomeWaitLimit) return std::nullopt;
  if (waited < kHomeFastPolls) return std::chrono::milliseconds(1500);
  return std::chrono::milliseconds(4000);
}

HomeGateStep homeGateStep(bool pending, const std::optional<homestatus::Diagnosis>& diagnosis,
                          std::chrono::steady_clock::duration waited) {
  // Cancellation comes first, so a cancelled start ends whatever the diagnosis says.
  if (!pending) return {HomeGate::Cancelled};
  if (homestatus::IsPreparing(diagnosis)) {
    // Once the wait limit is reached there is no delay, and a home still preparing falls through
    // to the BlocksConnect test instead of waiting forever.
    if (auto delay = homeWaitDelay(waited)) return {HomeGate::Wait, *delay};
  }
  if (homestatus::BlocksConnect(diagnosis)) return {HomeGate::Refuse};
  return {HomeGate::Proceed};
}

std::string networkKindFrom(
    const std::function<std::optional<std::string>(const std::string&)>& read,
    const std::function<bool(const std::string&)>& exists) {
  std::optional<std::string> routes = read("/proc/net/route");
  if (!routes) return "other";
  std::vector<std::string_view> lines = core::SplitLines(*routes);
  std::string iface;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string_view> f = core::Fields(lines[i]);
    if (f.size() >= 2 && f[1] == "00000000") {
      iface = std::string(f[0]);
      break;
    }
  }
  // A name from the table never climbs out of the interface folder.
  if (iface.empty() || iface.find('/') != std::string::npos || iface == "." || iface == "..")
    return "other";
  const std::string dir = "/sys/class/net/" + iface;
  // Checked before the type, because wireless interfaces usually report type 1 as well and would
  // otherwise count as ethernet.
  if (exists(dir + "/wireless")) return "wifi";
  std::optional<std::string> type = read(dir + "/type");
  if (type && core::TrimSpace(*type) == "1") return "ethernet";
  return "other";
}

HomeBoxCardView homeBoxCardView(const HomeBoxState& s, const homebox::Dismissed& dismissed) {
  auto box = homebox::CardBox(s.boxes, s.accepting, dismissed);
  if (!box) return {};
  HomeBoxCardView v;
  v.shown = true;
  v.boxID = box->BoxID;
  const std::string tail = homebox::DisplayTail(box->SerialTail);
  // The isolate marks keep the tail's text direction from reordering the sentence around it.
  if (!tail.empty()) v.tail = "\u2068" + tail + "\u2069";
  const bool accepting = s.accepting.contains(box->BoxID);
  v.offer = !accepting;
  // A retry hides the earlier failure at once: while the Box is being accepted, only one of late
  // and adding is true, and offer and error are both false.
  v.error = !accepting && s.failedID == box->BoxID;
  v.late = accepting && s.late.contains(box->BoxID);
  v.adding = accepting && !v.late;
  return v;
}

homebox::Dismissed takeHomeBoxes(HomeBoxState& s, homebox::Boxes list,
                                 const homebox::Dismissed& dismissed, homebox::Time now) {
  using namespace std::chrono_literals;
  // Must run before the move below, as it compares the new list with the previous one.
  if (homebox::NewlyReady(list, s.boxes)) s.fastUntil = now + 90s;
  s.boxes = std::move(list);
  s.accepting = homebox::StillAccepting(s.accepting, s.boxes);
  // Start times follow the pruned acceptances, so the late set computed next cannot name a Box
  // that is no longer being accepted.
  std::erase_if(s.acceptedAt, [&](const auto& kv) { return !s.accepting.contains(kv.first); });
  s.late = homebox::StaleAdding(s.acceptedAt, now);
  if (!s.failedID.empty()) {
    // The empty sets leave acceptances and dismissals out of this choice: the failure is kept only
    // while its Box is the one the list itself puts first.
    auto first = homebox::CardBox(s.boxes, {}, {});
    if (!first || first->BoxID != s.failedID) s.failedID.clear();
  }
  return homebox::PrunedDismissals(s.boxes, dismissed);
}

std::optional<std::chrono::seconds> homeBoxNextPoll(const HomeBoxState& s,
                                                    const homebox::Dismissed& dismissed,
                                                    homebox::Time now) {
  if (!homebox::KeepPolling(homebox::PollingBoxes(s.boxes, dismissed), s.accepting, now,
                            s.fastUntil)) {
    return std::nullopt;
  }
  return homebox::NextInterval(now, s.fastPhaseUntil, s.fastUntil, !s.late.empty());
}

std::vector<api::HomeAvailability> joinRowsFor(const std::vector<api::HomeAvailability>& homes,
                                               const OnDevice& on_device,
                                               const std::map<std::string, bool>& enrolling) {
  std::vector<api::HomeAvailability> out;
  for (const auto& h : homes) {
    auto it = enrolling.find(h.NodeID);
    // An enrolling entry set to false counts as not under way, so that home keeps its row.
    if (on_device(h.NodeID) || (it != enrolling.end() && it->second)) continue;
    out.push_back(h);
  }
  return out;
}

HomeEnrollPlan homeEnrollPlan(const std::vector<api::HomeAvailability>& homes,
                              const OnDevice& on_device, const config::HomeEnrollState& choices) {
  HomeEnrollPlan plan;
  for (const auto& h : homes) {
    // With two unseen homes and one to rejoin, the plan holds the first unseen home as the offer
    // and the third in silent.
    switch (tunnels::HomeJoinAction(h, on_device(h.NodeID), choices.JoinedBefore(h.NodeID),
                                    choices.Seen(h.NodeID))) {
      case tunnels::JoinAction::JoinOffer:
        // One offer per answer; the others wait for a later check.
        if (!plan.offer) plan.offer = h;
        break;
      case tunnels::JoinAction::JoinSilently:
        plan.silent.push_back(h);
        break;
      case tunnels::JoinAction::JoinNothing:
        break;
    }
  }
  return plan;
}

std::map<std::string, std::string> homeNames(const std::vector<api::HomeAvailability>& homes) {
  std::map<std::string, std::string> out;
  for (const auto& h : homes) {
    // Homes without an id are skipped; if an id repeats, the later name replaces the earlier one.
    if (!h.NodeID.empty()) out[h.NodeID] = h.Name;
  }
  return out;
}

}  // namespace quarn::ui
