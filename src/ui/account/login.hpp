#pragma once
// The sign-in pages (sign-in, sign-up, code, passkey) and the pieces of them that the
// main window shares. GTK thread.
#include <functional>
#include <memory>
#include <string>

#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/stack.h>

#include "config/service_config.hpp"
#include "i18n/translator.hpp"
#include "passkey/flow.hpp"
#include "session/store.hpp"

namespace quarn::ui {

// A centred row of a muted question and its button ("No account? Sign up").
Gtk::Box* question(const std::string& text, Gtk::Widget& button);

// The logo scaled to `height` pixels, or nullptr when it is not available.
Gtk::Widget* pageLogo(int height);

// Which page the sign-in pages show first.
enum class AuthStep { SignIn, SignUp };

// One opening of the sign-in pages. Results of its requests hold it (shared) until they
// have run; once closed or replaced, a late result changes nothing.
struct LoginWindow : std::enable_shared_from_this<LoginWindow> {
  std::function<void()> close;
  i18n::Translator tr;
  config::Config cfg;
  std::shared_ptr<session::Store> sess;
  Gtk::Stack* stack = nullptr;
  Gtk::Entry* email = nullptr;
  Gtk::Button* suggest = nullptr;
  Gtk::Label* inErr = nullptr;
  Gtk::Button* inButton = nullptr;
  Gtk::Button* inOffer = nullptr;
  Gtk::Button* inWeb = nullptr;
  bool inPending = false;
  Gtk::Button* inPasskey = nullptr;
  std::function<void()> pkCancel;
  Gtk::Label* pkCode = nullptr;
  Gtk::Entry* first = nullptr;
  Gtk::Entry* last = nullptr;
  Gtk::Entry* upEmail = nullptr;
  Gtk::Label* nameHint = nullptr;
  Gtk::CheckButton* agree = nullptr;
  Gtk::Label* upErr = nullptr;
  Gtk::Button* upButton = nullptr;
  Gtk::Button* upOffer = nullptr;
  Gtk::Button* upWeb = nullptr;
  std::string codeFor;
  std::string codeFrom;
  Gtk::Label* codeTitle = nullptr;
  Gtk::Label* codeTo = nullptr;
  Gtk::Entry* otp = nullptr;
  Gtk::Label* codeErr = nullptr;
  Gtk::Button* verify = nullptr;
  std::function<void()> onDone;
  bool offerPasskey = false;
  // After a code sign-in with offerPasskey: offers a passkey for the address.
  std::function<void(const std::string& email)> passkeyOffer;
  // Brings the main window to the front (a ceremony's browser took the focus).
  std::function<void()> present;

  // The scrolled container of the pages; held (a GObject reference) for as long as the
  // record lives, so that late results only touch widgets nobody sees.
  Gtk::Widget* root = nullptr;
  // Set by close and by a replacing set of pages: results are dropped from then on.
  bool closed = false;

  explicit LoginWindow(i18n::Translator t) : tr(std::move(t)) {}
  ~LoginWindow();
  LoginWindow(const LoginWindow&) = delete;
  LoginWindow& operator=(const LoginWindow&) = delete;

  void show(const std::string& name);
  std::string T(std::string_view key) const { return tr.T(key); }

  void buildSignIn();
  void buildSignUp();
  void buildCode();
  void buildPasskeyWait();

  void refreshSuggestion();
  void applySuggestion();
  void onSignIn();
  void refreshSignUp();
  void onSignUp();
  void goSignUp(const std::string& text);
  void goSignIn(const std::string& text);
  // Applies the busy rule and the error table of a failed code request.
  void showRequestError(bool sign_up, const quarn::Error& err);

  void goCode(const std::string& address, const std::string& from);
  void onVerify();
  void onPasskeySignIn();
  void cancelPasskey();
  // Stops a running passkey sign-in (its result is then dropped).
  void stopPasskey();
};

// The line that shows the browser's comparison code.
std::string passkeyCodeLine(const i18n::Translator& tr, const std::string& code);
// A ceremony of `mode` on the current environment's web client, opened in the browser.
passkey::Flow passkeyFlow(const std::string& mode, std::shared_ptr<const passkey::API> api,
                          const std::string& lang);
// Starts xdg-open with the URL (no shell); reaped on a background task.
Status openPasskeyPage(const std::string& url);

}  // namespace quarn::ui
