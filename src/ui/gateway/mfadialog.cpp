/*
 * Drives the verification dialog as a stack of pages, chosen from the session's snapshot by
 * route() and changed by the answers to requests. The submit methods check the typed text and pass
 * it to call(), which runs one session request in the background and hands the result to a success
 * handler or to showResult(); reclaiming goes through ReclaimFlow instead. `busy` and the retry
 * countdown together gate new requests and the buttons, so setBusy() has to run whenever either
 * changes. Closing has two roads: closeQuietly() for the program's own closes, and
 * onCloseRequest(), which may cancel the session.
 */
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
#include "ui/gateway/mfadialogwindow.hpp"
#include "ui/gateway/reclaimflow.hpp"
#include "ui/gateway/transfer.hpp"

namespace quarn::ui {
namespace {

namespace page = mfapage;
using gateway::Phase;

}  // namespace

MfaDialogWindow::~MfaDialogWindow() {
  // The timers' callbacks use this object, so they stop before anything else goes.
  stopTimers();
  // The last reference may go inside one of the window's own signals: the window goes
  // from the main loop.
  Gtk::Window* w = win;
  // Captures the window's pointer alone, as this object no longer exists when the idle callback
  // runs.
  Glib::signal_idle().connect_once([w] { delete w; });
}

void MfaDialogWindow::show(std::string_view name) {
  stack->set_visible_child(std::string(name));
  Gtk::Widget* focus = nullptr;
  if (name == page::kAdd) focus = addNext;
  if (name == page::kCode) focus = enrollCode;
  if (name == page::kDigits) focus = confirm;
  if (name == page::kVerify) focus = code;
  if (name == page::kEmergency) focus = emCode;
  // Focus is taken after the page is switched, since a widget on a hidden page cannot hold it.
  // Pages not listed above leave the focus alone.
  if (focus != nullptr) focus->grab_focus();
  tick();
}

void MfaDialogWindow::route(const gateway::Snapshot& snap) {
  // Remembers the path last routed; refresh() passes it to mfaRedraw() along with the new snapshot
  // to decide whether the page must change.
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

// `fromCode` tells whether the user came from the code page and can go back there. Routed here by
// the session there is no way back, and the hint about a key elsewhere is shown instead.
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
  // An empty label leaves the line as it was, so a device name once shown does not vanish.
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
  // A retry time already past is skipped. A later one replaces a running countdown, so repeated
  // refreshes do not add timers.
  if (snap.RetryUntil && *snap.RetryUntil > std::chrono::system_clock::now()) {
    startCountdown(*snap.RetryUntil);
  }
  tick();
}

void MfaDialogWindow::tick() {
  setSecondsLeft(digitsLeft);
  setSecondsLeft(verifyLeft);
  // The deadline depends on the visible page as well as the time, which is why show() calls tick()
  // too. With nothing left to count the label is hidden.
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
  // Must be set before the close, because onCloseRequest() reads it to tell this close from one by
  // the user. The reclaim callback reads it too and then leaves the widgets alone.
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
  // Each branch ends in the false below, which lets GTK go on closing; the rule decides what
  // becomes of the session. Where it is cancelled, the controller forgets the dialog first, and
  // `keep` holds this object so that `s` can still be used afterwards.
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
  // Both classes are removed first because the label is reused: a successful save after a failed
  // one would otherwise carry both styles.
  codesMsg->remove_css_class("quarn-mfa-ok");
  codesMsg->remove_css_class("quarn-mfa-error");
  codesMsg->add_css_class(isError ? "quarn-mfa-error" : "quarn-mfa-ok");
  codesMsg->set_visible(true);
}

void MfaDialogWindow::setBusy(bool on) {
  busy = on;
  // A finished request does not enable the buttons while a countdown runs: with `on` false and the
  // countdown connected, `active` stays false.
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
  // Pages without an error label of their own share the verify page's.
  return verifyErr;
}

void MfaDialogWindow::showError(std::string_view page, const std::string& msg) {
  Gtk::Label* l = errFor(page);
  l->set_text(msg);
  l->set_visible(true);
}

// Runs one request at a time. `run` is called on the task with a 30-second limit, while `ok` runs
// in the completion handler, for OutcomeOK alone. On success `input` is emptied before `ok`; on
// another outcome showResult() decides about it.
void MfaDialogWindow::call(std::string_view page, const std::string& codeText, Gtk::Entry* input,
                           step run, std::function<void(const gateway::Result&)> ok) {
  // Insensitive buttons stop clicks only; this check also covers submits that come another way.
  if (busy || countdown.connected()) return;
  errFor(page)->set_visible(false);
  setBusy(true);
  // Passed as weak so that a request in flight does not keep a closed dialog alive.
  std::weak_ptr<MfaDialogWindow> weak = weak_from_this();
  RunTask<gateway::Result>(
      weak,
      [run = std::move(run), codeText]() -> Result<gateway::Result> {
        return run(TaskContext().WithTimeout(std::chrono::seconds(30)), codeText);
      },
      [this, pageName = std::string(page), input, ok = std::move(ok)](Result<gateway::Result> r) {
        // `ok` may end in done(), which drops the controller's reference; this one keeps the
        // object to the end of the handler.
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
      // The rejected code is cleared for a new try, and the message includes the attempts left.
      if (input != nullptr) input->set_text("");
      showError(page, wrongCodeText(T(re.key), T("mfa.err.attempts.one"),
                                    T("mfa.err.attempts.many"), r.AttemptsLeft));
      break;
    case MfaReact::Countdown:
      // The wait becomes a fixed end time: with RetryAfter at 90, an answer at 12:00:00 counts
      // down to 12:01:30.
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
      // The portal wants an enrolment code after all, so the later pages must be numbered as three
      // steps. An empty key moves to the page without an error.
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
  // With a code needed, the request waits for submitEnrollCode(). Otherwise enrolment starts at
  // once with an empty code, and both roads meet in onEnrollment().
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
  // Hyphens do not count towards the length but are still sent: if `typed` is "ABCD-1234", `bare`
  // has 8 characters and passes, and the request carries the hyphenated form.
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
  // An answer without enrolment data becomes empty strings, which hide the picture and the link
  // button.
  const gateway::Enrollment e = r.Enrollment.value_or(gateway::Enrollment{});
  secretRaw = e.Secret;
  secret->set_text(gateway::GroupKey(e.Secret));
  keyCopied->set_visible(false);
  Glib::RefPtr<Gdk::Texture> picture = qrTexture(e.QrPng);
  qr->set_paintable(picture);
  // When the picture cannot be decoded it is hidden, and the key shown as text remains for manual
  // entry.
  qr->set_visible(static_cast<bool>(picture));
  otpauthURI = e.OtpauthURI;
  // The prefix is tested first, so the handler query, which can block for up to 2 seconds, is
  // skipped for any other URI.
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
  // A code of the wrong form is refused here, without a request to the portal.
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
          // Newlines go between the codes only, so the text ends without one; saveCodes() adds the
          // last.
          if (!joined.empty()) joined += '\n';
          joined += line;
        }
        codes->set_text(joined);
        codesMsg->set_visible(false);
        // Enrolment is complete at this point, so there is nothing left to cancel.
        for (Gtk::Button* b : cancelBtns) b->set_visible(false);
        show(page::kRecovery);
      });
}

