// The tray on a private session bus, read and clicked by a tray host of the test's own:
// registration, the menu's layout and texts, the icon and tooltip for each state, the
// clicks that reach the window and the settings toggles.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "assets/logo.hpp"
#include "config/autostart.hpp"
#include "config/language.hpp"
#include "config/settings.hpp"
#include "core/threads.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "gui/tray_host.hpp"
#include "i18n/translator.hpp"
#include "kit/kit.hpp"
#include "session/store.hpp"
#include "ui/base/deps.hpp"
#include "ui/tray/sni.hpp"
#include "ui/tray/staypref.hpp"
#include "ui/tray/tray.hpp"
#include "ui/window/connect.hpp"
#include "ui/window/handlers.hpp"

namespace quarn::ui {
namespace {

using testkit::FakeTrayHost;
using testkit::FindEntry;
using testkit::MenuEntry;
using testkit::runUntil;

// Fixture for the tests that run the whole app. They act on the tray as a desktop would, over the
// bus through the fake host, and find entries by their visible label.
class Tray : public testkit::GuiTest {
 protected:
  // Launches with a default Config and the fixture's own session store. Profiles, settings and the
  // language are prepared before this call, because the window and the tray read them as they
  // start.
  ConnectWindow& open() { return Launch(App(), config::Config{}, sess_); }
  // The menu once the tray built it (six entries under the root).
  MenuEntry menu(const FakeTrayHost& host) {
    // The service publishes each entry as it is added, so a host can see a half-built menu; hence
    // the wait for all six. On a timeout the caller gets the last layout that was read, or an
    // empty root.
    MenuEntry root;
    EXPECT_TRUE(runUntil([&] {
      auto l = host.Layout(TrayBusName());
      if (l) root = *l;
      return l && root.children.size() == 6;
    })) << "the menu was never built";
    return root;
  }
  // Waits for the full menu, then looks the label up, in the Settings sub-menu too. A missing
  // entry is recorded as a failure and gives -1, so the test goes on without following a null
  // pointer.
  int32_t idOf(const FakeTrayHost& host, const std::string& label) {
    MenuEntry root = menu(host);
    const MenuEntry* e = FindEntry(root.children, label);
    EXPECT_NE(e, nullptr) << label;
    return e != nullptr ? e->id : -1;
  }
  // Reads the layout once without waiting, which suits the conditions that poll it. "?" stands for
  // no answer or no such entry, and equals neither "0" nor "1".
  std::string checkOf(const FakeTrayHost& host, const std::string& label) {
    auto l = host.Layout(TrayBusName());
    if (!l) return "?";
    const MenuEntry* e = FindEntry(l->children, label);
    return e != nullptr ? e->prop("toggle-state") : "?";
  }
  // No answer reads as an empty string, which matches none of the texts the tests wait for.
  std::string tooltip(const FakeTrayHost& host) {
    auto t = host.ItemProperty(TrayBusName(), "ToolTip");
    return t ? *t : "";
  }
  // Clicks and runs the main loop until `done` holds.
  bool clickUntil(const FakeTrayHost& host, const std::string& label,
                  const std::function<bool()>& done) {
    // `done` has to be false before the call, or the wait ends at once and proves nothing about
    // the click. A refused click is recorded as a failure, but the wait still runs.
    const int32_t id = idOf(host, label);
    Status st = host.Click(TrayBusName(), id);
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    return runUntil(done);
  }

  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  // Expected labels come from the translator, so a reworded text does not break a test. The app
  // has to start in English for them to match.
  i18n::Translator en_ = i18n::New("en");
};

TEST_F(Tray, RegistersAndServesTheMenuInTheWindowsLanguage) {
  SaveProfiles({testkit::ImportedProfile("imp:1", "Office")});
  FakeTrayHost host;
  open();
  ASSERT_TRUE(runUntil([&] { return !host.Registered().empty(); }));
  EXPECT_EQ(host.Registered(), std::vector<std::string>{TrayBusName()});
  EXPECT_TRUE(TrayBusName().starts_with("org.kde.StatusNotifierItem-"));

  MenuEntry root = menu(host);
  EXPECT_EQ(root.prop("children-display"), "submenu");
  ASSERT_EQ(root.children.size(), 6u);
  const auto& c = root.children;
  EXPECT_EQ(c[0].prop("label"), en_.T("tray.open"));
  EXPECT_EQ(c[1].prop("label"), en_.T("conn.connect"));
  EXPECT_EQ(c[2].prop("type"), "separator");
  EXPECT_EQ(c[3].prop("label"), en_.T("settings.title"));
  EXPECT_EQ(c[3].prop("children-display"), "submenu");
  EXPECT_EQ(c[4].prop("type"), "separator");
  EXPECT_EQ(c[5].prop("label"), en_.T("tray.quit"));
  ASSERT_EQ(c[3].children.size(), 5u);
  struct Sub {
    const char* key;
    bool check;
  };
  // Listed in the order of the sub-menu. A check entry has to start at "0", while a plain one such
  // as settings.checkUpdates must have no toggle properties at all, which read as "".
  const Sub subs[] = {{"settings.launchAtStartup", true},
                      {"settings.connectOnLaunch", true},
                      {"stay.setting", true},
                      {"settings.checkUpdates", false},
                      {"about.title", false}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(subs[i].key);
    const MenuEntry& e = c[3].children[i];
    EXPECT_EQ(e.prop("label"), en_.T(subs[i].key));
    EXPECT_EQ(e.prop("toggle-type"), subs[i].check ? "checkmark" : "");
    EXPECT_EQ(e.prop("toggle-state"), subs[i].check ? "0" : "");
    EXPECT_EQ(e.prop("enabled"), "true");
  }
  EXPECT_EQ(c[3].children[2].prop("accessible-desc"), en_.T("stay.settingHint"));

  const std::string name = TrayBusName();
  EXPECT_EQ(host.ItemProperty(name, "Id").value_or(""), "quarn");
  // The fallback is "?" because the title itself is expected to be empty: a property that is
  // missing must not pass for an empty one.
  EXPECT_EQ(host.ItemProperty(name, "Title").value_or("?"), "");
  EXPECT_EQ(host.ItemProperty(name, "Status").value_or(""), "Active");
  EXPECT_EQ(host.ItemProperty(name, "Category").value_or(""), "ApplicationStatus");
  EXPECT_EQ(host.ItemProperty(name, "ItemIsMenu").value_or(""), "true");
  EXPECT_EQ(host.ItemProperty(name, "Menu").value_or(""), "/MenuBar");
  EXPECT_EQ(host.MenuProperty(name, "TextDirection").value_or(""), "ltr");
  // The tooltip is published apart from the menu, so a complete menu does not mean that the
  // tooltip is there yet.
  EXPECT_TRUE(runUntil([&] {
    return tooltip(host) == "Quarn \xE2\x80\x94 " + en_.T("conn.disconnected");
  })) << tooltip(host);

  auto icon = host.Icon(name);
  ASSERT_TRUE(icon);
  ASSERT_FALSE(icon->empty());
  // The first image is the PNG at its own size; the others are scaled down from it, so none is
  // taller. With four bytes a pixel this one holds 64 * 72 * 4 = 18432 bytes.
  EXPECT_EQ((*icon)[0].width, 64);
  EXPECT_EQ((*icon)[0].height, 72);
  for (const IconPixmap& p : *icon) {
    EXPECT_EQ(p.argb.size(), static_cast<size_t>(p.width) * p.height * 4);
    EXPECT_LE(p.height, 72);
  }
  EXPECT_GE(icon->size(), 3u) << "a few sizes for the hosts";
}

TEST_F(Tray, RegistersWithAWatcherThatStartsLater) {
  for (const char* watcher :
       {"org.kde.StatusNotifierWatcher", "org.freedesktop.StatusNotifierWatcher"}) {
    SCOPED_TRACE(watcher);
    // Only a pass that finds no tray opens a window. The second pass therefore checks that the
    // tray already running registers again, now with a watcher of the other name.
    if (TrayBusName().empty()) open();
    // Lets the window and the tray start while no watcher is on the bus; the host is created only
    // after that.
    testkit::drainMainLoop();
    FakeTrayHost host(watcher);
    ASSERT_TRUE(runUntil([&] { return !host.Registered().empty(); }));
    EXPECT_EQ(host.Registered(), std::vector<std::string>{TrayBusName()});
    EXPECT_EQ(menu(host).children.size(), 6u);
  }
}

TEST_F(Tray, FollowsTheTunnelStateWithItsSignals) {
  SaveProfiles({testkit::ImportedProfile("imp:1", "Office")});
  FakeTrayHost host;
  open();
  // The id is taken once and kept. The entry's label changes with the tunnel's state, so a later
  // lookup by this text would find nothing.
  const int32_t connectId = idOf(host, en_.T("conn.connect"));
  const std::string dash = "Quarn \xE2\x80\x94 ";
  ASSERT_TRUE(runUntil([&] { return tooltip(host) == dash + en_.T("conn.disconnected"); }));
  auto disconnectedIcon = host.Icon(TrayBusName());
  ASSERT_TRUE(disconnectedIcon);
  // The signals sent while the tray started are counted here, so the checks below can look at the
  // increase alone.
  const int icons = host.Signals("NewIcon");
  const int tips = host.Signals("NewToolTip");
  const int items = host.Signals("ItemsPropertiesUpdated");

  auto label = [&] {
    auto l = host.Layout(TrayBusName(), connectId, 0);
    return l ? l->prop("label") : "";
  };
  Engines()[0]->FireState(vpn::Connecting);
  ASSERT_TRUE(runUntil([&] { return tooltip(host) == dash + en_.T("conn.connecting"); }));
  EXPECT_EQ(label(), en_.T("conn.connecting"));
  // Connecting changes the texts but keeps the disconnected icon; the icon changes only once the
  // tunnel is up.
  EXPECT_EQ(host.Icon(TrayBusName()).value(), *disconnectedIcon);

  Engines()[0]->FireState(vpn::Connected);
  ASSERT_TRUE(runUntil([&] {
    return tooltip(host) == dash + en_.T("conn.connected") + ": Office";
  })) << tooltip(host);
  EXPECT_EQ(label(), en_.T("conn.disconnect"));
  EXPECT_NE(host.Icon(TrayBusName()).value(), *disconnectedIcon) << "the connected icon";
  // Two states were fired, so the tooltip and the connect item each changed at least twice, and
  // the icon at least once. The wait is needed because a signal can reach the host after the
  // property it announces was already read.
  EXPECT_TRUE(runUntil([&] {
    return host.Signals("NewIcon") > icons && host.Signals("NewToolTip") >= tips + 2 &&
           host.Signals("ItemsPropertiesUpdated") >= items + 2;
  }));

  Engines()[0]->FireState(vpn::Disconnected);
  ASSERT_TRUE(runUntil([&] { return tooltip(host) == dash + en_.T("conn.disconnected"); }));
  EXPECT_EQ(label(), en_.T("conn.connect"));
  EXPECT_EQ(host.Icon(TrayBusName()).value(), *disconnectedIcon);
}

TEST_F(Tray, ClicksReachTheWindow) {
  SaveProfiles({testkit::ImportedProfile("imp:1", "Office")});
  FakeTrayHost host;
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  menu(host);

  w.close();  // only hides it
  ASSERT_TRUE(runUntil([&] { return !w.get_visible(); }));
  EXPECT_FALSE(TrayBusName().empty());
  // The tray answers while the GTK thread does not run its loop (as during a privilege
  // prompt); the click acts once it does.
  const int32_t openId = idOf(host, en_.T("tray.open"));
  ASSERT_TRUE(host.Click(TrayBusName(), openId));
  auto layout = host.Layout(TrayBusName());
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->children.size(), 6u);
  EXPECT_FALSE(w.get_visible());
  EXPECT_TRUE(runUntil([&] { return w.get_visible(); }));

