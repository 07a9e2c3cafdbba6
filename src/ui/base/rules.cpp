/*
 * Turns a snapshot of the window's state into what to show or do next: text keys, visibility flags
 * or a named step. Many of the functions are chains of early returns, so the order of the checks
 * is the precedence and moving one changes the outcome. Nothing is remembered between calls;
 * callers pass generations, deadlines and flags in afresh. The one argument changed here is the
 * reconnect budget in recoverResultStep.
 */
#include "ui/base/rules.hpp"

#include <algorithm>

#include "config/language.hpp"
#include "core/text.hpp"
#include "firstconnect/firstconnect.hpp"
#include "tunnels/conftext.hpp"

namespace quarn::ui {

// An empty text still gives a non-empty string, the two marks alone, so callers must test the raw
// text for emptiness, not the result.
std::string ltrIsolate(std::string_view s) {
  return std::string("\u2066") + std::string(s) + "\u2069";
}

// One replacement only: a "%s" inside `arg` is not expanded again.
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

// An unlock counts at any press count, since it can fall in the middle of fast tapping. Opening
// needs press_count 1, so the second press of a double click does not open the popover again.
VersionTapStep versionTapStep(int answer, int press_count) {
  if (answer == 1) return VersionTapStep::Unlocked;
  if (answer == 2 && press_count == 1) return VersionTapStep::OpenEnv;
  return VersionTapStep::Nothing;
}

// Any name other than "qa", the empty one included, reads as production.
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
      // An address of blanks alone trims to nothing: the explanation is then hidden, since its
      // placeholder would have no text, while the subscription button is still offered.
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
  // Must follow the switch, because it overrules what the mode chose; the purchase link depends on
  // the sign-in alone and is not affected.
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
  // One profile and no joinable home leave nothing to pick. A running profile missing from the
  // list hides the picker too, as no row could stand for it.
  v.pickerVisible = (in.items > 1 || in.joinHomes > 0) && !in.hiddenRuns;
  v.emptySignInVisible = !in.signedIn;
  v.menuSync = v.menuPasskey = v.menuLogout = in.signedIn;
  v.menuSignIn = v.menuSignUp = !in.signedIn;
  v.menuRemove = in.selectedRemovable;
  v.menuManage = in.items > 0;
  v.envLineVisible = in.envVisible;
  v.accountLine = ltrIsolate(in.signedIn ? in.email : "");
  // Judged from the raw e-mail, because accountLine holds the isolate marks even when signed out.
  v.accountLineVisible = in.signedIn && !in.email.empty();
  return v;
}

std::string selectionAfterReload(const std::vector<tunnels::SavedTunnel>& items,
                                 std::string_view selected_id, std::string_view last_selected) {
  // Empty ids never match, so an unset selection falls through to the next candidate. With a and b
  // listed, c selected and b last selected, the result is b.
  auto listed = [&](std::string_view id) {
    return !id.empty() && std::any_of(items.begin(), items.end(),
                                      [&](const tunnels::SavedTunnel& t) { return t.ID == id; });
  };
  if (listed(selected_id)) return std::string(selected_id);
  if (listed(last_selected)) return std::string(last_selected);
  return items.empty() ? std::string() : items.front().ID;
}

ConnectPaint paintConnect(vpn::State state, const vpn::Screen& screen,
                          const ConnectOverride& over) {
  ConnectPaint p;
  p.cardStatusKey = screen.Status;
  // Overrides come before the derived screen, and activation wins over a gateway hold when both
  // are set.
  if (over.activation || over.holding) {
    // The tunnel is up but carries nothing yet: never painted as secure.
    p.buttonKey = "conn.disconnect";
    p.stateClass = "quarn-connecting";
    p.waiting = true;
    if (over.activation) {
      p.statusKey = p.cardStatusKey = "act.title";
      return p;
    }
    p.cardStatusKey = "mfa.waitingStatus";
    // `holding` is certain to be set here: activation has returned above, so the outer condition
    // was met by the hold.
    if (*over.holding == gateway::Phase::PhaseChecking) {
      p.statusKey = "mfa.checkingStatus";
      return p;
    }
    p.statusKey = "mfa.waitingStatus";
    p.hintKey = "mfa.waitingSub";
    if (!over.dialogOpen) p.actionKey = "mfa.verifyNow";
    return p;
  }
  // Both must agree. A connected engine whose screen has another Kind falls through and is painted
  // from the screen, as connecting unless its Kind is 0.
  if (state == vpn::Connected && screen.Kind == 2) {
    p.buttonKey = "conn.disconnect";
    p.stateClass = "quarn-connected";
    return p;
  }
  p.buttonKey = screen.Button;
  p.stateClass = screen.Kind != 0 ? "quarn-connecting" : "quarn-disconnected";
  // With a banner up, the hint is left out.
  if (screen.Banner == 0) p.hintKey = screen.Hint;
  return p;
}

