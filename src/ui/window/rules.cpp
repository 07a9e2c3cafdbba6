/*
 * Turns plain values such as engine states, service answers, clock times and record fields into
 * what the window should show or do next, returned as small structs, enums and text keys. It
 * touches no widget and starts no work, so a caller gathers the inputs, asks for a decision and
 * carries it out on the GTK thread. Nearly all of it leaves its inputs alone; takeHomeBoxes
 * updates the record it is given and recoverResultStep may draw on the reconnect budget. Where
 * several conditions hold at once, the order of the tests decides which one wins, so reordering
 * them changes behaviour. Several decisions lean on shared helpers here, above all ltrIsolate,
 * minutesLeft and mfaFinishPage.
 */
#include "ui/window/rules.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <glib.h>

#include "config/language.hpp"
#include "configsig/errors.hpp"
#include "core/text.hpp"
#include "firstconnect/firstconnect.hpp"
#include "tunnels/accountsync.hpp"
#include "tunnels/conftext.hpp"
#include "tunnels/errors.hpp"

namespace quarn::ui {

// Wraps the text in a left-to-right isolate (U+2066) and its end mark (U+2069), so that an address
// or a date keeps its order inside a right-to-left sentence. Empty input still gives the two
// invisible marks, so the result is never empty: callers that hide a blank value must test it
// before the call.
std::string ltrIsolate(std::string_view s) {
  return std::string("\u2066") + std::string(s) + "\u2069";
}

std::string fillPlaceholder(std::string_view text, std::string_view arg) {
  std::string out(text);
  // Only the first placeholder is filled, and the argument is not scanned again, so a "%s" inside
  // a user's own text stays as it is. A text without a placeholder comes back unchanged.
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, arg);
  return out;
}

// The build label is added in brackets only when there is one: "2.1" with "45" gives "2.1 (45)",
// with an empty label just "2.1".
std::string versionNumber(std::string_view version, std::string_view build_label) {
  std::string out(version);
  if (!build_label.empty()) out += " (" + std::string(build_label) + ")";
  return out;
}

VersionTapStep versionTapStep(int answer, int press_count) {
  if (answer == 1) return VersionTapStep::Unlocked;
  // Answer 2 opens the environment choice on a single press only; with a higher press count it
  // does nothing.
  if (answer == 2 && press_count == 1) return VersionTapStep::OpenEnv;
  return VersionTapStep::Nothing;
}

// Everything but "qa" reads as production, an empty or unknown environment included.
std::string envNameKey(std::string_view environment) {
  return environment == "qa" ? "env.qa" : "env.production";
}

// Picks the empty state's explanation from the mode. The purchase offer follows signed_in and not
// the mode, so the two inputs have to describe the same moment.
EmptyText emptyTextFor(emptystate::EmptyMode mode, std::string_view email, bool first_connect_shown,
                       bool signed_in) {
  EmptyText t;
  bool choose = false;
  switch (mode) {
    case emptystate::EmptyMode::EmptyNeverSubscribed: {
      std::string trimmed(core::TrimSpace(email));
      t.explainKey = "home.emptySignedIn";
      if (!trimmed.empty()) t.explainArg = ltrIsolate(trimmed);
      // The explanation names the address, so a blank or all-space email hides it instead of
      // leaving a gap in the sentence; the choice below is still offered.
      t.explainVisible = !trimmed.empty();
      choose = true;
      break;
    }
    case emptystate::EmptyMode::EmptySignedIn:
      t.explainKey = "home.emptySignedInNeutral";
      t.explainVisible = true;
      break;
    case emptystate::EmptyMode::EmptySignedOut:
      t.explainKey = "home.emptyExplain";
      t.explainVisible = true;
      break;
  }
  // The first-connect card takes the place of both the explanation and the choice, so this must
  // come after the switch that sets them. The purchase offer is not affected.
  if (first_connect_shown) {
    t.explainVisible = false;
    choose = false;
  }
  t.chooseVisible = choose;
  t.purchaseVisible = !signed_in;
  return t;
}

// Derives the visibility of the window's parts from one snapshot, so that opposite entries such as
// sign-in and log-out are never shown together.
UiView refreshUiView(const UiInput& in) {
  UiView v;
  v.connectedShown = in.items > 0 || in.hiddenRuns;
  // The picker needs something to choose between: two profiles, or at least one home that can be
  // joined. With one profile and one such home it shows; with one profile alone it does not. While
  // hiddenRuns is set it stays away, though the connected part is shown.
  v.pickerVisible = (in.items > 1 || in.joinHomes > 0) && !in.hiddenRuns;
  v.emptySignInVisible = !in.signedIn;
  v.menuSync = v.menuPasskey = v.menuLogout = in.signedIn;
  v.menuSignIn = v.menuSignUp = !in.signedIn;
  v.menuRemove = in.selectedRemovable;
  v.menuManage = in.items > 0;
  v.envLineVisible = in.envVisible;
  // Signed out, this still holds the two isolate marks, so whether to show the line has to be read
  // from accountLineVisible and not from the text being empty.
  v.accountLine = ltrIsolate(in.signedIn ? in.email : "");
  v.accountLineVisible = in.signedIn && !in.email.empty();
  return v;
}

// Keeps the selection if its profile is still in the list, else falls back to the last one chosen,
// else to the first in the list. An empty list gives an empty id.
std::string selectionAfterReload(const std::vector<tunnels::SavedTunnel>& items,
                                 std::string_view selected_id, std::string_view last_selected) {
  auto listed = [&](std::string_view id) {
    // An empty id never counts as listed, so "nothing selected" moves on to the next fallback even
    // if an entry had an empty id.
    return !id.empty() && std::any_of(items.begin(), items.end(),
                                      [&](const tunnels::SavedTunnel& t) { return t.ID == id; });
  };
  if (listed(selected_id)) return std::string(selected_id);
  if (listed(last_selected)) return std::string(last_selected);
  return items.empty() ? std::string() : items.front().ID;
}