  // Actions are counted from here. Connect has to add exactly one, and the end of the test expects
  // gen + 1 again, which shows that none of the later clicks started or stopped a tunnel.
  const int gen = p.road().actions();
  EXPECT_TRUE(
      clickUntil(host, en_.T("conn.connect"), [&] { return p.road().actions() == gen + 1; }));

  EXPECT_TRUE(clickUntil(host, en_.T("settings.checkUpdates"),
                         [&] { return !CallsOf("xdg-open").empty(); }));
  ASSERT_EQ(CallsOf("xdg-open").size(), 1u);
  EXPECT_EQ(CallsOf("xdg-open")[0], w.webURL("download"));

  EXPECT_TRUE(clickUntil(host, en_.T("about.title"), [&] { return p.windows().size() == 1; }));

  // The Settings entry only holds a sub-menu; an unknown id is refused.
  const int32_t settings = idOf(host, en_.T("settings.title"));
  EXPECT_TRUE(host.Click(TrayBusName(), settings));
  EXPECT_FALSE(host.Click(TrayBusName(), 999));
  // Gives a click that was wrongly let through the time to act. Without this the counts below
  // could be compared before its effect shows.
  testkit::drainMainLoop();
  EXPECT_EQ(p.road().actions(), gen + 1);
  EXPECT_EQ(CallsOf("xdg-open").size(), 1u);
}

TEST_F(Tray, ToggleLaunchAtStartupShowsTheEntryAsStored) {
  FakeTrayHost host;
  open();
  const std::string item = en_.T("settings.launchAtStartup");
  menu(host);
  EXPECT_TRUE(clickUntil(host, item, [&] { return checkOf(host, item) == "1"; }));
  EXPECT_TRUE(config::AutostartEnabled());
  EXPECT_TRUE(clickUntil(host, item, [&] { return checkOf(host, item) == "0"; }));
  EXPECT_FALSE(config::AutostartEnabled());

  // A file where the autostart folder belongs: the entry cannot be written.
  const std::filesystem::path folder =
      std::filesystem::path(*config::AutostartPath()).parent_path();
  // With a plain file under the folder's name, neither the folder nor the entry in it can be
  // created. This fails for root as well, whom permission bits would not stop.
  std::filesystem::remove_all(folder);
  std::ofstream(folder) << "x";
  // Taken before the failing click, so an update sent for the unchanged item would be counted too.
  const int updates = host.Signals("ItemsPropertiesUpdated");
  ASSERT_TRUE(host.Click(TrayBusName(), idOf(host, item)));
  // Another click's answer shows the first was handled (one click at a time).
  const std::string onLaunch = en_.T("settings.connectOnLaunch");
  ASSERT_TRUE(clickUntil(host, onLaunch, [&] { return checkOf(host, onLaunch) == "1"; }));
  EXPECT_FALSE(config::AutostartEnabled());
  EXPECT_EQ(checkOf(host, item), "0");
  // First waits for the one expected update, then drains the loop and compares exactly. An
  // equality check alone could pass before a surplus second signal had arrived.
  EXPECT_TRUE(runUntil([&] { return host.Signals("ItemsPropertiesUpdated") >= updates + 1; }));
  testkit::drainMainLoop();
  EXPECT_EQ(host.Signals("ItemsPropertiesUpdated"), updates + 1) << "only the other item changed";
}

TEST_F(Tray, ToggleConnectOnLaunchKeepsTheOtherSettings) {
  // Two settings besides the toggled one are stored first. A toggle that saved defaults instead of
  // changing the stored settings would lose StayConnected or the KillSwitch entry.
  config::Settings s;
  s.StayConnected = true;
  s.KillSwitch["imp:1"] = true;
  ASSERT_TRUE(s.Save());
  FakeTrayHost host;
  open();
  const std::string item = en_.T("settings.connectOnLaunch");
  menu(host);
  EXPECT_EQ(checkOf(host, item), "0");
  EXPECT_EQ(checkOf(host, en_.T("stay.setting")), "1");
  EXPECT_TRUE(clickUntil(host, item, [&] { return checkOf(host, item) == "1"; }));
  config::Settings now = config::LoadSettings();
  EXPECT_TRUE(now.ConnectOnLaunch);
  EXPECT_TRUE(now.StayConnected);
  EXPECT_EQ(now.KillSwitch, (std::map<std::string, bool>{{"imp:1", true}}));
  EXPECT_TRUE(clickUntil(host, item, [&] { return checkOf(host, item) == "0"; }));
  EXPECT_FALSE(config::LoadSettings().ConnectOnLaunch);

  // settings.json made unwritable: the check stays as the file says.
  const std::string path = *config::SettingsPath();
  std::filesystem::remove(path);
  // A directory that is not empty now sits at the path of settings.json. It can neither be opened
  // for writing nor be replaced by renaming a file over it.
  std::filesystem::create_directories(path + "/blocked");
  const std::string launch = en_.T("settings.launchAtStartup");
  ASSERT_TRUE(host.Click(TrayBusName(), idOf(host, item)));
  // Launch at startup is stored as an autostart entry and not in settings.json, so this click
  // still succeeds. Its new check shows that the failed click before it has been handled.
  ASSERT_TRUE(clickUntil(host, launch, [&] { return checkOf(host, launch) == "1"; }));
  EXPECT_EQ(checkOf(host, item), "0");
}

TEST_F(Tray, ToggleStayConnectedSwapsThePreference) {
  FakeTrayHost host;
  open();
  const std::string item = en_.T("stay.setting");
  menu(host);
  EXPECT_FALSE(stayFlag().load());
  EXPECT_TRUE(clickUntil(host, item, [&] { return checkOf(host, item) == "1"; }));
  // No wait is needed here. setStayPref swaps the flag and saves the file before it sets the
  // tray's check, so once the host reads "1" both earlier steps are done.
  EXPECT_TRUE(stayFlag().load());
  EXPECT_TRUE(config::LoadSettings().StayConnected);
  // The preference changed elsewhere (the drawer switch) shows in the tray too.
  setStayPref(false);
  EXPECT_TRUE(runUntil([&] { return checkOf(host, item) == "0"; }));
  EXPECT_FALSE(config::LoadSettings().StayConnected);
}

TEST_F(Tray, OneTrayPerProcessAndTheMenuKeepsItsLanguage) {
  FakeTrayHost host;
  ConnectWindow& w = open();
  menu(host);
  const std::string name = TrayBusName();
  // Starting again and changing the window's language must both leave the running tray alone: same
  // bus name, and still a single registration after the loop is drained.
  ConnectWindowProbe{w}.tray().start();
  w.applyLanguage("fr");
  testkit::drainMainLoop();
  EXPECT_EQ(TrayBusName(), name);
  EXPECT_EQ(host.Registered().size(), 1u) << "no second tray";

  i18n::Translator fr = i18n::New("fr");
  // If the two languages shared this text, the tooltip check below would pass without the tooltip
  // having changed.
  ASSERT_NE(fr.T("conn.disconnected"), en_.T("conn.disconnected"));
  // The tooltip and the connect item follow the window's language; the rest stays.
  EXPECT_TRUE(runUntil([&] {
    return tooltip(host) == "Quarn \xE2\x80\x94 " + fr.T("conn.disconnected");
  })) << tooltip(host);
  MenuEntry root = menu(host);
  EXPECT_EQ(root.children[0].prop("label"), en_.T("tray.open"));
  EXPECT_EQ(root.children[1].prop("label"), fr.T("conn.connect"));
  EXPECT_EQ(root.children[5].prop("label"), en_.T("tray.quit"));
}

TEST_F(Tray, IntrospectsForTheCommandLineTools) {
  FakeTrayHost host;
  open();
  menu(host);
  for (const char* path : {"/StatusNotifierItem", "/MenuBar"}) {
    SCOPED_TRACE(path);
    auto r = testkit::RunCommand(
        {"gdbus", "introspect", "--session", "--dest", TrayBusName(), "--object-path", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(std::string(path) == "/MenuBar" ? "com.canonical.dbusmenu"
                                                         : "org.kde.StatusNotifierItem"),
              std::string::npos)
        << r.out;
  }
  // Parent 0, depth -1 and an empty property list ask for the whole tree with all its properties.
  // The bare "--" keeps gdbus from reading -1 as an option.
  auto r = testkit::RunCommand({"gdbus", "call", "--session", "--dest", TrayBusName(),
                                "--object-path", "/MenuBar", "--method",
                                "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(en_.T("tray.quit")), std::string::npos) << r.out;
}

// The service alone: its layout, property filter, labels and click queue.
TEST(TrayServiceTest, ServesItsOwnMenu) {
  FakeTrayHost host;
  TrayService svc("probe");
  // Set on the service's thread by on_ready and polled here, hence atomic.
  std::atomic<bool> ready{false};
  svc.Run([&] { ready = true; }, {});
  ASSERT_TRUE(runUntil([&] { return ready.load(); }));
  EXPECT_EQ(host.Registered(), std::vector<std::string>{svc.BusName()});

  const MenuId a = svc.AddItem("Save_as", "");
  // Ids count up from 1, so the separator, whose id is not kept, is the literal 2 in the clicks
  // below. The others are a = 1, parent = 3, check = 4 and b = 5.
  svc.AddSeparator();
  const MenuId parent = svc.AddItem("More", "");
  const MenuId check = svc.AddCheckSubItem(parent, "Check", "hint", true);
  const MenuId b = svc.AddSubItem(parent, "B", "");

  // Depth 1 asks for the root's direct children only, and the list limits the properties sent for
  // each. The later call with depth -1 has no limit and returns both sub-items.
  auto top = host.Layout(svc.BusName(), 0, 1, {"label"});
  ASSERT_TRUE(top);
  ASSERT_EQ(top->children.size(), 3u);
  // In a dbusmenu label a single underscore marks the access key and is not shown. A literal one
  // has to be doubled, so Save_as is sent as Save__as.
  EXPECT_EQ(top->children[0].prop("label"), "Save__as") << "a literal underscore";
  EXPECT_TRUE(top->children[2].children.empty()) << "depth 1";
  EXPECT_EQ(top->children[0].props.size(), 1u) << "only the asked property";
  auto sub = host.Layout(svc.BusName(), parent, -1);
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->children.size(), 2u);
  EXPECT_EQ(sub->children[0].prop("toggle-state"), "1");
  EXPECT_FALSE(host.Layout(svc.BusName(), 42));

  // Clicks come one at a time in order; a separator, a sub-menu holder and other events
  // queue nothing.
  for (MenuId id : {b, 2, parent, a, check}) ASSERT_TRUE(host.Click(svc.BusName(), id));
  // Five clicks were accepted but three are queued. They come back as 5, 1, 4, the order of
  // clicking and not that of the ids. WaitClick blocks, so a lost click would hang the test here
  // instead of failing a check.
  EXPECT_EQ(svc.WaitClick(), std::optional<MenuId>(b));
  EXPECT_EQ(svc.WaitClick(), std::optional<MenuId>(a));
  EXPECT_EQ(svc.WaitClick(), std::optional<MenuId>(check));

  svc.SetItemChecked(check, false);
  EXPECT_FALSE(svc.ItemChecked(check));
  EXPECT_EQ(host.Layout(svc.BusName(), check, 0)->prop("toggle-state"), "0");
}

TEST(TrayServiceTest, IconPixmapsAreArgbInNetworkOrder) {
  // One opaque red pixel and one half-transparent blue one.
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 1);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  const guchar rgba[8] = {255, 0, 0, 255, 0, 0, 255, 128};
  // The image is a single row of two RGBA pixels, so its 8 bytes are contiguous and row padding
  // plays no part.
  std::copy(rgba, rgba + 8, px);
  gchar* buf = nullptr;
  gsize n = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pb, &buf, &n, "png", nullptr, nullptr));
  g_object_unref(pb);
  auto icons = IconPixmapsFromPng(std::span(reinterpret_cast<const std::byte*>(buf), n));
  // The span only borrows the buffer, so it is freed after the conversion has returned.
  g_free(buf);
  ASSERT_TRUE(icons);
  ASSERT_EQ(icons->size(), 1u) << "nothing to scale down";
  const auto& p = (*icons)[0];
  EXPECT_EQ(p.width, 2);
  EXPECT_EQ(p.height, 1);
  std::vector<int> bytes;
  for (std::byte x : p.argb) bytes.push_back(static_cast<int>(x));
  // Alpha moves to the front of each pixel: 255,0,0,255 becomes 255,255,0,0 and 0,0,255,128
  // becomes 128,0,0,255. The colours are not multiplied by alpha, so the half-transparent blue
  // stays at 255.
  EXPECT_EQ(bytes, (std::vector<int>{255, 255, 0, 0, 128, 0, 0, 255}));

