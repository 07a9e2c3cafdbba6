#pragma once
// The gateway session of the tunnel last started, as the main window runs it: the
// session's task and its cancel, its portal's client and the open verification dialog.
// Lives as long as the main window; GTK thread.
#include <memory>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "gateway/mfa.hpp"
#include "gateway/portal.hpp"
#include "i18n/translator.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"
#include "vpn/state.hpp"

namespace quarn::ui {

class CardActivation;
class MfaDialog;
class ReclaimFlow;
class StayController;
class TrayController;
class ConnectRoad;

class MfaController {
 public:
  MfaController(WindowHost& host, WindowOwners own, ConnectRoad& road, CardActivation& activation,
                ReclaimFlow& reclaim, StayController& stay, TrayController& tray);
  // Cancels the session's task.
  ~MfaController();
  MfaController(const MfaController&) = delete;
  MfaController& operator=(const MfaController&) = delete;

  // The session of the running gateway tunnel, or its card's activation first; nothing
  // while a session or an activation runs.
  void start();
  // Ends the session, its dialogs, and the reclaim and activation with it.
  void stop();
  // The verification dialog of the session, or the open one presented again.
  void showDialog();
  // "Verify now": the stay prompt in the stay phase, else the verification dialog.
  void onVerifyNow();
  // Forgets the verification dialog when `d` is the open one.
  void forgetDialog(const MfaDialog* d);
  // Closes the verification dialog and the stay prompt quietly; the session goes on.
  void closeDialogs();
  bool dialogOpen() const { return dlg_ != nullptr; }
  // Whether the session keeps traffic blocked.
  bool blocks() const;
  // The client to end the session's grant with at this disconnect, or none.
  std::shared_ptr<gateway::HTTPClient> grantToEnd(bool user, vpn::State state) const;
  // Shutdown's gateway step: ends a per-connection grant at the portal. Blocks.
  void endGrantAtShutdown();

  const std::shared_ptr<gateway::Session>& session() const { return session_; }
  const std::shared_ptr<gateway::HTTPClient>& client() const { return client_; }
  // What the verification dialog reads.
  const i18n::Translator& tr() const { return own_.tr; }
  ReclaimFlow& reclaim() { return reclaim_; }

 private:
  friend struct ConnectWindowProbe;

  void onChanged(const std::shared_ptr<gateway::Session>& s);
  void onEnded(const std::shared_ptr<gateway::Session>& s, gateway::EndReason reason);

  WindowHost& host_;
  WindowOwners own_;
  ConnectRoad& road_;
  CardActivation& activation_;
  ReclaimFlow& reclaim_;
  StayController& stay_;
  TrayController& tray_;
  // The session's task holds shared copies.
  std::shared_ptr<gateway::Session> session_;
  std::optional<Context> cancel_;
  std::shared_ptr<gateway::HTTPClient> client_;
  // The open verification dialog; a dialog closing itself keeps a reference meanwhile.
  std::shared_ptr<MfaDialog> dlg_;
};

// Marks the portal session of a profile as ending before its end is asked. Any thread.
void markSessionEndPending(const std::string& id);
// Asks the portal to end the session (up to 3 s) and settles the mark. Blocks; any thread.
void endPortalSession(const gateway::HTTPClient& client, const std::string& id);

}  // namespace quarn::ui
