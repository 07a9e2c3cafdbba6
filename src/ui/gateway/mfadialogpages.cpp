/*
 * Builds the dialog's window and its ten pages once, then switches between them by name in a stack
 * instead of rebuilding them. build() makes the window, calls a builder for each page, connects
 * the close handler, picks the first page from a snapshot and starts a one-second ticker. The
 * builders share small helpers for labels, entries and buttons, and they store the widgets that
 * change later in members. Those members are null until build() has run, so routing, the clock and
 * the steps must come after it. Buttons and entries hold no logic of their own: they call the step
 * methods, which read the same members.
 */
#include "ui/gateway/mfadialogwindow.hpp"

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/picture.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>

#include "gateway/codeentry.hpp"
#include "ui/base/deps.hpp"
#include "ui/base/modal.hpp"
#include "ui/base/rules.hpp"
#include "ui/gateway/gateway_rules.hpp"
#include "ui/gateway/mfacontroller.hpp"
#include "ui/gateway/reclaimflow.hpp"
#include "ui/gateway/transfer.hpp"

namespace quarn::ui {
namespace {

namespace page = mfapage;
using gateway::Phase;

}  // namespace

// Makes the common frame of a page: margins, the dialog title and, unless stepKey is null, a fixed
// step line. The add and digits pages pass no key and append their own step label, because they
// keep a pointer to it.
Gtk::Box* MfaDialogWindow::page0(const char* stepKey) {
  // Managed widgets are freed with the container that takes them in. The raw pointers kept in
  // members are therefore valid only as long as the window is.
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
  box->set_margin_top(22);
  box->set_margin_bottom(16);
  box->set_margin_start(24);
  box->set_margin_end(24);
  auto* title = Gtk::make_managed<Gtk::Label>(T("mfa.dialogTitle"));
  title->add_css_class("quarn-dialog-title");
  title->set_halign(Gtk::Align::START);
  box->append(*title);
  if (stepKey != nullptr) {
    auto* step = Gtk::make_managed<Gtk::Label>(T(stepKey));
    step->add_css_class("quarn-mfa-step");
    step->set_wrap(true);
    step->set_halign(Gtk::Align::START);
    box->append(*step);
  }
  return box;
}

// The body style is only a fallback for an empty class list. A caller that passes a class and
// still wants the body look has to name quarn-notice-body too, as the accented notices do.
Gtk::Label* MfaDialogWindow::text(const char* key, std::initializer_list<const char*> classes) {
  auto* l = Gtk::make_managed<Gtk::Label>(T(key));
  l->set_wrap(true);
  l->set_halign(Gtk::Align::START);
  // halign places the label in its row, and xalign places the text inside the label. Wrapped text
  // needs both to start at the same edge as the rest of the page.
  l->set_xalign(0);
  l->set_max_width_chars(48);
  if (classes.size() == 0) l->add_css_class("quarn-notice-body");
  for (const char* cls : classes) l->add_css_class(cls);
  return l;
}

Gtk::Label* MfaDialogWindow::errLabel() {
  auto* l = Gtk::make_managed<Gtk::Label>("");
  l->set_wrap(true);
  l->set_halign(Gtk::Align::START);
  l->set_xalign(0);
  l->set_max_width_chars(48);
  l->add_css_class("quarn-mfa-error");
  // A hidden child takes neither height nor box spacing, so the page has no gap until there is an
  // error to show.
  l->set_visible(false);
  return l;
}

// Codes are forced left to right, so their groups keep their order in a right-to-left language.
// The limit of 32 is well above the longest placeholder, XXXXX-XXXXX at 11 characters, which
// leaves room for a code pasted with extra spaces.
Gtk::Entry* MfaDialogWindow::codeEntry(const char* placeholder) {
  auto* e = Gtk::make_managed<Gtk::Entry>();
  e->add_css_class("quarn-input");
  e->add_css_class("quarn-mfa-code");
  e->set_direction(Gtk::TextDirection::LTR);
  e->set_max_length(32);
  e->set_placeholder_text(placeholder);
  return e;
}

Gtk::Entry* MfaDialogWindow::digitsEntry(std::function<void()> complete) {
  Gtk::Entry* e = codeEntry("123456");
  // The input purpose is only a hint to input methods such as an on-screen keyboard. Letters can
  // still be typed or pasted, so the submitting step cannot count on digits.
  e->set_input_purpose(Gtk::InputPurpose::DIGITS);
  autoSubmit(*e, std::move(complete));
  return e;
}

void MfaDialogWindow::autoSubmit(Gtk::Entry& e, std::function<void()> complete) {
  // The lambda reports when automatic sending has to wait: while a step is running or the
  // rate-limit countdown is connected. The weak pointer does not keep the dialog alive, and it is
  // empty unless a shared_ptr already owns the object, so build() cannot be called from the
  // constructor.
  bindAutoSubmit(
      e, lastAuto, [this] { return busy || countdown.connected(); }, weak_from_this(),
      std::move(complete));
}

Gtk::Label* MfaDialogWindow::secondsLeftLabel() {
  Gtk::Label* l = text("totp.secondsLeft", {"quarn-muted"});
  // The label is created with the raw translation, placeholder included, so it is filled at once
  // rather than on the first tick.
  setSecondsLeft(l);
  return l;
}

void MfaDialogWindow::setSecondsLeft(Gtk::Label* l) {
  if (l == nullptr) return;
  // One-time codes follow Unix time, so this has to be the system clock; a steady clock has no
  // fixed relation to it.
  const auto unix = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // The text is filled from the translation each time, not from the label, whose placeholder is
  // gone after the first call. At 1'700'000'025 the number put in is 15. The isolate keeps the
  // digits from disturbing a right-to-left sentence.
  l->set_text(
      fillPlaceholder(T("totp.secondsLeft"), ltrIsolate(std::to_string(totpSecondsLeft(unix)))));
}

// The button stores the handler, and the callers' lambdas capture a bare this. The window must
// therefore not outlive the dialog object.
Gtk::Button* MfaDialogWindow::primary(const char* key, std::function<void()> onClick) {
  auto* b = Gtk::make_managed<Gtk::Button>(T(key));
  b->add_css_class("quarn-primary");
  b->signal_clicked().connect(std::move(onClick));
  return b;
}

Gtk::Button* MfaDialogWindow::secondary(const char* key, std::function<void()> onClick) {
  Gtk::Button* b = primary(key, std::move(onClick));
  // The primary style has to go, or both looks would apply to the same button.
  b->remove_css_class("quarn-primary");
  b->add_css_class("quarn-surface");
  return b;
}

Gtk::Button* MfaDialogWindow::link(const char* key, std::function<void()> onClick) {
  auto* b = Gtk::make_managed<Gtk::Button>();
  b->set_has_frame(false);
  b->set_halign(Gtk::Align::START);
  b->add_css_class("quarn-mfa-link");
  // The text is a label of its own because the label a button makes from a string does not wrap,
  // and these links can be whole sentences.
  auto* l = Gtk::make_managed<Gtk::Label>(T(key));
  l->set_wrap(true);
  l->set_halign(Gtk::Align::START);
  l->set_xalign(0);
  l->set_max_width_chars(48);
  b->set_child(*l);
  b->signal_clicked().connect(std::move(onClick));
  return b;
}

// Cancel takes the same way out as the title bar: close() raises the close request, and
// onCloseRequest() decides what happens to the session. The recovery and reclaim done pages have
// no such button and end through done().
Gtk::Button* MfaDialogWindow::cancelButton() {
  Gtk::Button* b = secondary("mfa.cancel", [this] { win->close(); });
  cancelBtns.push_back(b);
  return b;
}

// Returns the row and hands the number label back through num, since the number is not fixed: the
// add step is 2 when the code step comes first and 1 when it does not.
Gtk::Box* MfaDialogWindow::overviewStep(const char* titleKey, const char* bodyKey,
                                        Gtk::Label*& num) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  num = Gtk::make_managed<Gtk::Label>("");
  num->add_css_class("quarn-mfa-step");
  num->set_valign(Gtk::Align::START);
  row->append(*num);
  auto* col = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  // The text column takes the width left beside the number, so the texts of the steps line up and
  // wrap within it.
  col->set_hexpand(true);
  col->append(*text(titleKey, {"quarn-mfa-step-title"}));
  col->append(*text(bodyKey, {"quarn-muted"}));
  row->append(*col);
  return row;
}