  auto tray = IconPixmapsFromPng(assets::TrayIcon(true));
  ASSERT_TRUE(tray);
  std::vector<int> heights;
  for (const auto& t : *tray) heights.push_back(t.height);
  // The image's own height comes first, then the smaller ones in falling order. The width keeps
  // the proportions: 64 * 22 / 72 is about 19.6, which rounds to 20.
  EXPECT_EQ(heights, (std::vector<int>{72, 48, 32, 22}));
  EXPECT_EQ((*tray)[3].width, 20);

  const std::string junk = "not a png";
  // Bytes that do not decode give an error, not an empty list of icons.
  EXPECT_FALSE(IconPixmapsFromPng(std::as_bytes(std::span(junk))));
}

TEST_F(Tray, QuitDuringAStartEndsWithNoTunnelAndNoTaskRunning) {
  SaveProfiles({testkit::ImportedProfile("imp:1", "Office")});
  FakeTrayHost host;
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  std::shared_ptr<testkit::FakeEngine> engine = Engines().back();
  menu(host);
  bool quit = false;
  bool startBackAtQuit = false;
  // Starts as a value the test does not accept, as the two flags above do, so the checks cannot
  // pass on what was set here.
  vpn::State stateAtQuit = vpn::Connecting;
  // Takes the place of the app's quit and records the state at the very moment it is called.
  // Reading it after the wait would not show whether the start was still in flight when the
  // process was told to end.
  GetDeps().quit = [&](const Glib::RefPtr<Gtk::Application>&) {
    quit = true;
    startBackAtQuit = engine->ConnectCalls().size() == 1 && !p.startInFlight();
    stateAtQuit = p.engine().State();
  };
  // Set before the click, so the engine's start stays in flight and the tray's Quit arrives in the
  // middle of it.
  engine->HoldConnects();
  testkit::Click(p.connect());
  ASSERT_TRUE(runUntil([&] { return p.engine().State() == vpn::Connecting; }));
  ASSERT_TRUE(host.Click(TrayBusName(), idOf(host, en_.T("tray.quit"))));
  ASSERT_TRUE(runUntil([&] { return quit; }));
  EXPECT_TRUE(startBackAtQuit) << "the process was told to end with a start in flight";
  EXPECT_EQ(stateAtQuit, vpn::Disconnected);
  // The disconnect has to be the engine's last call, since a call after it could undo the
  // teardown. The count covers the whole test: the cancelled start must not go on to its later
  // steps.
  const auto calls = engine->Calls();
  EXPECT_EQ(calls.back(), "Disconnect");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ArmConsumerStaleGuard"), 0);
  // Shutdown after the quit: the tasks are drained, nothing is left to tear down.
  Shutdown();
  EXPECT_EQ(RunningTasks(), 0);
  // The hook captures this test's locals by reference, so it is removed before they go out of
  // scope.
  GetDeps().quit = nullptr;
}

