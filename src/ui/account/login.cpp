/*
 * Runs the sign-in pages as one stack: e-mail sign-in, sign-up, the code page both of them lead
 * to, and the wait for a passkey in the browser. The e-mail roads ask for a code, verify it and
 * save the session; the passkey road gets its token from the ceremony and skips the code page.
 * Requests run as tasks whose results hold the LoginWindow record and check `closed` before using
 * its widgets. Widget handlers hold the record weakly instead. On success the session is saved
 * first, then the pages close, then `onDone` runs.
 */
#include "ui/account/login.hpp"

#include <chrono>

#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/image.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>

#include "api/account.hpp"
#include "api/client.hpp"
#include "api/error.hpp"
#include "assets/logo.hpp"
#include "config/environment.hpp"
#include "core/text.hpp"
#include "emailcheck/emailcheck.hpp"
#include "passkey/errors.hpp"
#include "passkey/hooks.hpp"
#include "passkey/jwt.hpp"
#include "signup/signup.hpp"
#include "ui/account/account_rules.hpp"
#include "ui/base/modal.hpp"
#include "ui/base/rules.hpp"
#include "ui/base/widgets.hpp"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;

// Bounds the requests for a code and for its verification. The passkey ceremony waits for the user
// and is not held to it.
constexpr auto kRequestDeadline = 30s;

// The pages' results are held by the records themselves, never by a window.
Liveness pagesAlive() {
  // Static, so it does not expire while the program runs and results are delivered even after a
  // window went. That is why each result has to check `closed` or its own context itself.
  static const std::shared_ptr<const int> alive = std::make_shared<int>(0);
  return alive;
}

// The common frame of the pages: logo, title and, if not empty, a subtitle. The title label is
// handed back because the code page changes its text on each visit.
std::pair<Gtk::Box*, Gtk::Label*> page(const std::string& title, const std::string& subtitle) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  box->add_css_class("quarn-root");
  box->set_margin_top(24);
  box->set_margin_bottom(24);
  box->set_margin_start(28);
  box->set_margin_end(28);
  box->set_valign(Gtk::Align::CENTER);
  // Null when the logo file cannot be found; the page then starts with its title.
  if (Gtk::Widget* logo = pageLogo(72)) {
    logo->set_halign(Gtk::Align::CENTER);
    logo->set_margin_bottom(4);
    box->append(*logo);
  }
  auto* t = textLabel(title, "quarn-dialog-title");
  t->set_halign(Gtk::Align::CENTER);
  box->append(*t);
  if (!subtitle.empty()) {
    auto* s = textLabel(subtitle, "quarn-subtitle");
    s->set_wrap(true);
    s->set_justify(Gtk::Justification::CENTER);
    box->append(*s);
  }
  return {box, t};
}

// Starts hidden so that an empty line takes no room; showErr() reveals it together with its text.
Gtk::Label* errorLabel() {
  auto* l = textLabel("", "quarn-error");
  l->set_wrap(true);
  l->set_justify(Gtk::Justification::CENTER);
  l->set_visible(false);
  return l;
}

void showErr(Gtk::Label* l, const std::string& text) {
  l->set_text(text);
  l->set_visible(true);
}

// The failure's text: the service's own message when it has one, else the translation.
std::string failureText(const i18n::Translator& tr, const AuthFailure& f) {
  return serverOr(f.message, tr.T(f.key));
}

// The address goes to xdg-open as one argument with no shell between, so characters such as & and
// ? reach it unchanged.
void spawnOpen(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                nullptr, nullptr);
}

// Stays hidden until a failed request says the website is the way on; see showRequestError().
Gtk::Button* webSignupButton(const i18n::Translator& tr) {
  auto* b = button(tr.T("auth.signupOnWebsite"), {"quarn-surface"});
  b->set_visible(false);
  // The same production page in every environment.
  b->signal_clicked().connect(
      [] { spawnOpen(config::ActiveBases().production.client + "signup"); });
  return b;
}

// An entry sends "activate" when Enter is pressed. This does not depend on the submit button being
// enabled, so the function passed in has to check for itself whether it may run.
void onEnter(Gtk::Entry* e, std::function<void()> fn) {
  e->signal_activate().connect(std::move(fn));
}

// The api::Error fields of a failure; empty and 0 for one that is not a service answer.
struct ServiceAnswer {
  int status = 0;
  std::string code, message;
};
ServiceAnswer answerOf(const quarn::Error& err) {
  if (const api::Error* e = api::Find(err)) return {e->Status, e->Code, e->Message};
  return {};
}

}  // namespace

