/*
 * Shows the contact form, sends it to the service and swaps the form's content for a success text
 * or a sign-in offer. ContactForm lives on and opens windows; each open window has its own
 * ContactWindow record with the widgets. What the user typed travels as a ContactDraft, so it
 * survives the detour through the sign-in pages and fills the next window. The record may outlive
 * its window while a request runs, which is why results look at `gone` before they touch a widget.
 */
#include "ui/account/contactform.hpp"

#include <chrono>

#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>

#include "api/account.hpp"
#include "api/client.hpp"
#include "api/error.hpp"
#include "core/text.hpp"
#include "ui/account/account_rules.hpp"
#include "ui/account/accountcontroller.hpp"
#include "ui/account/login.hpp"
#include "ui/account/signinpages.hpp"
#include "ui/base/host.hpp"
#include "ui/base/modal.hpp"
#include "ui/base/widgets.hpp"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;

}  // namespace

// One contact window. The request's result holds it; once the window was closed the
// result changes nothing.
struct ContactWindow : std::enable_shared_from_this<ContactWindow> {
  explicit ContactWindow(i18n::Translator t) : tr(std::move(t)) {}
  // The widget pointers here do not own anything: the widgets belong to the window and go with it.
  Gtk::Window* win = nullptr;
  i18n::Translator tr;
  ContactForm* owner = nullptr;
  Gtk::Box* header = nullptr;
  Gtk::Entry *name = nullptr, *email = nullptr, *company = nullptr, *team = nullptr;
  Gtk::TextView* message = nullptr;
  Gtk::Label* errLbl = nullptr;
  Gtk::Button* submit = nullptr;
  Gtk::Box* form = nullptr;
  bool gone = false;  // the window was hidden (and is deleted)

  // Reads the live widgets, so it must run before clearForm() takes them out of the form.
  ContactDraft draft() const {
    return {name->get_text(), email->get_text(), company->get_text(), team->get_text(),
            message->get_buffer()->get_text()};
  }
  // Removing a managed widget ends it, so the entries, the error line and the submit button must
  // not be used afterwards. Centring suits the short text that replaces the form.
  void clearForm() {
    while (Gtk::Widget* c = form->get_first_child()) form->remove(*c);
    form->set_valign(Gtk::Align::CENTER);
    form->set_vexpand(true);
  }
  Gtk::Label* add(const std::string& text, const char* css) {
    auto* l = Gtk::make_managed<Gtk::Label>(text);
    l->add_css_class(css);
    l->set_wrap(true);
    l->set_justify(Gtk::Justification::CENTER);
    form->append(*l);
    return l;
  }
  Gtk::Button* addButton(const std::string& text, std::initializer_list<const char*> classes) {
    auto* b = Gtk::make_managed<Gtk::Button>(text);
    for (const char* c : classes) b->add_css_class(c);
    form->append(*b);
    return b;
  }
  void onSubmit();
  void showSignedOut();
  void showSuccess();
};

// Checks the draft, locks the button and sends. A failed check leaves the form as it is with the
// error line shown; a failed request unlocks the button for another try.
void ContactWindow::onSubmit() {
  errLbl->set_visible(false);
  ContactDraft d = draft();
  // A view into d.message, so `d` has to stay alive and unchanged while it is used.
  const std::string_view msg = core::TrimSpace(d.message);
  // The check answers with a translation key, and an empty key means the form may be sent. The
  // fields are trimmed first, so a name of three spaces is checked as an empty one.
  if (std::string key = contactFormError(core::TrimSpace(d.name), core::TrimSpace(d.email),
                                         api::ContactLongEnough(msg));
      !key.empty()) {
    errLbl->set_text(tr.T(key));
    errLbl->set_visible(true);
    return;
  }
  // Stays off while the request runs, so a second click cannot send the message twice.
  submit->set_sensitive(false);
  submit->set_label(tr.T("contact.submitting"));
  auto body = contactBody(d, tr.Lang());
  // Copied here on the GTK thread; the task works on its own values and does not reach into the
  // owner.
  const std::string base = owner->own_.env.APIBaseURL(), token = owner->own_.sess->Token(),
                    lang = tr.Lang();
  RunTask<void>(
      owner->own_.alive,
      [base, token, body, lang]() -> Status {
        return api::New(base, token).SubmitContact(TaskContext().WithTimeout(30s), body, lang);
      },
      [self = shared_from_this()](Status st) {
        // `self` keeps the record alive but not its widgets, so nothing below may run once the
        // window was hidden.
        if (self->gone) return;
        if (st) {
          self->showSuccess();
          return;
        }
        self->submit->set_sensitive(true);
        self->submit->set_label(self->tr.T("contact.submit"));
        // Null when the failure is no answer of the service, for example a lost connection; status
        // 0 with empty texts then stands for it.
        const api::Error* e = api::Find(st.error());
        ContactFailure f = e != nullptr ? contactFailure(e->Status, e->Code, e->Message)
                                        : contactFailure(0, "", "");
        // The sign-in offer replaces the form along with its error line, so the code below must
        // not run after it.
        if (f.signedOut) {
          self->showSignedOut();
          return;
        }
        // The service's own message comes first; the translation for the key fills in when there
        // is none.
        self->errLbl->set_text(serverOr(f.message, self->tr.T(f.key)));
        self->errLbl->set_visible(true);
      });
}