// The window's threads end with the process: its shutdown drains the tasks, and the
// process's end stops and joins the rest (the tray's service and click loop), so no
// thread of ours is left when static destructors would run.
TEST_F(Tray, TheProcessEndJoinsTheTrayAndTheWindowsTasks) {
  FakeTrayHost host;
  open();
  menu(host);
  // This task waits on its context and does not end by itself. RunningTasks() can reach 0 only if
  // Shutdown cancels the context, not merely waits for its tasks.
  RunBackground([] { TaskContext().Wait(); });
  // The tray's service and click loop, and the waiting task.
  ASSERT_TRUE(runUntil([] { return testkit::ThreadsInProcess("q:") >= 3; }));
  EXPECT_GE(testkit::ThreadsInProcess("q:tray"), 2);
  Shutdown();
  EXPECT_EQ(RunningTasks(), 0);
  // Shutdown deals with the tasks; the tray's two threads are stopped and joined here, within 30
  // seconds. The last check counts threads in the process itself, so it does not depend on core's
  // own count.
  EXPECT_TRUE(core::StopThreads(std::chrono::seconds(30)));
  EXPECT_EQ(core::RunningThreads(), 0);
  EXPECT_EQ(testkit::ThreadsInProcess("q:"), 0);
}

// The menu keeps the language it was built in, and that language's reading direction; the
// dump beside the screenshots shows the Hebrew menu as a host reads it.
TEST_F(Tray, HebrewMenuReadsRightToLeft) {
  // Set before the window opens, because the menu's texts and its direction are fixed when the
  // tray builds it.
  ASSERT_TRUE(config::Lang().SetCurrent("he"));
  FakeTrayHost host;
  open();
  MenuEntry root = menu(host);
  const i18n::Translator he = i18n::New("he");
  const std::string dir = host.MenuProperty(TrayBusName(), "TextDirection").value_or("?");
  EXPECT_EQ(dir, "rtl");
  ASSERT_EQ(root.children.size(), 6u);
  EXPECT_EQ(root.children[0].prop("label"), he.T("tray.open"));
  std::string dump = "TextDirection: " + dir + "\n";
  // The walk calls itself for each sub-menu, so it needs a named std::function. Each level is
  // indented by two more spaces, and a separator prints as dashes.
  std::function<void(const MenuEntry&, const std::string&)> list = [&](const MenuEntry& e,
                                                                       const std::string& indent) {
    for (const MenuEntry& c : e.children) {
      dump += indent + (c.prop("type") == "separator" ? "----" : c.prop("label")) + "\n";
      list(c, indent + "  ");
    }
  };
  list(root, "");
  testkit::WriteShotText("tray-menu-he.txt", dump);
}