int escapeChoice(const std::vector<ChoiceTraits>& choices) {
  // Searches from the end, so the last match wins: for an action, an action marked cancel and a
  // plain action, the answer is 1. The size is cast before the subtraction so that an empty list
  // starts at -1 and skips the loop.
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

// An empty tag is a real answer, the system language, so "no change" needs nullopt and callers
// must not test for an empty string.
std::optional<std::string> languageToApply(std::string_view chosen, std::string_view current) {
  if (chosen == current) return std::nullopt;
  return std::string(chosen);
}

// A waiting start is cancelled before the engine state is looked at. Disconnect comes before the
// engine and selection checks, so a running tunnel can be taken down even when no engine is found
// or nothing is selected.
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
  // Asked before the deadline, so a route that returns on the last tick still starts the connect.
  if (network) return WaitStep::Start;
  return past_deadline ? WaitStep::Fail : WaitStep::Again;
}

PrepStep preConnectResultStep(bool current_gen, bool pending_start, bool still_selected) {
  // A stale result is dropped before the selection is considered: clearing here would end the wait
  // of the newer start that replaced it.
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
  // A portal that was not declared is a guess from the configuration, so a second, known host is
  // probed after it.
  if (!plan.portal->Declared) plan.probes.push_back(std::string(production_api_host) + ":443");
  return plan;
}

RowPick pickFor(std::optional<size_t> row, size_t n_items, size_t n_homes) {
  if (!row) return {};
  if (*row < n_items) return {RowPick::Profile, *row};
  // The check above ensures that the row is not below n_items, so the subtraction cannot wrap.
  // With 3 profiles and 2 homes, row 4 is home 1 and row 5 is nothing.
  if (*row - n_items < n_homes) return {RowPick::Home, *row - n_items};
  return {};
}

const char* sourceIconName(const tunnels::SavedTunnel& t) {
  // Tested first, so a home that also came with the account keeps the home icon.
  if (tunnels::IsHome(t.Conf, t.HomeNodeID)) return "user-home-symbolic";
  if (t.Source == tunnels::kSourceAccount) return "network-workgroup-symbolic";
  return "folder-download-symbolic";
}

bool switchInProgress(const SwitchState& s, int actions) {
  // Both start at 0: no switch has ever run, and none is in progress.
  return (s.switchActive != 0 && s.switchActive == actions) || s.switchDownInFlight;
}

// Generation 0 means no switch, so it ends the wait even if both values are 0.
bool switchWaitGoesOn(int active, int switch_gen, bool down, bool past_deadline) {
  return !down && active != 0 && active == switch_gen && !past_deadline;
}

