#pragma once
// The contact form, a small window of the main window. Lives as long as the main window.
// GTK thread.
#include <functional>
#include <memory>
#include <string>

#include "config/environment.hpp"
#include "i18n/translator.hpp"
#include "session/store.hpp"
#include "ui/base/host.hpp"
#include "ui/base/idle.hpp"
#include "ui/base/records.hpp"

namespace quarn::ui {

class WindowHost;
class AccountController;
class SignInPages;

class ContactForm {
 public:
  struct Peers {
    AccountController& account;
    SignInPages& pages;
  };

  // `openURL` opens an address in the browser.
  ContactForm(WindowHost& screen, WindowOwners own, std::function<void(const std::string&)> openURL,
              Peers peers);
  ContactForm(const ContactForm&) = delete;
  ContactForm& operator=(const ContactForm&) = delete;

  void show() { show(ContactDraft{}); }
  // The form filled with `draft`; signed out, the sign-in offer in its place.
  void show(const ContactDraft& draft);

 private:
  friend struct ContactWindow;

  WindowHost& screen_;
  WindowOwners own_;
  std::function<void(const std::string&)> openURL_;
  Peers peers_;
};

}  // namespace quarn::ui