// Hosts that read the tooltip as markup show a profile's label as it was typed.
TEST_F(Tray, TooltipEscapesTheProfileLabel) {
  SaveProfiles({testkit::ImportedProfile("imp:1", "R&D <lab>")});
  FakeTrayHost host;
  open();
  menu(host);
  Engines()[0]->FireState(vpn::Connected);
  // Only the label's ampersand and its two angle brackets change; the letters and the space arrive
  // as typed.
  EXPECT_TRUE(runUntil([&] {
    return tooltip(host) ==
           "Quarn \xE2\x80\x94 " + en_.T("conn.connected") + ": R&amp;D &lt;lab&gt;";
  })) << tooltip(host);
}

// While a start waits before the engine's (the shared-profile check, the wait for a
// network), the tray reads as the screen does, "Connecting…", and its item cancels the
// start, as the window's button would.
class TrayDuringAWait : public Tray, public ::testing::WithParamInterface<const char*> {};

TEST_P(TrayDuringAWait, ReadsConnectingAndItsItemCancels) {
  const std::string wait = GetParam();
  testkit::VirtualTime time;  // the network wait's ticks
  testkit::Latch check;
  // Each case stops the start at a different point before the engine. Check signs an account in
  // and holds the answer about its use at the latch; Network leaves the machine without a network.
  if (wait == "Check") {
    ASSERT_TRUE(sess_->Save("token-1", "ana@example.com"));
    Service().AddAccount("ana@example.com", "token-1");
    testkit::HoldInUseCheck(Service(), check);
  } else {
    Machine().SetNetwork("", "");
  }
  SaveProfiles({testkit::ImportedProfile("imp:1", "Office")});
  FakeTrayHost host;
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  const int32_t item = idOf(host, en_.T("conn.connect"));
  const std::string dash = "Quarn \xE2\x80\x94 ";
  auto label = [&] {
    auto l = host.Layout(TrayBusName(), item, 0);
    return l ? l->prop("label") : "";
  };
  ASSERT_TRUE(runUntil([&] { return tooltip(host) == dash + en_.T("conn.disconnected"); }));

  testkit::Click(p.connect());
  if (wait == "Check") {
    // Makes sure the check has reached the latch. Otherwise the cancel below could come before the
    // wait that it is meant to interrupt.
    ASSERT_TRUE(runUntil([&] { return check.Arrived() == 1; }));
  }
  ASSERT_TRUE(p.pendingStart());
  EXPECT_EQ(p.connectLbl()->get_text().raw(), en_.T("conn.connecting"));
  EXPECT_TRUE(runUntil([&] { return tooltip(host) == dash + en_.T("conn.connecting"); }))
      << tooltip(host);
  EXPECT_EQ(label(), en_.T("conn.connecting"));

  ASSERT_TRUE(host.Click(TrayBusName(), item));
  ASSERT_TRUE(runUntil([&] { return !p.pendingStart(); })) << "the item did not cancel";
  EXPECT_TRUE(p.connect()->has_css_class("quarn-disconnected"));
  EXPECT_TRUE(runUntil([&] { return tooltip(host) == dash + en_.T("conn.disconnected"); }))
      << tooltip(host);
  EXPECT_EQ(label(), en_.T("conn.connect"));
  // What the start was waiting for arrives only now, after the cancel. Neither the late answer nor
  // the returning network may bring the start back.
  if (wait == "Check") {
    check.Open();
  } else {
    Machine().SetNetwork("eth0@0101A8C0", "eth0");
  }
  // The ticks of the network wait run on the virtual clock. Without this step they would not fall
  // due, and the empty list of connects would prove nothing.
  time.Advance(std::chrono::milliseconds(800));
  ASSERT_TRUE(testkit::settle());
  EXPECT_TRUE(Engines()[0]->ConnectCalls().empty()) << "the cancelled start went on";
  EXPECT_EQ(label(), en_.T("conn.connect"));
}