// Chooses the connect button, its style class and the status texts. The overrides are tested
// before the engine's state, because the engine reports a connection while activation or the
// second factor still blocks traffic.
ConnectPaint paintConnect(vpn::State state, const vpn::Screen& screen,
                          const ConnectOverride& over) {
  ConnectPaint p;
  p.cardStatusKey = screen.Status;
  if (over.activation || over.holding) {
    // The tunnel is up but carries nothing yet: never painted as secure.
    p.buttonKey = "conn.disconnect";
    p.stateClass = "quarn-connecting";
    p.waiting = true;
    // Activation wins over holding and has to return here: holding may be empty in this case, and
    // it is dereferenced below.
    if (over.activation) {
      p.statusKey = p.cardStatusKey = "act.title";
      return p;
    }
    p.cardStatusKey = "mfa.waitingStatus";
    if (*over.holding == gateway::Phase::PhaseChecking) {
      p.statusKey = "mfa.checkingStatus";
      return p;
    }
    p.statusKey = "mfa.waitingStatus";
    p.hintKey = "mfa.waitingSub";
    // The action that reopens the verification is offered only while its dialog is closed.
    if (!over.dialogOpen) p.actionKey = "mfa.verifyNow";
    return p;
  }
  // Both the state and the screen must agree before the connected style is used; a connected state
  // with another screen kind falls through to the general case.
  if (state == vpn::Connected && screen.Kind == 2) {
    p.buttonKey = "conn.disconnect";
    p.stateClass = "quarn-connected";
    return p;
  }
  p.buttonKey = screen.Button;
  p.stateClass = screen.Kind != 0 ? "quarn-connecting" : "quarn-disconnected";
  // A banner already explains the situation, so the hint is left out while one is shown.
  if (screen.Banner == 0) p.hintKey = screen.Hint;
  return p;
}

TrayView trayViewFor(vpn::State state, bool mfa_blocks, std::string_view label) {
  // Has to come before the plain connected case, or a tunnel still waiting for verification would
  // show as connected in the tray.
  if (state == vpn::Connected && mfa_blocks)
    return {"conn.disconnect", false, "mfa.waitingStatus", ""};
  if (state == vpn::Connecting) return {"conn.connecting", false, "conn.connecting", ""};
  if (state == vpn::Connected)
    return {"conn.disconnect", true, "conn.connected", std::string(label)};
  return {"conn.connect", false, "conn.disconnected", ""};
}

// Joins the status and, if there is one, the profile's label. Only the label is escaped.
std::string trayTooltip(std::string_view status, std::string_view label) {
  std::string out = "Quarn \u2014 ";
  out += status;
  if (!label.empty()) {
    // A profile's label is the user's own text; some hosts read the tooltip as markup.
    gchar* escaped = g_markup_escape_text(label.data(), static_cast<gssize>(label.size()));
    // The escaped copy belongs to this function: it is appended to the result first and freed
    // right after.
    out += ": ";
    out += escaped;
    g_free(escaped);
  }
  return out;
}

// Finds the choice that Escape stands for: the last one that runs nothing or is marked as cancel.
// For three choices where only the second is a cancel and all have an action, the answer is 1.
// With no such choice, or no choices, it is -1, which callers must not use as an index.
int escapeChoice(const std::vector<ChoiceTraits>& choices) {
  // The size is cast to int before the subtraction, so an empty list starts at -1 and the loop
  // does not run; the unsigned size would wrap round.
  for (int i = static_cast<int>(choices.size()) - 1; i >= 0; --i) {
    if (!choices[i].hasRun || choices[i].cancel) return i;
  }
  return -1;
}

std::vector<LanguageOption> languageOptions() {
  std::vector<LanguageOption> out{{"", ""}};
  for (std::string_view code : config::SupportedLanguages) {
    out.push_back({std::string(code), config::LanguageDisplayName(code)});
  }
  return out;
}

// An empty optional means the choice is the current one and nothing has to be redrawn, which keeps
// "no change" apart from every string that can be chosen.
std::optional<std::string> languageToApply(std::string_view chosen, std::string_view current) {
  if (chosen == current) return std::nullopt;
  return std::string(chosen);
}

// Decides what a press on the connect button means. A running teardown swallows the press, and
// whatever is under way is ended before the conditions for a new start are looked at.
ConnectStep connectFlowStep(const FlowInput& in) {
  if (in.ending) return ConnectStep::Nothing;
  // Tested before the engine's state, because a start can wait on the network or the service
  // before the engine has heard of it; the press then ends that wait.
  if (in.pendingStart) return ConnectStep::CancelWait;
  if (in.state == vpn::Connected || in.state == vpn::Connecting || in.reclaiming ||
      in.connectRunning)
    return ConnectStep::Disconnect;
  // These two are checked only when nothing runs, so a missing engine or selection never keeps the
  // user from ending something that does.
  if (!in.engineAvailable) return ConnectStep::EngineMissing;
  if (!in.hasSelected) return ConnectStep::NoProfile;
  return ConnectStep::Start;
}

// One look of the wait for a network. A stale wait stops without a word; a network that is there
// starts the connection even when the deadline has passed, and only without one does the deadline
// count.
WaitStep offlineWaitStep(bool current, bool network, bool past_deadline) {
  if (!current) return WaitStep::Stop;
  if (network) return WaitStep::Start;
  return past_deadline ? WaitStep::Fail : WaitStep::Again;
}

// Decides whether a late answer of the checks before a connect may still be used. A stale
// generation or an ended wait drops it and leaves the pending state alone, since that may by now
// belong to a newer press.
PrepStep preConnectResultStep(bool current_gen, bool pending_start, bool still_selected) {
  if (!current_gen || !pending_start) return PrepStep::Drop;
  // Left pending, the screen would read "Connecting" with nothing under way.
  if (!still_selected) return PrepStep::DropAndClear;
  return PrepStep::Apply;
}

