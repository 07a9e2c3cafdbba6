#include "ui/rules.hpp"

#include <algorithm>

#include "config/language.hpp"
#include "configsig/errors.hpp"
#include "core/text.hpp"
#include "tunnels/conftext.hpp"
#include "tunnels/errors.hpp"

namespace quarn::ui {

std::string ltrIsolate(std::string_view s) {
  return std::string("\u2066") + std::string(s) + "\u2069";
}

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
  v.pickerVisible = (in.items > 1 || in.joinHomes > 0) && !in.hiddenRuns;
  v.emptySignInVisible = !in.signedIn;
  v.menuSync = v.menuPasskey = v.menuLogout = in.signedIn;
  v.menuSignIn = v.menuSignUp = !in.signedIn;
  v.menuRemove = in.selectedRemovable;
  v.menuManage = in.items > 0;
  v.envLineVisible = in.envVisible;
  v.accountLine = ltrIsolate(in.signedIn ? in.email : "");
  v.accountLineVisible = in.signedIn && !in.email.empty();
  return v;
}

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
  if (in.state == vpn::Connected || in.state == vpn::Connecting || in.reclaiming ||
      in.connectRunning)
    return ConnectStep::Disconnect;
  if (!in.engineAvailable) return ConnectStep::EngineMissing;
  if (!in.hasSelected) return ConnectStep::NoProfile;
  return ConnectStep::Start;
}

WaitStep offlineWaitStep(bool current, bool network, bool past_deadline) {
  if (!current) return WaitStep::Stop;
  if (network) return WaitStep::Start;
  return past_deadline ? WaitStep::Fail : WaitStep::Again;
}

PrepStep preConnectResultStep(bool current_gen, bool pending_start, bool still_selected) {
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
  if (!plan.portal->Declared) plan.probes.push_back(std::string(production_api_host) + ":443");
  return plan;
}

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

std::string serverOr(std::string_view message, std::string_view fallback) {
  return core::TrimSpace(message).empty() ? std::string(fallback) : std::string(message);
}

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
  if (cancelled) return std::nullopt;
  if (status == 404) return AuthFailure{"passkey.none", "", false, false};
  if (status == 403 || code == "error.auth.account_blocked")
    return AuthFailure{"auth.accountBlocked", std::string(message), false, false};
  return AuthFailure{"passkey.signInFailed", "", false, false};
}

std::string contactFormError(std::string_view name, std::string_view email,
                             bool message_long_enough) {
  size_t runes = 0;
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
  if (auto c = core::TrimSpace(d.company); !c.empty()) body["company"] = std::string(c);
  if (auto t = core::TrimSpace(d.team); !t.empty()) body["teamSize"] = std::string(t);
  return body;
}

ContactFailure contactFailure(int status, std::string_view code, std::string_view message) {
  if (status == 401) return {true, "contact.signInRequired", ""};
  if (code == "error.contact.message_too_short")
    return {false, "contact.messageHint", std::string(message)};
  return {false, "contact.errorText", ""};
}

bool switchInProgress(const switchState& s) {
  // Both start at 0: no switch has ever run, and none is in progress.
  return (s.switchActive != 0 && s.switchActive == s.switchGen) || s.switchDownInFlight;
}

bool switchWaitGoesOn(int active, int switch_gen, bool down, bool past_deadline) {
  return !down && active != 0 && active == switch_gen && !past_deadline;
}

SwitchFinish switchFinishFor(vpn::SwitchStep step, bool target_kill_switch) {
  SwitchFinish f;
  switch (step) {
    case vpn::SwitchNow:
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

BlockWatch blockWatchStep(bool held, vpn::State state, bool current_gen, bool pending_start) {
  if (!held) return BlockWatch::Stop;
  if (state != vpn::Disconnected) return BlockWatch::Handover;
  if (current_gen && pending_start) return BlockWatch::Keep;
  return BlockWatch::Release;
}

std::string exitIPFor(const exitIPReading& reading,
                      const std::optional<tunnels::SavedTunnel>& running, bool connected,
                      const tunnels::SavedTunnel& p) {
  if (reading.ip.empty() || !running || !connected) return "";
  if (reading.conf != running->Conf || !p.Runs(reading.conf)) return "";
  return reading.ip;
}

std::string displayHostFor(bool home, std::string_view home_ip, std::string_view exit_ip,
                           std::string_view endpoint_host) {
  if (home) {
    if (!home_ip.empty()) return ltrIsolate(home_ip);
    return exit_ip.empty() ? "" : ltrIsolate(exit_ip);
  }
  if (!exit_ip.empty()) return ltrIsolate(exit_ip);
  return std::string(endpoint_host);
}

std::vector<std::string> dataProbeURLs(bool has_portal, const tunnels::SavedTunnel& p,
                                       std::string_view api_base, std::string_view web_base) {
  if (has_portal || tunnels::IsHome(p.Conf, p.HomeNodeID)) return {};
  std::optional<std::string> gw = gateway::commentValue(p.Conf, "quarn-gateway");
  if (gw && !gw->empty()) return {};
  if (!api::RoutesAllTraffic(p.Conf)) return {};
  std::string web(web_base);
  if (web.empty() || web.back() != '/') web += '/';
  return {std::string(api_base) + "public/my-ip", web, kTraceURL};
}

bool recoverSkips(const RecoverInput& in) {
  return !in.account || !in.signedIn || in.fetching || in.moving || in.left <= 0 || in.xrayActive ||
         in.attemptActive;
}

RecoverStep recoverResultStep(bool current_gen, bool live_is_profile, bool failed,
                              std::string_view old_text, std::string_view new_text,
                              cfgrefresh::Budget& budget) {
  if (!current_gen) return RecoverStep::Drop;
  if (!live_is_profile) return RecoverStep::Stop;
  if (cfgrefresh::ShouldReconnect(failed, old_text, new_text) && budget.Take()) {
    return RecoverStep::Reconnect;
  }
  return RecoverStep::Next;
}

bool foregroundSyncDue(bool signed_in,
                       const std::optional<std::chrono::steady_clock::time_point>& last,
                       std::chrono::steady_clock::time_point now) {
  if (!signed_in) return false;
  return !last || now - *last >= std::chrono::minutes(30);
}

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

MoveCardView moveCardView(const moveOffer& m, bool reconnecting, bool relevant) {
  MoveCardView v;
  v.visible = cfgrefresh::MoveCardVisible(!m.forID.empty(), relevant, reconnecting, m.busy,
                                          !m.result.empty());
  if (!v.visible) return v;
  if (m.busy) {
    v.textKey = "move.working";
  } else if (!m.result.empty()) {
    v.text = m.result;
  } else {
    v.textKey = "move.explain";
  }
  v.buttonVisible = !m.buttonGone && !m.busy;
  v.buttonSensitive = !m.busy;
  return v;
}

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

std::string moveCountryLabel(std::string_view label, std::string_view profile_country,
                             std::string_view moved_country) {
  if (!label.empty() && core::EqualFold(profile_country, moved_country)) return std::string(label);
  return core::UnicodeUpper(moved_country);
}

}  // namespace quarn::ui