Gtk::Box* question(const std::string& text, Gtk::Widget& button) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  row->set_halign(Gtk::Align::CENTER);
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->add_css_class("quarn-muted");
  row->append(*l);
  row->append(button);
  return row;
}

// The widget is managed, so the container it is appended to owns it. Callers must be ready for
// null.
Gtk::Widget* pageLogo(int height) {
  auto path = assets::LogoFullPath();
  if (!path) return nullptr;
  // An image rather than a picture: a picture's natural size is the file's, so it would
  // only shrink to the height when the page runs out of room.
  auto* img = Gtk::make_managed<Gtk::Image>();
  img->set(*path);
  img->set_pixel_size(height);
  img->set_size_request(-1, height);
  return img;
}

// The record holds a reference of its own on the root widget and gives it back here.
LoginWindow::~LoginWindow() {
  if (root != nullptr) g_object_unref(root->gobj());
}

// Switches the page and puts the cursor into its first field. The passkey page has no field, so
// the focus is left alone there.
void LoginWindow::show(const std::string& name) {
  stack->set_visible_child(name);
  if (name == "signin") email->grab_focus();
  if (name == "signup") first->grab_focus();
  if (name == "code") otp->grab_focus();
}

// A set pkCancel means a ceremony is running. It is emptied before the call, so a second stop
// coming from inside the cancel finds nothing to do.
void LoginWindow::stopPasskey() {
  if (!pkCancel) return;
  auto cancel = std::move(pkCancel);
  pkCancel = nullptr;
  cancel();
}

// --- Sign-in page ---

void LoginWindow::buildSignIn() {
  auto [box, title] = page(T("signin.title"), T("signin.subtitle"));
  (void)title;
  email = entry(T("login.email"), Gtk::InputPurpose::EMAIL);
  // Created without a text; refreshSuggestion() writes the label when the typed address looks
  // mistaken and hides the button otherwise.
  suggest = button("", {"flat", "quarn-signin"});
  suggest->set_halign(Gtk::Align::START);
  suggest->set_visible(false);
  inErr = errorLabel();
  inOffer = button(T("signup.title"), {"quarn-surface"});
  inOffer->set_visible(false);
  inWeb = webSignupButton(tr);
  inButton = button(T("login.send"), {"quarn-primary"});
  inPasskey = button(T("passkey.signIn"), {"quarn-surface"});
  auto* toSignUp = linkButton(T("signup.title"));
  auto* cancel = linkButton(T("action.cancel"));
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{
           email, suggest, inErr, inOffer, inWeb, inButton, inPasskey,
           question(T("signin.noAccount"), *toSignUp), cancel}) {
    box->append(*w);
  }
  stack->add(*box, "signin");

  // The handlers live inside widgets that the record holds through its root. A shared reference in
  // them would keep the record alive for good, so they lock a weak one on each call.
  std::weak_ptr<LoginWindow> weak = weak_from_this();
  // Turns a member function into a handler that does nothing once the record is gone.
  auto with = [weak](void (LoginWindow::*fn)()) {
    return [weak, fn] {
      if (auto self = weak.lock()) (self.get()->*fn)();
    };
  };
  suggest->signal_clicked().connect(with(&LoginWindow::applySuggestion));
  // The typed address goes along, so the user need not enter it again on the other page.
  inOffer->signal_clicked().connect([weak] {
    if (auto self = weak.lock()) self->goSignUp(self->email->get_text());
  });
  toSignUp->signal_clicked().connect([weak] {
    if (auto self = weak.lock()) self->goSignUp(self->email->get_text());
  });
  inButton->signal_clicked().connect(with(&LoginWindow::onSignIn));
  inPasskey->signal_clicked().connect(with(&LoginWindow::onPasskeySignIn));
  cancel->signal_clicked().connect([weak] {
    if (auto self = weak.lock()) self->close();
  });
  onEnter(email, with(&LoginWindow::onSignIn));
  // The error and its offers belong to the address that was sent. Once the text changes they no
  // longer apply and are hidden.
  email->signal_changed().connect([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->refreshSuggestion();
    for (Gtk::Widget* w :
         {static_cast<Gtk::Widget*>(self->inErr), static_cast<Gtk::Widget*>(self->inOffer),
          static_cast<Gtk::Widget*>(self->inWeb)}) {
      w->set_visible(false);
    }
  });
}

