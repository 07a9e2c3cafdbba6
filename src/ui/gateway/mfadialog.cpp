#include "ui/gateway/mfadialog.hpp"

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

class MfaDialogWindow : public MfaDialog, public std::enable_shared_from_this<MfaDialogWindow> {
 public:
  MfaDialogWindow(WindowHost& c, MfaController& owner, std::shared_ptr<gateway::Session> s,
                  SnapshotSource snap)
      : c(c), owner(owner), s(std::move(s)), snap(std::move(snap)) {}
  ~MfaDialogWindow() override {
    stopTimers();
    // The last reference may go inside one of the window's own signals: the window goes
    // from the main loop.
    Gtk::Window* w = win;
    Glib::signal_idle().connect_once([w] { delete w; });
  }

  Gtk::Window& window() override { return *win; }
  void refresh() override;
  void onAuthorized() override;
  void closeQuietly() override;

  void build();

  WindowHost& c;
  MfaController& owner;
  const std::shared_ptr<gateway::Session> s;
  SnapshotSource snap;

  Gtk::Window* win = nullptr;
  Gtk::Stack* stack = nullptr;
  bool quiet = false;
  bool busy = false;
  gateway::Path path = gateway::Path::PathNone;
  bool threeStep = false;
  Gtk::Label *ovWhy = nullptr, *ovLead2 = nullptr, *ovLead3 = nullptr;
  Gtk::Box* ovCodeStep = nullptr;
  Gtk::Label *ovCodeNum = nullptr, *ovAddNum = nullptr, *ovDigitsNum = nullptr;
  Gtk::Label* ovErr = nullptr;
  Gtk::Button* ovStart = nullptr;
  Gtk::Entry* enrollCode = nullptr;
  Gtk::Label* codeErr = nullptr;
  Gtk::Button* codeBtn = nullptr;
  Gtk::Label* addStep = nullptr;
  Gtk::Button* addNext = nullptr;
  Gtk::Picture* qr = nullptr;
  Gtk::Label* secret = nullptr;
  std::string secretRaw;
  Gtk::Label* keyCopied = nullptr;
  Gtk::Button* otpauthBtn = nullptr;
  std::string otpauthURI;
  Gtk::Label* digitsStep = nullptr;
  Gtk::Entry* confirm = nullptr;
  Gtk::Label *digitsErr = nullptr, *digitsLeft = nullptr;
  Gtk::Button* digitsBtn = nullptr;
  Gtk::Label *codes = nullptr, *codesMsg = nullptr;
  Gtk::Label* device = nullptr;
  Gtk::Entry* code = nullptr;
  Gtk::Label *verifyErr = nullptr, *verifyLeft = nullptr;
  Gtk::Button* verifyBtn = nullptr;
  std::string lastAuto;
  Gtk::Label* emKeyElsewhere = nullptr;
  Gtk::Entry* emCode = nullptr;
  Gtk::Label* emErr = nullptr;
  Gtk::Button *emBtn = nullptr, *emBack = nullptr;
  Gtk::Button* rcIntro = nullptr;
  Gtk::Box* rcBox = nullptr;
  Gtk::Entry* rcCode = nullptr;
  Gtk::Label* rcErr = nullptr;
  Gtk::Button* rcBtn = nullptr;
  Gtk::Box* rcProgress = nullptr;
  Gtk::Spinner* rcSpinner = nullptr;
  Gtk::Button* retryBtn = nullptr;
  Gtk::Label* deadline = nullptr;
  std::vector<Gtk::Button*> cancelBtns;
  sigc::connection countdown;
  sigc::connection ticker;

 private:
  std::string T(std::string_view key) const { return owner.tr().T(key); }
  gateway::Snapshot snapshot() const { return snap ? snap() : s->Snapshot(); }
  std::string visible() const { return stack->get_visible_child_name(); }

