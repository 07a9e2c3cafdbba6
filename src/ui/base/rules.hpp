#pragma once
// The main window's decisions as pure functions: no GTK, no I/O, no threads. The glue
// gathers the inputs, calls these and applies the answers to widgets. Each feature folder
// keeps its own rules beside it (account_rules.hpp, home_rules.hpp, ...); these are the
// window's, and the helpers they share.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/servers.hpp"
#include "emptystate/pick.hpp"
#include "gateway/discovery.hpp"
#include "gateway/mfa.hpp"
#include "tunnels/store.hpp"
#include "ui/base/cfgrefresh_record.hpp"
#include "ui/base/exitip_record.hpp"
#include "ui/base/records.hpp"
#include "ui/base/serverswitch_record.hpp"
#include "vpn/decide.hpp"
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
  std::string hintKey;    // "" for an empty hint
  bool waiting = false;   // the status line gets "quarn-waiting"
  std::string actionKey;  // the "Verify now" button's text; "" keeps it hidden
  bool operator==(const ConnectPaint&) const = default;
};
// What paints over the derived screen: a card activation with its dialog open, else a
// gateway session whose phase still holds the traffic back.
struct ConnectOverride {
  bool activation = false;                // connected or activating, the dialog exists
  std::optional<gateway::Phase> holding;  // the phase of a session that blocks
  bool dialogOpen = false;                // the verification or stay dialog is open
};
ConnectPaint paintConnect(vpn::State state, const vpn::Screen& screen,
                          const ConnectOverride& over = {});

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

// --- Server switch ---

// A switch is under way: its generation is still the newest, or its teardown still runs.
bool switchInProgress(const SwitchState& s, int actions);
// Whether the wait for the old tunnel polls once more (`active` is the switch generation
// read at this tick).
bool switchWaitGoesOn(int active, int switch_gen, bool down, bool past_deadline);
// What the end of a wait does for the step SwitchAfterWait gave.
struct SwitchFinish {
  bool release = false;     // releaseSwitchBlock first
  bool connect = false;     // select the target, connectFlow, then watch the held block
  bool pickerBack = false;  // the picker shows selectedID again
  bool restyle = false;
  bool tell = false;    // log the 5 s and show "conn.disconnectFailed"
  bool reload = false;  // the picker is refilled
  bool operator==(const SwitchFinish&) const = default;
};
SwitchFinish switchFinishFor(vpn::SwitchStep step, bool target_kill_switch);
// One check of the held block while the new profile's connect may still be pending.
enum class BlockWatch {
  Stop,      // nothing is held any more
  Handover,  // the new tunnel's connect has the block now: forget it
  Keep,      // the connect still pends: look again
  Release,   // the connect was given up or superseded: take the block down
};
BlockWatch blockWatchStep(bool held, vpn::State state, bool current_gen, bool pending_start);

// --- Exit address and server line ---

// The measured exit address when it belongs to `p`: a reading exists (its address is not
// empty), the running profile is known, the engine is connected, the reading was made
// through the running configuration and `p` runs it; else "".
std::string exitIPFor(const ExitIPReading& reading,
                      const std::optional<tunnels::SavedTunnel>& running, bool connected,
                      const tunnels::SavedTunnel& p);
// The right end of the server line: a home's address, else its exit address; any other
// profile's exit address, else its endpoint host. Addresses are isolated.
std::string displayHostFor(bool home, std::string_view home_ip, std::string_view exit_ip,
                           std::string_view endpoint_host);

// --- Configuration refresh and the move offer ---

// The HTTP data probes for a profile: none for a gateway (a resolved portal or its
// comment) or home profile or one that does not route everything; else the API's
// "public/my-ip", the web site's root and a public resolver's trace page.
std::vector<std::string> dataProbeURLs(bool has_portal, const tunnels::SavedTunnel& p,
                                       std::string_view api_base, std::string_view web_base);
inline constexpr const char* kTraceURL = "https://1.1.1.1/cdn-cgi/trace";

// Whether a recovery refresh is skipped and the chain goes straight to its next step.
struct RecoverInput {
  bool account = false;  // cfgrefresh::Applies
  bool signedIn = false;
  bool fetching = false;
  bool moving = false;
  int left = 0;  // reconnects left in the budget
  bool xrayActive = false;
  bool attemptActive = false;
};
bool recoverSkips(const RecoverInput& in);
// What the answer of a recovery refresh does.
enum class RecoverStep {
  Drop,       // a newer refresh or a cancel took over
  Stop,       // the live tunnel is another one now: nothing more
  Reconnect,  // a new configuration and one reconnect taken from the budget
  Next,       // the chain's next step
};
// `new_text` is the text the refresh returned (empty on a failure).
RecoverStep recoverResultStep(bool current_gen, bool live_is_profile, bool failed,
                              std::string_view old_text, std::string_view new_text,
                              cfgrefresh::Budget& budget);
// The window came to the front: a quiet sync is due after 30 minutes.
bool foregroundSyncDue(bool signed_in,
                       const std::optional<std::chrono::steady_clock::time_point>& last,
                       std::chrono::steady_clock::time_point now);

// Whether an offer for profile `id` still fits the engine.
struct MoveRelevance {
  vpn::State state = vpn::Disconnected;
  std::string_view selected;
  vpn::ConnectFailure failure = vpn::FailureNone;
  std::string_view live;  // the running profile's id
  bool noTraffic = false;
};
bool moveRelevant(const MoveRelevance& in, std::string_view id);
// The move card as `applyMoveCard` shows it.
struct MoveCardView {
  bool visible = false;
  std::string textKey;
  std::string text;  // what fills the key's %s, or ""
  bool buttonVisible = false;
  bool buttonSensitive = false;
  bool operator==(const MoveCardView&) const = default;
};
MoveCardView moveCardView(const MoveOffer& m, bool reconnecting, bool relevant);
// What a finished move order that did not move does to the offer.
struct MoveOutcome {
  bool clear = false;     // the offer is withdrawn without a word
  std::string resultKey;  // the card's new text
  bool buttonGone = false;
  bool logFailure = false;
  bool operator==(const MoveOutcome&) const = default;
};
MoveOutcome moveOutcomeFor(api::MoveErrorKind kind);
// The country a moved server is named by: the profile's label when the profile already
// names that country, else the country code in upper case; without a code, the label.
std::string moveCountryLabel(std::string_view label, std::string_view profile_country,
                             std::string_view moved_country);
// --- Profile icons and the first-connect card ---

// The icon of a profile's source: home, account or file.
const char* sourceIconName(const tunnels::SavedTunnel& t);

// The locale and store region the first-connect requests carry ("" sends none).
struct FirstLocale {
  std::string locale;
  std::string region;
  bool operator==(const FirstLocale&) const = default;
};
FirstLocale firstConnectLocale(std::string_view ui_language,
                               const std::function<std::string(const char*)>& getenv);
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