// Lists the hosts to probe for a portal. A configuration without a portal gives an empty plan.
ProbePlan probePlanFor(std::string_view conf, std::string_view production_api_host) {
  ProbePlan plan;
  plan.portal = gateway::ResolvePortal(conf);
  if (!plan.portal) return plan;
  plan.probes.push_back(plan.portal->HostPort());
  // A portal that the configuration does not declare is only inferred, so the production API host
  // on port 443 is probed as well, after the portal itself.
  if (!plan.portal->Declared) plan.probes.push_back(std::string(production_api_host) + ":443");
  return plan;
}

// Maps a picker row to its source. Profiles come first and homes follow: with 3 profiles and 2
// homes, row 2 is profile 2, row 4 is home 1 and row 5 is nothing. The order in which the picker
// is filled must match.
RowPick pickFor(std::optional<size_t> row, size_t n_items, size_t n_homes) {
  if (!row) return {};
  if (*row < n_items) return {RowPick::Profile, *row};
  // The row is at least n_items here, so the unsigned subtraction cannot wrap.
  if (*row - n_items < n_homes) return {RowPick::Home, *row - n_items};
  return {};
}

// Separates a file that was read but refused, for its signature or a script hook, from every other
// error, which is told as a failure to read.
std::string importNoticeKey(const Error& first) {
  if (first.Is(configsig::kNotValidSigned) || first.Is(tunnels::kSignedNotConfig) ||
      first.Is(tunnels::kSignedScriptHook))
    return "home.importRejected";
  return "home.importReadFailed";
}

// Blank or all-space server text counts as missing; otherwise the message is returned as it came,
// untrimmed.
std::string serverOr(std::string_view message, std::string_view fallback) {
  return core::TrimSpace(message).empty() ? std::string(fallback) : std::string(message);
}

// Turns a refused sign-in or sign-up into a text key. The busy values are handled first and hide
// the code; after that the generic key stands unless the code is known for this form.
AuthFailure authFailure(AuthForm form, int busy, std::string_view code, std::string_view message) {
  if (busy == 1) return {"auth.tooManyAttempts", std::string(message), false, true};
  if (busy == 2) return {"auth.tooManyAttempts", "", false, false};
  AuthFailure f{"login.err.generic", std::string(message), false, false};
  if (code == "error.auth.invalid_email") {
    f.key = "login.email.invalid";
  } else if (code == "error.auth.account_blocked") {
    // This and the invalid email hold for both forms. The codes below are tied to one form, so the
    // same code on the other form keeps the generic text.
    f.key = "auth.accountBlocked";
  } else if (form == AuthForm::SignIn && code == "error.auth.account_not_found") {
    f.key = "auth.accountNotFound";
    // Sets the offer for an unknown account at sign-in; sign-up does the same for an account that
    // already exists.
    f.offer = true;
  } else if (form == AuthForm::SignUp && code == "error.auth.invalid_name") {
    f.key = "signup.nameHint";
  } else if (form == AuthForm::SignUp && code == "error.auth.account_exists") {
    f.key = "auth.accountExists";
    f.offer = true;
  } else if (form == AuthForm::SignUp && code == "error.auth.terms_required") {
    f.key = "auth.termsRequired";
  }
  return f;
}

AuthFailure verifyFailure(std::string_view code, std::string_view message) {
  return {code == "error.auth.account_blocked" ? "auth.accountBlocked" : "login.err.otp",
          std::string(message), false, false};
}

// An empty optional means the user cancelled and there is nothing to tell. Of the failures, only a
// blocked account passes the server's message on.
std::optional<AuthFailure> passkeySignInFailure(bool cancelled, int status, std::string_view code,
                                                std::string_view message) {
  if (cancelled) return std::nullopt;
  if (status == 404) return AuthFailure{"passkey.none", "", false, false};
  if (status == 403 || code == "error.auth.account_blocked")
    return AuthFailure{"auth.accountBlocked", std::string(message), false, false};
  return AuthFailure{"passkey.signInFailed", "", false, false};
}

// Returns the key of the first problem, or an empty string when the form can be sent. Name and
// email are checked before the message length, so one problem is shown at a time.
std::string contactFormError(std::string_view name, std::string_view email,
                             bool message_long_enough) {
  size_t runes = 0;
  // Steps by the decoded length of each character, so the minimum of two counts characters and not
  // bytes: a single "Ö" is two bytes long but still too short.
  for (size_t i = 0; i < name.size(); i += core::DecodeRune(name, i).second) ++runes;
  if (runes < 2 || email.find('@') == std::string_view::npos) return "contact.errorText";
  if (!message_long_enough) return "contact.messageHint";
  return "";
}

// Builds the request fields with the white space around each entry removed. Company and team are
// optional and are left out altogether when blank, so the service gets no empty fields.
std::map<std::string, std::string> contactBody(const ContactDraft& d, std::string_view lang) {
  std::map<std::string, std::string> body{{"name", std::string(core::TrimSpace(d.name))},
                                          {"email", std::string(core::TrimSpace(d.email))},
                                          {"message", std::string(core::TrimSpace(d.message))},
                                          {"locale", std::string(lang)},
                                          {"source", "app-linux"}};
  if (auto c = core::TrimSpace(d.company); !c.empty()) body["company"] = std::string(c);
  if (auto t = core::TrimSpace(d.team); !t.empty()) body["teamSize"] = std::string(t);
  return body;
}

ContactFailure contactFailure(int status, std::string_view code, std::string_view message) {
  // The status is tested before the code: an ended session asks for a sign-in whatever else the
  // answer says.
  if (status == 401) return {true, "contact.signInRequired", ""};
  if (code == "error.contact.message_too_short")
    return {false, "contact.messageHint", std::string(message)};
  return {false, "contact.errorText", ""};
}

