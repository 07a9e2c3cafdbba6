#pragma once
// The card activation dialog and the store adapter behind it; GTK thread only.
#include <memory>
#include <optional>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>
#include <sigc++/connection.h>

#include "activation/activator.hpp"
#include "core/context.hpp"
#include "tunnels/store.hpp"
#include "ui/base/idle.hpp"

namespace quarn::ui {

class CardActivation;

// The activation's reservation and result in the profile store, for one profile.
struct ActivationProfiles final : activation::Profiles {
  ActivationProfiles(std::shared_ptr<tunnels::Store> s, std::string profile_id)
      : store(std::move(s)), id(std::move(profile_id)) {}
  std::optional<activation::Pending> Pending() override;
  Status SavePending(const activation::Pending& pending) override;
  Status DropPending() override;
  Status Finish(const std::string& conf) override;

  std::shared_ptr<tunnels::Store> store;
  std::string id;
};

// One activation attempt, kept by CardActivation while open.
struct ActivationDialog : std::enable_shared_from_this<ActivationDialog> {
  CardActivation* c = nullptr;
  std::unique_ptr<Gtk::Window> win;
  std::shared_ptr<activation::Activator> act;
  Context ctx = Context::Background();  // every call of the attempt; cancelled when it ends
  // The user's last word when the attempt opened: once a newer one came (a disconnect, a
  // pick of another server), its answers start no switch of the tunnel.
  Liveness word;
  Gtk::Label* waiting = nullptr;
  Gtk::Box* codeBox = nullptr;
  Gtk::Entry* entry = nullptr;
  Gtk::Button* button = nullptr;
  Gtk::Label* msg = nullptr;
  Gtk::Box* failBox = nullptr;
  Gtk::Label* failMsg = nullptr;
  Gtk::Button* retry = nullptr;
  Gtk::Button* cancelB = nullptr;
  int failures = 0;
  bool busy = false;
  bool done = false;
  sigc::connection limitTimer;  // the 600-s limit
  // The keys of the changing texts, so that a language switch can show them again.
  std::string waitingKey = "act.checking";
  std::string msgKey;
  int msgLeft = 0;
  std::string failKey;

  void build();
  // The window's content in the main window's current language (build, retranslate).
  void fill();
  // Shows the same step in the main window's new language.
  void retranslate();
  void showWaiting(const std::string& key);
  void check();
  void submit();
  void activate(const std::string& code);
  void fail(const activation::CallError& err);
  void finished();
  void end();
  // The user's cancel (the button, the window closed): end.
  void cancel();
  // What all three endings share: done, cancelled, forgotten, the window gone.
  void close();
  void codeForm(const std::string& key, int left);
};

}  // namespace quarn::ui
