/*
 * Lists, removes and renames saved profiles, mostly from the management window. Row actions go
 * through this class or one of its peers, and those that change a profile then call a shared
 * rebuild closure, which empties the list and fills it again from visible_(). Deleting a row and
 * removing the selected profile both end in drop, which takes the profile out of the store before
 * it releases anything tied to it. host_ and win_ describe the open window and are reset when it
 * hides, which sends later cards back to the main window.
 */
#include "ui/profiles/profilemanager.hpp"

#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/scrolledwindow.h>

#include <chrono>

#include "api/client.hpp"
#include "config/homeenroll.hpp"
#include "configsig/canonical.hpp"
#include "core/log.hpp"
#include "tunnels/conftext.hpp"
#include "tunnels/home.hpp"
#include "ui/base/host.hpp"
#include "ui/base/modal.hpp"
#include "ui/base/rules.hpp"
#include "ui/base/widgets.hpp"
#include "ui/gateway/transfer.hpp"
#include "ui/home/homecontroller.hpp"
#include "ui/profiles/profiles_rules.hpp"
#include "ui/tunnel/killswitchsetting.hpp"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;

constexpr auto kReleaseDeadline = 15s;
// Limit of the rename entry, counted in characters: a text of 52 is cut to 40.
constexpr int kLabelMax = 40;

}  // namespace

ProfileManager::ProfileManager(WindowHost& screen, WindowOwners own,
                               std::function<std::vector<tunnels::SavedTunnel>()> visible,
                               Peers peers)
    : screen_(screen), own_(std::move(own)), visible_(std::move(visible)), peers_(peers) {}

void ProfileManager::releaseHomeDevice(const tunnels::SavedTunnel& profile) {
  AssertGtkThread("releaseHomeDevice");
  if (!tunnels::IsHome(profile.Conf, profile.HomeNodeID)) return;
  // Remembered first, so the home is not joined again even when the service is not told.
  if (!profile.HomeNodeID.empty()) config::LoadHomeEnroll().MarkRemoved(profile.HomeNodeID);
  // The service knows this device by its public key, which is derived here from the profile's own
  // private key. Without a usable key, or when signed out, no request is made.
  std::optional<std::string> pub = configsig::PublicKey(tunnels::PrivateKeyValue(profile.Conf));
  if (!own_.sess->IsLoggedIn() || !pub) return;
  // The task captures plain copies and not `this`, because the profile and the session may change
  // while the request is under way.
  RunTask<void>(
      own_.alive,
      [base = own_.env.APIBaseURL(), token = own_.sess->Token(), node = profile.HomeNodeID,
       key = *pub]() -> Status {
        api::Client client = api::New(base, token);
        // The profile is gone already; the service drops a device it never hears from.
        (void)api::ReleaseHomeDevice(TaskContext().WithTimeout(kReleaseDeadline), client, node,
                                     key);
        return {};
      },
      [](Status) {});
}

void ProfileManager::drop(const tunnels::SavedTunnel& profile) {
  // The list first: a profile still on disk keeps its kill switch and its device at the
  // home, and the user is told.
  if (Status st = own_.store->Remove(profile.ID); !st) {
    core::Logf("[quarn] remove: {}", st.error().Text());
    screen_.reload();
    screen_.showMessage(own_.tr.T("home.action.failed"), "", own_.tr.T("mfa.ok"));
    return;
  }
  releaseHomeDevice(profile);
  peers_.killSwitch.forgetKillSwitch(profile.ID);
  // Both selections are cleared before the reload, so the window is not redrawn around the id of a
  // removed profile.
  if (own_.store->LastSelected() == profile.ID) own_.store->SetLastSelected("");
  if (screen_.selectedID() == profile.ID) screen_.setSelectedID("");
  screen_.reload();
}

void ProfileManager::removeSelected() {
  AssertGtkThread("onRemove");
  // visible_() returns its own vector, which lives until the loop ends, so `t` stays valid while
  // drop changes the store.
  for (const tunnels::SavedTunnel& t : visible_()) {
    if (t.ID != screen_.selectedID()) continue;
    // A selected profile the user may not remove, such as one from the account, is left alone
    // without a message.
    if (t.IsUserRemovable()) drop(t);
    return;
  }
}