// Says which of the dialogs to open or close for a phase. Flags not named in a return keep their
// defaults.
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
    // Checking and ended ask for nothing here, so a dialog that is open stays as it is during a
    // check.
    case Phase::PhaseChecking:
    case Phase::PhaseEnded:
      break;
  }
  return {};
}

// Gives the title, text and button for an ended verification. The first field is true for a cancel
// alone: the user ended it, so there is nothing to tell.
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
    // Every other reason is worded as too many failed attempts, so a new reason that needs its own
    // text has to be added above.
    default:
      break;
  }
  return {false, "mfa.endedTitle", "mfa.endedFailures", "mfa.ok"};
}

// All four must hold: the user ended it, a session exists, the grant is per connection, and the
// tunnel is not down yet.
bool endsGrantAtPortal(bool user, bool session, bool per_connection, vpn::State state) {
  return user && session && per_connection && state != vpn::Disconnected;
}

}  // namespace quarn::ui

namespace quarn::ui {

const char* homeToneClass(homestatus::Tone tone) {
  switch (tone) {
    case homestatus::Tone::ToneGood:
      return "quarn-home-dot-good";
    case homestatus::Tone::ToneWorking:
      return "quarn-home-dot-working";
    case homestatus::Tone::ToneBad:
      return "quarn-home-dot-bad";
    default:
      return "quarn-home-dot-attention";
  }
}

// Nothing is shown without a line or while signed out. A running action leaves the button in place
// but insensitive, so the row does not jump.
HomeRowView homeRowView(const std::optional<homestatus::Line>& line, bool signed_in, bool busy) {
  HomeRowView v;
  if (!line || !signed_in) return v;
  v.shown = true;
  v.toneClass = homeToneClass(line->Tone);
  v.actionKey = std::string(homestatus::LabelKey(line->Action));
  // An action without a label key would give a blank button, so both are needed.
  v.actionShown = line->Action != homestatus::Action::ActionNone && !v.actionKey.empty();
  v.actionSensitive = !busy;
  return v;
}

std::string homeSentence(std::string_view translated, const homestatus::Line& line) {
  if (line.Argument.empty()) return std::string(translated);
  return fillPlaceholder(translated, line.Argument);
}

// Shows the hour alone for today and the full date otherwise: 14:05 today is "14:05", the same
// hour yesterday comes with its day, month and year. Both times are read in the local zone, so
// "today" changes at local midnight.
std::string homeTimeText(homestatus::Time t, homestatus::Time now) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  const std::time_t nt = std::chrono::system_clock::to_time_t(now);
  std::tm at{}, today{};
  localtime_r(&tt, &at);
  localtime_r(&nt, &today);
  char buf[32];
  // The day of the year repeats every year, so the year has to match too.
  if (at.tm_year == today.tm_year && at.tm_yday == today.tm_yday) {
    std::strftime(buf, sizeof buf, "%H:%M", &at);
  } else {
    std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M", &at);
  }
  return ltrIsolate(buf);
}

// Builds the key under which a tried endpoint is remembered. It joins the id, the length of the
// configuration and the endpoint, so a new endpoint or a text of another length counts as a new
// try, while an edit that keeps both does not.
std::string homeEndpointTryKey(std::string_view id, std::string_view conf) {
  return std::string(id) + ":" + std::to_string(conf.size()) + ":" +
         tunnels::EndpointHostPort(conf);
}

// The form is checked first, then the script hook: a configuration that would run commands is
// refused even though it is valid otherwise.
Status deliveredHomeConf(std::string_view conf) {
  if (!tunnels::IsValid(conf)) return Fail(Error("home: not a configuration"));
  if (tunnels::HasScriptHook(conf)) return Fail(tunnels::kConfigScriptHook);
  return {};
}

namespace {
constexpr auto kHomeWaitLimit = std::chrono::seconds(90);
constexpr auto kHomeFastPolls = std::chrono::seconds(20);
}  // namespace

// Gives the pause before the next look at a home being set up: 1.5 s during the first 20 s, then 4
// s, and nothing from 90 s on, which ends the wait. At exactly 20 s the slower pace already
// applies.
std::optional<std::chrono::milliseconds> homeWaitDelay(std::chrono::steady_clock::duration waited) {
  if (waited >= kHomeWaitLimit) return std::nullopt;
  if (waited < kHomeFastPolls) return std::chrono::milliseconds(1500);
  return std::chrono::milliseconds(4000);
}

// Decides whether a connect to a home waits, goes on or is refused. A cancelled start is dropped
// before the diagnosis is looked at.
HomeGateStep homeGateStep(bool pending, const std::optional<homestatus::Diagnosis>& diagnosis,
                          std::chrono::steady_clock::duration waited) {
  if (!pending) return {HomeGate::Cancelled};
  if (homestatus::IsPreparing(diagnosis)) {
    // Once the limit has passed, a home still being prepared is no longer waited for and falls
    // through to the block test below, which makes the decision.
    if (auto delay = homeWaitDelay(waited)) return {HomeGate::Wait, *delay};
  }
  if (homestatus::BlocksConnect(diagnosis)) return {HomeGate::Refuse};
  return {HomeGate::Proceed};
}

// Names the kind of network behind the default route. File access comes in through the two
// functions, so tests can supply their own. Anything unreadable or unknown gives "other".
std::string networkKindFrom(
    const std::function<std::optional<std::string>(const std::string&)>& read,
    const std::function<bool(const std::string&)>& exists) {
  std::optional<std::string> routes = read("/proc/net/route");
  if (!routes) return "other";
  std::vector<std::string_view> lines = core::SplitLines(*routes);
  std::string iface;
  // Row 0 is the table's heading. The first row with an all-zero destination is the default route,
  // and its first field is the interface.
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
  // Has to come before the type test: wireless interfaces usually report the same type as wired
  // ones and would be taken for ethernet.
  if (exists(dir + "/wireless")) return "wifi";
  std::optional<std::string> type = read(dir + "/type");
  if (type && core::TrimSpace(*type) == "1") return "ethernet";
  return "other";
}