// The generator ends each test's name with its parameter, /Check or /Network, in place of an
// index.
INSTANTIATE_TEST_SUITE_P(Tray, TrayDuringAWait, ::testing::Values("Check", "Network"),
                         [](const auto& info) { return std::string(info.param); });

// A tunnel without traffic is what the screen says it is: not the green icon, and the
// tooltip says "Connected, but no traffic"; the item still disconnects.
TEST_F(Tray, NoTrafficReadsAsTheScreenDoes) {
  SaveProfiles({testkit::ImportedProfile("imp:1", "Office")});
  FakeTrayHost host;
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  const int32_t item = idOf(host, en_.T("conn.connect"));
  const std::string dash = "Quarn \xE2\x80\x94 ";
  ASSERT_TRUE(runUntil([&] { return tooltip(host) == dash + en_.T("conn.disconnected"); }));
  auto disconnectedIcon = host.Icon(TrayBusName());
  ASSERT_TRUE(disconnectedIcon);
  auto label = [&] {
    auto l = host.Layout(TrayBusName(), item, 0);
    return l ? l->prop("label") : "";
  };
  Engines()[0]->FireState(vpn::Connected);
  ASSERT_TRUE(
      runUntil([&] { return tooltip(host) == dash + en_.T("conn.connected") + ": Office"; }));

  // The engine's state stays Connected; only the traffic report changes. The tray therefore has to
  // combine the two: the icon goes back while the item still offers to disconnect.
  Engines()[0]->FireNoTraffic(true);
  EXPECT_TRUE(runUntil([&] {
    return tooltip(host) == dash + en_.T("conn.noTraffic") + ": Office";
  })) << tooltip(host);
  EXPECT_EQ(p.serverCard()->status().get_text().raw(), en_.T("conn.noTraffic"));
  EXPECT_FALSE(p.connect()->has_css_class("quarn-connected"));
  EXPECT_EQ(host.Icon(TrayBusName()).value(), *disconnectedIcon) << "the green icon";
  EXPECT_EQ(label(), en_.T("conn.disconnect"));

  // Withdrawing the report is enough to bring the connected look back; no new state is fired.
  Engines()[0]->FireNoTraffic(false);
  EXPECT_TRUE(runUntil([&] {
    return tooltip(host) == dash + en_.T("conn.connected") + ": Office";
  })) << tooltip(host);
  EXPECT_NE(host.Icon(TrayBusName()).value(), *disconnectedIcon);
}

}  // namespace
}  // namespace quarn::ui