// Puts the sign-in offer in the form's place. The draft is taken on the first line because
// clearing the form ends the entries it is read from.
void ContactWindow::showSignedOut() {
  ContactDraft d = draft();
  clearForm();
  add(tr.T("contact.signInRequired"), "quarn-subtitle");
  auto* signIn = addButton(tr.T("login.signin"), {"quarn-primary"});
  signIn->set_margin_top(12);
  auto* web = addButton(tr.T("contact.openWebsite"), {"flat", "quarn-signin"});
  auto* cancel = addButton(tr.T("action.cancel"), {"flat", "quarn-signin"});
  ContactForm* o = owner;
  Gtk::Window* w = win;
  // Holds the draft by value, since the record and its entries may be gone by the time the sign-in
  // ends. The owner outlives the window, so after the sign-in it can open a new form with the same
  // texts.
  signIn->signal_clicked().connect([o, w, d] {
    w->close();
    o->peers_.pages.signInNoOffer([o, d] {
      o->screen_.refreshUi();
      o->peers_.account.sync(false, {});
      o->show(d);
    });
  });
  web->signal_clicked().connect([o, w] {
    o->openURL_(o->own_.env.WebURL("contact", o->own_.tr.Lang()));
    w->close();
  });
  cancel->signal_clicked().connect([w] { w->close(); });
}

// Hides the header too, so the thanks stand alone in the window.
void ContactWindow::showSuccess() {
  header->set_visible(false);
  clearForm();
  add(tr.T("contact.successTitle"), "quarn-title");
  add(tr.T("contact.successText"), "quarn-subtitle");
  auto* close = addButton(tr.T("common.close"), {"quarn-primary"});
  close->set_margin_top(12);
  Gtk::Window* w = win;
  close->signal_clicked().connect([w] { w->close(); });
}

ContactForm::ContactForm(WindowHost& screen, WindowOwners own,
                         std::function<void(const std::string&)> openURL, Peers peers)
    : screen_(screen), own_(std::move(own)), openURL_(std::move(openURL)), peers_(peers) {}

void ContactForm::show(const ContactDraft& draft) {
  AssertGtkThread("showContact");
  // Shared between the window's hide handler and a running request, whichever ends last.
  auto cw = std::make_shared<ContactWindow>(own_.tr);
  cw->owner = this;
  cw->win = newDialogWindow(screen_.window(), own_.tr.T("contact.title"), 440, 680);
  cw->win->signal_hide().connect([cw] {
    // The handler holds the record until the window goes; the request's result holds it
    // after that.
    cw->gone = true;
  });

  auto* root = dialogBox(14);
  cw->header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
  cw->header->set_margin_bottom(4);
  // There may be no logo to show; the header then starts with the title.
  if (Gtk::Widget* logo = pageLogo(72)) {
    logo->set_halign(Gtk::Align::CENTER);
    cw->header->append(*logo);
  }
  for (auto [key, css] : {std::pair{"contact.title", "quarn-title"},
                          std::pair{"contact.subtitle", "quarn-subtitle"}}) {
    auto* l = Gtk::make_managed<Gtk::Label>(own_.tr.T(key));
    l->add_css_class(css);
    l->set_wrap(true);
    l->set_justify(Gtk::Justification::CENTER);
    cw->header->append(*l);
  }
  root->append(*cw->header);

  cw->form = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  cw->name = entry(own_.tr.T("contact.name"));
  cw->email = entry(own_.tr.T("contact.email"));
  cw->company = entry(own_.tr.T("contact.company"));
  cw->team = entry(own_.tr.T("contact.teamSize"));
  for (Gtk::Entry* e : {cw->name, cw->email, cw->company, cw->team}) cw->form->append(*e);
  cw->form->append(*formLabel(own_.tr.T("contact.message"), false));
  cw->message = Gtk::make_managed<Gtk::TextView>();
  cw->message->set_wrap_mode(Gtk::WrapMode::WORD_CHAR);
  cw->message->add_css_class("quarn-input");
  cw->message->set_size_request(-1, 120);
  auto* msgScroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  msgScroll->set_size_request(-1, 120);
  msgScroll->set_child(*cw->message);
  cw->form->append(*msgScroll);
  cw->form->append(*formLabel(own_.tr.T("contact.messageHint"), true));
  cw->errLbl = Gtk::make_managed<Gtk::Label>();
  cw->errLbl->add_css_class("quarn-error");
  cw->errLbl->set_wrap(true);
  cw->errLbl->set_visible(false);
  cw->form->append(*cw->errLbl);
  cw->submit = cw->addButton(own_.tr.T("contact.submit"), {"quarn-primary"});
  auto* cancel = cw->addButton(own_.tr.T("action.cancel"), {"flat", "quarn-signin"});
  // The button's handler holds the record weakly, so a click alone does not decide how long it
  // lives.
  std::weak_ptr<ContactWindow> weak = cw;
  cw->submit->signal_clicked().connect([weak] {
    if (auto self = weak.lock()) self->onSubmit();
  });
  Gtk::Window* w = cw->win;
  cancel->signal_clicked().connect([w] { w->close(); });

  auto* formScroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  // Scrolls up and down but not sideways, so the wrapping labels break at the window's width.
  formScroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  formScroll->set_vexpand(true);
  formScroll->set_child(*cw->form);
  root->append(*formScroll);
  cw->win->set_child(*root);

  // The draft goes into the entries even when signed out, because showSignedOut() reads it back
  // from them. With the two steps swapped, the texts would be lost on the way to the sign-in.
  cw->name->set_text(draft.name);
  cw->email->set_text(draft.email);
  cw->company->set_text(draft.company);
  cw->team->set_text(draft.team);
  cw->message->get_buffer()->set_text(draft.message);
  // The session's address is a default: an address already in the draft is kept.
  if (cw->email->get_text().empty()) cw->email->set_text(own_.sess->Email());
  if (!own_.sess->IsLoggedIn()) cw->showSignedOut();
  screen_.trackWindow(cw->win);
  cw->win->present();
}

}  // namespace quarn::ui