// One page serves both kinds of enrolment. The reason line, both lead texts and the code step are
// all built here and kept in members, so they can be switched without building the page again.
Gtk::Widget* MfaDialogWindow::buildOverview() {
  Gtk::Box* p = page0();
  ovWhy = text("totp.why", {"quarn-muted"});
  ovWhy->set_visible(false);
  p->append(*ovWhy);
  p->append(*text("mfa.requiredIntro", {"quarn-notice-body", "quarn-mfa-accent"}));
  p->append(*text("mfa.overview.heading", {"quarn-mfa-heading"}));
  ovLead2 = text("mfa.overview.lead2");
  p->append(*ovLead2);
  ovLead3 = text("mfa.enrollIntro");
  p->append(*ovLead3);
  auto* steps = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  steps->add_css_class("quarn-mfa-steps");
  // Only this row's box is kept, as it is the step that can drop out. For the other two the number
  // label is enough.
  ovCodeStep = overviewStep("mfa.overview.code.title", "mfa.overview.code.body", ovCodeNum);
  steps->append(*ovCodeStep);
  steps->append(*overviewStep("mfa.overview.add.title", "mfa.overview.add.body.desktop", ovAddNum));
  steps->append(
      *overviewStep("mfa.overview.digits.title", "mfa.overview.digits.body", ovDigitsNum));
  p->append(*steps);
  p->append(*text("mfa.overview.after", {"quarn-muted"}));
  auto* noApp = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  noApp->add_css_class("quarn-mfa-box");
  noApp->append(*text("mfa.overview.noApp.title", {"quarn-mfa-step-title"}));
  noApp->append(*text("mfa.overview.noApp.desktop", {"quarn-muted"}));
  p->append(*noApp);
  p->append(*text("mfa.enrollExpires", {"quarn-muted"}));
  ovErr = errLabel();
  p->append(*ovErr);
  ovStart = primary("mfa.overview.start", [this] { onStart(); });
  p->append(*ovStart);
  p->append(*cancelButton());
  return p;
}

