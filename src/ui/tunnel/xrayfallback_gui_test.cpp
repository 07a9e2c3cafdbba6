// The Xray fallback in the window under Xvfb against the fake engine and the fake
// service's scripted Xray answers, with the memory's clock in virtual time: a stuck
// connect behind the kill switch moves to Xray once, a network remembered for Xray starts
// with it for 24 hours, the service's answers decide what the memory keeps, and the
// outcome of the last Xray attempt is reported once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "config/settings.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "fakes/service/xray_routes.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "i18n/translator.hpp"
#include "session/store.hpp"
#include "ui/base/deps.hpp"
#include "ui/tunnel/xrayfallback.hpp"
#include "ui/window/connect.hpp"
#include "vpn/fake_machine.hpp"
#include "vpn/system.hpp"
#include "xray/memory.hpp"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;
using testkit::runUntil;
using Helper = vpn::FakeMachine::Helper;

constexpr const char* kUser = "u1";
constexpr const char* kID = "acct:u1";
constexpr const char* kWg = "vpn/users/u1/wg-config";
constexpr const char* kXray = "vpn/users/u1/xray-config";

xray::Profile serverProfile() {
  xray::Profile p;
  p.Address = "8.8.4.4";
  p.Port = 443;
  p.UUID = "0b4e1c2a-1111-4a2b-9c3d-0123456789ab";
  p.PublicKey = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE";
  p.ShortID = "0a1b";
  p.ServerName = "www.example.com";
  p.DNS = {"9.9.9.9"};
  p.MTU = 1420;
  return p;
}

class Xray : public testkit::GuiTest {
 protected:
  Xray() {
    Machine().SetHelper(Helper::Xray, true);
    Machine().SetXrayHelperTools(true);
    Service().AddAccount("ann@example.com", "tok-ann");
    fakes::FakeServer s;
    s.order_id = "o1";
    s.vpn_user_id = kUser;
    s.wg_config = account().Conf;
    Service().AddServer(s);
    EXPECT_TRUE(sess_->Save("tok-ann", "ann@example.com"));
    GetDeps().wallNow = [t = wall_] { return base() + std::chrono::seconds(t->load()); };
  }
  ~Xray() override { GetDeps().wallNow = {}; }

  static std::chrono::system_clock::time_point base() {
    return std::chrono::system_clock::time_point(std::chrono::hours(500000));
  }
  void advance(std::chrono::seconds d) { *wall_ += d.count(); }
  static tunnels::SavedTunnel account() {
    tunnels::SavedTunnel t = testkit::ImportedProfile(kID, "Amsterdam 1");
    t.Source = std::string(tunnels::kSourceAccount);
    t.Imported = false;
    return t;
  }
  std::string network() const { return xray::NetworkKey({vpn::NetworkIdentity()}); }
  // The memory as the window's file holds it, on the same virtual clock.
  std::shared_ptr<xray::Memory> memory() const {
    return xray::OpenMemory(xray::MemoryPath(), GetDeps().wallNow);
  }
  void script(std::vector<int> statuses) {
    fakes::ScriptXray(Service(), kUser, std::move(statuses), xray::ToJson(serverProfile()));
  }
  ConnectWindow& open() {
    SaveProfiles({account()});
    ConnectWindow& w = Launch(App(), config::Config{}, sess_);
    engine_ = Engines().back();
    return w;
  }
  void press(ConnectWindow& w) { testkit::Click(ConnectWindowProbe{w}.connect()); }
  // The disconnect's answer comes back from a worker: until the window has it, a press
  // would still read as a disconnect.
  bool down(ConnectWindow& w) {
    ConnectWindowProbe p{w};
    return p.engine().State() == vpn::Disconnected && !p.ending() && !p.startInFlight();
  }
  int calls(const std::string& name) const {
    int n = 0;
    for (const std::string& c : engine_->Calls()) n += c == name ? 1 : 0;
    return n;
  }
  // The endpoints asked, in order, as "wg" and "xray".
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    for (const auto& r : Service().Requests()) {
      if (r.path.find("/wg-config") != std::string::npos) out.push_back("wg");
      if (r.path.find("/xray-config") != std::string::npos) out.push_back("xray");
    }
    return out;
  }
  std::vector<std::string> reported() {
    std::vector<std::string> out;
    for (const auto& r : Service().RequestsTo("GET", kXray)) {
      out.push_back(r.Header("X-Quarn-Connect-Result"));
    }
    return out;
  }

  std::shared_ptr<std::atomic<int64_t>> wall_ = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  std::shared_ptr<testkit::FakeEngine> engine_;
  i18n::Translator en_ = i18n::New("en");
};

