/*
 * Decides what the window, tray and dialogs show or do next, as free functions from plain values
 * to views, steps and translation keys. Nothing here holds state between calls or touches a
 * widget: the caller gathers the facts, calls a rule and acts on what it returns. Where a function
 * tests several conditions in turn, the first match wins, so the order of the tests is part of the
 * rule.
 */
#include "ui/rules.hpp"

#include <algorithm>

#include "config/language.hpp"
#include "configsig/errors.hpp"
#include "core/text.hpp"
#include "tunnels/errors.hpp"

namespace quarn::ui {

// Wraps the text in U+2066 and U+2069 so an address keeps its left-to-right order inside
// right-to-left text. Empty input still yields the two marks, so callers must test the raw value
// for emptiness, not the result.
std::string ltrIsolate(std::string_view s) {
  return std::string("\u2066") + std::string(s) + "\u2069";
}

// Replaces the first "%s" only and is no printf: other percent signs stay, and a "%s" inside arg
// is not expanded. "Hi %s, %s" with "Ann" gives "Hi Ann, %s".
std::string fillPlaceholder(std::string_view text, std::string_view arg) {
  std::string out(text);
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, arg);
  return out;
}

std::string versionNumber(std::string_view version, std::string_view build_label) {
  std::string out(version);
  if (!build_label.empty()) out += " (" + std::string(build_label) + ")";
  return out;
}

// Answer 1 unlocks at any press count, while answer 2 opens the environment step on the first
// press only.
VersionTapStep versionTapStep(int answer, int press_count) {
  if (answer == 1) return VersionTapStep::Unlocked;
  if (answer == 2 && press_count == 1) return VersionTapStep::OpenEnv;
  return VersionTapStep::Nothing;
}

std::string envNameKey(std::string_view environment) {
  return environment == "qa" ? "env.qa" : "env.production";
}

