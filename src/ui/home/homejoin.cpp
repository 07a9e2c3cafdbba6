// The homes the account may join: names that follow the service's, silent joins of homes
// joined before, the offer of a home never seen, and the join rows of the picker.
#include <unistd.h>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/listitem.h>
#include <gtkmm/signallistitemfactory.h>
#include <gtkmm/window.h>

#include <array>
#include <chrono>

#include "api/client.hpp"
#include "config/homeenroll.hpp"
#include "core/log.hpp"
#include "tunnels/conftext.hpp"
#include "tunnels/home.hpp"
#include "ui/base/host.hpp"
#include "ui/base/modal.hpp"
#include "ui/base/widgets.hpp"
#include "ui/home/home_rules.hpp"
#include "ui/home/homecontroller.hpp"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;

constexpr auto kAvailabilityDeadline = 30s;
constexpr auto kEnrollDeadline = 45s;

// The name the device is enrolled under.
std::string deviceName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0 || buf[0] == '\0') return "Linux";
  return buf.data();
}

}  // namespace

void HomeController::checkHomeEnroll() {
  AssertGtkThread("checkHomeEnroll");
  if (!own_.sess->IsLoggedIn()) return;
  const std::string token = own_.sess->Token();
  RunTask<std::vector<api::HomeAvailability>>(
      account_.Token(),
      [base = own_.env.APIBaseURL(), token] {
        return api::New(base, token)
            .HomeAvailability(TaskContext().WithTimeout(kAvailabilityDeadline));
      },
      [this, token](Result<std::vector<api::HomeAvailability>> r) {
        if (!r) return;
        if (own_.sess->Token() == token) {
          auto [changed, st] = own_.store->FollowHomeNames(homeNames(*r));
          if (!st) core::Logf("[quarn] home names: {}", st.error().Text());
          if (changed) host_.reload();
          std::vector<api::HomeAvailability> listed;
          for (const auto& h : *r) {
            if (tunnels::HomeListedToJoin(h)) listed.push_back(h);
          }
          refreshJoinRows(listed);
        }
        HomeEnrollPlan plan = homeEnrollPlan(
            *r, [this](const std::string& id) { return own_.store->HasHome(id); },
            config::LoadHomeEnroll());
        // Only the account asked may be offered its home: its Connect speaks for it.
        if (plan.offer && own_.sess->Token() == token) showHomeEnrollDialog(*plan.offer);
        for (const auto& h : plan.silent) {
          if (own_.sess->Token() == token) enrollHome({}, h);
        }
      });
}

void HomeController::refreshJoinRows(const std::vector<api::HomeAvailability>& homes) {
  AssertGtkThread("refreshJoinRows");
  joinHomes_ = joinRowsFor(
      homes, [this](const std::string& id) { return own_.store->HasHome(id); }, enrolling_);
  host_.reload();
}

Glib::RefPtr<Gtk::SignalListItemFactory> HomeController::pickerRows() {
  auto f = Gtk::SignalListItemFactory::create();
  f->signal_setup().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    auto* name = plainLabel("", nullptr);
    name->set_halign(Gtk::Align::START);
    auto* status = plainLabel("", "quarn-muted");
    status->set_wrap(true);
    status->set_halign(Gtk::Align::START);
    status->set_xalign(0);
    status->set_max_width_chars(48);
    auto* action = plainLabel("", "quarn-join-action");
    action->set_halign(Gtk::Align::START);
    box->append(*name);
    box->append(*status);
    box->append(*action);
    item->set_child(*box);
  });
  f->signal_bind().connect([this](const Glib::RefPtr<Gtk::ListItem>& item) {
    Gtk::Widget* box = item->get_child();
    if (box == nullptr) return;
    auto* name = dynamic_cast<Gtk::Label*>(box->get_first_child());
    auto* status = dynamic_cast<Gtk::Label*>(name->get_next_sibling());
    auto* action = dynamic_cast<Gtk::Label*>(status->get_next_sibling());
    const size_t pos = item->get_position();
    if (pos < host_.items().size()) {
      name->set_text(host_.items()[pos].Label);
      status->set_visible(false);
      action->set_visible(false);
    } else if (pos - host_.items().size() < joinHomes_.size()) {
      const api::HomeAvailability& h = joinHomes_[pos - host_.items().size()];
      name->set_text(h.Name.empty() ? own_.tr.T("home.join.unnamed") : h.Name);
      status->set_text(own_.tr.T("home.join.status"));
      action->set_text(own_.tr.T("home.join.action"));
      status->set_visible(true);
      action->set_visible(true);
    }
  });
  return f;
}

