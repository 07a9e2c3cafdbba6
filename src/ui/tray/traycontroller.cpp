#include "ui/tray/traycontroller.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "assets/logo.hpp"
#include "config/autostart.hpp"
#include "config/language.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "gateway/mfa.hpp"
#include "ui/base/about.hpp"
#include "ui/base/deps.hpp"
#include "ui/base/host.hpp"
#include "ui/tray/sni.hpp"
#include "ui/tray/staypref.hpp"
#include "ui/tray/tray.hpp"
#include "ui/tray/tray_rules.hpp"

namespace quarn::ui {
namespace {

// The window every menu action goes to. GTK thread only: the tray's other tasks reach it
// by posting.
struct TrayTarget {
  TrayController* tray = nullptr;
  Liveness alive;
};
TrayTarget& trayWindow() {
  static TrayTarget t;
  return t;
}
TrayController* target() {
  const TrayTarget& t = trayWindow();
  return t.alive.expired() ? nullptr : t.tray;
}

// A token that never goes stale: tray posts find their window through `target`.
Liveness processAlive() {
  static const auto* keep = new std::shared_ptr<int>(std::make_shared<int>(0));
  return *keep;
}

struct MenuItems {
  MenuId open = 0, connect = 0, launch = 0, onLaunch = 0, stay = 0, updates = 0, about = 0,
         quit = 0;
};

struct TrayState {
  TrayService svc{"quarn"};
  // Written on the GTK thread before the click task starts, only read afterwards.
  MenuItems items;
  std::atomic<MenuId> connectItem{0};  // 0 until the menu is built
  std::atomic<MenuId> stayItem{0};
  bool ready = false;  // GTK thread: the service registered its icon
  // GTK thread: what updateTray published last (the window repaints often).
  std::optional<TrayView> shown;
  std::string shownTitle, shownTip;
};
// Made by the first startTray and never freed: the tray lives as long as the process.
std::atomic<TrayState*> tray{nullptr};

// The clicks that touch windows, the tunnel or the window's state; GTK thread.
void onWindowClick(MenuId id, const MenuItems& m) {
  AssertGtkThread("tray click");
  TrayController* t = target();
  if (t == nullptr) return;
  WindowHost& w = t->host();
  if (id == m.open) {
    w.Raise();
  } else if (id == m.connect) {
    t->tunnel().onConnect();
  } else if (id == m.updates) {
    w.openURL(w.webURL("download"));
  } else if (id == m.about) {
    w.trackWindow(showAbout(w.window(), t->tr()));
  } else if (id == m.quit) {
    // A failed teardown shows its own message and the program keeps running.
    Glib::RefPtr<Gtk::Application> app = w.window().get_application();
    t->tunnel().disconnect(true,
                           [app] {
                             if (app && GetDeps().quit) GetDeps().quit(app);
                           },
                           {});
  }
}

// The click task: one click at a time. The settings toggles run here; their checks show
// what was really stored, read back after the write.
void clickLoop(TrayState* t) {
  TrayService& svc = t->svc;
  const MenuItems m = t->items;
  while (std::optional<MenuId> id = svc.WaitClick()) {
    if (*id == m.launch) {
      // The item shows what is set now, so a failed change shows as one.
      (void)config::SetAutostart(!svc.ItemChecked(m.launch));
      svc.SetItemChecked(m.launch, config::AutostartEnabled());
    } else if (*id == m.onLaunch) {
      (void)config::UpdateSettings(  // likewise: the item reads the setting back
          [](config::Settings& s) { s.ConnectOnLaunch = !s.ConnectOnLaunch; });
      svc.SetItemChecked(m.onLaunch, config::LoadSettings().ConnectOnLaunch);
    } else if (*id == m.stay) {
      setStayPref(!stayFlag().load());
    } else {
      PostIdle(processAlive(), [id = *id, m] { onWindowClick(id, m); });
    }
  }
}

// Builds the menu in the language of the window the tray serves, starts the click task
// and shows the window's state. GTK thread: the service's ready handler posts it here,
// so that no window field is read from the tray's thread.
void trayOnReady() {
  AssertGtkThread("trayOnReady");
  TrayState* t = tray.load();
  t->ready = true;
  TrayController* c = target();
  if (c == nullptr || t->connectItem.load() != 0) return;
  const i18n::Translator& tr = c->tr();
  TrayService& svc = t->svc;
  (void)svc.SetIcon(assets::TrayIcon(false));  // a host without icons still has the menu
  svc.SetTitle("");
  svc.SetTooltip("Quarn");
  // The menu keeps the language it is built in, and that language's reading direction.
  svc.SetRightToLeft(config::IsRTL(tr.Lang()));

  MenuItems m;
  m.open = svc.AddItem(tr.T("tray.open"), "");
  m.connect = svc.AddItem(tr.T("conn.connect"), "");
  svc.AddSeparator();
  const MenuId settings = svc.AddItem(tr.T("settings.title"), "");
  m.launch = svc.AddCheckSubItem(settings, tr.T("settings.launchAtStartup"), "",
                                 config::AutostartEnabled());
  m.onLaunch = svc.AddCheckSubItem(settings, tr.T("settings.connectOnLaunch"), "",
                                   config::LoadSettings().ConnectOnLaunch);
  m.stay = svc.AddCheckSubItem(settings, tr.T("stay.setting"), tr.T("stay.settingHint"),
                               stayFlag().load());
  m.updates = svc.AddSubItem(settings, tr.T("settings.checkUpdates"), "");
  m.about = svc.AddSubItem(settings, tr.T("about.title"), "");
  svc.AddSeparator();
  m.quit = svc.AddItem(tr.T("tray.quit"), "");
  t->items = m;
  t->stayItem = m.stay;
  // A change of the preference made while the item was being added.
  svc.SetItemChecked(m.stay, stayFlag().load());

  // Never destroyed, as the tray itself; the process's end stops the service, which ends
  // the loop's wait.
  static auto* clicks = new core::TaskOwner("tray clicks");
  auto started = clicks->Start([t](const Context& ctx) {
    std::stop_callback stop(ctx.Token(), [t] { t->svc.Stop(); });
    clickLoop(t);
  });
  if (!started) core::Logf("[quarn] tray: {}", started.error().Text());
  t->connectItem = m.connect;
  // Again for the window: it stays the tray's window and shows its engine's state.
  c->start();
}

}  // namespace

std::string TrayBusName() {
  TrayState* t = tray.load();
  return t != nullptr ? t->svc.BusName() : std::string();
}

void TraySetStayChecked(bool on) {
  TrayState* t = tray.load();
  if (t != nullptr && t->stayItem.load() != 0) t->svc.SetItemChecked(t->stayItem.load(), on);
}

void TrayController::start() {
  AssertGtkThread("startTray");
  trayWindow() = {this, own_.alive};
  TrayState* t = tray.load();
  if (t == nullptr) {
    t = new TrayState();
    tray.store(t);
    t->svc.Run([] { PostIdle(processAlive(), [] { trayOnReady(); }); }, [] {});
  } else if (t->ready && t->connectItem.load() == 0) {
    // The icon registered while no window was there to build the menu for.
    trayOnReady();
    return;
  }
  update(own_.engine->State());
}

void TrayController::update(vpn::State state) {
  AssertGtkThread("updateTray");
  TrayState* t = tray.load();
  if (t == nullptr || t->connectItem.load() == 0) return;
  std::optional<tunnels::SavedTunnel> shown = host_.shownEntry();
  const std::shared_ptr<gateway::Session>& session = own_.tunnel.mfaSession();
  const bool blocks = session != nullptr && session->Snapshot().BlocksConnected();
  const i18n::Translator& tr = own_.tr;
  TrayView v = trayViewFor(state, blocks, shown ? shown->Label : std::string(), road_.waiting(),
                           own_.engine->NoTraffic());
  const std::string title = tr.T(v.connectKey);
  const std::string tip = trayTooltip(tr.T(v.statusKey), v.label);
  if (t->shown == v && t->shownTitle == title && t->shownTip == tip) return;
  t->svc.SetItemTitle(t->connectItem.load(), title);
  if (!t->shown || t->shown->connectedIcon != v.connectedIcon) {
    (void)t->svc.SetIcon(assets::TrayIcon(v.connectedIcon));  // as at start: the menu stays
  }
  t->svc.SetTooltip(tip);
  t->shown = v;
  t->shownTitle = title;
  t->shownTip = tip;
}

}  // namespace quarn::ui
