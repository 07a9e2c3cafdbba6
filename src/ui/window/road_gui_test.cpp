// The connect road against the fake engine and service: what takes away the profile a
// start waits for ends that start, a kill-switch change during a teardown waits for it
// off the GTK thread, so does the release of a switch's held block, and a start the gate
// refuses tells its caller.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <glibmm/main.h>

#include "config/settings.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "i18n/translator.hpp"
#include "kit/http.hpp"
#include "session/store.hpp"
#include "tunnels/store.hpp"
#include "ui/base/scoped_connection.hpp"
#include "ui/window/connect.hpp"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;
using testkit::FindButton;
using testkit::FindLabel;
using testkit::runUntil;

constexpr const char* kInUseCheck = "vpn/profiles/in-use-check";
constexpr const char* kWg = "vpn/users/u1/wg-config";
constexpr const char* kDelete = "me/account";

// Counts the ticks of a 100 ms timer: the main loop's pulse while an operation runs.
ScopedConnection countTicks(int& ticks) {
  return Glib::signal_timeout().connect(
      [&ticks] {
        ++ticks;
        return true;
      },
      100);
}

class Road : public testkit::GuiTest {
 protected:
  Road() {
    Machine().SetNetwork("eth0@0101A8C0", "eth0");
    Service().AddAccount("ana@example.com", "token-1");
    EXPECT_TRUE(sess_->Save("token-1", "ana@example.com"));
    account_ = testkit::ImportedProfile("acct:u1", "Amsterdam");
    account_.Source = std::string(tunnels::kSourceAccount);
    account_.Imported = false;
    // Keys of their own, so that no profile is taken for another.
    account_.Conf.replace(account_.Conf.find("aGVsbG8"), 44,
                          core::Base64Encode(core::X25519GeneratePrivate()));
    office_.Conf.replace(office_.Conf.find("aGVsbG8"), 44,
                         core::Base64Encode(core::X25519GeneratePrivate()));
    fakes::FakeServer listed;
    listed.order_id = "order-u1";
    listed.vpn_user_id = "u1";
    listed.wg_config = account_.Conf;
    Service().AddServer(listed);
    SaveProfiles({account_, office_});
  }
  ConnectWindow& open() {
    ConnectWindow& w = Launch(App(), config::Config{}, sess_);
    engine_ = Engines().back();
    return w;
  }
  void press(ConnectWindow& w) { testkit::Click(ConnectWindowProbe{w}.connect()); }
  int calls(const std::string& name) const {
    int n = 0;
    for (const std::string& c : engine_->Calls()) n += c == name ? 1 : 0;
    return n;
  }
  // The in-use check and the refetch before a connect, held from their `from`th request on.
  void holdWaits(const testkit::Latch& check, const testkit::Latch& wg, int from_wg) {
    Service().Handle("POST", kInUseCheck, [check](const httplib::Request&, httplib::Response& res) {
      check.Wait();
      res.set_content(
          fakes::Envelope(core::Json{
              {"inUseElsewhere", false}, {"canSeparate", false}, {"canDisconnectOther", false}}),
          "application/json");
    });
    wgSeen_ = std::make_shared<std::atomic<int>>(0);
    Service().Handle(
        "GET", kWg,
        [wg, from_wg, n = wgSeen_, conf = account_.Conf](const httplib::Request&,
                                                         httplib::Response& res) {
          if (++*n >= from_wg) wg.Wait();
          res.set_content(fakes::Envelope(core::Json{{"config", conf}}), "application/json");
        });
  }
  std::string T(const char* key) const { return en_.T(key); }

  std::shared_ptr<std::atomic<int>> wgSeen_;  // requests of the account's configuration
  tunnels::SavedTunnel account_;
  tunnels::SavedTunnel office_ = testkit::ImportedProfile("imp:1", "Office", "a.example.net");
  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  std::shared_ptr<testkit::FakeEngine> engine_;
  i18n::Translator en_ = i18n::New("en");
};

enum class Wait { Offline, InUseCheck, Refetch };