// Picks the page that a path leads to. Without a path, or with a blocked one, enrolment decides:
// enrolled users get the code entry, others the overview.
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

// Names the pages that come after the work is done. The rules for redrawing, closing and the
// deadline all ask here, so a new closing page needs to be added in this one place.
bool mfaFinishPage(std::string_view page) {
  return page == mfapage::kRecovery || page == mfapage::kReclaimDone;
}

// Decides whether a new snapshot may replace the visible page. Closing pages and a reclaim in
// progress are kept whatever the phase, since a redraw would take away a result the user has not
// read yet.
MfaRedraw mfaRedraw(std::string_view visible, bool busy, const gateway::Snapshot& s,
                    gateway::Path routed) {
  if (mfaFinishPage(visible) || (visible == mfapage::kReclaim && busy)) return MfaRedraw::Keep;
  if (s.Phase == gateway::Phase::PhaseUnreachable) return MfaRedraw::Unreachable;
  if (s.Phase != gateway::Phase::PhaseVerify) return MfaRedraw::Keep;
  // Verification is possible again, so the unreachable page must give way even when the path is
  // the one routed before.
  if (visible == mfapage::kUnreachable) return MfaRedraw::Route;
  // Routes only on a real change of path; otherwise each snapshot would rebuild the page and lose
  // what the user has typed.
  if (s.Path != gateway::Path::PathNone && s.Path != routed) return MfaRedraw::Route;
  return MfaRedraw::Keep;
}

// Without the code step its number is empty and the later steps move up, so the visible numbers
// still begin at 1.
OverviewSteps overviewSteps(bool needs_enroll_code) {
  if (needs_enroll_code) return {false, true, true, "1", "2", "3"};
  return {true, false, false, "", "1", "2"};
}

// A quiet close has no effect on the session. One made by the user cancels it, except on a closing
// page, where the verification is already done.
MfaClose mfaCloseRule(bool quiet, std::string_view visible) {
  if (quiet) return MfaClose::Let;
  return mfaFinishPage(visible) ? MfaClose::KeepSession : MfaClose::CancelSession;
}

bool mfaAuthorizedCloses(std::string_view visible, bool busy) {
  return !mfaFinishPage(visible) && !(visible == mfapage::kReclaim && busy);
}

// An empty optional means no countdown is shown at all, unlike "0:00", which is a deadline that
// has just run out.
std::optional<std::string> mfaDeadlineLeft(const gateway::Snapshot& s, std::string_view visible,
                                           gateway::WallTime now) {
  if (!s.Deadline || s.Phase != gateway::Phase::PhaseVerify || mfaFinishPage(visible)) {
    return std::nullopt;
  }
  return minutesLeft(s.Deadline, now);
}

// Formats the time left as minutes and two-digit seconds. A missing or past time gives "0:00", and
// minutes are not folded into hours: 75 minutes read "75:00".
std::string minutesLeft(std::optional<gateway::WallTime> until, gateway::WallTime now) {
  int64_t left = 0;
  if (until) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*until - now).count();
    // Rounds to the nearest second: 89600 ms become 90 and read "1:30", while 400 ms already read
    // "0:00".
    left = ms <= 0 ? 0 : (ms + 500) / 1000;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(left / 60),
                static_cast<long long>(left % 60));
  return std::string(buf);
}

// Removes all white space and raises ASCII letters, so "ab 1c" becomes "AB1C". Hyphens and other
// characters stay, and bytes outside ASCII are copied unchanged.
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
      // Compares whole UTF-8 sequences and skips all their bytes together; dropping single bytes
      // could cut another character in half.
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

// Says how the dialog answers an outcome: stay and show a text, count down, or go to another page.
// The page only matters for the wording of a wrong or badly formed code.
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
    // The end has its own message from mfaEndMessage, so nothing is shown here.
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

// Works out one tick of the stay dialog: the time left, the wait before another try, and whether
// confirming is possible.
StayTick stayTick(std::optional<gateway::WallTime> deadline, std::optional<gateway::WallTime> retry,
                  bool busy, gateway::WallTime now) {
  StayTick t;
  t.left = minutesLeft(deadline, now);
  // A retry time equal to now counts as over, so the button comes back in the same tick in which
  // the countdown would read "0:00".
  const bool waiting = retry && *retry > now;
  if (waiting) t.retryLine = minutesLeft(retry, now);
  t.retryOver = retry && !waiting;
  t.confirmSensitive = !waiting && !busy;
  return t;
}

// Unlike mfaReaction, outcomes that need another page end this dialog, as it has no pages to route
// to.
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

// Joins the error and the attempts left. The singular text may leave out the number; without "%d"
// it is used as it stands. Only a count of exactly 1 takes the singular, so 0 takes the plural.
std::string wrongCodeText(std::string_view digits, std::string_view one, std::string_view many,
                          int attempts_left) {
  std::string tail(attempts_left == 1 ? one : many);
  if (size_t at = tail.find("%d"); at != std::string::npos) {
    tail.replace(at, 2, std::to_string(attempts_left));
  }
  return std::string(digits) + " " + tail;
}

// Gives the seconds until the next 30-second step of the code, from 1 to 30 and never 0: second 59
// gives 1 and second 60 gives 30.
int totpSecondsLeft(int64_t unix_seconds) {
  int64_t r = unix_seconds % 30;
  // The remainder of a negative time is negative; for -1 it becomes 29 and the answer 1, which
  // keeps the range.
  if (r < 0) r += 30;
  return static_cast<int>(30 - r);
}