  // Pages.
  Gtk::Box* page0(const char* stepKey = nullptr);
  Gtk::Label* text(const char* key, std::initializer_list<const char*> classes = {});
  Gtk::Label* errLabel();
  Gtk::Entry* codeEntry(const char* placeholder);
  Gtk::Entry* digitsEntry(std::function<void()> complete);
  void autoSubmit(Gtk::Entry& e, std::function<void()> complete);
  Gtk::Label* secondsLeftLabel();
  void setSecondsLeft(Gtk::Label* l);
  Gtk::Button* primary(const char* key, std::function<void()> onClick);
  Gtk::Button* secondary(const char* key, std::function<void()> onClick);
  Gtk::Button* link(const char* key, std::function<void()> onClick);
  Gtk::Button* cancelButton();
  Gtk::Box* overviewStep(const char* titleKey, const char* bodyKey, Gtk::Label*& num);
  Gtk::Widget* buildOverview();
  Gtk::Widget* buildCode();
  Gtk::Widget* buildAdd();
  Gtk::Widget* buildDigits();
  Gtk::Widget* buildRecovery();
  Gtk::Widget* buildVerify();
  Gtk::Widget* buildEmergency();
  Gtk::Widget* buildReclaim();
  Gtk::Widget* buildReclaimDone();
  Gtk::Widget* buildUnreachable();

  // Routing and the clock.
  void show(std::string_view name);
  void route(const gateway::Snapshot& snap);
  void updateOverview(const gateway::Snapshot& snap);
  void showOverview(const gateway::Snapshot& snap);
  void showEmergency(bool fromCode);
  void showReclaim();
  void tick();
  void done();
  void stopTimers();
  bool onCloseRequest();
  void recoveryNote(const char* key, bool isError);

  // The steps behind the buttons.
  void onStart();                                   // begins the enrolment at the portal
  void submitEnrollCode();                          // sends the enrolment code
  void submitEnrollFinish();                        // confirms the authenticator's first code
  void submitVerify();                              // checks a code
  void submitEmergency();                           // checks an emergency code
  void onReclaimButton();                           // resumes or opens the code part
  void openReclaimCode();                           // shows the code part, focused
  void submitReclaim(bool resume = false);          // runs the reclaim
  void saveCodes();                                 // saves the recovery codes to a file
  void startCountdown(gateway::WallTime until);     // the rate-limit countdown
  void stopCountdown() { countdown.disconnect(); }  // leaves the line and the buttons

  using step = std::function<gateway::Result(const Context&, const std::string&)>;
  void call(std::string_view page, const std::string& codeText, Gtk::Entry* input, step run,
            std::function<void(const gateway::Result&)> ok);
  void setBusy(bool on);
  Gtk::Label* errFor(std::string_view page) const;
  void showError(std::string_view page, const std::string& text);
  void showResult(std::string_view page, Gtk::Entry* input, const gateway::Result& r);
  void onEnrollment(const gateway::Result& r);
  void countdownTick(gateway::WallTime until);

  Glib::RefPtr<Gtk::FileChooserNative> saver;  // the recovery codes' save dialog
};

Gtk::Box* MfaDialogWindow::page0(const char* stepKey) {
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

Gtk::Label* MfaDialogWindow::text(const char* key, std::initializer_list<const char*> classes) {
  auto* l = Gtk::make_managed<Gtk::Label>(T(key));
  l->set_wrap(true);
  l->set_halign(Gtk::Align::START);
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
  l->set_visible(false);
  return l;
}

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
  e->set_input_purpose(Gtk::InputPurpose::DIGITS);
  autoSubmit(*e, std::move(complete));
  return e;
}

void MfaDialogWindow::autoSubmit(Gtk::Entry& e, std::function<void()> complete) {
  bindAutoSubmit(
      e, lastAuto, [this] { return busy || countdown.connected(); }, weak_from_this(),
      std::move(complete));
}

Gtk::Label* MfaDialogWindow::secondsLeftLabel() {
  Gtk::Label* l = text("totp.secondsLeft", {"quarn-muted"});
  setSecondsLeft(l);
  return l;
}

void MfaDialogWindow::setSecondsLeft(Gtk::Label* l) {
  if (l == nullptr) return;
  const auto unix = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  l->set_text(
      fillPlaceholder(T("totp.secondsLeft"), ltrIsolate(std::to_string(totpSecondsLeft(unix)))));
}

