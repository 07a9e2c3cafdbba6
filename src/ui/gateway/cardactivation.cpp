/*
 * Activates the card of the running profile through a modal dialog. startActivation verifies the
 * stored card and joins a portal client, a guarded tunnel and a profile store adapter into one
 * Activator; the dialog's check then leads to immediate activation, the code form or a failure
 * view. Calls run in background tasks, and their answers are dropped once the dialog is done.
 * Success, cancel, time limit and an outside stop all pass through close, which cancels the shared
 * context and releases the dialog. Proving presence to a declared portal is a separate background
 * task without a dialog.
 */
#include <chrono>
#include <memory>
#include <thread>

#include <glibmm/main.h>
#include <gtkmm/entry.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/window.h>

#include "activation/activator.hpp"
#include "activation/portal.hpp"
#include "activation/presence.hpp"
#include "configsig/card.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "reclaim/engine_tunnel.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/deps.hpp"
#include "ui/base/host.hpp"
#include "ui/base/rules.hpp"
#include "ui/base/widgets.hpp"
#include "ui/gateway/activate.hpp"
#include "ui/gateway/cardactivation.hpp"
#include "ui/gateway/gateway_rules.hpp"

namespace quarn::ui {

namespace {

using namespace std::chrono_literals;

// Used twice in startActivation: as the deadline of the context that the calls share, and for the
// window timer that ends the dialog itself.
constexpr auto kActivationLimit = 600s;

// The activation's switches, while the user's word it opened under holds: one that came
// after a newer word would bring back the tunnel the user is taking down. Its task's own
// copy of the word is read there; the road renews it only on the GTK thread.
class WordTunnel final : public reclaim::Tunnel {
 public:
  WordTunnel(std::shared_ptr<reclaim::Tunnel> tunnel, Liveness word)
      : tunnel_(std::move(tunnel)), word_(std::move(word)) {}
  bool Handshake(const Context& ctx, std::chrono::nanoseconds within) override {
    return tunnel_->Handshake(ctx, within);
  }
  Status Switch(const Context& ctx, const std::string& conf) override {
    // Checked before the engine is reached, so an outdated attempt gets an error and the tunnel
    // stays as the newer action left it. Handshake is passed on without this check.
    if (!ConnectRoad::holds(word_)) return Fail(Error("activation: a newer action took over"));
    return tunnel_->Switch(ctx, conf);
  }