// Draws the card for the box that CardBox picks. A box being accepted shows either adding or late,
// any other shows the offer, with the error if its last attempt failed.
HomeBoxCardView homeBoxCardView(const HomeBoxState& s, const homebox::Dismissed& dismissed) {
  auto box = homebox::CardBox(s.boxes, s.accepting, dismissed);
  if (!box) return {};
  HomeBoxCardView v;
  v.shown = true;
  v.boxID = box->BoxID;
  const std::string tail = homebox::DisplayTail(box->SerialTail);
  // The isolate here (U+2068) takes its direction from the text itself. It is added only to a tail
  // that is not empty, so that an empty tail still tests as empty.
  if (!tail.empty()) v.tail = "\u2068" + tail + "\u2069";
  const bool accepting = s.accepting.contains(box->BoxID);
  v.offer = !accepting;
  v.error = !accepting && s.failedID == box->BoxID;
  v.late = accepting && s.late.contains(box->BoxID);
  v.adding = accepting && !v.late;
  return v;
}

// Takes a new list into the record and brings everything kept beside it into line. The pruned
// dismissals are returned, not stored, so the caller has to keep them.
homebox::Dismissed takeHomeBoxes(HomeBoxState& s, homebox::Boxes list,
                                 const homebox::Dismissed& dismissed, homebox::Time now) {
  using namespace std::chrono_literals;
  // Compares the new list with the old one, so it must run before the list is replaced. A box that
  // has just become ready gives 90 s of faster polling.
  if (homebox::NewlyReady(list, s.boxes)) s.fastUntil = now + 90s;
  s.boxes = std::move(list);
  s.accepting = homebox::StillAccepting(s.accepting, s.boxes);
  // The order matters: the accepting set is pruned first, then the times of boxes no longer in it,
  // and late is worked out from the times that remain. Otherwise a finished box could still be
  // shown as late.
  std::erase_if(s.acceptedAt, [&](const auto& kv) { return !s.accepting.contains(kv.first); });
  s.late = homebox::StaleAdding(s.acceptedAt, now);
  if (!s.failedID.empty()) {
    // Looks for the card's box with nothing accepted or dismissed. The failure is forgotten once
    // another box takes that place or none is left.
    auto first = homebox::CardBox(s.boxes, {}, {});
    if (!first || first->BoxID != s.failedID) s.failedID.clear();
  }
  return homebox::PrunedDismissals(s.boxes, dismissed);
}

// Gives the pause until the next poll, or nothing when polling should stop.
std::optional<std::chrono::seconds> homeBoxNextPoll(const HomeBoxState& s,
                                                    const homebox::Dismissed& dismissed,
                                                    homebox::Time now) {
  if (!homebox::KeepPolling(homebox::PollingBoxes(s.boxes, dismissed), s.accepting, now,
                            s.fastUntil)) {
    return std::nullopt;
  }
  return homebox::NextInterval(now, s.fastPhaseUntil, s.fastUntil, !s.late.empty());
}

// Chooses the next step after a refused activation. The count comes in by value and goes back in
// the result, so the caller has to store it for the limit to work.
ActivationFailure activationFailure(std::string_view code, bool unreachable, int failures) {
  constexpr int kMaxWrong = 3;
  if (code == "invalid") {
    ++failures;
    // The third wrong code ends the attempt. The first returns 2 tries left, the second 1.
    if (failures >= kMaxWrong) return {ActivationStep::End, "", 0, false, failures};
    return {ActivationStep::CodeForm, "act.err.invalid", kMaxWrong - failures, false, failures};
  }
  if (code == "bad_code") return {ActivationStep::CodeForm, "act.err.format", 0, false, failures};
  if (code == "rate_limited")
    return {ActivationStep::CodeForm, "act.err.rateLimited", 0, false, failures};
  if (code == "code_required") return {ActivationStep::CodeFormAsIs, "", 0, false, failures};
  // Stands after the codes that return to the form, so one of those wins even if unreachable is
  // set too.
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

// Drops hyphens and ASCII white space and keeps the case, so "ab-12 CD" becomes "ab12CD".
std::string replaceCode(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c != '-' && !g_ascii_isspace(c)) out += c;
  }
  return out;
}

const char* sourceIconName(const tunnels::SavedTunnel& t) {
  // Tested before the source, so a home keeps its own icon wherever its profile came from.
  if (tunnels::IsHome(t.Conf, t.HomeNodeID)) return "user-home-symbolic";
  if (t.Source == tunnels::kSourceAccount) return "network-workgroup-symbolic";
  return "folder-download-symbolic";
}

ManageRowEnd manageRowEnd(const tunnels::SavedTunnel& t) {
  // An enrolled home gets no control at the end of its row, even if it would count as removable.
  if (t.IsEnrolledHome()) return ManageRowEnd::Nothing;
  return t.IsUserRemovable() ? ManageRowEnd::Delete : ManageRowEnd::Included;
}

DeleteWording deleteWording(bool home) {
  if (home) return {"home.delete.confirm", "home.action.remove"};
  return {"delete.profile.confirm", "action.delete"};
}

// Lists the homes that can still be joined, in the order of the answer. Homes on this device or
// being enrolled are left out; an entry set to false does not hide its home.
std::vector<api::HomeAvailability> joinRowsFor(const std::vector<api::HomeAvailability>& homes,
                                               const OnDevice& on_device,
                                               const std::map<std::string, bool>& enrolling) {
  std::vector<api::HomeAvailability> out;
  for (const auto& h : homes) {
    auto it = enrolling.find(h.NodeID);
    if (on_device(h.NodeID) || (it != enrolling.end() && it->second)) continue;
    out.push_back(h);
  }
  return out;
}

