/*
 * Asks for a code before a session's stay phase runs out, in one dialog at a time. The controller
 * owns the dialog; the dialog redraws itself each second from the session's snapshot, confirms a
 * typed code on a task and turns the outcome into a reaction. There are two ways to close: by the
 * user, which disconnects the session, and quietly, which leaves it alone. The controller's
 * reference may be the last one, so dialog code that goes on after forget() first takes a
 * reference of its own.
 */
#include "ui/gateway/staycontroller.hpp"

#include <chrono>
#include <initializer_list>

#include <glibmm/main.h>
#include <gtkmm/entry.h>

#include "gateway/codeentry.hpp"
#include "gateway/mfa.hpp"
#include "ui/base/deps.hpp"
#include "ui/base/host.hpp"
#include "ui/base/modal.hpp"
#include "ui/base/rules.hpp"
#include "ui/base/widgets.hpp"
#include "ui/gateway/gateway_rules.hpp"
#include "ui/gateway/mfadialog.hpp"

namespace quarn::ui {
// The stay-connected prompt of a session in its stay phase.
struct StayDialog : std::enable_shared_from_this<StayDialog> {
  StayDialog(StayController& owner, ScreenFrame& host, std::shared_ptr<gateway::Session> s)
      : owner(owner), host(host), s(std::move(s)) {}
  // The timer's callback holds a bare `this`, so it has to be disconnected before the object goes.
  // The window pointer is copied because the idle callback runs when the members no longer exist.
  ~StayDialog() {
    stopTimer();
    // The last reference may go inside one of the window's own signals.
    Gtk::Window* w = win;
    Glib::signal_idle().connect_once([w] { delete w; });
  }

  StayController& owner;
  ScreenFrame& host;
  const std::shared_ptr<gateway::Session> s;
  Gtk::Window* win = nullptr;
  Gtk::Label* body = nullptr;
  Gtk::Entry* code = nullptr;
  Gtk::Label* err = nullptr;
  Gtk::Button* confirm = nullptr;
  bool busy = false;
  // Set when the dialog closes without ending the session. The close handler then does nothing,
  // and a finishing confirmation no longer redraws.
  bool quiet = false;
  sigc::connection ticker;
  // While set, the time before which no code may be sent; empty without a rate limit.
  std::optional<gateway::WallTime> retry;
  std::string lastAuto;

  std::string T(std::string_view key) const { return owner.tr().T(key); }

  static Gtk::Label* stayText(const std::string& text, std::initializer_list<const char*> classes) {
    auto* l = Gtk::make_managed<Gtk::Label>(text);
    l->set_wrap(true);
    l->set_halign(Gtk::Align::START);
    l->set_xalign(0);
    l->set_max_width_chars(46);
    for (const char* cls : classes) l->add_css_class(cls);
    return l;
  }

  // Kept apart from the constructor because weak_from_this gives an empty pointer until a
  // shared_ptr owns the object.
  void build() {
    win = new Gtk::Window();
    win->set_title(T("stay.title"));
    win->set_transient_for(host.window());
    win->set_modal(true);
    win->set_resizable(false);
    win->set_default_size(400, -1);
    // Closing only hides the window, so `win` stays valid until the destructor has it deleted.
    win->set_hide_on_close(true);
    appTitlebar(*win);
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
    box->add_css_class("quarn-root");
    box->set_margin_top(22);
    box->set_margin_bottom(18);
    box->set_margin_start(24);
    box->set_margin_end(24);
    auto* title = Gtk::make_managed<Gtk::Label>(T("stay.title"));
    title->add_css_class("quarn-dialog-title");
    title->set_halign(Gtk::Align::START);
    box->append(*title);
    body = stayText("", {"quarn-notice-body", "quarn-mfa-accent"});
    box->append(*body);
    box->append(*stayText(T("mfa.verify.alt"), {"quarn-muted"}));
    box->append(*stayText(T("mfa.codeLabel"), {"quarn-server-label"}));
    code = Gtk::make_managed<Gtk::Entry>();
    code->add_css_class("quarn-input");
    code->add_css_class("quarn-mfa-code");
    code->set_direction(Gtk::TextDirection::LTR);
    code->set_max_length(32);
    code->set_placeholder_text("123456");
    code->signal_activate().connect([this] { submit(); });
    bindAutoSubmit(
        *code, lastAuto, [this] { return busy; }, weak_from_this(), [this] { submit(); });
    box->append(*code);
    err = stayText("", {"quarn-mfa-error"});
    err->set_visible(false);
    box->append(*err);
    confirm = Gtk::make_managed<Gtk::Button>(T("stay.confirmCode"));
    confirm->add_css_class("quarn-primary");
    confirm->signal_clicked().connect([this] { submit(); });
    box->append(*confirm);
    auto* leave = Gtk::make_managed<Gtk::Button>(T("conn.disconnect"));
    leave->add_css_class("quarn-surface");
    // Goes through the window's close, so the button, Escape and the title bar share the
    // disconnect in onCloseRequest.
    leave->signal_clicked().connect([this] { win->close(); });
    box->append(*leave);
    win->set_child(*box);

    closeOnEscape(*win);
    // Connected ahead of the default handler, which still runs after a false return and hides the
    // window.
    win->signal_close_request().connect([this] { return onCloseRequest(); }, false);

    ticker = WindowTimers().EverySeconds(
        [this] {
          tick();
          return true;
        },
        1);
    // The body starts out empty, so without this first call the countdown would be missing for a
    // second.
    tick();
    code->grab_focus();
  }

