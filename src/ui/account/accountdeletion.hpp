#pragma once
// The deletion of the account: the confirmation, the service's request, the account's
// tunnel taken down and everything of the account wiped. Lives as long as the main
// window. GTK thread.
#include <memory>

#include "config/environment.hpp"
#include "i18n/translator.hpp"
#include "session/store.hpp"
#include "tunnels/store.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"
#include "ui/base/idle.hpp"
#include "vpn/engine.hpp"

namespace quarn::ui {

class WindowHost;
class AccountController;
class SignInPages;
class ReclaimFlow;

class AccountDeletion {
 public:
  struct Peers {
    AccountController& account;
    SignInPages& pages;
    ReclaimFlow& reclaim;
  };

  AccountDeletion(WindowHost& screen, WindowOwners own, ConnectRoad& road, Peers peers);
  AccountDeletion(const AccountDeletion&) = delete;
  AccountDeletion& operator=(const AccountDeletion&) = delete;

  // The drawer's entry: a sign-in first when signed out, then the confirmation.
  void start();
  void confirm();

 private:
  // The service's deletion, after the tunnel went down.
  void request();
  // Forgets the session, every profile and their kill switches.
  void wipe();

  WindowHost& screen_;
  WindowOwners own_;
  ConnectRoad& road_;
  Peers peers_;
};

}  // namespace quarn::ui