Gtk::Button* MfaDialogWindow::primary(const char* key, std::function<void()> onClick) {
  auto* b = Gtk::make_managed<Gtk::Button>(T(key));
  b->add_css_class("quarn-primary");
  b->signal_clicked().connect(std::move(onClick));
  return b;
}

Gtk::Button* MfaDialogWindow::secondary(const char* key, std::function<void()> onClick) {
  Gtk::Button* b = primary(key, std::move(onClick));
  b->remove_css_class("quarn-primary");
  b->add_css_class("quarn-surface");
  return b;
}

Gtk::Button* MfaDialogWindow::link(const char* key, std::function<void()> onClick) {
  auto* b = Gtk::make_managed<Gtk::Button>();
  b->set_has_frame(false);
  b->set_halign(Gtk::Align::START);
  b->add_css_class("quarn-mfa-link");
  auto* l = Gtk::make_managed<Gtk::Label>(T(key));
  l->set_wrap(true);
  l->set_halign(Gtk::Align::START);
  l->set_xalign(0);
  l->set_max_width_chars(48);
  b->set_child(*l);
  b->signal_clicked().connect(std::move(onClick));
  return b;
}

Gtk::Button* MfaDialogWindow::cancelButton() {
  Gtk::Button* b = secondary("mfa.cancel", [this] { win->close(); });
  cancelBtns.push_back(b);
  return b;
}

Gtk::Box* MfaDialogWindow::overviewStep(const char* titleKey, const char* bodyKey,
                                        Gtk::Label*& num) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  num = Gtk::make_managed<Gtk::Label>("");
  num->add_css_class("quarn-mfa-step");
  num->set_valign(Gtk::Align::START);
  row->append(*num);
  auto* col = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  col->set_hexpand(true);
  col->append(*text(titleKey, {"quarn-mfa-step-title"}));
  col->append(*text(bodyKey, {"quarn-muted"}));
  row->append(*col);
  return row;
}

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
  enrollCode->signal_activate().connect([this] { submitEnrollCode(); });
  p->append(*enrollCode);
  p->append(*text("mfa.enrollCodeHint", {"quarn-muted"}));
  codeErr = errLabel();
  p->append(*codeErr);
  codeBtn = primary("mfa.continue", [this] { submitEnrollCode(); });
  p->append(*codeBtn);
  p->append(*text("mfa.enroll.noCode", {"quarn-muted"}));
  p->append(*link("mfa.enroll.haveEmergency", [this] { showEmergency(true); }));
  p->append(*cancelButton());
  p->append(*text("mfa.helpLost", {"quarn-muted"}));
  return p;
}

Gtk::Widget* MfaDialogWindow::buildAdd() {
  Gtk::Box* p = page0();
  addStep = text("mfa.enrollStep2", {"quarn-mfa-step"});
  p->append(*addStep);
  p->append(*text("totp.desktop.scan"));
  qr = Gtk::make_managed<Gtk::Picture>();
  qr->add_css_class("quarn-mfa-qr");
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
    win->get_clipboard()->set_text(gateway::CopyKey(secretRaw));
    keyCopied->set_visible(true);
  }));
  row->append(*keyCopied);
  p->append(*row);
  otpauthBtn = link("mfa.openAuthenticator", [this] {
    if (!otpauthURI.empty()) c.openURL(otpauthURI);
  });
  otpauthBtn->set_visible(false);
  p->append(*otpauthBtn);
  addNext = primary("mfa.enroll.add.next.desktop", [this] {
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
  p->append(*secondary("mfa.back", [this] { show(page::kAdd); }));
  p->append(*cancelButton());
  return p;
}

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
    win->get_clipboard()->set_text(codes->get_text());
    recoveryNote("mfa.codesCopied", false);
  }));
  p->append(*row);
  codesMsg = text("mfa.codesCopied", {"quarn-mfa-ok"});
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
  rcCode->signal_activate().connect([this] { submitReclaim(); });
  rcBox->append(*rcCode);
  rcBtn = primary("mfa.verifySubmit", [this] { submitReclaim(); });
  rcBox->append(*rcBtn);
  p->append(*rcBox);
  rcProgress = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
  rcProgress->set_visible(false);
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
  retryBtn = primary("mfa.retry", [this] { s->Retry(); });
  p->append(*retryBtn);
  p->append(*cancelButton());
  return p;
}

