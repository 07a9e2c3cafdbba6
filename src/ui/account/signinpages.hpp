#pragma once
// The sign-in pages as the main window shows them: embedded in the window's content when
// it has one, else in a modal window of their own. Lives as long as the main window. GTK
// thread.
#include <functional>
#include <memory>
#include <string>

#include "config/service_config.hpp"
#include "i18n/translator.hpp"
#include "session/store.hpp"
#include "ui/account/login.hpp"
#include "ui/base/idle.hpp"

namespace Gtk {
class Widget;
class Window;
}  // namespace Gtk

namespace quarn::ui {

class PasskeyOffer;

class SignInPages {
 public:
  // Where the embedded pages show in the main window.
  struct Place {
    // Puts `page` in front of the main content; false when the window has no content yet.
    std::function<bool(Gtk::Widget& page)> show;
    // The main content in front again.
    std::function<void()> main;
    // Takes `page` out of the content when it is still there.
    std::function<void(Gtk::Widget& page)> remove;
  };

  // `window` is the main window, `present` brings it to the front.
  SignInPages(const i18n::Translator& tr, const config::Config& cfg,
              std::shared_ptr<session::Store> sess, Liveness alive, Gtk::Window& window,
              Place place, PasskeyOffer& passkeys, std::function<void()> present);
  SignInPages(const SignInPages&) = delete;
  SignInPages& operator=(const SignInPages&) = delete;

  // A new set of pages in the window, in place of any earlier one; `onDone` runs once
  // a session is saved.
  void show(AuthStep step, bool offerPasskey, std::function<void()> onDone);
  // A new set of pages in a modal window of their own over `parent`.
  void showOver(Gtk::Window& parent, AuthStep step, bool offerPasskey,
                std::function<void()> onDone);

  // Sign-in first, with the passkey offer after a code sign-in.
  void signIn(std::function<void()> onDone) { show(AuthStep::SignIn, true, std::move(onDone)); }
  // Sign-up first, with the passkey offer.
  void signUp(std::function<void()> onDone) { show(AuthStep::SignUp, true, std::move(onDone)); }
  // Sign-in first, no passkey offer.
  void signInNoOffer(std::function<void()> onDone) {
    show(AuthStep::SignIn, false, std::move(onDone));
  }

  // The embedded pages and their record, or nullptr.
  Gtk::Widget* page() const { return page_; }
  const std::shared_ptr<LoginWindow>& pages() const { return login_; }
  // The passkey offer the pages make after a sign-in.
  PasskeyOffer& passkeys() const { return passkeys_; }

 private:
  std::shared_ptr<LoginWindow> build(bool offerPasskey, std::function<void()> onDone);
  void ownWindow(Gtk::Window& parent, const std::shared_ptr<LoginWindow>& lw);

  const i18n::Translator& tr_;
  const config::Config& cfg_;
  std::shared_ptr<session::Store> sess_;
  Liveness alive_;
  Gtk::Window& window_;
  Place place_;
  PasskeyOffer& passkeys_;
  std::function<void()> present_;
  // The embedded pages ("auth" of the window's content) and their record.
  Gtk::Widget* page_ = nullptr;
  std::shared_ptr<LoginWindow> login_;
};

}  // namespace quarn::ui
