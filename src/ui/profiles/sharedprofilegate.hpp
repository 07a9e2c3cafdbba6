#pragma once
// The check before a connect that a profile is not in use on another device, the prompt
// when it is, and the profile's replacement that follows the user's choice. Lives as long
// as the main window. GTK thread.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "config/environment.hpp"
#include "i18n/translator.hpp"
#include "session/store.hpp"
#include "sharedprofile/use.hpp"
#include "tunnels/store.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"
#include "ui/base/idle.hpp"
#include "ui/base/modal.hpp"
#include "vpn/engine.hpp"

namespace quarn::ui {

class WindowHost;

class SharedProfileGate {
 public:
  // `showCard` shows a card over the window in front; `uses` is the profile-use memory.
  SharedProfileGate(
      WindowHost& screen, WindowOwners own, ConnectRoad& road, const sharedprofile::UseStore& uses,
      std::function<void(const std::string&, const std::string&, std::vector<DialogChoice>)>
          showCard);
  SharedProfileGate(const SharedProfileGate&) = delete;
  SharedProfileGate& operator=(const SharedProfileGate&) = delete;

  // Calls `proceed` when the connect of `p` may go on; else the prompt shows.
  void allowsConnect(const tunnels::SavedTunnel& p, std::function<void()> proceed);
  // Remembers that the profile `id` was connected now.
  void noteUsed(const std::string& id);

 private:
  // A service call that gives a profile's new text for its public key.
  using Replacement = Result<std::string> (api::Client::*)(const Context&, std::string_view) const;

  void showPrompt(const sharedprofile::Prompt& prompt);
  void replaceAndConnect(const std::string& id, Replacement action);

  WindowHost& screen_;
  WindowOwners own_;
  ConnectRoad& road_;
  const sharedprofile::UseStore& uses_;
  std::function<void(const std::string&, const std::string&, std::vector<DialogChoice>)> showCard_;
};

}  // namespace quarn::ui