// Unlike the enrolment's last step, any non-empty code is sent, and the answer decides. Success
// closes the dialog without touching the session.
void MfaDialogWindow::submitVerify() {
  const std::string typed = gateway::CleanCode(std::string(code->get_text())).Code;
  if (typed.empty()) return;
  call(
      page::kVerify, typed, code,
      [s = s](const Context& ctx, const std::string& c) { return s->Verify(ctx, c); },
      [this](const gateway::Result&) { done(); });
}

void MfaDialogWindow::submitEmergency() {
  // Goes through the same Verify request as the usual code, but is cleaned by normaliseCode()
  // instead of CleanCode().
  const std::string typed = normaliseCode(std::string(emCode->get_text()));
  if (typed.empty()) return;
  call(
      page::kEmergency, typed, emCode,
      [s = s](const Context& ctx, const std::string& c) { return s->Verify(ctx, c); },
      [this](const gateway::Result&) { done(); });
}

void MfaDialogWindow::onReclaimButton() {
  // Resuming needs both the portal's offer and a replacement stored here; if either is missing,
  // the user enters a code.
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
  // Repeats the gate of call(), because the reclaim runs in ReclaimFlow and does not pass through
  // it.
  if (busy || countdown.connected()) return;
  std::weak_ptr<MfaDialogWindow> weak = weak_from_this();
  ReclaimFlow& rc = owner.reclaim();
  const bool started = rc.startReclaim(s, typed, weak, [this, resume](const gateway::Result& r) {
    std::shared_ptr<MfaDialogWindow> keep = shared_from_this();
    // The dialog was closed while the reclaim ran, so its widgets are left as they are.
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
  // A reclaim that did not start leaves the page unchanged; progress and the busy state are shown
  // only after it was accepted.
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
    // The first tick runs at once, so the message does not wait a second for the timer.
    countdownTick(until);
    countdown = WindowTimers().EverySeconds(
        [this, until] {
          countdownTick(until);
          // When the time is up, countdownTick() disconnects the countdown, so this returns false
          // and the timer ends.
          return countdown.connected();
        },
        1);
  }
  // Nothing about `busy` changes here; the call recomputes the buttons now that the countdown has
  // started or stopped.
  setBusy(busy);
}

void MfaDialogWindow::countdownTick(gateway::WallTime until) {
  // Looked up on each tick, so after a change of page the message appears on the page now visible.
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

std::shared_ptr<MfaDialog> newMfaDialog(ScreenFrame& c, MfaController& owner,
                                        std::shared_ptr<gateway::Session> s) {
  return newMfaDialogReading(c, owner, std::move(s), nullptr);
}

std::shared_ptr<MfaDialog> newMfaDialogReading(ScreenFrame& c, MfaController& owner,
                                               std::shared_ptr<gateway::Session> s,
                                               SnapshotSource snap) {
  AssertGtkThread("newMfaDialog");
  auto d = std::make_shared<MfaDialogWindow>(c, owner, std::move(s), std::move(snap));
  // Building is a separate step after make_shared because weak_from_this() yields nothing usable
  // inside the constructor.
  d->build();
  return d;
}

}  // namespace quarn::ui