Gtk::Widget* MfaDialogWindow::buildCode() {
  Gtk::Box* p = page0("mfa.enrollStep1");
  p->append(*text("mfa.enroll.step1.body"));
  p->append(*text("mfa.enrollCodeLabel", {"quarn-server-label"}));
  enrollCode = codeEntry("XXXX-XXXX");
  // Enter and the button run the same step. There is no automatic sending here, unlike on the
  // digits and verify pages.
  enrollCode->signal_activate().connect([this] { submitEnrollCode(); });
  p->append(*enrollCode);
  p->append(*text("mfa.enrollCodeHint", {"quarn-muted"}));
  codeErr = errLabel();
  p->append(*codeErr);
  codeBtn = primary("mfa.continue", [this] { submitEnrollCode(); });
  p->append(*codeBtn);
  p->append(*text("mfa.enroll.noCode", {"quarn-muted"}));
  // The argument says that the user came from this page, which is where the emergency page's Back
  // button leads.
  p->append(*link("mfa.enroll.haveEmergency", [this] { showEmergency(true); }));
  p->append(*cancelButton());
  p->append(*text("mfa.helpLost", {"quarn-muted"}));
  return p;
}

// The page is built before there is a key, so the picture, the key label and the link to the
// authenticator are still without content and have to be filled when an enrolment arrives.
Gtk::Widget* MfaDialogWindow::buildAdd() {
  Gtk::Box* p = page0();
  addStep = text("mfa.enrollStep2", {"quarn-mfa-step"});
  p->append(*addStep);
  p->append(*text("totp.desktop.scan"));
  qr = Gtk::make_managed<Gtk::Picture>();
  qr->add_css_class("quarn-mfa-qr");
  // The size request holds the square open even while no image is set, so the page does not jump
  // when the code appears.
  qr->set_size_request(200, 200);
  qr->set_halign(Gtk::Align::CENTER);
  qr->set_can_shrink(true);
  qr->set_alternative_text(T("mfa.enroll.qrAlt"));
  p->append(*qr);
  p->append(*text("mfa.enrollManual", {"quarn-muted"}));
  secret = Gtk::make_managed<Gtk::Label>("");
  secret->add_css_class("quarn-mfa-code");
  secret->set_selectable(true);
  secret->set_wrap(true);
  secret->set_direction(Gtk::TextDirection::LTR);
  secret->set_halign(Gtk::Align::START);
  p->append(*secret);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
  keyCopied = text("totp.copied", {"quarn-mfa-ok"});
  keyCopied->set_visible(false);
  row->append(*secondary("totp.copyKey", [this] {
    // The copy is made from the raw key and not from the label, so the way the label lays out the
    // key never reaches the clipboard.
    win->get_clipboard()->set_text(gateway::CopyKey(secretRaw));
    keyCopied->set_visible(true);
  }));
  row->append(*keyCopied);
  p->append(*row);
  otpauthBtn = link("mfa.openAuthenticator", [this] {
    // The address is read at the click, not when the button is built, so it belongs to the latest
    // enrolment. An empty one does nothing.
    if (!otpauthURI.empty()) c.openURL(otpauthURI);
  });
  otpauthBtn->set_visible(false);
  p->append(*otpauthBtn);
  addNext = primary("mfa.enroll.add.next.desktop", [this] {
    // An error left from an earlier try is hidden before the digits page comes back into view.
    digitsErr->set_visible(false);
    show(page::kDigits);
  });
  p->append(*addNext);
  p->append(*cancelButton());
  return p;
}