// A press whose start waits, then the profile goes: nothing of it reaches the engine.
TEST_F(Road, AStartWhoseProfileGoesWhileItWaitsNeverReachesTheEngine) {
  struct Case {
    const char* name;
    Wait wait;
    bool deleteAccount;  // else the profile is deleted in the management window
  };
  const Case cases[] = {
      {"removed during the offline wait", Wait::Offline, false},
      {"removed during the in-use check", Wait::InUseCheck, false},
      {"account deleted during the in-use check", Wait::InUseCheck, true},
      {"account deleted during the refetch", Wait::Refetch, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An id never used here, so that the in-use check runs (each start notes a use).
    tunnels::SavedTunnel office = office_;
    office.ID = "imp:" + std::to_string(++n);
    SaveProfiles({account_, office});
    ASSERT_TRUE(sess_->Save("token-1", "ana@example.com"));
    Machine().SetNetwork("eth0@0101A8C0", "eth0");
    testkit::Latch check, wg, deleted;
    // The sync at start fetches the account's configuration once; the press's refetch
    // is the next.
    holdWaits(check, wg, 2);
    Service().Handle("DELETE", kDelete, [deleted](const httplib::Request&, httplib::Response& res) {
      deleted.Wait();
      res.set_content(R"({"success":true})", "application/json");
    });
    testkit::VirtualTime time;
    ConnectWindow& w = open();
    ConnectWindowProbe p{w};
    ASSERT_TRUE(runUntil([&] { return wgSeen_->load() == 1; }));
    const tunnels::SavedTunnel& pressed = c.wait == Wait::Refetch ? account_ : office;
    w.selectTunnel(pressed.ID);
    if (c.deleteAccount) {
      testkit::Click(FindButton(w, T("delete.account")));
      testkit::Click(FindButton(w, T("delete.account.confirm")));
      ASSERT_TRUE(runUntil([&] { return deleted.Arrived() == 1; }));
    }
    if (c.wait == Wait::Offline) Machine().SetNetwork("", "");
    press(w);
    switch (c.wait) {
      case Wait::Offline:
        break;
      case Wait::InUseCheck:
        ASSERT_TRUE(runUntil([&] { return check.Arrived() == 1; }));
        break;
      case Wait::Refetch:
        ASSERT_TRUE(runUntil([&] { return wg.Arrived() == 1; }));
        break;
    }
    ASSERT_TRUE(p.pendingStart());
    if (c.deleteAccount) {
      deleted.Open();
      ASSERT_TRUE(runUntil([&] { return !sess_->IsLoggedIn(); }));
    } else {
      ConnectWindowProbe{w}.profileManager().drop(*p.store().Get(pressed.ID));
    }
    EXPECT_FALSE(p.pendingStart());
    Machine().SetNetwork("eth0@0101A8C0", "eth0");
    check.Open();
    wg.Open();
    // The answers applied, then past the offline wait's next look.
    testkit::settle();
    time.Advance(700ms);
    testkit::settle();
    EXPECT_TRUE(engine_->ConnectCalls().empty()) << "a start of the profile gone";
    if (c.deleteAccount) {
      EXPECT_TRUE(testkit::Shown(*p.emptyBox())) << "the window shows its empty state";
    }
    DropWindows();
  }
}

// A kill-switch change while a teardown holds the engine's lock (the row's switch of the
// running profile, in either direction): the window keeps drawing, and the change follows
// on a worker once the teardown is over.
TEST_F(Road, AKillSwitchChangeDuringATeardownWaitsForItOffTheGtkThread) {
  struct Case {
    const char* name;
    bool viaSwitch;  // else a disconnect's teardown
    bool turnOn;     // else off
  };
  const Case cases[] = {
      {"disconnect, off", false, false},
      {"switch, off", true, false},
      {"switch, on", true, true},
  };
  tunnels::SavedTunnel lab = testkit::ImportedProfile("imp:2", "Lab", "b.example.net");
  lab.Conf.replace(lab.Conf.find("aGVsbG8"), 44, core::Base64Encode(core::X25519GeneratePrivate()));
  (void)sess_->Clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config::SetKillSwitch(office_.ID, !c.turnOn));
    SaveProfiles({office_, lab});
    ConnectWindow& w = open();
    ConnectWindowProbe p{w};
    w.selectTunnel(office_.ID);
    press(w);
    ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
    engine_->FireState(vpn::Connected);
    ASSERT_TRUE(runUntil([&] { return p.connect()->has_css_class("quarn-connected"); }));
    engine_->ShareOneLock(3s);

    if (c.viaSwitch) {
      p.serverCard()->picker().set_selected(1);
    } else {
      press(w);
    }
    ASSERT_TRUE(runUntil([&] { return calls("Disconnect") == 1 && p.ending(); }));
    ASSERT_EQ(p.selectedID(), office_.ID) << "the row shows the running profile";
    int ticks = 0;
    ScopedConnection timer = countTicks(ticks);
    p.killSwitchSetting().row()->switchWidget().set_active(c.turnOn);
    if (c.turnOn) {
      Gtk::Window* ask = nullptr;
      for (Gtk::Window* x : Gtk::Window::list_toplevels()) {
        if (x != &w && x->get_visible() && x->get_title().raw() == T("ks.confirm.title")) ask = x;
      }
      ASSERT_NE(ask, nullptr);
      testkit::Click(FindButton(*ask, T("ks.confirm.on")));
    }
    ASSERT_TRUE(runUntil([&] { return !p.ending(); }));
    EXPECT_GE(ticks, 20) << "the window stood still during the teardown";
    timer = {};
    EXPECT_EQ(config::KillSwitchOn(office_.ID), c.turnOn);
    if (!c.turnOn) {
      ASSERT_TRUE(runUntil([&] { return calls("SetKillSwitch off") == 1; }))
          << "the change never reached the engine";
    }
    for (std::thread::id t : engine_->KillSwitchThreads()) {
      EXPECT_NE(t, std::this_thread::get_id()) << "a block change ran on the GTK thread";
    }
    DropWindows();
  }
}

