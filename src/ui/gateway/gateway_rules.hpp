#pragma once
// The gateway session's decisions in the window as pure functions (the verification
// dialog, stay, activation and card transfer): no GTK, no I/O, no threads.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/mfa.hpp"
#include "vpn/state.hpp"

namespace quarn::ui {

// What the window does when the gateway session enters a phase.
struct MfaPhaseActions {
  bool closeStay = false;   // close the stay dialog quietly
  bool authorized = false;  // tell an open verification dialog that access is granted
  bool armStale = false;    // arm the gateway stale guard
  bool showDialog = false;  // present the verification dialog
  bool showStay = false;    // open the stay dialog
  bool operator==(const MfaPhaseActions&) const = default;
};
MfaPhaseActions mfaPhaseActions(gateway::Phase phase);
// The message a session end closes the connection with (translation keys); `silent` for
// a cancelled session, which disconnects without one.
struct MfaEndMessage {
  bool silent = false;
  std::string titleKey, bodyKey, buttonKey;
  bool operator==(const MfaEndMessage&) const = default;
};
MfaEndMessage mfaEndMessage(gateway::EndReason reason);
// Whether a disconnect first ends the portal session: only one the user asked for, with a
// session whose grant lasts this connection only, while a tunnel is up.
bool endsGrantAtPortal(bool user, bool session, bool per_connection, vpn::State state);
// The verification dialog: its pages by their stack names, how a session routes to them,
// and when it closes.
namespace mfapage {
inline constexpr std::string_view kOverview = "overview", kCode = "code", kAdd = "add",
                                  kDigits = "digits", kRecovery = "recovery", kVerify = "verify",
                                  kEmergency = "emergency", kReclaim = "reclaim",
                                  kReclaimDone = "reclaimDone", kUnreachable = "unreachable";
}  // namespace mfapage
// The page a session's path leads to; an unknown or blocked path goes by enrolment.
std::string_view mfaRoutePage(gateway::Path path, bool enrolled);
// Whether a page waits for the user's Continue (the session is granted by then).
bool mfaFinishPage(std::string_view page);
// What a redraw does with the visible page.
enum class MfaRedraw { Keep, Unreachable, Route };
MfaRedraw mfaRedraw(std::string_view visible, bool busy, const gateway::Snapshot& s,
                    gateway::Path routed);
// The overview's lines and step numbers with or without an enrolment code.
struct OverviewSteps {
  bool lead2 = false, lead3 = false, codeStep = false;
  std::string codeNum, addNum, digitsNum;
  bool operator==(const OverviewSteps&) const = default;
};
OverviewSteps overviewSteps(bool needs_enroll_code);
// A close request: let the window go (quiet), keep the session, or cancel it.
enum class MfaClose { Let, KeepSession, CancelSession };
MfaClose mfaCloseRule(bool quiet, std::string_view visible);
// Whether a granted session closes the dialog.
bool mfaAuthorizedCloses(std::string_view visible, bool busy);
// The time left of the round as "m:ss", or nothing when the deadline line is hidden.
std::optional<std::string> mfaDeadlineLeft(const gateway::Snapshot& s, std::string_view visible,
                                           gateway::WallTime now);
// The seconds until the authenticator's next code at a Unix time: 30 down to 1.
int totpSecondsLeft(int64_t unix_seconds);
// The time from `now` until `until` rounded to the nearest second, never below zero, as
// "m:ss"; "0:00" without a time.
std::string minutesLeft(std::optional<gateway::WallTime> until, gateway::WallTime now);
// An enrolment, emergency or reclaim code as sent: white space dropped, upper case.
std::string normaliseCode(std::string_view text);
// What the verification dialog does with a failed step started on `page`: a text on that
// page's error line (`key`), or another page, or the countdown.
enum class MfaReact { Show, WrongCode, Countdown, Overview, VerifyPage, CodePage, Route, Nothing };
struct MfaReaction {
  MfaReact react = MfaReact::Show;
  std::string key;
  bool operator==(const MfaReaction&) const = default;
};
MfaReaction mfaReaction(gateway::Outcome outcome, std::string_view page);
// The first sentence of the wrong-code text on `page`.
std::string_view mfaWrongKey(std::string_view page);
// The stay dialog at `now`: the time left, the rate-limit line (`retryLine` set shows it,
// `retryOver` clears the wait and hides it) and the confirm button.
struct StayTick {
  std::string left;
  std::optional<std::string> retryLine;
  bool retryOver = false;
  bool confirmSensitive = false;
  bool operator==(const StayTick&) const = default;
};
StayTick stayTick(std::optional<gateway::WallTime> deadline, std::optional<gateway::WallTime> retry,
                  bool busy, gateway::WallTime now);
// What the stay dialog does with a confirmation's outcome; `key` is the error line's text.
enum class StayReact { Granted, WrongCode, RateLimited, EndForRoute, Nothing, Error };
struct StayReaction {
  StayReact react = StayReact::Error;
  std::string key;
  bool operator==(const StayReaction&) const = default;
};
StayReaction stayReaction(gateway::Outcome outcome);
// The wrong-code sentence with the attempts left, as the translator's texts give it.
std::string wrongCodeText(std::string_view digits, std::string_view one, std::string_view many,
                          int attempts_left);

// What a failed activation step shows.
enum class ActivationStep {
  CodeForm,      // the code form with `key` (and `left` for a wrong code)
  CodeFormAsIs,  // the code form, its error line and entry as they are
  FailView,      // the failure view with `key`, Try again when `retry`
  End,           // the attempt is over: disconnect and tell
};
struct ActivationFailure {
  ActivationStep step = ActivationStep::FailView;
  std::string key;
  int left = 0;
  bool retry = false;
  int failures = 0;  // wrong codes so far, this one included
  bool operator==(const ActivationFailure&) const = default;
};
ActivationFailure activationFailure(std::string_view code, bool unreachable, int failures);

// The error line of a failed card transfer for the portal's error code.
std::string replaceErrorKey(std::string_view code);
// An authenticator code as sent: every blank and "-" taken out.
std::string replaceCode(std::string_view typed);
// The name the save dialog suggests for a card.
std::string cardFileName(std::string_view portal_name);
// The card's validity end in local time, "2026-11-03 14:05", isolated.
std::string cardExpiry(std::chrono::system_clock::time_point at);

}  // namespace quarn::ui