// The name becomes a file name, so one with a path separator is replaced as a whole by the
// default, as is an empty one.
std::string cardFileName(std::string_view portal_name) {
  if (portal_name.empty() || portal_name.find_first_of("/\\") != std::string_view::npos)
    return "quarn.quarn";
  return std::string(portal_name);
}

std::string cardExpiry(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return ltrIsolate(buf);
}

bool switchInProgress(const SwitchState& s) {
  // Both start at 0: no switch has ever run, and none is in progress.
  return (s.switchActive != 0 && s.switchActive == s.switchGen) || s.switchDownInFlight;
}

// Says whether a switch goes on waiting for the old tunnel to go down. It ends when the tunnel is
// down, a newer action has raised the generation, or the deadline has passed; an active value of 0
// means no switch.
bool switchWaitGoesOn(int active, int switch_gen, bool down, bool past_deadline) {
  return !down && active != 0 && active == switch_gen && !past_deadline;
}

// Lists what is left to do once a switch's wait is over. Every outcome but a start with the kill
// switch on releases the held block, because nothing will take it over.
SwitchFinish switchFinishFor(vpn::SwitchStep step, bool target_kill_switch) {
  SwitchFinish f;
  switch (step) {
    case vpn::SwitchNow:
      // A target with its own kill switch keeps the block through the change, so no traffic leaves
      // between the two tunnels.
      f.release = !target_kill_switch;
      f.connect = true;
      break;
    case vpn::SwitchSuperseded:
      f.release = f.pickerBack = true;
      break;
    case vpn::SwitchStillUp:
      f.release = f.restyle = f.pickerBack = f.tell = true;
      break;
    case vpn::SwitchTargetGone:
      f.release = f.reload = true;
      break;
  }
  return f;
}

// Watches a block held for a start that is still waiting. Once the engine leaves the disconnected
// state the block is its concern; until then it stands only while this very start is pending, and
// is released otherwise.
BlockWatch blockWatchStep(bool held, vpn::State state, bool current_gen, bool pending_start) {
  if (!held) return BlockWatch::Stop;
  if (state != vpn::Disconnected) return BlockWatch::Handover;
  if (current_gen && pending_start) return BlockWatch::Keep;
  return BlockWatch::Release;
}

std::string exitIPFor(const ExitIPReading& reading,
                      const std::optional<tunnels::SavedTunnel>& running, bool connected,
                      const tunnels::SavedTunnel& p) {
  if (reading.ip.empty() || !running || !connected) return "";
  // The address holds only for the text it was measured with. Both the running tunnel and the
  // profile shown must match it, or one profile would show another's address.
  if (reading.conf != running->Conf || !p.Runs(reading.conf)) return "";
  return reading.ip;
}

// Picks the address to show. A home prefers its own address and never falls back to the endpoint;
// other profiles use the measured exit address, then the endpoint. Empty values are tested first
// because isolating them would make them look filled.
std::string displayHostFor(bool home, std::string_view home_ip, std::string_view exit_ip,
                           std::string_view endpoint_host) {
  if (home) {
    if (!home_ip.empty()) return ltrIsolate(home_ip);
    return exit_ip.empty() ? "" : ltrIsolate(exit_ip);
  }
  if (!exit_ip.empty()) return ltrIsolate(exit_ip);
  return std::string(endpoint_host);
}

// Lists the addresses that show whether traffic passes. The list is empty for portals, homes,
// gateways and tunnels that carry only part of the traffic, where a failed probe would prove
// nothing.
std::vector<std::string> dataProbeURLs(bool has_portal, const tunnels::SavedTunnel& p,
                                       std::string_view api_base, std::string_view web_base) {
  if (has_portal || tunnels::IsHome(p.Conf, p.HomeNodeID)) return {};
  std::optional<std::string> gw = gateway::commentValue(p.Conf, "quarn-gateway");
  if (gw && !gw->empty()) return {};
  if (!api::RoutesAllTraffic(p.Conf)) return {};
  std::string web(web_base);
  if (web.empty() || web.back() != '/') web += '/';
  // The first path is appended directly, so api_base must end in a slash; web_base gets one if it
  // has none.
  return {std::string(api_base) + "public/my-ip", web, kTraceURL};
}

// Any one of these is enough to leave recovery alone, such as a fetch or move already under way or
// a spent budget.
bool recoverSkips(const RecoverInput& in) {
  return !in.account || !in.signedIn || in.fetching || in.moving || in.left <= 0 || in.xrayActive ||
         in.attemptActive;
}

// Decides what follows a refetched configuration. A stale result is dropped before anything else,
// and one for a profile no longer live stops the recovery.
RecoverStep recoverResultStep(bool current_gen, bool live_is_profile, bool failed,
                              std::string_view old_text, std::string_view new_text,
                              cfgrefresh::Budget& budget) {
  if (!current_gen) return RecoverStep::Drop;
  if (!live_is_profile) return RecoverStep::Stop;
  // Take comes last, so the budget is touched only when the new text calls for a reconnect.
  // Swapping the two would use it up on answers that change nothing.
  if (cfgrefresh::ShouldReconnect(failed, old_text, new_text) && budget.Take()) {
    return RecoverStep::Reconnect;
  }
  return RecoverStep::Next;
}

// Due when no sync has run yet or the last began at least 30 minutes ago; exactly 30 minutes
// counts.
bool foregroundSyncDue(bool signed_in,
                       const std::optional<std::chrono::steady_clock::time_point>& last,
                       std::chrono::steady_clock::time_point now) {
  if (!signed_in) return false;
  return !last || now - *last >= std::chrono::minutes(30);
}

// Whether the move offer concerns this profile: while disconnected it must be the selected one
// with its server unavailable, while connected the live one without traffic. In between the offer
// does not apply.
bool moveRelevant(const MoveRelevance& in, std::string_view id) {
  switch (in.state) {
    case vpn::Disconnected:
      return in.selected == id && in.failure == vpn::FailureServerUnavailable;
    case vpn::Connected:
      return in.live == id && in.noTraffic;
    default:
      return false;
  }
}

