/*
 * Decides what the gateway dialogs do for a phase, an outcome, an end reason or a portal error,
 * and formats the times and codes they use. The functions keep nothing between calls: the current
 * time, the busy flag and the failure count come in as arguments, and a changed count goes back in
 * the result. Decisions carry translation keys, which the caller turns into text. Snapshots are
 * judged by mfaRedraw and mfaDeadlineLeft, answers to a code by mfaReaction, stayReaction or
 * activationFailure.
 */
#include "ui/gateway/gateway_rules.hpp"

#include <cstdio>
#include <ctime>

#include <glib.h>

#include "ui/base/rules.hpp"

namespace quarn::ui {

// Fields not named in a result keep their defaults. Checking and Ended ask for nothing, so what is
// on screen stays. An unreachable portal opens the same dialog as a needed verification, and
// mfaRedraw then picks the page.
MfaPhaseActions mfaPhaseActions(gateway::Phase phase) {
  using gateway::Phase;
  switch (phase) {
    case Phase::PhaseOpen:
    case Phase::PhaseAuthorized:
      return {.closeStay = true, .authorized = true, .armStale = true};
    case Phase::PhaseVerify:
    case Phase::PhaseUnreachable:
      return {.closeStay = true, .showDialog = true};
    case Phase::PhaseStay:
      return {.armStale = true, .showStay = true};
    case Phase::PhaseChecking:
    case Phase::PhaseEnded:
      break;
  }
  return {};
}

// Only a cancel sets the first field and has no texts, since the user ended it. A reason without
// its own case falls back to the text about failures.
MfaEndMessage mfaEndMessage(gateway::EndReason reason) {
  using gateway::EndReason;
  switch (reason) {
    case EndReason::EndCancelled:
      return {true, "", "", ""};
    case EndReason::EndTimeout:
      return {false, "mfa.endedTitle", "mfa.endedTimeout", "mfa.ok"};
    case EndReason::EndInUseElsewhere:
      return {false, "clone.app.title", "clone.app.body", "clone.app.ok"};
    case EndReason::EndPeriod:
      return {false, "mfa.endedTitle", "stay.endedPeriod", "mfa.ok"};
    case EndReason::EndUnconfirmed:
      return {false, "mfa.endedTitle", "stay.endedUnconfirmed", "mfa.ok"};
    default:
      break;
  }
  return {false, "mfa.endedTitle", "mfa.endedFailures", "mfa.ok"};
}

// Compares with Disconnected instead of asking for Connected, so a state in between counts as
// well.
bool endsGrantAtPortal(bool user, bool session, bool per_connection, vpn::State state) {
  return user && session && per_connection && state != vpn::Disconnected;
}

// Without a usable path the choice rests on enrolment: an enrolled user goes to verification,
// another to the overview.
std::string_view mfaRoutePage(gateway::Path path, bool enrolled) {
  switch (path) {
    case gateway::Path::PathVerify:
      return mfapage::kVerify;
    case gateway::Path::PathEnroll:
      return mfapage::kOverview;
    case gateway::Path::PathEmergency:
      return mfapage::kEmergency;
    case gateway::Path::PathReclaim:
      return mfapage::kReclaim;
    case gateway::Path::PathNone:
    case gateway::Path::PathBlocked:
      break;
  }
  return enrolled ? mfapage::kVerify : mfapage::kOverview;
}

// Pages that show a result the user still has to read. mfaRedraw, mfaCloseRule,
// mfaAuthorizedCloses and mfaDeadlineLeft all rely on this, so a page added here changes all four.
bool mfaFinishPage(std::string_view page) {
  return page == mfapage::kRecovery || page == mfapage::kReclaimDone;
}

MfaRedraw mfaRedraw(std::string_view visible, bool busy, const gateway::Snapshot& s,
                    gateway::Path routed) {
  // Comes first, so that not even a lost portal replaces a finish page or a reclaim whose answer
  // is pending.
  if (mfaFinishPage(visible) || (visible == mfapage::kReclaim && busy)) return MfaRedraw::Keep;
  if (s.Phase == gateway::Phase::PhaseUnreachable) return MfaRedraw::Unreachable;
  if (s.Phase != gateway::Phase::PhaseVerify) return MfaRedraw::Keep;
  // The portal answers again, so the dialog must leave the unreachable page even if the path is
  // the one routed before.
  if (visible == mfapage::kUnreachable) return MfaRedraw::Route;
  // PathNone brings no news, and a path equal to the routed one is already on screen; rerouting on
  // each snapshot would disturb what the user is typing.
  if (s.Path != gateway::Path::PathNone && s.Path != routed) return MfaRedraw::Route;
  return MfaRedraw::Keep;
}

// With an enrolment code that step takes number 1 and the others move to 2 and 3; without it they
// are 1 and 2.
OverviewSteps overviewSteps(bool needs_enroll_code) {
  if (needs_enroll_code) return {false, true, true, "1", "2", "3"};
  return {true, false, false, "", "1", "2"};
}

MfaClose mfaCloseRule(bool quiet, std::string_view visible) {
  if (quiet) return MfaClose::Let;
  return mfaFinishPage(visible) ? MfaClose::KeepSession : MfaClose::CancelSession;
}

// The same exception as in mfaRedraw: an authorization must not close a page that is still to be
// read or a reclaim in progress.
bool mfaAuthorizedCloses(std::string_view visible, bool busy) {
  return !mfaFinishPage(visible) && !(visible == mfapage::kReclaim && busy);
}

std::optional<std::string> mfaDeadlineLeft(const gateway::Snapshot& s, std::string_view visible,
                                           gateway::WallTime now) {
  if (!s.Deadline || s.Phase != gateway::Phase::PhaseVerify || mfaFinishPage(visible)) {
    return std::nullopt;
  }
  return minutesLeft(s.Deadline, now);
}

// Rounds to the nearest second: 89600 ms gives 90 and "1:30", 499 ms gives "0:00". A missing or
// past time also reads "0:00". Minutes do not roll over into hours, so one hour is "60:00".
std::string minutesLeft(std::optional<gateway::WallTime> until, gateway::WallTime now) {
  int64_t left = 0;
  if (until) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*until - now).count();
    left = ms <= 0 ? 0 : (ms + 500) / 1000;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(left / 60),
                static_cast<long long>(left % 60));
  return std::string(buf);
}

