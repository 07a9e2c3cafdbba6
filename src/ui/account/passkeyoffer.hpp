#pragma once
// The offer of a passkey after a code sign-in and the adding of one from the drawer.
// Lives as long as the main window. GTK thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/environment.hpp"
#include "i18n/translator.hpp"
#include "session/store.hpp"
#include "ui/base/idle.hpp"
#include "ui/base/modal.hpp"
#include "ui/base/records.hpp"

namespace quarn::ui {

class PasskeyOffer {
 public:
  // `cards` is where cards show now (the management window's, else the main window's);
  // `present` brings the main window to the front.
  PasskeyOffer(const i18n::Translator& tr, const config::EnvironmentStore& env,
               std::shared_ptr<session::Store> sess, Liveness alive,
               std::function<ModalHost&()> cards, std::function<void()> present);
  PasskeyOffer(const PasskeyOffer&) = delete;
  PasskeyOffer& operator=(const PasskeyOffer&) = delete;

  // Offers a passkey once per address, while signed in and a card can show.
  void offer(const std::string& email);
  // The ceremony in the browser for the account signed in now; one at a time.
  void add();
  bool busy() const { return busy_; }
  // The account is over: its offer closes, an add in flight ends and its answer is dropped.
  void end();

 private:
  std::function<void()> showCard(const std::string& title, const std::string& body,
                                 std::vector<DialogChoice> choices);
  // The ceremony for the account of `token`, and for no other.
  void addFor(const std::string& token);

  const i18n::Translator& tr_;
  const config::EnvironmentStore& env_;
  std::shared_ptr<session::Store> sess_;
  Liveness alive_;
  std::function<ModalHost&()> cards_;
  std::function<void()> present_;
  bool busy_ = false;  // a passkey is being added
  Generation adds_;    // the add in flight; ended with the account
  std::optional<Context> addCancel_;
  std::function<void()> closeOffer_ = [] {};
  std::shared_ptr<std::function<void()>> closeWait_;
};

}  // namespace quarn::ui