Gtk::Widget* MfaDialogWindow::buildDigits() {
  Gtk::Box* p = page0();
  digitsStep = text("mfa.enroll.step3of3.label", {"quarn-mfa-step"});
  p->append(*digitsStep);
  p->append(*text("mfa.enroll.confirm.body"));
  p->append(*text("totp.codeLabel", {"quarn-server-label"}));
  // A completed entry, Enter and the button all lead to submitEnrollFinish(). Only the automatic
  // way has its check for a running step or countdown attached here.
  confirm = digitsEntry([this] { submitEnrollFinish(); });
  confirm->signal_activate().connect([this] { submitEnrollFinish(); });
  p->append(*confirm);
  digitsLeft = secondsLeftLabel();
  p->append(*digitsLeft);
  p->append(*text("mfa.enroll.confirm.refresh", {"quarn-muted"}));
  digitsErr = errLabel();
  p->append(*digitsErr);
  digitsBtn = primary("mfa.confirm", [this] { submitEnrollFinish(); });
  p->append(*digitsBtn);
  // Back leaves the digits page as it is, error included; the add page's next button hides that
  // error on the way forward.
  p->append(*secondary("mfa.back", [this] { show(page::kAdd); }));
  p->append(*cancelButton());
  return p;
}

// Finish is the only button that leaves this page. A Cancel would be misleading, since the
// enrolment is complete and closing from here keeps the session.
Gtk::Widget* MfaDialogWindow::buildRecovery() {
  Gtk::Box* p = page0();
  p->append(*text("mfa.recovery.done", {"quarn-mfa-ok"}));
  p->append(*text("mfa.enrollStep3", {"quarn-mfa-heading"}));
  p->append(*text("mfa.recoveryIntro"));
  codes = Gtk::make_managed<Gtk::Label>("");
  codes->add_css_class("quarn-mfa-code");
  codes->add_css_class("quarn-server-card");
  codes->set_selectable(true);
  codes->set_direction(Gtk::TextDirection::LTR);
  codes->set_halign(Gtk::Align::START);
  p->append(*codes);
  p->append(*text("mfa.recovery.where.desktop", {"quarn-muted"}));
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
  row->set_homogeneous(true);
  row->append(*secondary("mfa.recovery.save", [this] { saveCodes(); }));
  row->append(*secondary("mfa.copyCodes", [this] {
    // This copies exactly what is on display, so the label must hold the codes and nothing else.
    win->get_clipboard()->set_text(codes->get_text());
    recoveryNote("mfa.codesCopied", false);
  }));
  p->append(*row);
  codesMsg = text("mfa.codesCopied", {"quarn-mfa-ok"});
  // The label starts with a real message as its text, so it must stay hidden until recoveryNote()
  // has something to report.
  codesMsg->set_visible(false);
  p->append(*codesMsg);
  p->append(*text("mfa.recovery.reset", {"quarn-muted"}));
  p->append(*primary("mfa.finish", [this] { done(); }));
  return p;
}