TEST_F(Xray, StuckKillSwitchConnectMovesToXrayOnceAndTheNetworkIsRememberedForADay) {
  script({200});
  ASSERT_TRUE(config::SetKillSwitch(kID, true));
  ConnectWindow& w = open();
  press(w);
  // The kill switch needs a profile at hand: fetched ahead, then the normal connect.
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
  ASSERT_TRUE(runUntil([&] { return memory()->SavedProfile(kUser).has_value(); }));
  EXPECT_EQ(Service().Count("GET", kXray), 1u);
  engine_->FireState(vpn::Connecting);

  engine_->FireStuck();
  ASSERT_TRUE(runUntil([&] { return calls("ConnectXray") == 1; }));
  EXPECT_EQ(engine_->XrayCalls(), std::vector<std::string>{"8.8.4.4"});
  engine_->FireStuck();
  testkit::drainMainLoop();
  EXPECT_EQ(calls("ConnectXray"), 1) << "once per attempt";

  engine_->FireState(vpn::Connected);
  ASSERT_TRUE(runUntil([&] { return memory()->StartWithXray(network()); }));
  testkit::Click(ConnectWindowProbe{w}.connect());
  ASSERT_TRUE(runUntil([&] { return calls("Disconnect") == 1 && down(w); }));
  ASSERT_TRUE(config::SetKillSwitch(kID, false));

  // Within the day the next connect starts over Xray and reports the last success once.
  advance(23h);
  Service().ClearRequests();
  press(w);
  ASSERT_TRUE(runUntil([&] { return calls("ConnectXray") == 2; }));
  EXPECT_EQ(asked(), std::vector<std::string>{"xray"});
  EXPECT_EQ(reported(), std::vector<std::string>{"ok"});
  engine_->FireState(vpn::Connected);
  testkit::drainMainLoop();
  testkit::Click(ConnectWindowProbe{w}.connect());
  ASSERT_TRUE(runUntil([&] { return calls("Disconnect") == 2 && down(w); }));

  // A day after the last success the normal connect comes first again.
  advance(25h);
  Service().ClearRequests();
  press(w);
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 2; }));
  EXPECT_EQ(asked(), std::vector<std::string>{"wg"});
}

TEST_F(Xray, AnswersOfTheServiceDecideTheNextStepAndWhatIsKept) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    size_t requests;
    bool overXray;  // else the normal connect follows
    bool available;
    bool profileKept;
  };
  const Case cases[] = {
      {"bad gateway, then the profile", {502, 200}, 2, true, true, true},
      {"bad gateway twice", {502, 502}, 2, false, true, true},
      {"not offered", {404}, 1, false, false, false},
      {"not available", {503}, 1, false, false, false},
      {"saved profile outdated", {409}, 1, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto m = memory();
      m->Worked(network(), "xray");  // remembered, with the success still to report
      m->SaveProfile(kUser, serverProfile());
    }
    Service().ClearRequests();
    script(c.statuses);
    ConnectWindow& w = open();
    press(w);
    if (c.overXray) {
      ASSERT_TRUE(runUntil([&] { return calls("ConnectXray") == 1; }));
    } else {
      ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
      EXPECT_EQ(calls("ConnectXray"), 0);
    }
    EXPECT_EQ(Service().Count("GET", kXray), c.requests);
    std::vector<std::string> want(c.requests, "");
    want[0] = "ok";
    EXPECT_EQ(reported(), want) << "the pending outcome goes once";
    EXPECT_EQ(memory()->Pending(), "");
    EXPECT_EQ(memory()->Available(), c.available);
    EXPECT_EQ(memory()->SavedProfile(kUser).has_value(), c.profileKept);
    if (!c.overXray) {
      EXPECT_EQ(asked().back(), "wg") << "the normal connect with its refresh";
    }
    DropWindows();
    std::filesystem::remove(xray::MemoryPath());
  }
}