// A switch between two kill-switch profiles keeps the block; when the target's start ends
// before the engine (a cancel during its refetch), the block's release is a teardown like
// the others: the window keeps drawing while it holds the engine's lock.
TEST_F(Road, ASwitchsHeldBlockIsReleasedOffTheGtkThread) {
  ASSERT_TRUE(config::SetKillSwitch(office_.ID, true));
  ASSERT_TRUE(config::SetKillSwitch(account_.ID, true));
  testkit::Latch check, wg;
  check.Open();
  // The sync at start fetches the account's configuration once; the switch's refetch is
  // the next.
  holdWaits(check, wg, 2);
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  ASSERT_TRUE(runUntil([&] { return wgSeen_->load() == 1; }));
  w.selectTunnel(office_.ID);
  press(w);
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
  engine_->FireState(vpn::Connected);
  ASSERT_TRUE(runUntil([&] { return p.connect()->has_css_class("quarn-connected"); }));

  const std::vector<tunnels::SavedTunnel> items = w.items();
  size_t row = 0;
  while (row < items.size() && items[row].ID != account_.ID) ++row;
  ASSERT_LT(row, items.size());
  p.serverCard()->picker().set_selected(row);
  ASSERT_TRUE(runUntil([&] { return wg.Arrived() == 1; })) << "the target's start waits";
  EXPECT_EQ(calls("DisconnectKeepingBlock"), 1);
  ASSERT_TRUE(p.pendingStart());

  engine_->ShareOneLock(3s);
  int ticks = 0;
  ScopedConnection timer = countTicks(ticks);
  press(w);  // ends the target's wait: nothing will start under the block
  ASSERT_TRUE(runUntil([&] { return calls("Disconnect") == 1 && p.ending(); }));
  ASSERT_TRUE(runUntil([&] { return !p.ending(); }));
  EXPECT_GE(ticks, 20) << "the window stood still while the block was released";
  timer = {};
  wg.Open();
  // What must not happen has its chance: the answers applied and the loop run a while.
  testkit::settle();
  const auto until = std::chrono::steady_clock::now() + 500ms;
  runUntil([&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_EQ(engine_->ConnectCalls().size(), 1u) << "the cancelled target started";
  DropWindows();
}

// A reconnect the gate refuses (a teardown runs) is over at once: its flag never stays.
TEST_F(Road, AReconnectTheGateRefusesClearsItsFlag) {
  (void)sess_->Clear();
  SaveProfiles({office_});
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  press(w);
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
  engine_->FireState(vpn::Connected);
  ASSERT_TRUE(runUntil([&] { return p.connect()->has_css_class("quarn-connected"); }));
  engine_->HoldDisconnects();
  press(w);
  ASSERT_TRUE(runUntil([&] { return calls("Disconnect") == 1 && p.ending(); }));
  p.configRefresh().autoReconnect(office_, p.road().word());
  EXPECT_FALSE(p.configRefresh().state().reconnecting);
  EXPECT_NE(p.status()->get_text().raw(), T("conn.configRefreshing"));
  engine_->ReleaseDisconnects();
  ASSERT_TRUE(runUntil([&] { return !p.ending(); }));
  EXPECT_EQ(engine_->ConnectCalls().size(), 1u);
}

}  // namespace
}  // namespace quarn::ui