void LoginWindow::refreshSuggestion() {
  emailcheck::Suggestion s = emailcheck::Suggest(email->get_text().raw());
  if (s.found) {
    std::string text = T("login.email.suggest");
    const std::string domain = emailcheck::Isolate(s.domain);
    // 8 is the length of "{domain}". The search goes on behind the inserted text: with a
    // placeholder at 13 and a domain of 9 bytes the next look starts at 22, so the domain itself
    // is not searched.
    for (size_t at = text.find("{domain}"); at != std::string::npos;
         at = text.find("{domain}", at + domain.size())) {
      text.replace(at, 8, domain);
    }
    suggest->set_label(text);
  }
  suggest->set_visible(s.found);
}

void LoginWindow::applySuggestion() {
  // Worked out again from the current text instead of being remembered, so it matches what the
  // field holds now.
  emailcheck::Suggestion s = emailcheck::Suggest(email->get_text().raw());
  if (s.found) {
    email->set_text(s.address);
    // -1 puts the cursor at the end, ready to type on.
    email->set_position(-1);
  }
  refreshSuggestion();
}

void LoginWindow::onSignIn() {
  // Enter in the field gets here even while the button is disabled, so the flag is what stops a
  // second request.
  if (inPending) return;
  const std::string text = email->get_text();
  if (!emailcheck::Valid(text)) {
    showErr(inErr, T("login.email.invalid"));
    return;
  }
  // The normalized form is sent and carried to the code page, while the field keeps what was
  // typed. The later verification so uses the same address as this request.
  const std::string address = emailcheck::Normalize(text);
  inPending = true;
  inButton->set_sensitive(false);
  const std::string base = config::Env().APIBaseURL(), lang = tr.Lang();
  // The client gets an empty token, as there is no session yet. The task has copies of all it
  // needs and does not touch the widgets.
  RunTask<void>(
      pagesAlive(),
      [base, address, lang]() -> Status {
        return api::New(base, "").Login(TaskContext().WithTimeout(kRequestDeadline), address, lang);
      },
      [self = shared_from_this(), address](Status st) {
        if (self->closed) return;
        self->inPending = false;
        self->inButton->set_sensitive(true);
        // Success means that the code was asked for, not that the user is signed in. The page's
        // name goes along so a cancel on the code page returns here.
        if (st) {
          self->goCode(address, "signin");
          return;
        }
        self->showRequestError(false, st.error());
      });
}

// Shared by both forms: `sign_up` picks the set of widgets. The failure decides the text and
// whether the button to the other form or to the website appears beside it.
void LoginWindow::showRequestError(bool sign_up, const quarn::Error& err) {
  const ServiceAnswer a = answerOf(err);
  AuthFailure f = authFailure(sign_up ? AuthForm::SignUp : AuthForm::SignIn,
                              static_cast<int>(api::AuthBusy(err)), a.code, a.message);
  Gtk::Label* line = sign_up ? upErr : inErr;
  showErr(line, failureText(tr, f));
  // These two are revealed but not hidden here; a change in the form hides them again.
  if (f.offer) (sign_up ? upOffer : inOffer)->set_visible(true);
  if (f.web) (sign_up ? upWeb : inWeb)->set_visible(true);
}

// --- Sign-up page ---