TEST_F(Xray, UnavailableXrayIsNotAskedForAnHour) {
  memory()->MarkUnavailable();
  script({200});
  ASSERT_TRUE(config::SetKillSwitch(kID, true));
  ConnectWindow& w = open();
  advance(59min);
  press(w);
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
  EXPECT_EQ(Service().Count("GET", kXray), 0u);
  testkit::Click(ConnectWindowProbe{w}.connect());
  ASSERT_TRUE(runUntil([&] { return calls("Disconnect") == 1 && down(w); }));

  advance(2min);
  press(w);
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 2; }));
  EXPECT_TRUE(runUntil([&] { return Service().Count("GET", kXray) == 1; }));
}

TEST_F(Xray, ImportedProfilesAndAMissingHelperNeverAskForXray) {
  struct Case {
    const char* name;
    bool imported;
    bool helper;
  };
  for (const Case c : {Case{"imported", true, true}, Case{"no helper", false, false}}) {
    SCOPED_TRACE(c.name);
    Machine().SetHelper(Helper::Xray, c.helper);
    memory()->Worked(network(), "xray");
    script({200});
    tunnels::SavedTunnel t = account();
    if (c.imported) t = testkit::ImportedProfile("imp:1", "Office");
    SaveProfiles({t});
    ConnectWindow& w = Launch(App(), config::Config{}, sess_);
    engine_ = Engines().back();
    press(w);
    ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
    engine_->FireState(vpn::Connecting);
    engine_->FireStuck();
    testkit::drainMainLoop();
    EXPECT_EQ(Service().Count("GET", kXray), 0u);
    EXPECT_EQ(calls("ConnectXray"), 0);
    DropWindows();
  }
}

TEST_F(Xray, SilentXrayFromMemoryFallsBackToTheNormalConnectOnce) {
  memory()->Worked(network(), "xray");
  script({200});
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  press(w);
  ASSERT_TRUE(runUntil([&] { return calls("ConnectXray") == 1; }));
  Service().ClearRequests();
  // The silent tunnel is up: the refresh leaves through the outside interface.
  Machine().SetNetwork("lo@0100007F", "lo");
  p.xray().xrayFailedNext(account());
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
  EXPECT_EQ(asked(), std::vector<std::string>{"wg"}) << "with its refresh before the connect";
  EXPECT_EQ(memory()->Pending(), "failed");
  EXPECT_FALSE(memory()->StartWithXray(network()));
  p.xray().xrayFailedNext(account());
  testkit::drainMainLoop();
  EXPECT_EQ(engine_->ConnectCalls().size(), 1u) << "a further failure offers a move instead";
}

// The Xray request before a start is a wait of the road like any other: a press during
// it cancels the start, its late answer starts nothing and no second request goes out.
TEST_F(Xray, PressDuringTheRequestCancelsItAndNothingStarts) {
  memory()->Worked(network(), "xray");
  testkit::Latch held;
  Service().Handle("GET", kXray, [held](const httplib::Request&, httplib::Response& res) {
    held.Wait();
    core::Json data = xray::ToJson(serverProfile());
    data["protocol"] = "vless";
    res.set_content(fakes::Envelope(data), "application/json");
  });
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  press(w);
  ASSERT_TRUE(runUntil([&] { return held.Arrived() == 1; }));
  EXPECT_EQ(p.status()->get_text().raw(), "");
  EXPECT_EQ(p.serverCard()->status().get_text().raw(), en_.T("conn.altMethod"));
  EXPECT_EQ(p.connectLbl()->get_text().raw(), en_.T("conn.connecting"));
  press(w);
  EXPECT_FALSE(p.pendingStart());
  EXPECT_FALSE(p.xray().state().fetching);
  EXPECT_EQ(p.connectLbl()->get_text().raw(), en_.T("conn.connect"));
  held.Open();
  ASSERT_TRUE(testkit::settle());
  EXPECT_EQ(Service().Count("GET", kXray), 1u) << "the press asked again";
  EXPECT_EQ(calls("ConnectXray"), 0);
  EXPECT_TRUE(engine_->ConnectCalls().empty());
  EXPECT_EQ(p.engine().State(), vpn::Disconnected);
}

