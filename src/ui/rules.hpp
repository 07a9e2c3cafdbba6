#pragma once
// The main window's decisions as pure functions: no GTK, no I/O, no threads. The glue
// gathers the inputs, calls these and applies the answers to widgets.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "emptystate/pick.hpp"
#include "gateway/discovery.hpp"
#include "tunnels/store.hpp"
#include "ui/records.hpp"
#include "vpn/screen.hpp"

namespace quarn::ui {

// The text wrapped in the isolates U+2066 and U+2069, so that an address or a version
// keeps its own direction inside right-to-left text.
std::string ltrIsolate(std::string_view s);
// The text with its first "%s" replaced by `arg` (unchanged without one).
std::string fillPlaceholder(std::string_view text, std::string_view arg);
// "0.3.23 (84)", or the version alone for an empty build label.
std::string versionNumber(std::string_view version, std::string_view build_label);

// What a press on the drawer's version line does after `OnVersionTap` answered.
enum class VersionTapStep {
  Nothing,   // a tap counted towards the unlock
  Unlocked,  // show the developer notice, refresh, open the environment popover
  OpenEnv,   // open the environment popover (single presses only)
};
VersionTapStep versionTapStep(int answer, int press_count);

// The environment line's value key for an environment name.
std::string envNameKey(std::string_view environment);

// The empty screen's texts and buttons (`refreshEmptyText`).
struct EmptyText {
  std::string explainKey;
  std::string explainArg;  // the e-mail for "home.emptySignedIn", already isolated
  bool explainVisible = false;
  bool chooseVisible = false;    // the subscription button
  bool purchaseVisible = false;  // the purchase link and its separator
  bool operator==(const EmptyText&) const = default;
};
EmptyText emptyTextFor(emptystate::EmptyMode mode, std::string_view email, bool first_connect_shown,
                       bool signed_in);

// What `refreshUi` shows.
struct UiInput {
  size_t items = 0;         // profiles listed
  bool hiddenRuns = false;  // a running profile is missing from the list
  size_t joinHomes = 0;     // joinable homes after the profiles
  bool signedIn = false;
  bool selectedRemovable = false;  // the selected profile exists and the user may remove it
  bool envVisible = false;
  std::string email;  // the session's e-mail, "" when signed out
};
struct UiView {
  bool connectedShown = false;  // else the empty screen
  bool pickerVisible = false;
  bool emptySignInVisible = false;  // the empty screen's sign-in button and sign-up row
  bool menuSync = false, menuPasskey = false, menuLogout = false;
  bool menuSignIn = false, menuSignUp = false;
  bool menuRemove = false, menuManage = false;
  bool envLineVisible = false;
  bool accountLineVisible = false;
  std::string accountLine;  // isolated e-mail
  bool operator==(const UiView&) const = default;
};
UiView refreshUiView(const UiInput& in);

// The id selected after the list was re-read: the current one when still listed, else the
// last selected when listed, else the first, else "".
std::string selectionAfterReload(const std::vector<tunnels::SavedTunnel>& items,
                                 std::string_view selected_id, std::string_view last_selected);

// The connect button, status and card lines for a derived screen, without the
// activation and gateway overrides.
struct ConnectPaint {
  std::string buttonKey;
  std::string stateClass;  // quarn-connected, quarn-connecting or quarn-disconnected
  std::string statusKey;   // "" for an empty status line
  std::string cardStatusKey;
  std::string hintKey;  // "" for an empty hint
  bool operator==(const ConnectPaint&) const = default;
};
ConnectPaint paintConnect(vpn::State state, const vpn::Screen& screen);

// What the tray shows for a tunnel state (`updateTray`): the connect item's title, the
// icon and the tooltip's status text; `label` is the shown profile's, kept only when
// connected.
struct TrayView {
  std::string connectKey;
  bool connectedIcon = false;
  std::string statusKey;
  std::string label;
  bool operator==(const TrayView&) const = default;
};
TrayView trayViewFor(vpn::State state, bool mfa_blocks, std::string_view label);
// "Quarn — " and the status text, then ": " and the label when there is one.
std::string trayTooltip(std::string_view status, std::string_view label);

// One button of an in-window card as the Escape rule sees it.
struct ChoiceTraits {
  bool hasRun = false;
  bool cancel = false;
};
// The index of the choice Escape answers (the last without an action or marked cancel);
// -1 when there is none.
int escapeChoice(const std::vector<ChoiceTraits>& choices);

// One entry of the language chooser: "" is the system language.
struct LanguageOption {
  std::string tag;
  std::string label;  // the language's own name; "" for the system entry (translated)
};
std::vector<LanguageOption> languageOptions();
// The tag to apply after Apply: the chosen one when it differs from the saved one.
std::optional<std::string> languageToApply(std::string_view chosen, std::string_view current);

// What a press of the connect button does (`connectFlow`).
enum class ConnectStep {
  Nothing,        // a portal session end or a teardown is under way
  CancelWait,     // a start waits for a network: cancel it
  Disconnect,     // a tunnel runs, comes up or is being started: take it down
  EngineMissing,  // awg-quick is not installed
  NoProfile,      // nothing is selected
  Start,          // start the selected profile through the gates
};
struct FlowInput {
  bool ending = false;
  bool pendingStart = false;
  vpn::State state = vpn::Disconnected;
  bool reclaiming = false;
  bool connectRunning = false;  // a connect call of this window has not returned yet
  bool engineAvailable = true;
  bool hasSelected = false;
};
ConnectStep connectFlowStep(const FlowInput& in);

// One tick of the wait for a default route before a start.
enum class WaitStep {
  Stop,   // this wait was cancelled or replaced by a newer one
  Start,  // a route is back: start now
  Again,  // keep waiting
  Fail,   // the deadline passed: no internet
};
// `current`: the wait's own generation is still the window's and the start still pends.
WaitStep offlineWaitStep(bool current, bool network, bool past_deadline);

// What the result of the refresh before a connect does.
enum class PrepStep {
  Drop,          // a newer start began or the start was cancelled
  DropAndClear,  // another profile is selected now: nothing starts, the wait is over
  Apply,         // connect with the refreshed profile
};
PrepStep preConnectResultStep(bool current_gen, bool pending_start, bool still_selected);

// The reachability probes of a profile ("host:port" each) and its gateway portal: none
// without a portal, the portal alone when declared, the portal then the production API
// host at 443 when it came from the DNS setting.
struct ProbePlan {
  std::vector<std::string> probes;
  std::optional<gateway::Portal> portal;
  bool operator==(const ProbePlan&) const = default;
};
ProbePlan probePlanFor(std::string_view conf, std::string_view production_api_host);

// The picker row a selection stands for: a profile, a joinable home, or nothing.
struct RowPick {
  enum Kind { None, Profile, Home } kind = None;
  size_t index = 0;  // into the profiles or the homes
  bool operator==(const RowPick&) const = default;
};
RowPick pickFor(std::optional<size_t> row, size_t n_items, size_t n_homes);

// The body key of the import notice for the first failure of an import: the refusal of
// an unsigned file, a non-tunnel file or a script hook, else the read failure.
std::string importNoticeKey(const Error& first);

// --- Sign-in pages and the contact form ---

// The service's own message when it has a non-blank character, else `fallback`.
std::string serverOr(std::string_view message, std::string_view fallback);

// A failure line of the sign-in pages: the service's message when it has one, else the
// translation of `key` (`message` is left empty where the key always wins).
struct AuthFailure {
  std::string key;
  std::string message;
  bool offer = false;  // show the page's button to the other page (no account, or one exists)
  bool web = false;    // show the page's web sign-up button (a code was already sent)
  bool operator==(const AuthFailure&) const = default;
};
enum class AuthForm { SignIn, SignUp };
// A failed code request; `busy` is AuthBusy of api as a number (0 none, 1 a code was
// already sent, 2 any other 429).
AuthFailure authFailure(AuthForm form, int busy, std::string_view code, std::string_view message);
// A failed code check (no busy rule).
AuthFailure verifyFailure(std::string_view code, std::string_view message);
// A failed passkey sign-in; nullopt when nothing is shown (the ceremony was cancelled).
std::optional<AuthFailure> passkeySignInFailure(bool cancelled, int status, std::string_view code,
                                                std::string_view message);

// The contact form's own check: "" to send, else the key of the error line.
std::string contactFormError(std::string_view name, std::string_view email,
                             bool message_long_enough);
// The request body of the contact form, every value trimmed; company and team size only
// when not empty.
std::map<std::string, std::string> contactBody(const contactDraft& d, std::string_view lang);
// What a failed contact request shows.
struct ContactFailure {
  bool signedOut = false;  // the signed-out page instead of an error line
  std::string key;
  std::string message;  // the service's message, shown instead of the key when not blank
  bool operator==(const ContactFailure&) const = default;
};
ContactFailure contactFailure(int status, std::string_view code, std::string_view message);

// --- Kill switch ---

// Whether the kill switch applies to a profile: a saved id whose setting is on, and
// never an organisation gateway.
bool killSwitchApplies(std::string_view id, bool setting_on, bool gateway);

// The drawer's kill-switch row for the selected profile.
struct KsRowView {
  bool visible = false;  // a profile is selected
  bool on = false;
  bool sensitive = false;
  bool hintsVisible = false;  // the explanation and the way out
  std::string summaryKey;
  bool operator==(const KsRowView&) const = default;
};
KsRowView ksRowView(bool has_selected, bool gateway, bool setting_on);

// The internet-blocked banner. `banner` is the derived screen's Banner (0 none, 1 no
// internet, 2 blocked); `block_stands`: the engine holds its block or one is marked.
struct KsBannerView {
  bool visible = false;
  std::string bodyKey;
  bool operator==(const KsBannerView&) const = default;
};
KsBannerView ksBannerView(vpn::State state, int banner, bool block_stands, bool ending);

// What a change of the setting does to the engine. `live`: the profile is the one the
// engine runs and the engine is not down.
struct KsChange {
  bool install = false;     // put the block in for the running session
  bool remove = false;      // take the engine's block away
  bool disconnect = false;  // the tunnel is not up: take it down
  bool operator==(const KsChange&) const = default;
};
KsChange ksChangeFor(bool on, bool live, bool gateway, vpn::State state, bool ending);

// --- Xray fallback and the stale guard ---

// What the engine's report of a connect stuck behind the kill switch does.
enum class StuckStep {
  Nothing,
  RecordFailure,  // the stuck connect is Xray already: the memory learns it failed
  SwitchToXray,   // start the saved Xray profile in place of the stuck connect
};
struct StuckInput {
  bool live = false;  // a profile was started
  vpn::State state = vpn::Disconnected;
  bool everConnected = false;
  bool xrayActive = false;
  bool account = false;
  bool tried = false;  // Xray was tried in this attempt
  bool xrayEnabled = false;
  bool savedProfile = false;  // the memory holds a valid profile for the server
};
StuckStep stuckStepFor(const StuckInput& in);

// What a report that the consumer tunnel went stale does.
enum class StaleStep {
  Nothing,
  Recover,     // refresh the configuration first; the disconnect follows when it brings nothing
  Disconnect,  // no profile to refresh: disconnect with the notice now
};
// `gateway`: a gateway portal belongs to the live tunnel; `held`: the session runs
// behind the kill switch.
StaleStep staleStepFor(bool ending, bool gateway, vpn::State state, bool held, bool has_live);
// Whether the disconnect after a stale report still goes ahead when it runs.
bool staleDisconnectGoes(bool ending, vpn::State state, bool held);

}  // namespace quarn::ui