void HomeController::pickJoinRow(size_t index) {
  AssertGtkThread("pickJoinRow");
  if (index >= joinHomes_.size()) return;
  api::HomeAvailability home = joinHomes_[index];
  host_.reload();
  // The answer lists the home itself; the pick's word decides whether it is selected.
  enrollHome({}, home, road_.word());
}

void HomeController::enrollHome(std::function<void(bool)> done, const api::HomeAvailability& home,
                                std::optional<Liveness> word) {
  AssertGtkThread("enrollHome");
  const std::string node = home.NodeID;
  auto running = enrolling_.find(node);
  if (own_.store->HasHome(node) || (running != enrolling_.end() && running->second)) {
    // The home picked again while its join runs: the join answers the newer pick.
    if (word && running != enrolling_.end()) joinWords_[node] = *word;
    if (done) done(own_.store->HasHome(node));
    return;
  }
  enrolling_[node] = true;
  if (word) joinWords_[node] = *word;
  const std::string token = own_.sess->Token();
  // On the account's token: an answer after the account ended is dropped unseen.
  RunTask<api::HomeEnrollResult>(
      account_.Token(),
      [base = own_.env.APIBaseURL(), token, node] {
        return api::New(base, token)
            .EnrollHome(TaskContext().WithTimeout(kEnrollDeadline), node, deviceName());
      },
      [this, node, token, done = std::move(done)](Result<api::HomeEnrollResult> r) {
        enrolling_.erase(node);
        std::optional<Liveness> word;
        if (auto it = joinWords_.find(node); it != joinWords_.end()) {
          word = it->second;
          joinWords_.erase(it);
        }
        bool ok = false;
        if (!r) {
          core::Logf("[quarn] home enrol {}: {}", node, r.error().Text());
        } else if (!r->Config.empty() && own_.sess->Token() == token) {
          // The service's text becomes a profile that awg-quick runs as root: it must pass
          // the checks of every stored configuration.
          if (!tunnels::IsValid(r->Config) || tunnels::HasScriptHook(r->Config)) {
            core::Logf("[quarn] home enrol {}: {}", node,
                       tunnels::HasScriptHook(r->Config) ? "configuration carries a script hook"
                                                         : "not a tunnel configuration");
          } else {
            config::LoadHomeEnroll().MarkEnrolled(node);
            const std::string label =
                r->NodeName.empty() ? own_.tr.T("home.defaultName") : r->NodeName;
            const std::string id =
                std::string(tunnels::kImportIDPrefix) +
                std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
            auto [added, st] = own_.store->AddHome(id, label, r->Config, node, own_.env.Current(),
                                                   own_.sess->Email());
            (void)st;  // whether the profile is there now is what counts
            ok = own_.store->HasHome(node);
            // A stored home is no join row any more, whichever way it was joined.
            refreshJoinRows(joinHomes_);
            // The user's join follows their word; a silent one only fills an empty selection.
            if (ok && (word || host_.selectedID().empty()))
              selectArrival(host_, own_, added, word ? &*word : nullptr);
          }
        }
        if (done) done(ok);
      });
}