// Drops white space and raises ASCII letters without using the locale; hyphens and other bytes
// stay. "ab", a no-break space and "12" become "AB12".
std::string normaliseCode(std::string_view text) {
  // The Unicode white space a pasted code may carry, as UTF-8.
  static constexpr std::string_view kSpaces[] = {"\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
                                                 "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
                                                 "\u2008", "\u2009", "\u200a", "\u2028", "\u2029",
                                                 "\u202f", "\u205f", "\u3000", "\u0085"};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch == ' ' || (ch >= '\t' && ch <= '\r')) {
      ++i;
      continue;
    }
    bool skipped = false;
    for (std::string_view sp : kSpaces) {
      // These spaces take two or three bytes in UTF-8, so the index moves by the whole sequence; a
      // single step would leave stray bytes in the code.
      if (text.substr(i).starts_with(sp)) {
        i += sp.size();
        skipped = true;
        break;
      }
    }
    if (skipped) continue;
    out += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : static_cast<char>(ch);
    ++i;
  }
  return out;
}

// For failures only: OutcomeOK has no case and would end in the generic error. The page matters
// for wrong and badly formed codes, where the text names the kind of code asked for.
MfaReaction mfaReaction(gateway::Outcome outcome, std::string_view page) {
  using O = gateway::Outcome;
  switch (outcome) {
    case O::OutcomeWrongCode:
      return {MfaReact::WrongCode, std::string(mfaWrongKey(page))};
    case O::OutcomeBadFormat:
      if (page == mfapage::kCode) return {MfaReact::Show, "mfa.err.enrollCode.format"};
      if (page == mfapage::kDigits) return {MfaReact::Show, "mfa.err.digits.format"};
      return {MfaReact::Show, "mfa.errBadCode"};
    case O::OutcomeRateLimited:
      return {MfaReact::Countdown, ""};
    case O::OutcomeNotEnrolled:
      return {MfaReact::Overview, "mfa.errNotEnrolled"};
    case O::OutcomeAlreadyEnrolled:
      return {MfaReact::VerifyPage, "mfa.errAlreadyEnrolled"};
    case O::OutcomeEnrollExpired:
      return {MfaReact::Overview, "mfa.errEnrollExpired"};
    case O::OutcomeUnreachable:
      return {MfaReact::Show, "mfa.networkError"};
    case O::OutcomeEnded:
      return {MfaReact::Nothing, ""};
    case O::OutcomeEmbeddedSpent:
      return {MfaReact::CodePage, "mfa.err.embedded_used"};
    case O::OutcomeEnrollAuthRequired:
      return {MfaReact::CodePage, ""};
    case O::OutcomeInUseElsewhere:
    case O::OutcomeNotFlagged:
      return {MfaReact::Route, ""};
    case O::OutcomeRekeyUnavailable:
      return {MfaReact::Show, "reclaim.unavailable"};
    case O::OutcomeStale:
      return {MfaReact::Show, "reclaim.stale"};
    case O::OutcomeReclaimFailed:
      return {MfaReact::Show, "reclaim.failed"};
    default:
      return {MfaReact::Show, "mfa.errGeneric"};
  }
}

std::string_view mfaWrongKey(std::string_view page) {
  if (page == mfapage::kCode) return "mfa.err.enrollCode.invalid";
  if (page == mfapage::kDigits || page == mfapage::kVerify) return "mfa.err.digits.invalid";
  return "mfa.err.code.invalid";
}