// A silent tunnel may hold the routes: the no-traffic chain's Xray request and the
// prefetch leave through the outside interface, here bound to one that is missing, so
// none may reach the service.
TEST_F(Xray, ASilentTunnelsXrayRequestsLeaveThroughTheOutsideInterface) {
  script({200, 200});
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  press(w);
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
  engine_->FireState(vpn::Connected);
  testkit::drainMainLoop();
  const size_t wg = Service().Count("GET", kWg);
  Machine().SetNetwork("lo@0100007F", "nosuch0");
  engine_->FireNoTraffic(true);
  // The chain's refresh asks first; the Xray request follows when it fails.
  ASSERT_TRUE(
      runUntil([&] { return !p.configRefresh().state().fetching && !p.xray().altMethodShown(); }));
  testkit::settle();
  EXPECT_EQ(Service().Count("GET", kWg), wg);
  EXPECT_EQ(Service().Count("GET", kXray), 0u) << "the chain's Xray request";

  ASSERT_TRUE(config::SetKillSwitch(kID, true));
  const size_t xr = Service().Count("GET", kXray);
  p.xray().refreshThenConnect(account());  // as a reconnect does, the prefetch first
  testkit::settle();
  EXPECT_EQ(Service().Count("GET", kXray), xr) << "the prefetch";
  EXPECT_FALSE(memory()->SavedProfile(kUser).has_value());
}

TEST_F(Xray, TryWhenAllowedWaitsOutTheUnavailableHour) {
  memory()->MarkUnavailable();
  script({200});
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  int nexts = 0;
  p.xray().xrayOrElse(
      "connect failed", [&] { ++nexts; }, account());
  EXPECT_EQ(nexts, 1) << "within the hour the next step runs at once";
  advance(61min);
  p.xray().xrayOrElse(
      "connect failed", [&] { ++nexts; }, account());
  ASSERT_TRUE(runUntil([&] { return calls("ConnectXray") == 1; }));
  EXPECT_EQ(nexts, 1);
  const auto r = Service().Last("GET", kXray);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("X-Quarn-Connect-Result"), "failed") << "the AmneziaWG failure";
  EXPECT_EQ(r->Header("X-Quarn-Connect-Protocol"), "awg2.0");
  p.xray().xrayOrElse(
      "connect failed", [&] { ++nexts; }, account());
  EXPECT_EQ(nexts, 2) << "once per attempt";
}

