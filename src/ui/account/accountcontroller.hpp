#pragma once
// The account in the window: sign-in and sign-up from the window's entries, the account
// sync, the profile's address and subscription flag, and sign-out. Lives as long as the
// main window. GTK thread.
#include <functional>
#include <memory>

#include "config/environment.hpp"
#include "session/store.hpp"
#include "tunnels/store.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"
#include "ui/base/idle.hpp"
#include "vpn/engine.hpp"

namespace quarn::ui {

class WindowHost;
class SignInPages;
class ConfigRefresh;
class FirstConnectFlow;
class HomeController;
class HomeBoxWatch;
class ReclaimFlow;

class AccountController : public AccountSync {
 public:
  struct Peers {
    SignInPages& pages;
    ConfigRefresh& refresh;
    FirstConnectFlow& firstConnect;
    HomeController& home;
    HomeBoxWatch& homeBoxes;
    ReclaimFlow& reclaim;
  };

  AccountController(WindowHost& screen, WindowOwners own, ConnectRoad& road, Peers peers);
  AccountController(const AccountController&) = delete;
  AccountController& operator=(const AccountController&) = delete;

  // The sign-in pages when signed out, then a sync; a sync at once when signed in.
  void signIn();
  void signUp();
  // The account's profiles fetched and stored; `done` (may be empty) runs afterwards
  // whatever the answer. Quiet: no profile refresh and no home follow-ups.
  void sync(bool quiet, std::function<void()> done) override;
  // The address and the subscription flag asked of the service.
  void refreshProfile();
  // A session saved without its address or subscription flag asks once per sign-in.
  void backfillProfileOnce();
  // Asks again after the account is gone.
  void forgetBackfill() { backfillTried_ = false; }
  // The account's tunnel goes down first, then sign-out.
  void logout();
  // Forgets the account now, leaving the tunnel alone.
  void signOut();
  // Closes every window opened for the account (the move card, the first-connect card,
  // the passkey offer and an add in flight, the home offer) and drops their late answers,
  // and makes every start its actions began stale: at a sign-out, a deletion, another
  // environment. The one place that ends an account's windows.
  void endAccountWindows();

 private:
  // Points the road's running tunnel at the profile that now stands for the running tunnel.
  void followRunning(const tunnels::RenameMap& renamed);

  WindowHost& screen_;
  WindowOwners own_;
  ConnectRoad& road_;
  Peers peers_;
  bool backfillTried_ = false;
};

}  // namespace quarn::ui