void MfaDialogWindow::build() {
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
  stack->set_vhomogeneous(false);
  stack->set_hhomogeneous(false);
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
  scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroll->set_propagate_natural_height(true);
  scroll->set_max_content_height(620);
  scroll->set_child(*stack);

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
  win->signal_close_request().connect([this] { return onCloseRequest(); }, false);

  const gateway::Snapshot first = snapshot();
  if (first.Phase == Phase::PhaseUnreachable) {
    show(page::kUnreachable);
  } else {
    route(first);
  }
  ticker = WindowTimers().EverySeconds(
      [this] {
        tick();
        return true;
      },
      1);
  refresh();
}

void MfaDialogWindow::show(std::string_view name) {
  stack->set_visible_child(std::string(name));
  Gtk::Widget* focus = nullptr;
  if (name == page::kAdd) focus = addNext;
  if (name == page::kCode) focus = enrollCode;
  if (name == page::kDigits) focus = confirm;
  if (name == page::kVerify) focus = code;
  if (name == page::kEmergency) focus = emCode;
  if (focus != nullptr) focus->grab_focus();
  tick();
}

void MfaDialogWindow::route(const gateway::Snapshot& snap) {
  path = snap.Path;
  const std::string_view to = mfaRoutePage(snap.Path, snap.Enrolled);
  if (to == page::kOverview) {
    showOverview(snap);
  } else if (to == page::kEmergency) {
    showEmergency(false);
  } else if (to == page::kReclaim) {
    showReclaim();
  } else {
    show(to);
  }
}

void MfaDialogWindow::updateOverview(const gateway::Snapshot& snap) {
  const OverviewSteps st = overviewSteps(snap.NeedsEnrollCode);
  ovWhy->set_visible(snap.Extended);
  ovLead2->set_visible(st.lead2);
  ovLead3->set_visible(st.lead3);
  ovCodeStep->set_visible(st.codeStep);
  ovCodeNum->set_text(st.codeNum);
  ovAddNum->set_text(st.addNum);
  ovDigitsNum->set_text(st.digitsNum);
}

void MfaDialogWindow::showOverview(const gateway::Snapshot& snap) {
  updateOverview(snap);
  show(page::kOverview);
}

void MfaDialogWindow::showEmergency(bool fromCode) {
  emKeyElsewhere->set_visible(!fromCode);
  emBack->set_visible(fromCode);
  emErr->set_visible(false);
  show(page::kEmergency);
}

void MfaDialogWindow::showReclaim() {
  rcErr->set_visible(false);
  show(page::kReclaim);
}

void MfaDialogWindow::refresh() {
  AssertGtkThread("MfaDialogWindow::refresh");
  const gateway::Snapshot snap = snapshot();
  if (!snap.DeviceLabel.empty()) {
    device->set_text(fillPlaceholder(T("mfa.device"), ltrIsolate(snap.DeviceLabel)));
    device->set_visible(true);
  }
  updateOverview(snap);
  switch (mfaRedraw(visible(), busy, snap, path)) {
    case MfaRedraw::Keep:
      break;
    case MfaRedraw::Unreachable:
      show(page::kUnreachable);
      break;
    case MfaRedraw::Route:
      route(snap);
      break;
  }
  if (snap.RetryUntil && *snap.RetryUntil > std::chrono::system_clock::now()) {
    startCountdown(*snap.RetryUntil);
  }
  tick();
}

void MfaDialogWindow::tick() {
  setSecondsLeft(digitsLeft);
  setSecondsLeft(verifyLeft);
  if (deadline == nullptr) return;
  std::optional<std::string> left =
      mfaDeadlineLeft(snapshot(), visible(), std::chrono::system_clock::now());
  if (left) deadline->set_text(fillPlaceholder(T("mfa.deadline.countdown"), ltrIsolate(*left)));
  deadline->set_visible(left.has_value());
}