SwitchFinish switchFinishFor(vpn::SwitchStep step, bool target_kill_switch) {
  SwitchFinish f;
  switch (step) {
    case vpn::SwitchNow:
      // With the target's kill switch on, the block stays up for the new connect to take over,
      // leaving no gap between the tunnels; blockWatchStep then decides when it may go.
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
  // The engine's state outranks the generation: once anything is coming up, the block is no longer
  // this switch's to remove, even if the start was superseded.
  if (state != vpn::Disconnected) return BlockWatch::Handover;
  if (current_gen && pending_start) return BlockWatch::Keep;
  return BlockWatch::Release;
}

std::string exitIPFor(const ExitIPReading& reading,
                      const std::optional<tunnels::SavedTunnel>& running, bool connected,
                      const tunnels::SavedTunnel& p) {
  if (reading.ip.empty() || !running || !connected) return "";
  // Two separate matches: the first rejects a reading made before the running configuration
  // changed, the second a reading that belongs to a profile other than `p`.
  if (reading.conf != running->Conf || !p.Runs(reading.conf)) return "";
  return reading.ip;
}

std::string displayHostFor(bool home, std::string_view home_ip, std::string_view exit_ip,
                           std::string_view endpoint_host) {
  // A home without any address gives an empty text and never falls back to the endpoint host,
  // which other profiles show without isolates.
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
  // A gateway comment with an empty value does not count as a gateway, so the probes stay
  // possible.
  if (gw && !gw->empty()) return {};
  if (!api::RoutesAllTraffic(p.Conf)) return {};
  std::string web(web_base);
  if (web.empty() || web.back() != '/') web += '/';
  // The API base is joined as it is and must bring its own trailing slash; the web base gets one
  // above when it lacks it.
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
  // The order matters: Take is called only when a reconnect is worthwhile, so an unchanged
  // configuration or a failed refresh does not use up the budget.
  if (cfgrefresh::ShouldReconnect(failed, old_text, new_text) && budget.Take()) {
    return RecoverStep::Reconnect;
  }
  return RecoverStep::Next;
}

bool foregroundSyncDue(bool signed_in,
                       const std::optional<std::chrono::steady_clock::time_point>& last,
                       std::chrono::steady_clock::time_point now) {
  if (!signed_in) return false;
  // Without an earlier sync one is due at once, and exactly 30 minutes already counts. The steady
  // clock keeps changes of the wall clock out of it.
  return !last || now - *last >= std::chrono::minutes(30);
}

// The offer is matched against the selected profile while the tunnel is down and against the
// running one while it is up; in between, no offer fits.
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

MoveCardView moveCardView(const MoveOffer& m, bool reconnecting, bool relevant) {
  MoveCardView v;
  v.visible = cfgrefresh::MoveCardVisible(!m.forID.empty(), relevant, reconnecting, m.busy,
                                          !m.result.empty());
  if (!v.visible) return v;
  // Busy is tested before the result, so the text of an earlier order does not show while a new
  // one is working.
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

MoveOutcome moveOutcomeFor(api::MoveErrorKind kind) {
  // A rate limit or a missing target takes the button away, as pressing again would not help now.
  // A plain failure, or a kind not named here, keeps the button for another try and is logged.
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
  // An answer without a country leaves the server named as the service listed it.
  if (moved_country.empty()) return std::string(label);
  // Country codes are compared without regard to case: label "Germany" with "de" and an answer of
  // "DE" stays "Germany", while "nl" gives "NL". An empty label always gives the code.
  if (!label.empty() && core::EqualFold(profile_country, moved_country)) return std::string(label);
  return core::UnicodeUpper(moved_country);
}

FirstLocale firstConnectLocale(std::string_view ui_language,
                               const std::function<std::string(const char*)>& getenv) {
  const std::string sys = firstconnect::SystemLocale(getenv);
  // The region comes from the system locale alone, so the language chosen for the interface does
  // not change it.
  return {firstconnect::PreferUI(ui_language, firstconnect::LocaleTag(sys)),
          firstconnect::Region(sys)};
}

bool killSwitchApplies(std::string_view id, bool setting_on, bool gateway) {
  return !id.empty() && setting_on && !gateway;
}

KsRowView ksRowView(bool has_selected, bool gateway, bool setting_on) {
  if (!has_selected) return {};
  // A gateway profile reads as off and cannot be switched, even when its stored setting is on; the
  // row itself stays visible with its own summary.
  const bool on = !gateway && setting_on;
  return {true, on, !gateway, !gateway,
          gateway ? "ks.gateway.na" : (on ? "ks.summary.on" : "ks.summary.off")};
}

KsBannerView ksBannerView(vpn::State state, int banner, bool block_stands, bool ending) {
  // A standing block counts only while disconnected. It then shows the banner even when the screen
  // asks for none, with the blocked text, since banner is not 1.
  const bool blocked = state == vpn::Disconnected && block_stands;
  return {(banner != 0 || blocked) && !ending,
          banner == 1 ? "ks.noInternet.banner" : "ks.blocked.banner"};
}

KsChange ksChangeFor(bool on, bool live, bool gateway, vpn::State state, bool ending) {
  KsChange c;
  if (on) {
    // Turning it on for a profile that is not running does nothing to the engine now.
    c.install = live && !gateway;
  } else if (live) {
    c.remove = true;
    // A session still coming up is taken down along with its block, so that it does not go on
    // connecting without one; an established tunnel stays.
    c.disconnect = state != vpn::Connected && !ending;
  } else {
    // Not live but not disconnected means another profile is running, and the block may be its
    // own, so it is left in place.
    c.remove = state == vpn::Disconnected;
  }
  return c;
}

StuckStep stuckStepFor(const StuckInput& in) {
  if (!in.live || in.state != vpn::Connecting || in.everConnected) return StuckStep::Nothing;
  // Comes before the account and setting checks, because a stuck Xray connect has to be recorded
  // whatever those say.
  if (in.xrayActive) return StuckStep::RecordFailure;
  if (!in.account || in.tried || !in.xrayEnabled || !in.savedProfile) return StuckStep::Nothing;
  return StuckStep::SwitchToXray;
}

StaleStep staleStepFor(bool ending, bool gateway, vpn::State state, bool held, bool has_live) {
  // A session held behind the kill switch is left alone, as are gateway tunnels and one already
  // ending.
  if (ending || gateway || state == vpn::Disconnected || held) return StaleStep::Nothing;
  return has_live ? StaleStep::Recover : StaleStep::Disconnect;
}

// Asks again about what may have changed since the report: the tunnel may have ended or come under
// the kill switch in the meantime.
bool staleDisconnectGoes(bool ending, vpn::State state, bool held) {
  return !ending && state != vpn::Disconnected && !held;
}

}  // namespace quarn::ui