TEST_F(Xray, SwitchBetweenKillSwitchProfilesKeepsTheBlockWhileTheTargetAsksForXray) {
  memory()->Worked(network(), "xray");
  // A key of its own: the account's profile carries the test key.
  tunnels::SavedTunnel from = testkit::ImportedProfile("imp:1", "Office", "a.example.net");
  const std::string oldKey = "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=";
  from.Conf.replace(from.Conf.find(oldKey), oldKey.size(),
                    core::Base64Encode(core::X25519GeneratePrivate()));
  ASSERT_TRUE(config::SetKillSwitch(from.ID, true));
  ASSERT_TRUE(config::SetKillSwitch(kID, true));
  testkit::Latch answer;
  core::Json data = xray::ToJson(serverProfile());
  data["protocol"] = "vless";
  data["uri"] = "vless://" + serverProfile().UUID + "@" + serverProfile().Address;
  // The route keeps its own copy: the server's thread may still answer as the test ends.
  Service().Handle("GET", kXray, [answer, data](const httplib::Request&, httplib::Response& res) {
    answer.Wait();
    res.set_content(fakes::Envelope(data), "application/json");
  });
  SaveProfiles({from, account()});
  testkit::VirtualTime time;
  ConnectWindow& w = Launch(App(), config::Config{}, sess_);
  engine_ = Engines().back();
  ConnectWindowProbe p{w};
  ASSERT_EQ(p.selectedID(), from.ID);
  press(w);
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
  engine_->FireState(vpn::Connected);
  testkit::drainMainLoop();

  p.serverCard()->picker().set_selected(1);
  ASSERT_TRUE(time.AdvanceUntil([&] { return answer.Arrived() == 1; }))
      << "the target never asked " << ::testing::PrintToString(engine_->Calls()) << " "
      << p.selectedID() << " " << p.serverCard()->pickerList()->get_n_items() << " "
      << ::testing::PrintToString(asked());
  EXPECT_EQ(calls("DisconnectKeepingBlock"), 1);
  // Several ticks of the block watch while the request is out.
  time.Advance(1s);
  EXPECT_EQ(calls("Disconnect"), 0) << "the block went while the target's request was out";
  EXPECT_TRUE(p.serverSwitch().state().switchHeldBlock);
  answer.Open();
  ASSERT_TRUE(runUntil([&] { return calls("ConnectXray") == 1; }));
  EXPECT_FALSE(p.serverSwitch().state().switchHeldBlock) << "the target's connect has the block";
  time.Advance(600ms);
  EXPECT_EQ(calls("Disconnect"), 0);
  EXPECT_NE(engine_->XrayThreads().at(0), std::this_thread::get_id())
      << "the Xray start ran on the GTK thread";
}

// A switch ends the start under way, and with it the Xray request that start sent: when
// the switch then fails (its teardown's prompt refused), the status says nothing of
// another way while nothing is asked any more.
TEST_F(Xray, SwitchThatFailsWhileAnXrayRequestIsOutLeavesNoOtherWayShown) {
  testkit::Latch answer;
  core::Json data = xray::ToJson(serverProfile());
  Service().Handle("GET", kXray, [answer, data](const httplib::Request&, httplib::Response& res) {
    answer.Wait();
    res.set_content(fakes::Envelope(data), "application/json");
  });
  // A key of its own: the account's profile carries the test key.
  tunnels::SavedTunnel other = testkit::ImportedProfile("imp:1", "Office", "a.example.net");
  const std::string oldKey = "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=";
  other.Conf.replace(other.Conf.find(oldKey), oldKey.size(),
                     core::Base64Encode(core::X25519GeneratePrivate()));
  SaveProfiles({account(), other});
  ConnectWindow& w = Launch(App(), config::Config{}, sess_);
  engine_ = Engines().back();
  ConnectWindowProbe p{w};
  w.selectTunnel(kID);
  press(w);
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1 && !p.startInFlight(); }));
  ASSERT_EQ(p.engine().State(), vpn::Connecting);
  // The server is unavailable: the chain's refresh (through the outside interface, here
  // loopback) finds nothing new, Xray is asked.
  Machine().SetNetwork("lo@0100007F", "lo");
  engine_->SetFailure(vpn::FailureServerUnavailable);
  w.onConnectFailed();
  ASSERT_TRUE(runUntil([&] { return answer.Arrived() == 1; }));
  ASSERT_EQ(p.serverCard()->status().get_text().raw(), en_.T("conn.altMethod"));

  engine_->SetDisconnectResult(std::unexpected(Error("pkexec: not authorized")));
  p.serverCard()->picker().set_selected(p.serverCard()->picker().get_selected() == 0 ? 1 : 0);
  ASSERT_TRUE(runUntil([&] { return calls("Disconnect") == 1 && !p.ending(); }));
  testkit::drainMainLoop();
  EXPECT_FALSE(p.xray().state().fetching);
  EXPECT_NE(p.serverCard()->status().get_text().raw(), en_.T("conn.altMethod"));
  EXPECT_EQ(p.engine().State(), vpn::Connecting);
  answer.Open();
  testkit::settle();
  EXPECT_EQ(calls("ConnectXray"), 0) << "the ended start's answer started a tunnel";
}

}  // namespace
}  // namespace quarn::ui