void MfaDialogWindow::onAuthorized() {
  AssertGtkThread("MfaDialogWindow::onAuthorized");
  if (mfaAuthorizedCloses(visible(), busy)) done();
}

void MfaDialogWindow::done() {
  // Forgetting may drop the window's reference: this call keeps the dialog meanwhile.
  std::shared_ptr<MfaDialogWindow> keep = shared_from_this();
  owner.forgetDialog(this);
  closeQuietly();
}

void MfaDialogWindow::closeQuietly() {
  quiet = true;
  stopTimers();
  if (win != nullptr) win->close();
}

void MfaDialogWindow::stopTimers() {
  stopCountdown();
  ticker.disconnect();
}

bool MfaDialogWindow::onCloseRequest() {
  std::shared_ptr<MfaDialogWindow> keep = shared_from_this();
  switch (mfaCloseRule(quiet, visible())) {
    case MfaClose::Let:
      break;
    case MfaClose::KeepSession:
      owner.forgetDialog(this);
      closeQuietly();
      break;
    case MfaClose::CancelSession:
      stopTimers();
      owner.forgetDialog(this);
      s->Cancel();
      break;
  }
  return false;
}

void MfaDialogWindow::recoveryNote(const char* key, bool isError) {
  codesMsg->set_text(T(key));
  codesMsg->remove_css_class("quarn-mfa-ok");
  codesMsg->remove_css_class("quarn-mfa-error");
  codesMsg->add_css_class(isError ? "quarn-mfa-error" : "quarn-mfa-ok");
  codesMsg->set_visible(true);
}

void MfaDialogWindow::setBusy(bool on) {
  busy = on;
  const bool active = !busy && !countdown.connected();
  for (Gtk::Button* b : {ovStart, codeBtn, digitsBtn, verifyBtn, emBtn, rcBtn, rcIntro}) {
    if (b != nullptr) b->set_sensitive(active);
  }
}

Gtk::Label* MfaDialogWindow::errFor(std::string_view page) const {
  if (page == page::kCode) return codeErr;
  if (page == page::kDigits) return digitsErr;
  if (page == page::kReclaim) return rcErr;
  if (page == page::kOverview) return ovErr;
  if (page == page::kEmergency) return emErr;
  return verifyErr;
}

void MfaDialogWindow::showError(std::string_view page, const std::string& msg) {
  Gtk::Label* l = errFor(page);
  l->set_text(msg);
  l->set_visible(true);
}

void MfaDialogWindow::call(std::string_view page, const std::string& codeText, Gtk::Entry* input,
                           step run, std::function<void(const gateway::Result&)> ok) {
  if (busy || countdown.connected()) return;
  errFor(page)->set_visible(false);
  setBusy(true);
  std::weak_ptr<MfaDialogWindow> weak = weak_from_this();
  RunTask<gateway::Result>(
      weak,
      [run = std::move(run), codeText]() -> Result<gateway::Result> {
        return run(TaskContext().WithTimeout(std::chrono::seconds(30)), codeText);
      },
      [this, pageName = std::string(page), input, ok = std::move(ok)](Result<gateway::Result> r) {
        std::shared_ptr<MfaDialogWindow> keep = shared_from_this();
        setBusy(false);
        if (!r) return;
        if (r->Outcome != gateway::Outcome::OutcomeOK) {
          showResult(pageName, input, *r);
          return;
        }
        if (input != nullptr) input->set_text("");
        ok(*r);
      });
}

