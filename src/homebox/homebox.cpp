/*
 * Turns each fresh list of Boxes into decisions for the window. IsDismissed is the shared test
 * behind the offer card, the polling list and the pruning of old dismissals, so all three agree on
 * which offers are hidden. PollingBoxes filters the list that KeepPolling reads, and AutoAdd::Busy
 * supplies the ids HomesToAdd leaves out while an add is running or recent. ShouldSave then
 * decides whether an add's answer may be kept.
 */
#include "homebox/homebox.hpp"

#include <algorithm>

#include <glib.h>

#include "core/text.hpp"

namespace quarn::homebox {

namespace {

using namespace std::chrono_literals;

constexpr auto kStaleAfter = 120s;
constexpr auto kRetryAfter = 5min;

bool ShownKind(std::string_view kind) { return kind == "repair" || kind == "reset"; }

bool Contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool ReadyIn(const Boxes& boxes, const std::string& id) {
  return std::any_of(boxes.begin(), boxes.end(),
                     [&](const HomeBox& b) { return b.BoxID == id && b.SetupState == kReady; });
}

}  // namespace

bool IsDismissed(const HomeBox& box, const Dismissed& dismissed) {
  if (box.SetupState != kOffer || !box.PendingOffer) return false;
  auto it = dismissed.find(box.BoxID);
  // An offer sent with another At no longer matches the stored one, so the old dismissal doesn't
  // hide it.
  return it != dismissed.end() && it->second == box.PendingOffer->At;
}

std::optional<HomeBox> CardBox(const Boxes& boxes, const IDSet& accepting,
                               const Dismissed& dismissed) {
  // Goes first so that an accepted Box wins over an offer listed before it; dismissals and the
  // offer's kind play no part here.
  for (const auto& b : boxes) {
    if (accepting.contains(b.BoxID) && b.SetupState != kReady) return b;
  }
  for (const auto& b : boxes) {
    if (b.SetupState == kOffer && b.PendingOffer && ShownKind(b.PendingOffer->Kind) &&
        !IsDismissed(b, dismissed)) {
      return b;
    }
  }
  return std::nullopt;
}

Boxes PollingBoxes(const Boxes& boxes, const Dismissed& dismissed) {
  Boxes out;
  for (const auto& b : boxes) {
    if (!IsDismissed(b, dismissed)) out.push_back(b);
  }
  return out;
}

Dismissed PrunedDismissals(const Boxes& boxes, const Dismissed& dismissed) {
  Dismissed out;
  for (const auto& b : boxes) {
    // at() can't throw here, as IsDismissed has just found this id. A Box gone from the list loses
    // its dismissal.
    if (IsDismissed(b, dismissed)) out[b.BoxID] = dismissed.at(b.BoxID);
  }
  return out;
}

bool NewlyReady(const Boxes& fresh, const Boxes& previous) {
  return std::any_of(fresh.begin(), fresh.end(), [&](const HomeBox& b) {
    // A Box missing from the previous list counts as not ready there, so with an empty previous
    // list a ready Box is new.
    return b.SetupState == kReady && !ReadyIn(previous, b.BoxID);
  });
}

IDSet StillAccepting(const IDSet& accepting, const Boxes& boxes) {
  IDSet out;
  for (const auto& b : boxes) {
    // The loop walks the list and not the accepted ids, so an accepted id absent from it is
    // dropped.
    if (accepting.contains(b.BoxID) && b.SetupState != kReady) out.insert(b.BoxID);
  }
  return out;
}

IDSet StaleAdding(const std::map<std::string, Time>& accepted_at, Time now) {
  IDSet out;
  for (const auto& [id, at] : accepted_at) {
    if (now - at >= kStaleAfter) out.insert(id);
  }
  return out;
}

bool KeepPolling(const Boxes& boxes, const IDSet& accepting, Time now,
                 std::optional<Time> fast_until) {
  if (!accepting.empty() || (fast_until && now < *fast_until)) return true;
  return std::any_of(boxes.begin(), boxes.end(), [](const HomeBox& b) {
    return b.SetupState == kWaitingForBox || b.SetupState == kOffer;
  });
}

std::chrono::seconds NextInterval(Time now, Time fast_phase_until, std::optional<Time> fast_until,
                                  bool any_late) {
  const bool fast = now < fast_phase_until || (fast_until && now < *fast_until);
  // A late Box outweighs both fast periods.
  return any_late || !fast ? 60s : 10s;
}

std::vector<std::string> HomesToAdd(const Boxes& boxes, const IDSet& on_device,
                                    const std::vector<std::string>& enrolled,
                                    const std::vector<std::string>& removed,
                                    const std::vector<std::string>& declined, const IDSet& busy) {
  std::vector<std::string> out;
  IDSet seen;
  for (const auto& b : boxes) {
    if (b.SetupState != kReady || b.NodeID.empty()) continue;
    // When Boxes share a node, the first ready one settles it and the rest are passed over.
    if (!seen.insert(b.NodeID).second) continue;
    const std::string& id = b.NodeID;
    if (on_device.contains(id) || Contains(enrolled, id) || Contains(removed, id) ||
        Contains(declined, id) || busy.contains(id)) {
      continue;
    }
    out.push_back(id);
  }
  return out;
}

bool AutoAdd::Begin(const std::string& node_id, Time now) {
  if (!enrolling.insert(node_id).second) return false;
  // Reached only by a new add, so a refused second Begin doesn't extend the retry wait.
  triedAt[node_id] = now;
  return true;
}

void AutoAdd::Finish(const std::string& node_id) { enrolling.erase(node_id); }

void AutoAdd::ForgetTries() { triedAt.clear(); }

IDSet AutoAdd::Busy(Time now) const {
  // Running adds count however long they take; a finished one stays busy until its start is five
  // minutes old. Started at 0 s and finished at 60 s, it is free again at 300 s.
  IDSet out = enrolling;
  for (const auto& [id, at] : triedAt) {
    if (now - at < kRetryAfter) out.insert(id);
  }
  return out;
}

bool ShouldSave(const Round& round, std::string_view api_base, std::string_view token,
                bool already_on_device) {
  // ConstantTimeEqual keeps the comparison time from showing how much of the token matches.
  return round.APIBase == api_base && core::ConstantTimeEqual(round.Token.Reveal(), token) &&
         !already_on_device;
}

std::string DisplayTail(std::string_view serial) {
  std::u32string kept;
  for (char32_t r : core::DecodeUtf8(serial)) {
    // Filters and cuts by code point, so a multi-byte letter is not split: AB-12 cd3 keeps AB12cd3
    // and ends as 2CD3.
    if (g_unichar_isalpha(r) || g_unichar_isdigit(r)) kept.push_back(r);
  }
  if (kept.size() > 4) kept.erase(0, kept.size() - 4);
  return core::UnicodeUpper(core::EncodeUtf8(kept));
}

}  // namespace quarn::homebox