Gtk::Widget* MfaDialogWindow::buildVerify() {
  Gtk::Box* p = page0();
  p->append(*text("mfa.requiredIntro", {"quarn-notice-body", "quarn-mfa-accent"}));
  device = text("mfa.device", {"quarn-muted"});
  device->set_visible(false);
  p->append(*device);
  p->append(*text("mfa.verifyHint"));
  p->append(*text("mfa.verify.alt", {"quarn-muted"}));
  p->append(*text("mfa.codeLabel", {"quarn-server-label"}));
  // Recovery and emergency codes go here too: no digits-only input purpose.
  code = codeEntry("123456");
  // This entry is bound with the same lastAuto string as the digits page, and waits under the same
  // conditions.
  autoSubmit(*code, [this] { submitVerify(); });
  code->signal_activate().connect([this] { submitVerify(); });
  p->append(*code);
  verifyLeft = secondsLeftLabel();
  p->append(*verifyLeft);
  verifyErr = errLabel();
  p->append(*verifyErr);
  verifyBtn = primary("mfa.verifySubmit", [this] { submitVerify(); });
  p->append(*verifyBtn);
  p->append(*cancelButton());
  p->append(*text("mfa.helpLost", {"quarn-muted"}));
  return p;
}

// The page is reached from the code page's link or straight from PathEmergency. The notice and
// Back are kept in members because they depend on which: Back leads to the code page, which makes
// sense only for someone who came from there.
Gtk::Widget* MfaDialogWindow::buildEmergency() {
  Gtk::Box* p = page0();
  emKeyElsewhere = text("mfa.keyElsewhere.body", {"quarn-notice-body", "quarn-mfa-accent"});
  p->append(*emKeyElsewhere);
  p->append(*text("mfa.emergency.body"));
  p->append(*text("mfa.emergency.label", {"quarn-server-label"}));
  emCode = codeEntry("XXXXX-XXXXX");
  emCode->signal_activate().connect([this] { submitEmergency(); });
  p->append(*emCode);
  emErr = errLabel();
  p->append(*emErr);
  emBtn = primary("mfa.verifySubmit", [this] { submitEmergency(); });
  p->append(*emBtn);
  emBack = secondary("mfa.back", [this] { show(page::kCode); });
  p->append(*emBack);
  p->append(*cancelButton());
  return p;
}

// The frame is built by hand because page0() would put the general dialog title on top; the
// margins repeat its values so the pages line up. Below the title are three parts, the first
// button, the code box and the progress row, and only the button is visible at first.
Gtk::Widget* MfaDialogWindow::buildReclaim() {
  auto* p = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
  p->set_margin_top(22);
  p->set_margin_bottom(16);
  p->set_margin_start(24);
  p->set_margin_end(24);
  p->append(*text("reclaim.title", {"quarn-dialog-title"}));
  p->append(*text("reclaim.body", {"quarn-notice-body", "quarn-mfa-accent"}));
  rcIntro = primary("reclaim.button.code", [this] { onReclaimButton(); });
  p->append(*rcIntro);
  rcBox = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
  rcBox->set_visible(false);
  rcBox->append(*text("reclaim.code.body"));
  rcBox->append(*text("mfa.codeLabel", {"quarn-server-label"}));
  rcCode = codeEntry("123456");
  // No argument means resume is false: this is a reclaim with the code just typed, not the
  // continuation of an earlier one.
  rcCode->signal_activate().connect([this] { submitReclaim(); });
  rcBox->append(*rcCode);
  rcBtn = primary("mfa.verifySubmit", [this] { submitReclaim(); });
  rcBox->append(*rcBtn);
  p->append(*rcBox);
  rcProgress = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
  rcProgress->set_visible(false);
  // A spinner stands still until it is started, so showing the progress row is not enough.
  rcSpinner = Gtk::make_managed<Gtk::Spinner>();
  rcProgress->append(*rcSpinner);
  rcProgress->append(*text("reclaim.progress", {"quarn-muted"}));
  p->append(*rcProgress);
  rcErr = errLabel();
  p->append(*rcErr);
  p->append(*cancelButton());
  return p;
}

