#pragma once
// The one-line status under a Home profile: a tone, a translation key with at most one
// argument and at most one action, made from the service's diagnosis of the home. Also
// the small decisions around that line (may a connect proceed, is the home still
// preparing this device, the line after a failed connect or a recheck) and the
// re-enrolment of this device with its home. No I/O: the window fetches, caches and
// shows, and passes in the calls this package makes. Pure; any thread.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_fwd.hpp"

namespace quarn::homestatus {

using Time = std::chrono::system_clock::time_point;
// Turns a point in time into display text; may be empty (no formatter).
using FormatTime = std::function<std::string(Time)>;

struct Firewall {
  std::optional<bool> BlockAll;  // absent counts as false
  std::optional<bool> Fixed;
  bool operator==(const Firewall&) const = default;
};

// The node's own findings.
struct SelfCheck {
  std::optional<homestatus::Firewall> Firewall;
  bool operator==(const SelfCheck&) const = default;
};

struct Diagnosis {
  std::string State;       // "ready", "ready_relay", "checking", "paused", "offline", ...
  std::string ReasonCode;  // machine reason
  std::string Since;       // RFC 3339 time since when the state holds; may be empty
  std::string ActionID;    // the action the service suggests; may be empty
  std::optional<homestatus::SelfCheck> SelfCheck;
  std::string HomeIP;  // public address of the home; may be empty

  // HomeIP trimmed when it is 1 to 45 characters and an IPv4 or IPv6 address; else "".
  std::string DisplayHomeIP() const;
  // "paused", "offline" or "removed": the window refuses to connect.
  bool BlocksConnect() const;
  // "peer_pending", or still "checking": the window waits before connecting.
  bool IsPreparing() const;
  bool SaysNothing() const;
  bool operator==(const Diagnosis&) const = default;
};

// The same questions of a diagnosis that may be absent: false or "" without one.
std::string DisplayHomeIP(const std::optional<Diagnosis>& d);
bool BlocksConnect(const std::optional<Diagnosis>& d);
bool IsPreparing(const std::optional<Diagnosis>& d);
bool SaysNothing(const std::optional<Diagnosis>& d);

// The payload of the diagnosis and connect-failed answers; every key may be absent.
struct Result {
  std::string NodeID;
  std::string Role;  // "owner", "member" or ""
  std::optional<homestatus::Diagnosis> Diagnosis;
  bool operator==(const Result&) const = default;
};

Status Decode(const core::Json& j, Firewall& out);
Status Decode(const core::Json& j, SelfCheck& out);
Status Decode(const core::Json& j, Diagnosis& out);
Status Decode(const core::Json& j, Result& out);

// The colour of the dot.
enum class Tone : int { ToneGood = 0, ToneWorking = 1, ToneAttention = 2, ToneBad = 3 };

enum class Action : int {
  ActionNone = 0,
  ActionApprove = 1,
  ActionRecheck = 2,
  ActionTryAgain = 3,
  ActionRemove = 4,
  ActionReconnect = 5,
  ActionSupport = 6,
};
// The button's translation key; "" for ActionNone and any value outside the list.
std::string_view LabelKey(Action a);

struct Line {
  homestatus::Tone Tone = homestatus::Tone::ToneGood;
  std::string SentenceKey;  // translation key
  std::string Argument;     // for the key's one placeholder; "" when it has none
  homestatus::Action Action = homestatus::Action::ActionNone;
  bool operator==(const Line&) const = default;
};

// The window's cache of one home profile's diagnosis.
struct Entry {
  std::optional<homestatus::Result> Result;
  Time FetchedAt{};
  bool Unsupported = false;    // 404 with another code: the service offers no diagnosis
  bool DeviceUnknown = false;  // 404 "error.home_node.not_available": not a peer any more

  // `may_reconnect`: the home's node id is known (from the profile or the answer).
  std::optional<homestatus::Line> Line(bool may_reconnect, const FormatTime& format) const;
  // The line to show after a failed connect.
  std::optional<homestatus::Line> FailureLine(bool may_reconnect, const FormatTime& format) const;
};

inline constexpr std::string_view kNotAvailableCode = "error.home_node.not_available";

// An RFC 3339 time with or without fractional seconds; nothing for "" or another text.
std::optional<Time> ParseISO(std::string_view text);
Line LineFrom(std::string_view role, const FormatTime& format, const Diagnosis& d);
// When a failed home connect brought no better line.
Line FallbackFailure(std::string_view role);
// After the user asked for a recheck while the failure line `old` was shown.
std::optional<Line> AfterRecheck(const Line& old, const std::optional<Line>& fresh);
// The cache entry for a 404 answer with this code.
Entry NotFoundEntry(std::string_view code, Time now);

enum class ReenrollOutcome : int {
  ReenrollEnrollFailed = 0,
  ReenrollSaveFailed = 1,
  ReenrollDone = 2,
  ReenrollOldKeyKept = 3,  // the new key is stored but the old one may still be a peer
};

// Joins the home again after the node lost this device, on the calling task:
//   enroll      joins the home; gives the new configuration text (empty is a failure);
//   save        stores the new configuration in the profile; true when stored;
//   key_of      the public key of a configuration text;
//   remove_old  removes the old key from the node's peers;
//   not_found   whether the removal's error means the key is gone already (may be empty).
// `drop_old` is false for a member, who cannot remove peers.
ReenrollOutcome Reenroll(std::string_view old_key, bool drop_old,
                         const std::function<quarn::Result<std::string>()>& enroll,
                         const std::function<bool(const std::string& conf)>& save,
                         const std::function<std::string(const std::string& conf)>& key_of,
                         const std::function<Status(const std::string& old_key)>& remove_old,
                         const std::function<bool(const quarn::Error&)>& not_found);

}  // namespace quarn::homestatus