void MfaDialogWindow::showResult(std::string_view page, Gtk::Entry* input,
                                 const gateway::Result& r) {
  const MfaReaction re = mfaReaction(r.Outcome, page);
  switch (re.react) {
    case MfaReact::Show:
      showError(page, T(re.key));
      break;
    case MfaReact::WrongCode:
      if (input != nullptr) input->set_text("");
      showError(page, wrongCodeText(T(re.key), T("mfa.err.attempts.one"),
                                    T("mfa.err.attempts.many"), r.AttemptsLeft));
      break;
    case MfaReact::Countdown:
      startCountdown(gateway::AddSeconds(std::chrono::system_clock::now(), r.RetryAfter));
      break;
    case MfaReact::Overview:
      showOverview(snapshot());
      showError(page::kOverview, T(re.key));
      break;
    case MfaReact::VerifyPage:
      show(page::kVerify);
      showError(page::kVerify, T(re.key));
      break;
    case MfaReact::CodePage:
      threeStep = true;
      codeErr->set_visible(false);
      show(page::kCode);
      if (!re.key.empty()) showError(page::kCode, T(re.key));
      break;
    case MfaReact::Route:
      route(snapshot());
      break;
    case MfaReact::Nothing:
      break;
  }
}

void MfaDialogWindow::onStart() {
  s->BeginEnrollment();
  ovErr->set_visible(false);
  if (snapshot().NeedsEnrollCode) {
    threeStep = true;
    codeErr->set_visible(false);
    show(page::kCode);
    return;
  }
  threeStep = false;
  call(
      page::kOverview, "", nullptr,
      [s = s](const Context& ctx, const std::string& c) { return s->EnrollStart(ctx, c); },
      [this](const gateway::Result& r) { onEnrollment(r); });
}

void MfaDialogWindow::submitEnrollCode() {
  const std::string typed = normaliseCode(std::string(enrollCode->get_text()));
  if (typed.empty()) return;
  std::string bare = typed;
  std::erase(bare, '-');
  if (bare.size() != 8) {
    showError(page::kCode, T("mfa.err.enrollCode.format"));
    return;
  }
  call(
      page::kCode, typed, enrollCode,
      [s = s](const Context& ctx, const std::string& c) { return s->EnrollStart(ctx, c); },
      [this](const gateway::Result& r) { onEnrollment(r); });
}

void MfaDialogWindow::onEnrollment(const gateway::Result& r) {
  const gateway::Enrollment e = r.Enrollment.value_or(gateway::Enrollment{});
  secretRaw = e.Secret;
  secret->set_text(gateway::GroupKey(e.Secret));
  keyCopied->set_visible(false);
  Glib::RefPtr<Gdk::Texture> picture = qrTexture(e.QrPng);
  qr->set_paintable(picture);
  qr->set_visible(static_cast<bool>(picture));
  otpauthURI = e.OtpauthURI;
  otpauthBtn->set_visible(otpauthURI.starts_with("otpauth://") && hasOtpauthHandler());
  addStep->set_text(T(threeStep ? "mfa.enrollStep2" : "mfa.enroll.step1of2.label"));
  digitsStep->set_text(T(threeStep ? "mfa.enroll.step3of3.label" : "mfa.enroll.step2of2.label"));
  digitsErr->set_visible(false);
  confirm->set_text("");
  show(page::kAdd);
}

void MfaDialogWindow::submitEnrollFinish() {
  const gateway::CleanedCode typed = gateway::CleanCode(std::string(confirm->get_text()));
  if (typed.Code.empty()) return;
  if (!typed.SixDigits) {
    showError(page::kDigits, T("mfa.err.digits.format"));
    return;
  }
  call(
      page::kDigits, typed.Code, confirm,
      [s = s](const Context& ctx, const std::string& c) { return s->EnrollFinish(ctx, c); },
      [this](const gateway::Result& r) {
        std::string joined;
        for (const std::string& line : r.RecoveryCodes) {
          if (!joined.empty()) joined += '\n';
          joined += line;
        }
        codes->set_text(joined);
        codesMsg->set_visible(false);
        for (Gtk::Button* b : cancelBtns) b->set_visible(false);
        show(page::kRecovery);
      });
}

void MfaDialogWindow::submitVerify() {
  const std::string typed = gateway::CleanCode(std::string(code->get_text())).Code;
  if (typed.empty()) return;
  call(
      page::kVerify, typed, code,
      [s = s](const Context& ctx, const std::string& c) { return s->Verify(ctx, c); },
      [this](const gateway::Result&) { done(); });
}