void LoginWindow::buildSignUp() {
  auto [box, title] = page(T("signup.title"), "");
  (void)title;
  first = entry(T("signup.firstName"), Gtk::InputPurpose::NAME);
  last = entry(T("signup.lastName"), Gtk::InputPurpose::NAME);
  nameHint = textLabel(T("signup.nameHint"), "quarn-muted");
  nameHint->set_wrap(true);
  nameHint->set_halign(Gtk::Align::START);
  nameHint->set_xalign(0);
  nameHint->set_visible(false);
  upEmail = entry(T("signup.email"), Gtk::InputPurpose::EMAIL);

  auto* termsRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  agree = Gtk::make_managed<Gtk::CheckButton>();
  agree->set_valign(Gtk::Align::START);
  const config::EnvironmentStore& env = config::Env();
  auto* terms = Gtk::make_managed<Gtk::Label>();
  // The one label built from markup; TermsMarkup escapes every text it is given.
  terms->set_markup(signup::TermsMarkup(T("signup.terms"), T("signup.termsLink"),
                                        env.WebURL("terms", tr.Lang()), T("signup.privacyLink"),
                                        env.WebURL("privacy", tr.Lang())));
  terms->set_wrap(true);
  terms->set_halign(Gtk::Align::START);
  terms->set_xalign(0);
  terms->set_hexpand(true);
  // Returning true tells GTK the link is handled, so it does not open it a second time. The final
  // false connects this ahead of the default handler.
  terms->signal_activate_link().connect(
      [](const Glib::ustring& uri) {
        spawnOpen(uri);
        return true;
      },
      false);
  termsRow->append(*agree);
  termsRow->append(*terms);

  upErr = errorLabel();
  upOffer = button(T("signin.title"), {"quarn-surface"});
  upOffer->set_visible(false);
  upWeb = webSignupButton(tr);
  upButton = button(T("signup.submit"), {"quarn-primary"});
  // Disabled until refreshSignUp() finds the form complete.
  upButton->set_sensitive(false);
  auto* toSignIn = linkButton(T("signin.title"));
  auto* cancel = linkButton(T("action.cancel"));
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{
           first, last, nameHint, upEmail, termsRow, upErr, upOffer, upWeb, upButton,
           question(T("signup.haveAccount"), *toSignIn), cancel}) {
    box->append(*w);
  }
  stack->add(*box, "signup");

  std::weak_ptr<LoginWindow> weak = weak_from_this();
  // One handler for the three fields and the checkbox: it drops the last failure, then works out
  // the hint and the button anew.
  auto changed = [weak] {
    auto self = weak.lock();
    if (!self) return;
    for (Gtk::Widget* w :
         {static_cast<Gtk::Widget*>(self->upErr), static_cast<Gtk::Widget*>(self->upOffer),
          static_cast<Gtk::Widget*>(self->upWeb)}) {
      w->set_visible(false);
    }
    self->refreshSignUp();
  };
  for (Gtk::Entry* e : {first, last, upEmail}) e->signal_changed().connect(changed);
  agree->signal_toggled().connect(changed);
  auto submit = [weak] {
    if (auto self = weak.lock()) self->onSignUp();
  };
  upButton->signal_clicked().connect(submit);
  onEnter(upEmail, submit);
  // The counterpart of the sign-in page's offer, shown when a failure points to the other form. It
  // takes the address along too.
  upOffer->signal_clicked().connect([weak] {
    if (auto self = weak.lock()) self->goSignIn(self->upEmail->get_text());
  });
  toSignIn->signal_clicked().connect([weak] {
    if (auto self = weak.lock()) self->goSignIn(self->upEmail->get_text());
  });
  cancel->signal_clicked().connect([weak] {
    if (auto self = weak.lock()) self->close();
  });
}

// Works out the hint and the button from the current fields, with no state of its own, so it may
// be called at any time.
void LoginWindow::refreshSignUp() {
  const std::string f = first->get_text(), l = last->get_text(), e = upEmail->get_text();
  nameHint->set_visible(signup::ShowNameHint(f, l));
  upButton->set_sensitive(signup::CanSubmit(f, l, e, agree->get_active()));
}

void LoginWindow::onSignUp() {
  const std::string f = first->get_text(), l = last->get_text(), e = upEmail->get_text();
  // Checked again although the button follows the same rule, because Enter in the e-mail field
  // gets past a disabled button.
  if (!signup::CanSubmit(f, l, e, agree->get_active())) return;
  const std::string address = emailcheck::Normalize(e), name = signup::FullName(f, l);
  upButton->set_sensitive(false);
  const std::string base = config::Env().APIBaseURL(), lang = tr.Lang();
  RunTask<void>(
      pagesAlive(),
      [base, address, name, lang]() -> Status {
        return api::New(base, "").Signup(TaskContext().WithTimeout(kRequestDeadline), address, name,
                                         lang);
      },
      [self = shared_from_this(), address](Status st) {
        if (self->closed) return;
        // Runs the rule instead of just enabling the button: the fields may have been emptied or
        // the box unticked while the request ran.
        self->refreshSignUp();
        if (st) {
          self->goCode(address, "signup");
          return;
        }
        self->showRequestError(true, st.error());
      });
}

void LoginWindow::goSignUp(const std::string& text) {
  if (upEmail->get_text().empty() || !core::TrimSpace(text).empty())
    upEmail->set_text(std::string(core::TrimSpace(text)));
  upErr->set_visible(false);
  upOffer->set_visible(false);
  show("signup");
}

void LoginWindow::goSignIn(const std::string& text) {
  // Blank text leaves the sign-in address as it was.
  if (auto t = core::TrimSpace(text); !t.empty()) email->set_text(std::string(t));
  inErr->set_visible(false);
  inOffer->set_visible(false);
  show("signin");
}