  bool onCloseRequest() {
    if (quiet) return false;
    // forget() may drop the last other reference, and the session is still needed below. The order
    // also means that the controller has no open prompt by the time the session ends.
    std::shared_ptr<StayDialog> keep = shared_from_this();
    stopTimer();
    forget();
    // In the stay phase this ends the session unconfirmed; the window reports the end.
    s->Disconnect();
    return false;
  }

  void closeQuietly() {
    // Has to be set before close(), whose handler reads it to tell this from a user's close.
    quiet = true;
    stopTimer();
    if (win != nullptr) win->close();
  }

  void stopTimer() { ticker.disconnect(); }

  // Leaves the window, which offers "Verify now" again while the session still holds.
  void forget() { owner.forget(this); }

  // The deadline is read anew each time, so a change in the session shows at the next tick. Once a
  // wait is over, `retry` is cleared, so the error line is hidden just once and a later message is
  // not wiped a second after it appears.
  void tick() {
    const auto now = std::chrono::system_clock::now();
    StayTick t = stayTick(s->Snapshot().StayDeadline, retry, busy, now);
    body->set_text(fillPlaceholder(T("stay.body"), ltrIsolate(t.left)));
    if (t.retryLine) {
      showErr(fillPlaceholder(T("mfa.errRateLimited"), ltrIsolate(*t.retryLine)));
    } else if (t.retryOver) {
      retry.reset();
      err->set_visible(false);
    }
    confirm->set_sensitive(t.confirmSensitive);
  }

  void submit() {
    const std::string typed = gateway::CleanCode(std::string(code->get_text())).Code;
    // Repeats what the button's sensitivity already holds, because Enter and the automatic submit
    // do not go through the button.
    if (typed.empty() || busy || (retry && *retry > std::chrono::system_clock::now())) return;
    busy = true;
    err->set_visible(false);
    // Greys out the button at once instead of at the next second.
    tick();
    std::weak_ptr<StayDialog> weak = weak_from_this();
    // The task owns the session and the typed code but only a weak reference to the dialog, so
    // closing the prompt is not held up by a confirmation of up to 30 seconds.
    RunTask<gateway::Result>(
        weak,
        [s = s, typed]() -> Result<gateway::Result> {
          return s->Confirm(TaskContext().WithTimeout(std::chrono::seconds(30)), typed);
        },
        [this](Result<gateway::Result> r) {
          // A granted result drops the controller's reference, yet `quiet` is read afterwards.
          std::shared_ptr<StayDialog> keep = shared_from_this();
          busy = false;
          if (r) onResult(*r);
          if (!quiet) tick();
        });
  }

  void showErr(const std::string& text) {
    err->set_text(text);
    err->set_visible(true);
  }

  void onResult(const gateway::Result& r) {
    StayReaction re = stayReaction(r.Outcome);
    switch (re.react) {
      case StayReact::Granted:
        // The controller lets go first, so it already counts no prompt as open while the window
        // closes. The caller's reference keeps this object alive in between.
        forget();
        closeQuietly();
        break;
      case StayReact::WrongCode:
        code->set_text("");
        showErr(wrongCodeText(T("mfa.err.digits.invalid"), T("mfa.err.attempts.one"),
                              T("mfa.err.attempts.many"), r.AttemptsLeft));
        break;
      case StayReact::RateLimited:
        // Only the time is stored: the tick after onResult writes the line and holds the button. A
        // RetryAfter of 75 reads as "1:15".
        retry = gateway::AddSeconds(std::chrono::system_clock::now(), r.RetryAfter);
        break;
      case StayReact::EndForRoute:
        // Only the session is told; this branch neither forgets nor closes the prompt.
        s->EndForRoute();
        break;
      case StayReact::Nothing:
        break;
      case StayReact::Error:
        showErr(T(re.key));
        break;
    }
  }
};

StayController::StayController(WindowHost& host, WindowOwners own)
    : host_(host), own_(std::move(own)) {}

StayController::~StayController() = default;

void StayController::show(const std::shared_ptr<gateway::Session>& s) {
  AssertGtkThread("StayController::show");
  if (!s) return;
  // An open prompt is brought forward whichever session is passed.
  if (dlg_) {
    dlg_->win->present();
    return;
  }
  const Gtk::Window& main = host_.window();
  // Read before Raise(), which can itself make the window visible and active and so hide the need
  // for a notification.
  const bool notifyToo = !main.get_visible() || !main.is_active();
  host_.Raise();
  auto d = std::make_shared<StayDialog>(*this, host_, s);
  d->build();
  // Stored before the style is redrawn, so open() is already true by then.
  dlg_ = d;
  d->win->present();
  host_.applyConnectStyle(own_.engine->State());
  if (notifyToo) host_.notify("quarn-stay", own_.tr.T("stay.title"), own_.tr.T("stay.notifyBody"));
}

void StayController::close() {
  // Moved out first, so open() is false while the window closes; the local reference keeps the
  // dialog alive until the style is redrawn.
  std::shared_ptr<StayDialog> d = std::move(dlg_);
  dlg_.reset();
  if (!d) return;
  d->closeQuietly();
  host_.applyConnectStyle(own_.engine->State());
}

void StayController::forget(const StayDialog* d) {
  // Compares identity, so a prompt that was already replaced cannot drop its successor. After the
  // reset `d` may be gone and must not be used.
  if (dlg_.get() != d) return;
  dlg_.reset();
  host_.applyConnectStyle(own_.engine->State());
}

Gtk::Window* StayController::window() const { return dlg_ ? dlg_->win : nullptr; }

}  // namespace quarn::ui