EmptyText emptyTextFor(emptystate::EmptyMode mode, std::string_view email, bool first_connect_shown,
                       bool signed_in) {
  EmptyText t;
  bool choose = false;
  switch (mode) {
    case emptystate::EmptyMode::EmptyNeverSubscribed: {
      std::string trimmed(core::TrimSpace(email));
      t.explainKey = "home.emptySignedIn";
      // Set only for a non-blank address, since ltrIsolate would turn a blank one into two
      // invisible marks.
      if (!trimmed.empty()) t.explainArg = ltrIsolate(trimmed);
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
  // Comes after the switch so that it overrides every mode. The key and argument stay filled in;
  // only the visibility changes.
  if (first_connect_shown) {
    t.explainVisible = false;
    choose = false;
  }
  t.chooseVisible = choose;
  t.purchaseVisible = !signed_in;
  return t;
}

UiView refreshUiView(const UiInput& in) {
  UiView v;
  v.connectedShown = in.items > 0 || in.hiddenRuns;
  // With one profile the picker shows only if there is a home to join. A hidden run keeps the
  // connected view up even with no items, and always hides the picker.
  v.pickerVisible = (in.items > 1 || in.joinHomes > 0) && !in.hiddenRuns;
  v.emptySignInVisible = !in.signedIn;
  v.menuSync = v.menuPasskey = v.menuLogout = in.signedIn;
  v.menuSignIn = v.menuSignUp = !in.signedIn;
  v.menuRemove = in.selectedRemovable;
  v.menuManage = in.items > 0;
  v.envLineVisible = in.envVisible;
  // When signed out this holds just the isolate marks, so the visibility below is taken from the
  // email itself.
  v.accountLine = ltrIsolate(in.signedIn ? in.email : "");
  v.accountLineVisible = in.signedIn && !in.email.empty();
  return v;
}

// Keeps the current selection if it is still listed, then tries the remembered one, then the first
// item. With items a and b, selected "c" and remembered "b", the result is "b". An empty id never
// matches, and an empty list gives an empty string.
std::string selectionAfterReload(const std::vector<tunnels::SavedTunnel>& items,
                                 std::string_view selected_id, std::string_view last_selected) {
  auto listed = [&](std::string_view id) {
    return !id.empty() && std::any_of(items.begin(), items.end(),
                                      [&](const tunnels::SavedTunnel& t) { return t.ID == id; });
  };
  if (listed(selected_id)) return std::string(selected_id);
  if (listed(last_selected)) return std::string(last_selected);
  return items.empty() ? std::string() : items.front().ID;
}

ConnectPaint paintConnect(vpn::State state, const vpn::Screen& screen) {
  ConnectPaint p;
  p.cardStatusKey = screen.Status;
  // Connected alone is not enough: with another Kind the screen's own button text stays, and any
  // nonzero Kind is painted as connecting.
  if (state == vpn::Connected && screen.Kind == 2) {
    p.buttonKey = "conn.disconnect";
    p.stateClass = "quarn-connected";
    return p;
  }
  p.buttonKey = screen.Button;
  p.stateClass = screen.Kind != 0 ? "quarn-connecting" : "quarn-disconnected";
  if (screen.Banner == 0) p.hintKey = screen.Hint;
  return p;
}

TrayView trayViewFor(vpn::State state, bool mfa_blocks, std::string_view label) {
  // Must come before the plain Connected test, which would otherwise report a finished connection
  // while verification is still open.
  if (state == vpn::Connected && mfa_blocks)
    return {"conn.disconnect", false, "mfa.waitingStatus", ""};
  if (state == vpn::Connecting) return {"conn.connecting", false, "conn.connecting", ""};
  if (state == vpn::Connected)
    return {"conn.disconnect", true, "conn.connected", std::string(label)};
  return {"conn.connect", false, "conn.disconnected", ""};
}

std::string trayTooltip(std::string_view status, std::string_view label) {
  std::string out = "Quarn \u2014 ";
  out += status;
  if (!label.empty()) {
    out += ": ";
    out += label;
  }
  return out;
}

// Searches from the end for a choice that runs nothing or is marked as cancel. Two running choices
// followed by a cancel give 2; if every choice runs something and none is a cancel, the result is
// -1.
int escapeChoice(const std::vector<ChoiceTraits>& choices) {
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

std::optional<std::string> languageToApply(std::string_view chosen, std::string_view current) {
  if (chosen == current) return std::nullopt;
  return std::string(chosen);
}

ConnectStep connectFlowStep(const FlowInput& in) {
  if (in.ending) return ConnectStep::Nothing;
  if (in.pendingStart) return ConnectStep::CancelWait;
  // Tested before the engine and the selection, so a running tunnel can still be ended when either
  // of them is missing.
  if (in.state == vpn::Connected || in.state == vpn::Connecting || in.reclaiming ||
      in.connectRunning)
    return ConnectStep::Disconnect;
  if (!in.engineAvailable) return ConnectStep::EngineMissing;
  if (!in.hasSelected) return ConnectStep::NoProfile;
  return ConnectStep::Start;
}

WaitStep offlineWaitStep(bool current, bool network, bool past_deadline) {
  if (!current) return WaitStep::Stop;
  // The network is tested before the deadline, so a wait that finds it back late still starts
  // rather than fails.
  if (network) return WaitStep::Start;
  return past_deadline ? WaitStep::Fail : WaitStep::Again;
}

PrepStep preConnectResultStep(bool current_gen, bool pending_start, bool still_selected) {
  // A newer generation or a start no longer pending means the screen state is not this result's to
  // change.
  if (!current_gen || !pending_start) return PrepStep::Drop;
  // Left pending, the screen would read "Connecting" with nothing under way.
  if (!still_selected) return PrepStep::DropAndClear;
  return PrepStep::Apply;
}

ProbePlan probePlanFor(std::string_view conf, std::string_view production_api_host) {
  ProbePlan plan;
  plan.portal = gateway::ResolvePortal(conf);
  if (!plan.portal) return plan;
  plan.probes.push_back(plan.portal->HostPort());
  // A portal the profile does not declare gets a second probe, the production API host on port
  // 443. No portal at all leaves the plan empty.
  if (!plan.portal->Declared) plan.probes.push_back(std::string(production_api_host) + ":443");
  return plan;
}

// Rows number the profiles first and the homes after them. With 3 profiles and 2 homes, row 4 is
// home 1 and row 5 picks nothing. The subtraction cannot wrap, because smaller rows have already
// returned.
RowPick pickFor(std::optional<size_t> row, size_t n_items, size_t n_homes) {
  if (!row) return {};
  if (*row < n_items) return {RowPick::Profile, *row};
  if (*row - n_items < n_homes) return {RowPick::Home, *row - n_items};
  return {};
}

std::string importNoticeKey(const Error& first) {
  if (first.Is(configsig::kNotValidSigned) || first.Is(tunnels::kSignedNotConfig) ||
      first.Is(tunnels::kSignedScriptHook))
    return "home.importRejected";
  return "home.importReadFailed";
}

// Trimming serves the test only; a message with content is returned with its spaces intact.
std::string serverOr(std::string_view message, std::string_view fallback) {
  return core::TrimSpace(message).empty() ? std::string(fallback) : std::string(message);
}

// The busy values win over any code: 1 passes the server's message on, 2 drops it. After that,
// some codes count on one form only, so account_not_found on the sign-up form keeps the generic
// key.
AuthFailure authFailure(AuthForm form, int busy, std::string_view code, std::string_view message) {
  if (busy == 1) return {"auth.tooManyAttempts", std::string(message), false, true};
  if (busy == 2) return {"auth.tooManyAttempts", "", false, false};
  AuthFailure f{"login.err.generic", std::string(message), false, false};
  if (code == "error.auth.invalid_email") {
    f.key = "login.email.invalid";
  } else if (code == "error.auth.account_blocked") {
    f.key = "auth.accountBlocked";
  } else if (form == AuthForm::SignIn && code == "error.auth.account_not_found") {
    f.key = "auth.accountNotFound";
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

std::optional<AuthFailure> passkeySignInFailure(bool cancelled, int status, std::string_view code,
                                                std::string_view message) {
  // No value means there is nothing to report, as the user ended it. Of the failures below, only a
  // blocked account passes on the server's message.
  if (cancelled) return std::nullopt;
  if (status == 404) return AuthFailure{"passkey.none", "", false, false};
  if (status == 403 || code == "error.auth.account_blocked")
    return AuthFailure{"auth.accountBlocked", std::string(message), false, false};
  return AuthFailure{"passkey.signInFailed", "", false, false};
}

std::string contactFormError(std::string_view name, std::string_view email,
                             bool message_long_enough) {
  size_t runes = 0;
  // Counts characters, not bytes: "é" takes two bytes but counts once, so it is too short a name.
  // The step is the decoded width, which must be at least 1 for the loop to end.
  for (size_t i = 0; i < name.size(); i += core::DecodeRune(name, i).second) ++runes;
  if (runes < 2 || email.find('@') == std::string_view::npos) return "contact.errorText";
  if (!message_long_enough) return "contact.messageHint";
  return "";
}

std::map<std::string, std::string> contactBody(const contactDraft& d, std::string_view lang) {
  std::map<std::string, std::string> body{{"name", std::string(core::TrimSpace(d.name))},
                                          {"email", std::string(core::TrimSpace(d.email))},
                                          {"message", std::string(core::TrimSpace(d.message))},
                                          {"locale", std::string(lang)},
                                          {"source", "app-linux"}};
  // Company and team size are left out when blank, while the fields above are sent even if empty.
  if (auto c = core::TrimSpace(d.company); !c.empty()) body["company"] = std::string(c);
  if (auto t = core::TrimSpace(d.team); !t.empty()) body["teamSize"] = std::string(t);
  return body;
}

ContactFailure contactFailure(int status, std::string_view code, std::string_view message) {
  // Status 401 is tested first, so it asks for a sign-in whatever code came with it.
  if (status == 401) return {true, "contact.signInRequired", ""};
  if (code == "error.contact.message_too_short")
    return {false, "contact.messageHint", std::string(message)};
  return {false, "contact.errorText", ""};
}

bool killSwitchApplies(std::string_view id, bool setting_on, bool gateway) {
  return !id.empty() && setting_on && !gateway;
}

KsRowView ksRowView(bool has_selected, bool gateway, bool setting_on) {
  if (!has_selected) return {};
  // A gateway profile reads as off even with the setting on, and its summary says the switch does
  // not apply.
  const bool on = !gateway && setting_on;
  return {true, on, !gateway, !gateway,
          gateway ? "ks.gateway.na" : (on ? "ks.summary.on" : "ks.summary.off")};
}

// A standing block shows the banner while disconnected even when banner is 0. Ending hides it in
// every case, though the key is still filled in.
KsBannerView ksBannerView(vpn::State state, int banner, bool block_stands, bool ending) {
  const bool blocked = state == vpn::Disconnected && block_stands;
  return {(banner != 0 || blocked) && !ending,
          banner == 1 ? "ks.noInternet.banner" : "ks.blocked.banner"};
}

// Turning on installs at once only for a live tunnel that is not a gateway; otherwise nothing
// changes now. Turning off while live removes the block, and also disconnects if the tunnel is not
// yet connected: live, Connecting and not ending gives both. Turning off with nothing live removes
// it only when disconnected.
KsChange ksChangeFor(bool on, bool live, bool gateway, vpn::State state, bool ending) {
  KsChange c;
  if (on) {
    c.install = live && !gateway;
  } else if (live) {
    c.remove = true;
    c.disconnect = state != vpn::Connected && !ending;
  } else {
    c.remove = state == vpn::Disconnected;
  }
  return c;
}

StuckStep stuckStepFor(const StuckInput& in) {
  if (!in.live || in.state != vpn::Connecting || in.everConnected) return StuckStep::Nothing;
  // Comes before the conditions for switching, so a stuck Xray attempt is recorded as failed and
  // never leads to another switch.
  if (in.xrayActive) return StuckStep::RecordFailure;
  if (!in.account || in.tried || !in.xrayEnabled || !in.savedProfile) return StuckStep::Nothing;
  return StuckStep::SwitchToXray;
}

StaleStep staleStepFor(bool ending, bool gateway, vpn::State state, bool held, bool has_live) {
  if (ending || gateway || state == vpn::Disconnected || held) return StaleStep::Nothing;
  return has_live ? StaleStep::Recover : StaleStep::Disconnect;
}

// Shares the ending, state and held tests with staleStepFor but not the gateway one, so a change
// to those three belongs in both.
bool staleDisconnectGoes(bool ending, vpn::State state, bool held) {
  return !ending && state != vpn::Disconnected && !held;
}

}  // namespace quarn::ui
