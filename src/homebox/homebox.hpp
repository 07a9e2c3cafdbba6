#pragma once
// The decisions of the Box set-up loop: which Box the offer card shows, which offers the
// user dismissed, when to keep polling the account's Box list and how fast, which
// accepted Boxes are late, which ready homes to add to this device now, and whether the
// answer of an automatic add may still be stored. The window owns the state, timers and
// calls; everything here is pure except AutoAdd, which changes only itself.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/home.hpp"
#include "core/crypto.hpp"

namespace quarn::homebox {

using api::HomeBox;
using Boxes = std::vector<HomeBox>;
using Time = std::chrono::steady_clock::time_point;
using IDSet = std::set<std::string>;
// Box id -> the "at" of the offer the user dismissed.
using Dismissed = std::map<std::string, std::string>;

inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kOffer = "offer";
inline constexpr std::string_view kWaitingForBox = "waiting_for_box";

// The Box the offer card shows: a followed (accepted) Box that is not ready yet, else
// the first shown repair or reset offer that is not dismissed.
std::optional<HomeBox> CardBox(const Boxes& boxes, const IDSet& accepting,
                               const Dismissed& dismissed);
// An offer is dismissed only while the service sends the same "at" again.
bool IsDismissed(const HomeBox& box, const Dismissed& dismissed);
// The Boxes that count for polling: all but the dismissed offers, in order.
Boxes PollingBoxes(const Boxes& boxes, const Dismissed& dismissed);
// The dismissals still in force.
Dismissed PrunedDismissals(const Boxes& boxes, const Dismissed& dismissed);
// Some Box of `fresh` is ready that was not ready in `previous`.
bool NewlyReady(const Boxes& fresh, const Boxes& previous);
// The accepted ids whose Box is listed and not ready yet.
IDSet StillAccepting(const IDSet& accepting, const Boxes& boxes);
// Ids accepted at least two minutes before now.
IDSet StaleAdding(const std::map<std::string, Time>& accepted_at, Time now);
// `boxes` are the PollingBoxes of the answer; `fast_until` ends the fast window after a
// Box became ready (nothing: no such window).
bool KeepPolling(const Boxes& boxes, const IDSet& accepting, Time now,
                 std::optional<Time> fast_until);
// 10 s while the fast phase or the fast window lasts and no accepted Box is late; else 60 s.
std::chrono::seconds NextInterval(Time now, Time fast_phase_until, std::optional<Time> fast_until,
                                  bool any_late);
// Node ids of ready Boxes to add, in list order, each once, without those on the device,
// joined before, removed, declined or busy.
std::vector<std::string> HomesToAdd(const Boxes& boxes, const IDSet& on_device,
                                    const std::vector<std::string>& enrolled,
                                    const std::vector<std::string>& removed,
                                    const std::vector<std::string>& declined, const IDSet& busy);

// The bookkeeping of automatic adds, one per window; GTK thread only.
class AutoAdd {
 public:
  // False when an add of this node runs already.
  bool Begin(const std::string& node_id, Time now);
  // The try time stays, so the node is not tried again for five minutes.
  void Finish(const std::string& node_id);
  // At sign-out, environment switch and account deletion; running adds stay.
  void ForgetTries();
  // The running adds and those started less than five minutes ago.
  IDSet Busy(Time now) const;

 private:
  IDSet enrolling;
  std::map<std::string, Time> triedAt;
};

// What an automatic add started with; its answer is stored only while both still hold.
struct Round {
  std::string APIBase;
  core::Secret Token;
};
bool ShouldSave(const Round& round, std::string_view api_base, std::string_view token,
                bool already_on_device);

// The last four letters or digits (any script) of a serial, upper-cased.
std::string DisplayTail(std::string_view serial);

}  // namespace quarn::homebox
