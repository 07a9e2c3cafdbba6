/*
 * Builds the sign-in pages and puts them either into a place inside the main window or into a
 * dialog window of their own. Both routes get a fresh LoginWindow from build(), give it a close
 * function that fits where it is shown, and then select the first page. For the embedded route,
 * page_ and login_ track the current set, so that a newer one can replace it and a late close of
 * an older one leaves the newer in place.
 */
#include "ui/account/signinpages.hpp"

#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>
#include <gtkmm/window.h>

#include "ui/account/passkeyoffer.hpp"
#include "ui/base/modal.hpp"

namespace quarn::ui {

SignInPages::SignInPages(const i18n::Translator& tr, const config::Config& cfg,
                         std::shared_ptr<session::Store> sess, Liveness alive, Gtk::Window& window,
                         Place place, PasskeyOffer& passkeys, std::function<void()> present)
    : tr_(tr),
      cfg_(cfg),
      sess_(std::move(sess)),
      alive_(std::move(alive)),
      window_(window),
      place_(std::move(place)),
      passkeys_(passkeys),
      present_(std::move(present)) {}

std::shared_ptr<LoginWindow> SignInPages::build(bool offerPasskey, std::function<void()> onDone) {
  auto lw = std::make_shared<LoginWindow>(tr_);
  lw->cfg = cfg_;
  lw->sess = sess_;
  lw->onDone = std::move(onDone);
  lw->offerPasskey = offerPasskey;
  Liveness a = alive_;
  // The record can outlive the main window, so the callbacks that use this object check the
  // liveness token first.
  lw->passkeyOffer = [this, a](const std::string& email) {
    if (!a.expired()) passkeys_.offer(email);
  };
  lw->present = [this, a] {
    if (!a.expired()) present_();
  };
  lw->stack = Gtk::make_managed<Gtk::Stack>();
  lw->stack->set_transition_type(Gtk::StackTransitionType::CROSSFADE);
  lw->buildSignIn();
  lw->buildSignUp();
  lw->buildCode();
  lw->buildPasskeyWait();

  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  // The pages never scroll sideways; one taller than the space gets a vertical scrollbar.
  scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroll->set_hexpand(true);
  scroll->set_vexpand(true);
  scroll->set_child(*lw->stack);
  // This reference keeps the widget valid after its container drops it, since late results may
  // still touch the page's widgets.
  g_object_ref(scroll->gobj());
  lw->root = scroll;
  return lw;
}

void SignInPages::show(AuthStep step, bool offerPasskey, std::function<void()> onDone) {
  AssertGtkThread("showAuth");
  std::shared_ptr<LoginWindow> lw = build(offerPasskey, std::move(onDone));
  Gtk::Widget* scroll = lw->root;
  if (page_ != nullptr) place_.remove(*page_);
  // When the place does not take the pages, they open in their own window and page_ and login_ are
  // not set to them.
  if (!place_.show(*scroll)) {
    ownWindow(window_, lw);
    lw->show(step == AuthStep::SignUp ? "signup" : "signin");
    return;
  }
  if (login_) {
    // Marked closed before the passkey flow is stopped, so a result arriving from then on is
    // already dropped.
    login_->closed = true;
    login_->stopPasskey();
  }
  page_ = scroll;
  login_ = lw;
  // The close function is stored in the record itself; a shared pointer captured there would form
  // a cycle and keep the record alive forever.
  std::weak_ptr<LoginWindow> weak = lw;
  // The record outlives the window when a late result holds it; then nothing is left to
  // put back.
  lw->close = [this, a = alive_, weak, scroll] {
    if (auto self = weak.lock()) {
      self->closed = true;
      self->stopPasskey();
    }
    if (a.expired()) return;
    place_.main();
    // False when another set of pages has taken over since; that set then stays shown and owned.
    if (page_ == scroll) {
      place_.remove(*scroll);
      page_ = nullptr;
      login_.reset();
    }
  };
  lw->show(step == AuthStep::SignUp ? "signup" : "signin");
}

void SignInPages::showOver(Gtk::Window& parent, AuthStep step, bool offerPasskey,
                           std::function<void()> onDone) {
  AssertGtkThread("showAuth");
  std::shared_ptr<LoginWindow> lw = build(offerPasskey, std::move(onDone));
  ownWindow(parent, lw);
  lw->show(step == AuthStep::SignUp ? "signup" : "signin");
}

void SignInPages::ownWindow(Gtk::Window& parent, const std::shared_ptr<LoginWindow>& lw) {
  Gtk::Window* win = newDialogWindow(parent, "Quarn", 400, 600);
  win->set_child(*lw->root);
  // Closed by the window manager, the window is gone but a running passkey sign-in
  // still ends in a saved session.
  auto gone = std::make_shared<bool>(false);
  // The window's handler holds the record for as long as the window lives.
  win->signal_hide().connect([gone, lw] { *gone = true; });
  std::weak_ptr<LoginWindow> weak = lw;
  lw->close = [weak, win, gone] {
    if (auto self = weak.lock()) self->closed = true;
    // Skips the close when the window has already been hidden, as the pointer may no longer be
    // valid by then.
    if (!*gone) win->close();
  };
  win->present();
}

}  // namespace quarn::ui