void ProfileManager::confirmDelete(std::function<void()> action,
                                   const tunnels::SavedTunnel& profile) {
  DeleteWording w = deleteWording(tunnels::IsHome(profile.Conf, profile.HomeNodeID));
  screen_.confirmDialog(own_.tr.T(w.titleKey), "", own_.tr.T(w.confirmKey), std::move(action));
}

void ProfileManager::open() {
  AssertGtkThread("onManage");
  Gtk::Window* win = newDialogWindow(screen_.window(), own_.tr.T("home.manage"), 420, 380);
  auto* overlay = Gtk::make_managed<Gtk::Overlay>();
  Gtk::Box* root = dialogBox(16);
  auto* heading = plainLabel(own_.tr.T("home.manage"), "quarn-status");
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroll->set_vexpand(true);
  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  scroll->set_child(*list);
  root->append(*heading);
  root->append(*scroll);
  root->append(*closeButton(*win, own_.tr.T("common.close")));
  overlay->set_child(*root);
  win->set_child(*overlay);

  *host_.live = false;
  // The flag of the previous host was lowered just above, which silences the rebuild of an earlier
  // window. The new host brings its own flag.
  host_ = ModalHost{overlay, {}};
  win_ = win;
  // A shared copy, because the hide handler replaces host_ as a whole. The rebuild closure still
  // has to see the old flag turn false after that.
  std::shared_ptr<bool> live = host_.live;
  // On hide rather than close: a rebuilt view hides its small windows without a close.
  win->signal_hide().connect([this, win] {
    // When open() has run again, win_ is the newer window, and the late hide of the older one must
    // not clear its state.
    if (win_ != win) return;
    *host_.live = false;
    host_ = {};
    win_ = nullptr;
  });

  // Every action redraws the list through this; it goes quiet once the window closed.
  auto rebuild = std::make_shared<std::function<void()>>();
  // The function refers to itself through a weak pointer. A strong one would form a cycle and keep
  // it from being freed.
  std::weak_ptr<std::function<void()>> weak = rebuild;
  *rebuild = [this, list, live, win, weak] {
    if (!*live) return;
    // What the rows hand to their actions: it redraws the list, or does nothing once the rebuild
    // has been released.
    std::function<void()> again = [weak] {
      if (auto r = weak.lock()) (*r)();
    };
    while (Gtk::Widget* c = list->get_first_child()) list->remove(*c);
    std::vector<tunnels::SavedTunnel> shown = visible_();
    if (shown.empty()) {
      list->append(*plainLabel(own_.tr.T("home.profilesEmpty"), "quarn-muted"));
      return;
    }
    for (const tunnels::SavedTunnel& t : shown) {
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
      row->add_css_class("quarn-surface");
      auto* icon = Gtk::make_managed<Gtk::Image>();
      icon->set_from_icon_name(sourceIconName(t));
      icon->set_pixel_size(16);
      icon->add_css_class("quarn-src-icon");
      icon->set_valign(Gtk::Align::CENTER);
      row->append(*icon);

      auto* col = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
      col->set_hexpand(true);
      col->append(*plainLabel(t.Label));
      if (std::string host = screen_.displayHost(t); !host.empty())
        col->append(*plainLabel(host, "quarn-muted"));
      if (t.IsCard()) {
        auto* pending = plainLabel(own_.tr.T("act.pending"), "quarn-muted");
        pending->set_wrap(true);
        col->append(*pending);
      }
      if (peers_.transfer.canReplace(t)) {
        col->append(*actionLink(own_.tr.T("replace.menu"), [this, win, t] {
          win->close();
          peers_.transfer.showReplaceDialog();
        }));
      }
      if (t.IsUserRenamable()) {
        // Row handlers copy `t`, since `shown` ends with this call while the buttons stay until
        // the next redraw.
        col->append(
            *actionLink(own_.tr.T("action.rename"), [this, t, again] { showRename(again, t); }));
      }
      if (peers_.home.canRemoveHome(t)) {
        col->append(*actionLink(own_.tr.T("home.remove.action"),
                                [this, t, again] { peers_.home.confirmRemoveHome(again, t); }));
      }
      if (t.ID == screen_.selectedID())
        col->append(*plainLabel(own_.tr.T("home.profileCurrent"), "quarn-current"));
      row->append(*col);

      switch (manageRowEnd(t)) {
        case ManageRowEnd::Nothing:
          break;
        case ManageRowEnd::Delete: {
          auto* del = Gtk::make_managed<Gtk::Button>(own_.tr.T("action.delete"));
          del->add_css_class("quarn-drawer-item");
          del->set_valign(Gtk::Align::CENTER);
          del->signal_clicked().connect([this, t, again] {
            // The redraw follows the removal, so the row disappears. When the store could not be
            // written, the profile is still listed and its row comes back.
            confirmDelete(
                [this, t, again] {
                  drop(t);
                  again();
                },
                t);
          });
          row->append(*del);
          break;
        }
        case ManageRowEnd::Included: {
          auto* inc = plainLabel(own_.tr.T("home.profileIncluded"), "quarn-muted");
          inc->set_halign(Gtk::Align::END);
          inc->set_xalign(1);
          inc->set_wrap(true);
          inc->set_max_width_chars(18);
          inc->set_valign(Gtk::Align::CENTER);
          row->append(*inc);
          break;
        }
      }
      list->append(*row);
    }
  };
  // The window holds the rebuild for as long as it lives.
  win->signal_hide().connect([rebuild] {});
  (*rebuild)();
  screen_.trackWindow(win);
  win->present();
}