void MfaDialogWindow::submitEmergency() {
  const std::string typed = normaliseCode(std::string(emCode->get_text()));
  if (typed.empty()) return;
  call(
      page::kEmergency, typed, emCode,
      [s = s](const Context& ctx, const std::string& c) { return s->Verify(ctx, c); },
      [this](const gateway::Result&) { done(); });
}

void MfaDialogWindow::onReclaimButton() {
  if (snapshot().ReclaimOffered && owner.reclaim().reclaimResumable()) {
    submitReclaim(true);
    return;
  }
  openReclaimCode();
}

void MfaDialogWindow::openReclaimCode() {
  rcIntro->set_visible(false);
  rcBox->set_visible(true);
  rcCode->grab_focus();
}

void MfaDialogWindow::submitReclaim(bool resume) {
  const std::string typed = resume ? "" : normaliseCode(std::string(rcCode->get_text()));
  if (!resume && typed.empty()) return;
  if (busy || countdown.connected()) return;
  std::weak_ptr<MfaDialogWindow> weak = weak_from_this();
  ReclaimFlow& rc = owner.reclaim();
  const bool started = rc.startReclaim(s, typed, weak, [this, resume](const gateway::Result& r) {
    std::shared_ptr<MfaDialogWindow> keep = shared_from_this();
    if (quiet) return;
    rcSpinner->stop();
    rcProgress->set_visible(false);
    setBusy(false);
    // The portal refused the stored replacement, which is gone now: a code starts afresh.
    if (resume && r.Outcome == gateway::Outcome::OutcomeBadFormat &&
        !owner.reclaim().reclaimResumable()) {
      openReclaimCode();
      return;
    }
    if (r.Outcome != gateway::Outcome::OutcomeOK) {
      showResult(page::kReclaim, rcCode, r);
      return;
    }
    rcCode->set_text("");
    for (Gtk::Button* b : cancelBtns) b->set_visible(false);
    show(page::kReclaimDone);
  });
  if (!started) return;
  rcErr->set_visible(false);
  setBusy(true);
  rcProgress->set_visible(true);
  rcSpinner->start();
}

void MfaDialogWindow::startCountdown(gateway::WallTime until) {
  stopCountdown();
  if (until <= std::chrono::system_clock::now()) {
    errFor(visible())->set_visible(false);
  } else {
    countdownTick(until);
    countdown = WindowTimers().EverySeconds(
        [this, until] {
          countdownTick(until);
          return countdown.connected();
        },
        1);
  }
  setBusy(busy);
}

void MfaDialogWindow::countdownTick(gateway::WallTime until) {
  Gtk::Label* line = errFor(visible());
  const auto now = std::chrono::system_clock::now();
  if (until <= now) {
    line->set_visible(false);
    stopCountdown();
    setBusy(busy);
    return;
  }
  line->set_text(fillPlaceholder(T("mfa.errRateLimited"), ltrIsolate(minutesLeft(until, now))));
  line->set_visible(true);
}

void MfaDialogWindow::saveCodes() {
  std::weak_ptr<MfaDialogWindow> weak = weak_from_this();
  saveTextAs(*win, T("mfa.recovery.save"), "quarn-recovery-codes.txt", codes->get_text() + "\n",
             weak, &saver, [weak](Status st) {
               auto self = weak.lock();
               if (!self) return;
               // The codes stay on screen; the failure names no code.
               self->recoveryNote(st ? "mfa.recovery.saved" : "mfa.recovery.saveFailed", !st);
             });
}

}  // namespace

std::shared_ptr<MfaDialog> newMfaDialog(WindowHost& c, MfaController& owner,
                                        std::shared_ptr<gateway::Session> s) {
  return newMfaDialogReading(c, owner, std::move(s), nullptr);
}

std::shared_ptr<MfaDialog> newMfaDialogReading(WindowHost& c, MfaController& owner,
                                               std::shared_ptr<gateway::Session> s,
                                               SnapshotSource snap) {
  AssertGtkThread("newMfaDialog");
  auto d = std::make_shared<MfaDialogWindow>(c, owner, std::move(s), std::move(snap));
  d->build();
  return d;
}

}  // namespace quarn::ui