 private:
  std::shared_ptr<reclaim::Tunnel> tunnel_;
  Liveness word_;
};

// The text with its first "%d" replaced by `n`.
std::string fillCount(std::string text, int n) {
  // With n = 2, "%d left" becomes "2 left"; a text without the placeholder comes back unchanged,
  // so messages that show no count can use the same path.
  if (size_t at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(n));
  return text;
}

}  // namespace

// The key decides: a missing profile or an empty key means no reservation, even if an ID is
// stored. DropPending relies on this by writing two empty strings.
std::optional<activation::Pending> ActivationProfiles::Pending() {
  auto p = store->Get(id);
  if (!p || p->PendingKey.empty()) return std::nullopt;
  return activation::Pending{core::Secret(p->PendingKey), p->PendingID};
}

Status ActivationProfiles::SavePending(const activation::Pending& pending) {
  return store->SetPendingActivation(id, pending.PrivateKey.Reveal(), pending.ActivationID);
}

Status ActivationProfiles::DropPending() { return store->SetPendingActivation(id, "", ""); }

Status ActivationProfiles::Finish(const std::string& conf) {
  return store->FinishActivation(id, conf);
}

void ActivationDialog::build() {
  win = std::make_unique<Gtk::Window>();
  win->set_transient_for(c->host_.window());
  win->set_modal(true);
  win->set_resizable(false);
  win->set_default_size(420, -1);
  appTitlebar(*win);
  // The false argument puts this handler ahead of the default one, and returning true stops the
  // default close. The window is thus taken down by close alone, which sets done so that a
  // repeated request does not cancel twice.
  win->signal_close_request().connect(
      [this] {
        if (!done) cancel();
        return true;  // the window is already going
      },
      false);
  fill();
}

// Makes a new widget tree, repoints the members at it and replaces the window's child. Texts come
// from the stored keys, but visibility falls back to the waiting step, so retranslate has to
// restore the rest.
void ActivationDialog::fill() {
  const auto& tr = c->own_.tr;
  win->set_title(tr.T("act.title"));
  auto* root = dialogRoot(14);
  root->append(*wrappedLabel(tr.T("act.title"), "quarn-dialog-title"));
  root->append(*wrappedLabel(tr.T("act.subtitle"), "quarn-notice-body"));
  waiting = wrappedLabel(tr.T(waitingKey), "quarn-muted");
  root->append(*waiting);

  codeBox = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
  codeBox->set_visible(false);
  codeBox->append(*wrappedLabel(tr.T("act.code.body"), "quarn-notice-body"));
  codeBox->append(*wrappedLabel(tr.T("act.code.label"), "quarn-mfa-step"));
  entry = Gtk::make_managed<Gtk::Entry>();
  entry->add_css_class("quarn-input");
  entry->add_css_class("quarn-mfa-code");
  entry->set_direction(Gtk::TextDirection::LTR);
  entry->set_max_length(32);
  entry->set_placeholder_text("XXXX-XXXX");
  entry->signal_activate().connect([this] { submit(); });
  codeBox->append(*entry);
  codeBox->append(*wrappedLabel(tr.T("act.code.hint"), "quarn-muted"));
  msg = wrappedLabel(msgKey.empty() ? "" : fillCount(tr.T(msgKey), msgLeft), "quarn-mfa-error");
  msg->set_visible(false);
  codeBox->append(*msg);
  button = Gtk::make_managed<Gtk::Button>(tr.T("act.activate"));
  button->add_css_class("quarn-primary");
  button->signal_clicked().connect([this] { submit(); });
  codeBox->append(*button);
  root->append(*codeBox);

  failBox = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
  failBox->set_visible(false);
  failMsg = wrappedLabel(failKey.empty() ? "" : tr.T(failKey), "quarn-mfa-error");
  failBox->append(*failMsg);
  retry = Gtk::make_managed<Gtk::Button>(tr.T("act.retry"));
  retry->add_css_class("quarn-primary");
  // Goes back to check rather than activate, so the answer decides afresh whether a code is
  // needed.
  retry->signal_clicked().connect([this] {
    failBox->set_visible(false);
    showWaiting("act.checking");
    check();
  });
  failBox->append(*retry);
  root->append(*failBox);

  cancelB = Gtk::make_managed<Gtk::Button>(tr.T("act.cancel"));
  cancelB->add_css_class("quarn-surface");
  cancelB->signal_clicked().connect([this] { cancel(); });
  root->append(*cancelB);
  win->set_child(*root);
}

// The old state has to be read before fill, which points the members at new widgets. Restoring the
// button's sensitivity keeps it disabled if an activation is still out.
void ActivationDialog::retranslate() {
  // What shows, and the code typed so far, stay as they were; only the texts change.
  const bool waitingShown = waiting->get_visible(), codeShown = codeBox->get_visible(),
             failShown = failBox->get_visible(), msgShown = msg->get_visible(),
             retryShown = retry->get_visible(), buttonOn = button->get_sensitive();
  const Glib::ustring typed = entry->get_text();
  fill();
  waiting->set_visible(waitingShown);
  codeBox->set_visible(codeShown);
  failBox->set_visible(failShown);
  msg->set_visible(msgShown);
  retry->set_visible(retryShown);
  button->set_sensitive(buttonOn);
  entry->set_text(typed);
}

void ActivationDialog::showWaiting(const std::string& key) {
  waitingKey = key;
  waiting->set_text(c->own_.tr.T(key));
  waiting->set_visible(true);
  codeBox->set_visible(false);
  failBox->set_visible(false);
}

// Asks for the next step in the background. The callback's shared pointer keeps the dialog object
// alive until the answer is handled, even if it was closed meanwhile; a closed dialog or an
// outdated word drops the answer.
void ActivationDialog::check() {
  RunTask<activation::CallResult<activation::Next>>(
      c->own_.alive,
      [act = act, ctx = ctx] {
        return Result<activation::CallResult<activation::Next>>(act->Check(ctx));
      },
      [self = shared_from_this()](Result<activation::CallResult<activation::Next>> r) {
        if (self->done || !ConnectRoad::holds(self->word)) return;
        // There are two layers: the task wraps its answer in a Result, and a failed check is an
        // error in the inner CallResult.
        const auto& answer = *r;
        if (!answer) {
          self->fail(answer.error());
        } else if (*answer == activation::Next::NextActivate) {
          // An empty code stands for a card that needs none. submit refuses an empty field, so a
          // blank entry cannot take this path.
          self->activate("");
        } else {
          self->waiting->set_visible(false);
          self->codeBox->set_visible(true);
          self->entry->grab_focus();
        }
      });
}

void ActivationDialog::submit() {
  if (busy || done) return;
  const std::string code(core::TrimSpace(entry->get_text().raw()));
  if (code.empty()) return;
  activate(code);
}

// Runs the activation with the given code, one at a time: busy makes submit ignore further input
// until the answer is back. An outdated word stops it before any state changes.
void ActivationDialog::activate(const std::string& code) {
  if (!ConnectRoad::holds(word)) return;
  busy = true;
  button->set_sensitive(false);
  showWaiting("act.working");
  c->activating_ = true;
  // Its switch is an engine start: the gate counts it until the task is back.
  std::shared_ptr<ConnectRoad::Op> op = c->road_.beginOp();
  RunTask<std::optional<activation::CallError>>(
      c->own_.alive,
      [act = act, ctx = ctx, code] {
        return Result<std::optional<activation::CallError>>(act->Activate(ctx, code));
      },
      [self = shared_from_this(), op](Result<std::optional<activation::CallError>> r) mutable {
        self->busy = false;
        // The inner lambda confines the early returns, so that op is released on each path, and
        // only after the outcome has been handled.
        [&] {
          // A closed dialog's widgets are gone with its window.
          if (self->done) return;
          self->button->set_sensitive(true);
          if (const auto& err = *r) {
            self->c->activating_ = false;
            self->fail(*err);
            return;
          }
          self->finished();
        }();
        op.reset();
      });
}

// Shows the form again with an error and an emptied field. Key and count are stored because fill
// rebuilds the message from them on a language switch.
void ActivationDialog::codeForm(const std::string& key, int left) {
  msgKey = key;
  msgLeft = left;
  waiting->set_visible(false);
  failBox->set_visible(false);
  codeBox->set_visible(true);
  msg->set_text(fillCount(c->own_.tr.T(key), left));
  msg->set_visible(true);
  entry->set_text("");
  entry->grab_focus();
}

// The count goes into activationFailure and its new value is kept for the next call. The first
// "invalid" gives 1 failure and 2 tries left, the second 2 and 1, and the third ends the attempt,
// which also disconnects the tunnel.
void ActivationDialog::fail(const activation::CallError& err) {
  const ActivationFailure f = activationFailure(err.Code, err.Unreachable, failures);
  failures = f.failures;
  switch (f.step) {
    case ActivationStep::End:
      end();
      return;
    case ActivationStep::CodeForm:
      codeForm(f.key, f.left);
      return;
    // Leaves the typed code and any earlier message untouched, unlike codeForm.
    case ActivationStep::CodeFormAsIs:
      waiting->set_visible(false);
      codeBox->set_visible(true);
      return;
    case ActivationStep::FailView:
      waiting->set_visible(false);
      codeBox->set_visible(false);
      failKey = f.key;
      failMsg->set_text(c->own_.tr.T(f.key));
      retry->set_visible(f.retry);
      failBox->set_visible(true);
      return;
  }
}

void ActivationDialog::close() {
  auto keep = shared_from_this();  // the window's pointer may be the last one
  // Set first, so that answers still on their way and the window's close handler do nothing more.
  done = true;
  ctx.Cancel();
  limitTimer.disconnect();
  if (c->actDlg_.get() == this) c->actDlg_.reset();
  c->activating_ = false;
  if (win) {
    win->set_visible(false);
    // Deletion waits for the main loop because close can run inside a signal handler of this very
    // window or its buttons. release leaves win null, so a second close skips this block.
    Glib::signal_idle().connect_once([w = win.release()] { delete w; });
  }
  c->host_.applyConnectStyle(c->own_.engine->State());
}

// Success: closes the dialog, then gives the road the stored version of its running profile, since
// the copy it holds predates the activation, and reloads the list.
void ActivationDialog::finished() {
  CardActivation* a = c;
  close();
  if (std::optional<tunnels::SavedTunnel> conn = a->road_.running()) {
    if (auto now = a->own_.store->Get(conn->ID)) a->road_.renameRunning(*now);
  }
  a->host_.reload();
  if (a->own_.engine->State() == vpn::Connected) a->own_.tunnel.startMfa();
}

// Renewing the word first also makes WordTunnel refuse a switch that the background task has yet
// to make.
void ActivationDialog::cancel() {
  // The user's cancel, unlike the time limit's end: a newer word.
  c->road_.newWord();
  end();
}

void ActivationDialog::end() {
  if (done) return;
  // Taken before close, which may drop the last reference to this dialog; nothing after it may use
  // the dialog's members. The message callback captures this pointer for the same reason.
  CardActivation* a = c;
  close();
  auto tell = [a] {
    const i18n::Translator& tr = a->own_.tr;
    a->host_.showMessage(tr.T("act.title"), tr.T("act.ended"), tr.T("mfa.ok"));
  };
  a->own_.tunnel.disconnect(false, tell, {});
}

// Opens at most one dialog, and only for a running tunnel with a portal whose profile holds a card
// not yet activated. Otherwise it returns without a message.
void CardActivation::startActivation() {
  AssertGtkThread("startActivation");
  if (actDlg_ || !road_.running() || !road_.portal()) return;
  auto p = own_.store->Get(road_.running()->ID);
  if (!p || p->Card.empty() || p->Activated) return;
  // The card is verified again before its body is used; one that fails is logged and the tunnel is
  // disconnected without opening a dialog.
  auto card = configsig::VerifyCard(p->Card);
  if (!card) {
    core::Logf("[quarn-activation] the stored card does not verify: {}", card.error().Text());
    own_.tunnel.disconnect(false, {}, {});
    return;
  }
  const ProbePlan plan = own_.tunnel.probesFor(*p);
  auto client = GetDeps().newPortalClient(*road_.portal());

  auto dlg = std::make_shared<ActivationDialog>();
  dlg->c = this;
  dlg->ctx = TaskContext().WithTimeout(kActivationLimit);
  // One word is taken for the whole attempt and shared by the dialog's answers and the tunnel's
  // switches, so a newer action outdates both together.
  dlg->word = road_.word();
  auto act = std::make_shared<activation::Activator>();
  act->Portal = std::make_shared<activation::HTTPPortal>(client);
  act->Tunnel = std::make_shared<WordTunnel>(
      std::make_shared<reclaim::ReclaimTunnel>(own_.engine, plan.probes), dlg->word);
  act->Profiles = std::make_shared<ActivationProfiles>(own_.store, p->ID);
  act->CardBody = card->Body;
  act->Conf = p->Conf;
  dlg->act = std::move(act);

  actDlg_ = dlg;
  // The widgets must exist before check runs, because its answer writes to them.
  dlg->build();
  dlg->win->present();
  host_.applyConnectStyle(own_.engine->State());
  dlg->check();
  // A weak pointer, so the timer does not keep a closed dialog alive for the rest of the 600 s.
  // When it fires, the dialog must still be the current one and not done.
  std::weak_ptr<ActivationDialog> weak = dlg;
  dlg->limitTimer = WindowTimers().After(kActivationLimit, own_.alive, [this, weak] {
    auto d = weak.lock();
    if (!d) return;
    d->limitTimer = {};
    if (actDlg_ == d && !d->done) d->end();
  });
}

bool CardActivation::activationDialogOpen() const { return actDlg_ != nullptr; }

void CardActivation::retranslateActivation() {
  if (actDlg_) actDlg_->retranslate();
}

// Closes without the disconnect and the message that end adds, so the tunnel is left to the
// caller.
void CardActivation::stopActivation() {
  if (actDlg_) actDlg_->close();
}

// The task takes its own copy of the portal, as it may outlive the call. Its outcome is not
// reported, and it gets at most 20 s.
void CardActivation::proveSilently(const gateway::Portal& portal) {
  if (!portal.Declared) return;
  RunBackground([portal] {
    activation::Presence presence;
    presence.Portal = std::make_shared<activation::HTTPPortal>(GetDeps().newPortalClient(portal));
    presence.Addr = portal.HostPort();
    presence.Prove(TaskContext().WithTimeout(20s));
  });
}

}  // namespace quarn::ui