// --- Code page ---

void LoginWindow::buildCode() {
  // Both texts are empty because this page serves two roads; goCode() writes the title and the
  // address before showing it.
  auto [box, title] = page("", "");
  codeTitle = title;
  codeTo = textLabel("", "quarn-subtitle");
  codeTo->set_wrap(true);
  codeTo->set_justify(Gtk::Justification::CENTER);
  otp = entry(T("login.otp"), Gtk::InputPurpose::DIGITS);
  codeErr = errorLabel();
  verify = button(T("login.verify"), {"quarn-primary"});
  auto* cancel = linkButton(T("action.cancel"));
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{codeTo, otp, codeErr, verify, cancel})
    box->append(*w);
  stack->add(*box, "code");

  std::weak_ptr<LoginWindow> weak = weak_from_this();
  auto run = [weak] {
    if (auto self = weak.lock()) self->onVerify();
  };
  verify->signal_clicked().connect(run);
  onEnter(otp, run);
  // Goes back one page instead of closing. The typed code is dropped because the next visit may be
  // for another address.
  cancel->signal_clicked().connect([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->otp->set_text("");
    self->codeErr->set_visible(false);
    self->show(self->codeFrom);
  });
}

// Sets the page up for one address and remembers where to return to. `codeFor` is what onVerify()
// sends with the code, so this has to run before the page is shown.
void LoginWindow::goCode(const std::string& address, const std::string& from) {
  codeFor = address;
  codeFrom = from;
  codeTitle->set_text(T(from == "signup" ? "signup.title" : "signin.title"));
  codeTo->set_text(ltrIsolate(address));
  otp->set_text("");
  codeErr->set_visible(false);
  show("code");
}

void LoginWindow::onVerify() {
  // A pasted code may carry spaces around it. A blank field does nothing and shows no error.
  const std::string code(core::TrimSpace(otp->get_text().raw()));
  if (code.empty()) return;
  verify->set_sensitive(false);
  // The address is copied with the request. `codeFor` can change if the user goes back and asks
  // for another code, and the session must be saved under the address this code was for.
  const std::string base = config::Env().APIBaseURL(), address = codeFor;
  RunTask<api::VerifyOtpResult>(
      pagesAlive(),
      [base, address, code] {
        return api::New(base, "").VerifyOTP(TaskContext().WithTimeout(kRequestDeadline), address,
                                            code);
      },
      [self = shared_from_this(), address](Result<api::VerifyOtpResult> r) {
        if (self->closed) return;
        self->verify->set_sensitive(true);
        // An answer with an empty token is treated as a failure, though the request itself went
        // through.
        if (r && !r->Token.empty()) {
          // If the session cannot be saved, the page stays open with an error and `onDone` does
          // not run, so the callers do not take the user for signed in.
          if (!self->sess->Save(r->Token, address)) {
            showErr(self->codeErr, self->T("login.err.generic"));
            return;
          }
          // The session is already saved here, so `onDone` finds the user signed in and the pages
          // closed. The passkey offer comes after it, and not at all when the caller turned it
          // off.
          self->close();
          if (self->onDone) self->onDone();
          if (self->offerPasskey && self->passkeyOffer) self->passkeyOffer(address);
          return;
        }
        // A success without a token carries no error to read, so empty fields stand in and
        // verifyFailure() picks the text from those.
        ServiceAnswer a = r ? ServiceAnswer{} : answerOf(r.error());
        showErr(self->codeErr, failureText(self->tr, verifyFailure(a.code, a.message)));
      });
}

// --- Passkey page ---

void LoginWindow::buildPasskeyWait() {
  auto [box, title] = page(T("passkey.signIn"), "");
  (void)title;
  auto* wait = textLabel(T("passkey.browserWait"), "quarn-subtitle");
  wait->set_wrap(true);
  wait->set_justify(Gtk::Justification::CENTER);
  pkCode = textLabel("", "quarn-dialog-title");
  pkCode->set_wrap(true);
  pkCode->set_justify(Gtk::Justification::CENTER);
  // Hidden until the ceremony reports a code; until then the spinner and the waiting text are all
  // there is.
  pkCode->set_visible(false);
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->set_halign(Gtk::Align::CENTER);
  spinner->start();
  auto* cancel = linkButton(T("action.cancel"));
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{wait, pkCode, spinner, cancel})
    box->append(*w);
  stack->add(*box, "passkey");
  std::weak_ptr<LoginWindow> weak = weak_from_this();
  cancel->signal_clicked().connect([weak] {
    if (auto self = weak.lock()) self->cancelPasskey();
  });
}