Gtk::Widget* MfaDialogWindow::buildReclaimDone() {
  Gtk::Box* p = page0();
  p->append(*text("reclaim.done", {"quarn-mfa-ok"}));
  p->append(*primary("mfa.finish", [this] { done(); }));
  return p;
}

Gtk::Widget* MfaDialogWindow::buildUnreachable() {
  Gtk::Box* p = page0();
  p->append(*text("mfa.unreachable", {"quarn-notice-body", "quarn-mfa-accent"}));
  // Retry goes straight to the session and changes nothing on the page. The dialog leaves this
  // page when a later snapshot is back in the verify phase, which counts as a reason to route even
  // with an unchanged path.
  retryBtn = primary("mfa.retry", [this] { s->Retry(); });
  p->append(*retryBtn);
  p->append(*cancelButton());
  return p;
}

void MfaDialogWindow::build() {
  // A top-level window has no container to own it, so it is not managed like the other widgets and
  // needs an explicit delete.
  win = new Gtk::Window();
  win->set_title(T("mfa.dialogTitle"));
  win->set_transient_for(c.window());
  win->set_modal(true);
  win->set_resizable(false);
  win->set_default_size(420, -1);
  // Closing hides: the dialog object owns the window and deletes it.
  win->set_hide_on_close(true);
  appTitlebar(*win);

  stack = Gtk::make_managed<Gtk::Stack>();
  stack->set_transition_type(Gtk::StackTransitionType::CROSSFADE);
  // By default a stack is as large as its largest page. With both settings off, the window follows
  // the page on display.
  stack->set_vhomogeneous(false);
  stack->set_hhomogeneous(false);
  // These names are the keys for show() and visible(), so a page added under another name could
  // not be reached. The constants are string views, hence the std::string made for each call.
  stack->add(*buildOverview(), std::string(page::kOverview));
  stack->add(*buildCode(), std::string(page::kCode));
  stack->add(*buildAdd(), std::string(page::kAdd));
  stack->add(*buildDigits(), std::string(page::kDigits));
  stack->add(*buildRecovery(), std::string(page::kRecovery));
  stack->add(*buildVerify(), std::string(page::kVerify));
  stack->add(*buildEmergency(), std::string(page::kEmergency));
  stack->add(*buildReclaim(), std::string(page::kReclaim));
  stack->add(*buildReclaimDone(), std::string(page::kReclaimDone));
  stack->add(*buildUnreachable(), std::string(page::kUnreachable));

  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  // Pages never scroll sideways. The height grows with the content up to 620 pixels, and only then
  // does the vertical bar appear.
  scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroll->set_propagate_natural_height(true);
  scroll->set_max_content_height(620);
  scroll->set_child(*stack);

  // The deadline line sits below the scrolled area and outside the stack, so it stays in view
  // whatever the page or scroll position.
  deadline = Gtk::make_managed<Gtk::Label>("");
  deadline->add_css_class("quarn-mfa-deadline");
  deadline->set_wrap(true);
  deadline->set_max_width_chars(48);
  deadline->set_halign(Gtk::Align::START);
  deadline->set_xalign(0);
  deadline->set_margin_start(24);
  deadline->set_margin_end(24);
  deadline->set_margin_bottom(16);
  deadline->set_visible(false);

  auto* root = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  root->add_css_class("quarn-root");
  root->append(*scroll);
  root->append(*deadline);
  win->set_child(*root);

  closeOnEscape(*win);
  // The false puts this handler ahead of GTK's own, which would otherwise hide the window first. A
  // true result from it stops the close.
  win->signal_close_request().connect([this] { return onCloseRequest(); }, false);

  const gateway::Snapshot first = snapshot();
  // An unreachable session is checked before any routing, in the same order as in mfaRedraw(): its
  // snapshot may still carry a path, which must not choose the page.
  if (first.Phase == Phase::PhaseUnreachable) {
    show(page::kUnreachable);
  } else {
    route(first);
  }
  // Returning true keeps the timer going. The lambda holds a bare this, so the connection has to
  // be cut before the dialog goes away.
  ticker = WindowTimers().EverySeconds(
      [this] {
        tick();
        return true;
      },
      1);
  // Refreshing comes last, when the widget pointers are set and a page is already showing.
  refresh();
}

}  // namespace quarn::ui