void ProfileManager::showRename(std::function<void()> after, const tunnels::SavedTunnel& profile) {
  AssertGtkThread("showRenameDialog");
  // A joined home can carry the import source too, which is why the wording below still depends on
  // `home`.
  if (profile.Source != tunnels::kSourceImport) return;
  const bool home = tunnels::IsHome(profile.Conf, profile.HomeNodeID);
  const std::string title = own_.tr.T(home ? "action.rename" : "rename.title");
  Gtk::Window* win = newDialogWindow(screen_.window(), title, 360, -1);
  win->set_resizable(false);
  appTitlebar(*win);
  Gtk::Box* box = dialogRoot(14);
  box->append(*plainLabel(title, "quarn-dialog-title"));
  auto* entry = Gtk::make_managed<Gtk::Entry>();
  entry->add_css_class("quarn-input");
  entry->set_max_length(kLabelMax);
  entry->set_text(profile.Label);
  if (!home) entry->set_placeholder_text(own_.tr.T("rename.placeholder"));
  auto* save = Gtk::make_managed<Gtk::Button>(own_.tr.T("action.save"));
  save->add_css_class("quarn-primary");
  auto* cancel = Gtk::make_managed<Gtk::Button>(own_.tr.T("action.cancel"));
  cancel->add_css_class("quarn-surface");
  cancel->signal_clicked().connect([win] { win->close(); });
  box->append(*entry);
  box->append(*save);
  box->append(*cancel);
  win->set_child(*box);

  // Save is available only when something is left after normalising, so "   \t " turns it off. The
  // direct call below sets the first state, because the label was put in before the signal was
  // connected.
  auto refresh = [entry, save] {
    save->set_sensitive(!tunnels::NormalizeLabel(entry->get_text().raw()).empty());
  };
  refresh();
  entry->signal_changed().connect(refresh);
  // Connected to both the button and the Enter key, each with its own copy. The id is copied as
  // well, since `profile` is a reference that may end before the user answers.
  auto submit = [this, entry, win, id = profile.ID, after = std::move(after)] {
    const std::string label = tunnels::NormalizeLabel(entry->get_text().raw());
    // Enter reaches this even while Save is greyed out, so the empty label is checked again.
    if (label.empty()) return;
    // A failed write is only logged; the dialog closes and the reload shows what the store holds.
    if (tunnels::StoredLabel r = own_.store->Rename(id, label); !r.saved)
      core::Logf("[quarn] rename: {}", r.saved.error().Text());
    win->close();
    screen_.reload();
    if (after) after();
  };
  save->signal_clicked().connect(submit);
  entry->signal_activate().connect(submit);
  closeOnEscape(*win);
  screen_.trackWindow(win);
  win->present();
  entry->grab_focus();
}

}  // namespace quarn::ui