StayTick stayTick(std::optional<gateway::WallTime> deadline, std::optional<gateway::WallTime> retry,
                  bool busy, gateway::WallTime now) {
  StayTick t;
  t.left = minutesLeft(deadline, now);
  // A retry time equal to now counts as over. With 5 s to go the line reads "0:05" and confirming
  // is blocked; at 0 retryOver is set and only busy still blocks it.
  const bool waiting = retry && *retry > now;
  if (waiting) t.retryLine = minutesLeft(retry, now);
  t.retryOver = retry && !waiting;
  t.confirmSensitive = !waiting && !busy;
  return t;
}

// Takes OutcomeOK too, unlike mfaReaction. Outcomes that need another page end this dialog, which
// has none to offer, and leave the rest to routing.
StayReaction stayReaction(gateway::Outcome outcome) {
  using O = gateway::Outcome;
  switch (outcome) {
    case O::OutcomeOK:
      return {StayReact::Granted, ""};
    case O::OutcomeWrongCode:
      return {StayReact::WrongCode, ""};
    case O::OutcomeBadFormat:
      return {StayReact::Error, "mfa.errBadCode"};
    case O::OutcomeRateLimited:
      return {StayReact::RateLimited, ""};
    case O::OutcomeNotEnrolled:
    case O::OutcomeEnrollExpired:
    case O::OutcomeEmbeddedSpent:
    case O::OutcomeEnrollAuthRequired:
    case O::OutcomeInUseElsewhere:
      return {StayReact::EndForRoute, ""};
    case O::OutcomeUnreachable:
      return {StayReact::Error, "mfa.networkError"};
    case O::OutcomeEnded:
      return {StayReact::Nothing, ""};
    default:
      return {StayReact::Error, "mfa.errGeneric"};
  }
}

// Puts the number in by hand, so a translation is never used as a printf format. Zero takes the
// plural, and a text without %d stays as it is.
std::string wrongCodeText(std::string_view digits, std::string_view one, std::string_view many,
                          int attempts_left) {
  std::string tail(attempts_left == 1 ? one : many);
  if (size_t at = tail.find("%d"); at != std::string::npos) {
    tail.replace(at, 2, std::to_string(attempts_left));
  }
  return std::string(digits) + " " + tail;
}

// Gives 1 to 30 for 30-second steps: 59 leaves 1, and 60 starts a new step with 30. The remainder
// of a negative time is negative in C++, hence the correction.
int totpSecondsLeft(int64_t unix_seconds) {
  int64_t r = unix_seconds % 30;
  if (r < 0) r += 30;
  return static_cast<int>(30 - r);
}

// The caller must pass the returned count into the next call. Only "invalid" raises it: 0 becomes
// 1 with 2 attempts left, and 2 becomes 3, which ends the attempt.
ActivationFailure activationFailure(std::string_view code, bool unreachable, int failures) {
  constexpr int kMaxWrong = 3;
  if (code == "invalid") {
    ++failures;
    if (failures >= kMaxWrong) return {ActivationStep::End, "", 0, false, failures};
    return {ActivationStep::CodeForm, "act.err.invalid", kMaxWrong - failures, false, failures};
  }
  if (code == "bad_code") return {ActivationStep::CodeForm, "act.err.format", 0, false, failures};
  if (code == "rate_limited")
    return {ActivationStep::CodeForm, "act.err.rateLimited", 0, false, failures};
  if (code == "code_required") return {ActivationStep::CodeFormAsIs, "", 0, false, failures};
  // Placed after the codes that keep the form, so those win over the flag, but before expired and
  // used, which it overrides.
  if (unreachable) return {ActivationStep::FailView, "act.err.unreachable", 0, true, failures};
  if (code == "card_expired")
    return {ActivationStep::FailView, "act.err.expired", 0, false, failures};
  if (code == "already_activated")
    return {ActivationStep::FailView, "act.err.used", 0, false, failures};
  return {ActivationStep::FailView, "act.err.generic", 0, true, failures};
}

std::string replaceErrorKey(std::string_view code) {
  if (code == "invalid") return "replace.invalid";
  if (code == "rate_limited") return "act.err.rateLimited";
  if (code == "replace_not_available") return "replace.unavailable";
  return "replace.failed";
}

// Unlike normaliseCode this drops hyphens and keeps the case: "ab-12 c" becomes "ab12c".
std::string replaceCode(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c != '-' && !g_ascii_isspace(c)) out += c;
  }
  return out;
}

// A name with a slash or backslash could lead into another folder, so it is replaced by the fixed
// name, as is an empty one.
std::string cardFileName(std::string_view portal_name) {
  if (portal_name.empty() || portal_name.find_first_of("/\\") != std::string_view::npos)
    return "quarn.quarn";
  return std::string(portal_name);
}

// Shown in the local time zone. localtime_r fills the caller's own struct, so no shared buffer is
// involved.
std::string cardExpiry(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return ltrIsolate(buf);
}

}  // namespace quarn::ui