void LoginWindow::onPasskeySignIn() {
  // One ceremony at a time, and none beside a pending e-mail request, since both would end by
  // moving the user to another page.
  if (pkCancel || inPending) return;
  for (Gtk::Widget* w : {static_cast<Gtk::Widget*>(inErr), static_cast<Gtk::Widget*>(inOffer),
                         static_cast<Gtk::Widget*>(inWeb)}) {
    w->set_visible(false);
  }
  // Copies of this context share one cancel state: cancelling through pkCancel is seen by the
  // task, by the code's idle call and by the result.
  Context ctx = TaskContext().WithCancel();
  pkCancel = [ctx] { ctx.Cancel(); };
  // Hides the code of an earlier try before the page shows again.
  pkCode->set_visible(false);
  show("passkey");

  api::Client client = api::New(config::Env().APIBaseURL(), "");
  passkey::Flow flow = passkeyFlow(std::string(passkey::kLogin),
                                   std::make_shared<passkey::LoginAPI>(client), tr.Lang());
  // Runs on the ceremony's task: only a weak reference crosses, and it is used on the
  // GTK thread.
  std::weak_ptr<LoginWindow> weak = weak_from_this();
  flow.OnCode = [weak, ctx](const std::string& code) {
    PostIdle(pagesAlive(), [weak, ctx, code] {
      auto self = weak.lock();
      // The code is posted to the GTK thread and may arrive after a cancel or after the end; it is
      // dropped then.
      if (!self || ctx.Done()) return;
      self->pkCode->set_text(passkeyCodeLine(self->tr, code));
      self->pkCode->set_visible(true);
    });
  };
  RunTask<std::string>(
      pagesAlive(), [flow, ctx] { return flow.Run(ctx); },
      [self = shared_from_this(), ctx](Result<std::string> r) {
        // A cancelled ceremony has already been dealt with by whoever cancelled it. Leaving here
        // also leaves pkCancel alone, which by now may belong to a newer ceremony.
        if (ctx.Done()) return;
        self->pkCancel = nullptr;
        // Cancelled even though it has finished, so that a code still waiting in the idle queue is
        // not shown.
        ctx.Cancel();
        // The user was in the browser, so the window comes forward before the outcome is shown.
        if (self->present) self->present();
        // Stands for the case where the token came but could not be saved; a failed ceremony
        // replaces it with its own error.
        quarn::Error err("session not saved");
        if (r) {
          // The ceremony returns a token without a separate address, so the address is read out of
          // the token. If that fails the session is saved with an empty one.
          auto email = passkey::EmailFromJWT(*r);
          if (self->sess->Save(*r, email ? *email : "")) {
            // The same order as after a code, but with no passkey offer: the user has just signed
            // in with one.
            self->close();
            if (self->onDone) self->onDone();
            return;
          }
        } else {
          err = r.error();
        }
        self->show("signin");
        const ServiceAnswer a = answerOf(err);
        std::optional<AuthFailure> f =
            passkeySignInFailure(err.Is(passkey::kCancelled), a.status, a.code, a.message);
        // No failure means nothing to say: the sign-in page comes back without an error line.
        if (f) showErr(self->inErr, failureText(self->tr, *f));
      });
}

// The context is cancelled first, so the ceremony's late result finds it done and does not change
// the page again.
void LoginWindow::cancelPasskey() {
  stopPasskey();
  show("signin");
}

std::string passkeyCodeLine(const i18n::Translator& tr, const std::string& code) {
  return fillPlaceholder(tr.T("passkey.browserCode"), ltrIsolate(code));
}

// Fills in what is common to the ceremonies; the caller adds OnCode itself if it wants to show the
// code. `mode` and `api` have to match, as in onPasskeySignIn(), where kLogin goes with a
// LoginAPI.
passkey::Flow passkeyFlow(const std::string& mode, std::shared_ptr<const passkey::API> api,
                          const std::string& lang) {
  passkey::Flow f;
  f.Mode = mode;
  f.API = std::move(api);
  // The QA web client for QA, else production's.
  f.ClientBase = config::Env().ClientBaseURL();
  f.Lang = lang;
  f.Open = openPasskeyPage;
  return f;
}

Status openPasskeyPage(const std::string& url) { return passkey::OpenPage(url); }

}  // namespace quarn::ui
