/*
 * Turns a diagnosis into one line: the tone follows the state alone, the sentence follows the
 * reason with the state as fallback, and the action follows the role and the suggested action id,
 * with a few overrides. Entry::Line decides whether a cached answer may speak at all before it
 * hands over to LineFrom; FailureLine and AfterRecheck then filter or replace such lines. Reenroll
 * is separate and runs the caller's functions in a fixed order, storing the new configuration
 * before it touches the old key. Nothing here keeps state between calls.
 */
#include "homestatus/homestatus.hpp"

#include <array>

#include "core/json.hpp"
#include "core/netaddr.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"

namespace quarn::homestatus {

namespace {

using core::FieldReader;
using core::ReadRecord;

// Returns a reference to one of its arguments, which may be temporaries, so the result must be
// copied within the same expression. The callers here do so by returning or assigning it by value.
template <class T>
const T& pick(bool condition, const T& a, const T& b) {
  return condition ? a : b;
}

// Exact match, so "" is not known. Entry::Line uses this to stay silent; LineFrom does not check
// it and would give such a state the attention tone.
bool knownState(std::string_view state) {
  static constexpr std::array<std::string_view, 7> kKnown = {
      "ready", "paused", "offline", "removed", "checking", "attention", "ready_relay"};
  for (auto k : kKnown) {
    if (state == k) return true;
  }
  return false;
}

// Any other role, including "", is treated like an owner.
bool IsMember(std::string_view role) { return role == "member"; }

// "paused", "attention" and any unlisted word share the last return.
Tone ToneOf(std::string_view state) {
  if (state == "ready" || state == "ready_relay") return Tone::ToneGood;
  if (state == "checking") return Tone::ToneWorking;
  if (state == "offline" || state == "removed") return Tone::ToneBad;
  return Tone::ToneAttention;
}

// For a member the suggested action id is not read at all: "approve_network" gives no button, and
// only the reason "revoked" gives one.
Action ActionOf(std::string_view role, const Diagnosis& d) {
  if (IsMember(role))
    return pick(d.ReasonCode == "revoked", Action::ActionRemove, Action::ActionNone);
  const std::string_view id = d.ActionID;
  if (id == "approve_network") return Action::ActionApprove;
  if (id == "recheck") {
    return pick(d.ReasonCode == "client_network_blocks", Action::ActionTryAgain,
                Action::ActionRecheck);
  }
  // The guide has no action of its own here, so the line offers a recheck.
  if (id == "router_guide") return Action::ActionRecheck;
  if (id == "remove_profile") return Action::ActionRemove;
  if (id == "reconnect_device") return Action::ActionReconnect;
  if (id == "contact_support") return Action::ActionSupport;
  return Action::ActionNone;
}

// The sentence of reasons that need nothing but the reason (and the role).
std::string_view PlainSentence(std::string_view reason, bool member) {
  struct Row {
    std::string_view reason, key;
  };
  // "offline" and "firewall_blocked" are missing because LineFrom handles them first with data
  // beyond the reason. The array size is written out, so a further row needs a higher number to
  // compile.
  static constexpr std::array<Row, 15> kRows = {{
      {"ok", "home.status.ready"},
      {"cgnat", "home.status.notReachableYet"},
      {"double_nat", "home.status.notReachableYet"},
      {"port_closed", "home.status.notReachableYet"},
      {"revoked", "home.status.revoked"},
      {"unknown", "home.status.unknown"},
      {"peer_pending", "home.status.preparing"},
      {"same_network", "home.status.sameNetwork"},
      {"stale_config", "home.status.reconnectNeeded"},
      {"handshake_rejected", "home.status.reconnectNeeded"},
      {"datacenter_ip", "home.status.homeNetworkOnly"},
      {"box_behind_vpn", "home.status.boxBehindVpn"},
      {"relay_unreachable", "home.status.relayUnreachable"},
      {"client_network_blocks", "home.status.clientNetworkBlocks"},
      {"subscription_inactive", "home.status.subscriptionInactive"},
  }};
  if (reason == "device_removed") {
    return pick<std::string_view>(member, "home.status.deviceRemoved.member",
                                  "home.status.deviceRemoved");
  }
  if (reason == "network_changed") {
    return pick<std::string_view>(member, "home.status.networkChanged.member",
                                  "home.status.networkChanged");
  }
  for (const auto& r : kRows) {
    if (r.reason == reason) return r.key;
  }
  // Empty tells LineFrom to fall back to the state. The reason "unknown" has its own row and so
  // does not fall back, even when the state is "ready".
  return "";
}

// "paused", "removed" and "attention" have no sentence of their own here and end as unknown, which
// can make LineFrom add the support button.
std::string_view SentenceByState(std::string_view state) {
  if (state == "ready" || state == "ready_relay") return "home.status.ready";
  if (state == "offline") return "home.status.offlineNoTime";
  if (state == "checking") return "home.status.checking";
  return "home.status.unknown";
}

}  // namespace

// ---- Diagnosis ----

std::string Diagnosis::DisplayHomeIP() const {
  std::string_view ip = core::TrimSpace(HomeIP);
  // The length is taken after trimming, so surrounding spaces do not count towards it.
  if (ip.empty() || ip.size() > 45 || !core::IpAddr::Parse(ip)) return "";
  return std::string(ip);
}

bool Diagnosis::BlocksConnect() const {
  return State == "paused" || State == "offline" || State == "removed";
}

bool Diagnosis::IsPreparing() const { return ReasonCode == "peer_pending" || State == "checking"; }

// "ready_relay" is left out on purpose of the rule: such a home can still have something to
// report, for example "relay_unreachable".
bool Diagnosis::SaysNothing() const { return State == "ready" || ReasonCode == "ok"; }

std::string DisplayHomeIP(const std::optional<Diagnosis>& d) { return d ? d->DisplayHomeIP() : ""; }
bool BlocksConnect(const std::optional<Diagnosis>& d) { return d && d->BlocksConnect(); }
bool IsPreparing(const std::optional<Diagnosis>& d) { return d && d->IsPreparing(); }
bool SaysNothing(const std::optional<Diagnosis>& d) { return d && d->SaysNothing(); }

// ---- Decoding ----

Status Decode(const core::Json& j, Firewall& out) {
  return ReadRecord(j, "Firewall",
                    [&](FieldReader& r) { r("blockAll", out.BlockAll)("fixed", out.Fixed); });
}

Status Decode(const core::Json& j, SelfCheck& out) {
  return ReadRecord(j, "SelfCheck", [&](FieldReader& r) { r("firewall", out.Firewall); });
}

// Nested records go through the Decode overload of their own type, so a wrong type deep inside,
// such as text for "fixed", fails the whole answer.
Status Decode(const core::Json& j, Diagnosis& out) {
  return ReadRecord(j, "Diagnosis", [&](FieldReader& r) {
    r("state", out.State)("reasonCode", out.ReasonCode)("since", out.Since)(
        "actionId", out.ActionID)("selfCheck", out.SelfCheck)("homeIp", out.HomeIP);
  });
}

Status Decode(const core::Json& j, Result& out) {
  return ReadRecord(j, "Result", [&](FieldReader& r) {
    r("nodeId", out.NodeID)("role", out.Role)("diagnosis", out.Diagnosis);
  });
}

// ---- Lines ----

std::string_view LabelKey(Action a) {
  // Without a default label, a compiler that checks enum switches can point out a new action that
  // has no key here.
  switch (a) {
    case Action::ActionApprove:
      return "home.action.approve";
    case Action::ActionRecheck:
      return "home.action.recheck";
    case Action::ActionTryAgain:
      return "home.action.tryAgain";
    case Action::ActionRemove:
      return "home.action.remove";
    case Action::ActionReconnect:
      return "home.action.reconnect";
    case Action::ActionSupport:
      return "home.action.support";
    case Action::ActionNone:
      break;
  }
  return "";
}

std::optional<Time> ParseISO(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto t = core::ParseRfc3339(text);
  if (!t) return std::nullopt;
  return *t;
}

// Tone and action are set first because the branches below choose the sentence and may then
// replace the action.
Line LineFrom(std::string_view role, const FormatTime& format, const Diagnosis& d) {
  const bool member = IsMember(role);
  Line line;
  line.Tone = ToneOf(d.State);
  line.Action = ActionOf(role, d);

  const std::string_view reason = d.ReasonCode;
  if (reason == "offline") {
    auto since = ParseISO(d.Since);
    // Both are needed: an unreadable time leaves nothing to show, and calling an empty
    // std::function throws.
    if (since && format) {
      line.SentenceKey = "home.status.offline";
      line.Argument = format(*since);
    } else {
      line.SentenceKey = "home.status.offlineNoTime";
    }
  } else if (reason == "firewall_blocked") {
    // Missing findings at either level become an empty Firewall, which ends in the general
    // firewall sentence.
    const Firewall fw = d.SelfCheck && d.SelfCheck->Firewall ? *d.SelfCheck->Firewall : Firewall{};
    if (fw.BlockAll.value_or(false)) {
      line.SentenceKey = "home.status.firewallBlockAll";
    } else if (fw.Fixed.value_or(false)) {
      line.SentenceKey = "home.status.firewallFixed";
      // Replaces what ActionOf chose: a suggested "recheck" becomes ActionTryAgain, and a member
      // gets no button.
      line.Action = pick(member, Action::ActionNone, Action::ActionTryAgain);
    } else {
      line.SentenceKey = "home.status.firewall";
    }
  } else if (auto key = PlainSentence(reason, member); !key.empty()) {
    line.SentenceKey = key;
  } else {
    line.SentenceKey = SentenceByState(d.State);
  }

  // Must run after the sentence is final, since unknown can come from the reason or from the
  // state. An owner with state "attention" and reason "mystery" matches no row, gets the unknown
  // sentence with no action, and ends with ActionSupport.
  if (line.SentenceKey == "home.status.unknown" && line.Action == Action::ActionNone && !member) {
    line.Action = Action::ActionSupport;
  }
  return line;
}

std::optional<Line> Entry::Line(bool may_reconnect, const FormatTime& format) const {
  // Checked first so that it wins over a Result still held in the same entry.
  if (DeviceUnknown) {
    return homestatus::Line{Tone::ToneBad, "home.status.deviceRemoved", "",
                            pick(may_reconnect, Action::ActionReconnect, Action::ActionRemove)};
  }
  if (Unsupported || !Result || !Result->Diagnosis) return std::nullopt;
  if (!knownState(Result->Diagnosis->State)) return std::nullopt;
  return LineFrom(Result->Role, format, *Result->Diagnosis);
}

std::optional<Line> Entry::FailureLine(bool may_reconnect, const FormatTime& format) const {
  // After a failed connect, a diagnosis that reports no problem explains nothing, so no line is
  // given. A lost device is exempt and still gets its line.
  if (Result && Result->Diagnosis && !DeviceUnknown && Result->Diagnosis->SaysNothing()) {
    return std::nullopt;
  }
  return Line(may_reconnect, format);
}

// Offers a recheck, not support; AfterRecheck moves on to support if the recheck does not explain
// the failure.
Line FallbackFailure(std::string_view role) {
  return Line{Tone::ToneAttention, "home.status.unknown", "",
              pick(IsMember(role), Action::ActionNone, Action::ActionRecheck)};
}

std::optional<Line> AfterRecheck(const Line& old, const std::optional<Line>& fresh) {
  // A fresh line that is not good replaces the old one. A good one does not, because it says
  // nothing about the failure that was shown.
  if (fresh && fresh->Tone != Tone::ToneGood) return fresh;
  if (old.SentenceKey == "home.status.unknown" && old.Action != Action::ActionNone) {
    Line kept = old;
    kept.Action = Action::ActionSupport;
    return kept;
  }
  return std::nullopt;
}

// Sets exactly one of the two flags and leaves Result empty.
Entry NotFoundEntry(std::string_view code, Time now) {
  Entry e;
  e.FetchedAt = now;
  if (code == kNotAvailableCode) {
    e.DeviceUnknown = true;
  } else {
    e.Unsupported = true;
  }
  return e;
}

// ---- Re-enrolment ----

ReenrollOutcome Reenroll(std::string_view old_key, bool drop_old,
                         const std::function<quarn::Result<std::string>()>& enroll,
                         const std::function<bool(const std::string& conf)>& save,
                         const std::function<std::string(const std::string& conf)>& key_of,
                         const std::function<Status(const std::string& old_key)>& remove_old,
                         const std::function<bool(const quarn::Error&)>& not_found) {
  auto conf = enroll();
  // An empty configuration would leave the profile without a tunnel.
  if (!conf || conf->empty()) return ReenrollOutcome::ReenrollEnrollFailed;
  // Saving comes before any removal, so a failed save leaves the old key among the node's peers.
  if (!save(*conf)) return ReenrollOutcome::ReenrollSaveFailed;
  if (!drop_old) return ReenrollOutcome::ReenrollDone;
  // Without the old key there is nothing to ask the node to remove, so the outcome reports that it
  // may remain.
  if (old_key.empty()) return ReenrollOutcome::ReenrollOldKeyKept;
  // If the home gave back the same key, removing it would cut off the device that has just joined.
  if (key_of(*conf) == old_key) return ReenrollOutcome::ReenrollDone;
  auto removed = remove_old(std::string(old_key));
  if (removed) return ReenrollOutcome::ReenrollDone;
  // A key that is already gone counts as removed. Without a not_found function, every removal
  // error counts as a key that was kept.
  return not_found && not_found(removed.error()) ? ReenrollOutcome::ReenrollDone
                                                 : ReenrollOutcome::ReenrollOldKeyKept;
}

}  // namespace quarn::homestatus