// Fills the move card. Work in progress hides an older result, and a result replaces the
// explanation.
MoveCardView moveCardView(const MoveOffer& m, bool reconnecting, bool relevant) {
  MoveCardView v;
  v.visible = cfgrefresh::MoveCardVisible(!m.forID.empty(), relevant, reconnecting, m.busy,
                                          !m.result.empty());
  if (!v.visible) return v;
  if (m.busy) {
    v.textKey = "move.working";
  } else if (!m.result.empty()) {
    v.textKey = m.result;
    v.text = m.resultArg;
  } else {
    v.textKey = "move.explain";
  }
  v.buttonVisible = !m.buttonGone && !m.busy;
  v.buttonSensitive = !m.busy;
  return v;
}

// Maps the kind of failure to what the card does next. An offer that is not open gives no text,
// and every kind not named above the end is told as a plain failure.
MoveOutcome moveOutcomeFor(api::MoveErrorKind kind) {
  switch (kind) {
    case api::MoveErrorKind::MoveOK:
      return {};
    case api::MoveErrorKind::MoveNotOffered:
      return {true, "", false, false};
    case api::MoveErrorKind::MoveRateLimited:
      return {false, "move.rateLimited", true, false};
    case api::MoveErrorKind::MoveNoTarget:
      return {false, "move.none", true, false};
    case api::MoveErrorKind::MoveFailed:
      break;
  }
  return {false, "move.failed", false, true};
}

// The profile's label fits only if the country is still the same, compared without regard to case.
// After a move from "NL" to "de" the label would be wrong, so the answer is "DE".
std::string moveCountryLabel(std::string_view label, std::string_view profile_country,
                             std::string_view moved_country) {
  if (!label.empty() && core::EqualFold(profile_country, moved_country)) return std::string(label);
  return core::UnicodeUpper(moved_country);
}

// Sorts the homes into those joined without asking and at most one to offer, from what this device
// has and what the user chose before.
HomeEnrollPlan homeEnrollPlan(const std::vector<api::HomeAvailability>& homes,
                              const OnDevice& on_device, const config::HomeEnrollState& choices) {
  HomeEnrollPlan plan;
  for (const auto& h : homes) {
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
    // A home without a node id cannot be looked up and is left out. If an id appears twice, the
    // later name stands.
    if (!h.NodeID.empty()) out[h.NodeID] = h.Name;
  }
  return out;
}

// Reads the system locale once and takes both the language tag and the region from it; the
// language of the interface can override the tag but not the region.
FirstLocale firstConnectLocale(std::string_view ui_language,
                               const std::function<std::string(const char*)>& getenv) {
  const std::string sys = firstconnect::SystemLocale(getenv);
  return {firstconnect::PreferUI(ui_language, firstconnect::LocaleTag(sys)),
          firstconnect::Region(sys)};
}

bool killSwitchApplies(std::string_view id, bool setting_on, bool gateway) {
  return !id.empty() && setting_on && !gateway;
}

// For a gateway profile the switch shows off and cannot be changed, even if the saved setting is
// on.
KsRowView ksRowView(bool has_selected, bool gateway, bool setting_on) {
  if (!has_selected) return {};
  const bool on = !gateway && setting_on;
  return {true, on, !gateway, !gateway,
          gateway ? "ks.gateway.na" : (on ? "ks.summary.on" : "ks.summary.off")};
}

// Shows the banner for a connection without internet or a block that stands while disconnected. A
// teardown hides it, as the block may be about to go.
KsBannerView ksBannerView(vpn::State state, int banner, bool block_stands, bool ending) {
  const bool blocked = state == vpn::Disconnected && block_stands;
  return {(banner != 0 || blocked) && !ending,
          banner == 1 ? "ks.noInternet.banner" : "ks.blocked.banner"};
}

// Translates a changed setting into work for the engine. Turning it on installs a block only for a
// live profile that is not a gateway; otherwise there is nothing to install yet.
KsChange ksChangeFor(bool on, bool live, bool gateway, vpn::State state, bool ending) {
  KsChange c;
  if (on) {
    c.install = live && !gateway;
  } else if (live) {
    c.remove = true;
    // Without its block, a live tunnel that is not connected has nothing to protect, so it is
    // ended too, unless a teardown is already doing that.
    c.disconnect = state != vpn::Connected && !ending;
  } else {
    // For a profile that is not live, a block may be removed only while disconnected; in another
    // state it belongs to the tunnel that runs.
    c.remove = state == vpn::Disconnected;
  }
  return c;
}

// Handles a connection that hangs before it was ever up. If Xray itself is what hangs, that is
// recorded as a failure; otherwise a saved account profile is switched to it, once, while the
// option is on.
StuckStep stuckStepFor(const StuckInput& in) {
  if (!in.live || in.state != vpn::Connecting || in.everConnected) return StuckStep::Nothing;
  if (in.xrayActive) return StuckStep::RecordFailure;
  if (!in.account || in.tried || !in.xrayEnabled || !in.savedProfile) return StuckStep::Nothing;
  return StuckStep::SwitchToXray;
}

// Decides how to treat a connection gone stale. A held one waits for the user and is left alone;
// one with a live profile is recovered, and one without can only be disconnected.
StaleStep staleStepFor(bool ending, bool gateway, vpn::State state, bool held, bool has_live) {
  if (ending || gateway || state == vpn::Disconnected || held) return StaleStep::Nothing;
  return has_live ? StaleStep::Recover : StaleStep::Disconnect;
}

// Repeats the conditions that can change between the decision and the disconnect; a tunnel already
// down, ending or held is left as it is.
bool staleDisconnectGoes(bool ending, vpn::State state, bool held) {
  return !ending && state != vpn::Disconnected && !held;
}

}  // namespace quarn::ui