void HomeController::showHomeEnrollDialog(const api::HomeAvailability& home) {
  AssertGtkThread("showHomeEnrollDialog");
  const i18n::Translator& tr = own_.tr;
  Gtk::Window* win = newDialogWindow(host_.window(), "Quarn Home", 340, -1);
  win->set_resizable(false);
  auto open = std::make_shared<bool>(true);
  const std::string token = own_.sess->Token();
  enrollOffer_ = home;
  enrollWin_ = win;
  win->signal_hide().connect([this, open, win] {
    *open = false;
    if (enrollWin_ != win) return;
    enrollWin_ = nullptr;
    enrollOffer_.reset();
  });
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 14);
  box->add_css_class("quarn-root");
  box->set_margin_top(28);
  box->set_margin_bottom(24);
  box->set_margin_start(28);
  box->set_margin_end(28);
  auto* badge = Gtk::make_managed<Gtk::Image>();
  badge->set_from_icon_name("user-home-symbolic");
  badge->set_pixel_size(40);
  badge->add_css_class("quarn-home-badge");
  badge->set_halign(Gtk::Align::CENTER);
  auto* title = plainLabel(tr.T("home.enroll.title"), "quarn-dialog-title");
  title->set_halign(Gtk::Align::CENTER);
  title->set_xalign(0.5F);
  auto* body = plainLabel(fillPlaceholder(tr.T("home.enroll.body"),
                                          home.Name.empty() ? tr.T("home.defaultName") : home.Name),
                          "quarn-muted");
  body->set_wrap(true);
  body->set_justify(Gtk::Justification::CENTER);
  body->set_halign(Gtk::Align::CENTER);
  body->set_xalign(0.5F);
  body->set_max_width_chars(36);
  // A failed join says so here, and the window stays for another try or "Not now".
  auto* failed = plainLabel(tr.T("conn.failed"), "quarn-error");
  failed->set_wrap(true);
  failed->set_justify(Gtk::Justification::CENTER);
  failed->set_halign(Gtk::Align::CENTER);
  failed->set_xalign(0.5F);
  failed->set_visible(false);
  auto* accept = Gtk::make_managed<Gtk::Button>(tr.T("home.enroll.accept"));
  accept->add_css_class("quarn-primary");
  accept->set_margin_top(6);
  auto* decline = Gtk::make_managed<Gtk::Button>(tr.T("home.enroll.decline"));
  decline->add_css_class("quarn-surface");
  for (Gtk::Widget* w :
       std::initializer_list<Gtk::Widget*>{badge, title, body, failed, accept, decline})
    box->append(*w);
  win->set_child(*box);

  accept->signal_clicked().connect([this, win, open, failed, accept, decline, home, token] {
    // Another account since the offer: the join would go out in its name.
    if (own_.sess->Token() != token) {
      win->close();
      return;
    }
    accept->set_sensitive(false);
    decline->set_sensitive(false);
    failed->set_visible(false);
    // Answered: a language switch from now on lets the join run without asking again.
    if (enrollWin_ == win) enrollOffer_.reset();
    enrollHome(
        [this, win, open, failed, accept, decline, home](bool ok) {
          if (ok) {
            if (*open) win->close();
            return;
          }
          if (!*open) {
            // Closed meanwhile: the main window's screen may have no status line to show it.
            host_.showMessage(own_.tr.T("conn.failed"), "", own_.tr.T("mfa.ok"));
            return;
          }
          // Offered again: a language switch shows the offer anew.
          if (enrollWin_ == win) enrollOffer_ = home;
          failed->set_visible(true);
          accept->set_sensitive(true);
          decline->set_sensitive(true);
        },
        home, road_.word());
  });
  decline->signal_clicked().connect([win, node = home.NodeID] {
    config::LoadHomeEnroll().MarkDeclined(node);
    win->close();
  });
  host_.trackWindow(win);
  win->present();
}

}  // namespace quarn::ui
