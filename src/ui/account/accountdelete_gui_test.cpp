// Account deletion from the drawer: the confirmation, the tunnel taken down before the
// service is asked, the wipe afterwards on disk, and what a failure keeps.
#include <gtest/gtest.h>

#include <mutex>

#include "config/settings.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "i18n/translator.hpp"
#include "kit/http.hpp"
#include "session/store.hpp"
#include "tunnels/store.hpp"
#include "ui/account/login.hpp"
#include "ui/window/connect.hpp"

namespace quarn::ui {
namespace {

using testkit::FindButton;
using testkit::FindLabel;
using testkit::runUntil;

constexpr const char* kDelete = "me/account";

// What the account left on disk, read afresh.
struct OnDisk {
  bool signedIn = false;
  size_t profiles = 0;
  std::string lastSelected;
  // True when at least one of the three profiles has its switch on, so a false reading proves that
  // all three are off.
  bool killSwitch = false;
};

// Seeds a signed-in account with three profiles before a window exists, then each test opens its
// window with open(). The service and the disk agree at launch, so what changes later comes from
// the deletion under test.
class DeleteAccount : public testkit::GuiTest {
 protected:
  DeleteAccount() {
    Service().AddAccount("ana@example.com", "token-1");
    EXPECT_TRUE(sess_->Save("token-1", "ana@example.com"));
    // Built as an imported profile, then turned into one of the account's by its source and the
    // cleared flag.
    tunnels::SavedTunnel account = testkit::ImportedProfile("acct:u1", "Amsterdam");
    account.Source = std::string(tunnels::kSourceAccount);
    account.Imported = false;
    // A key of its own, so the sync does not take the imported copies for it.
    account.Conf.replace(account.Conf.find("aGVsbG8"), 44,
                         "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=");
    // The account's list holds it, so the sync at start keeps it.
    fakes::FakeServer listed;
    listed.order_id = "order-u1";
    listed.vpn_user_id = "u1";
    listed.wg_config = account.Conf;
    Service().AddServer(listed);
    tunnels::SavedTunnel card = testkit::ImportedProfile("card:1", "Card");
    card.Card = "card-bytes";
    account_ = account;
    // One profile of each kind, from the account, from an import and from a card, so a count going
    // from 3 to 0 shows that the wipe spares none of them.
    SaveProfiles({account, testkit::ImportedProfile("imp:1", "Office"), card});
    for (const char* id : {"acct:u1", "imp:1", "card:1"})
      EXPECT_TRUE(config::SetKillSwitch(id, true));
  }
  ConnectWindow& open() {
    ConnectWindow& w = Launch(App(), config::Config{}, sess_);
    // The newest engine is the one of the window just launched; a test that opens a second window
    // gets that window's engine here.
    engine_ = Engines().back();
    // Gives the wipe a selection to clear; without it an empty value afterwards would prove
    // nothing.
    ConnectWindowProbe{w}.store().SetLastSelected("imp:1");
    return w;
  }
  OnDisk disk() const {
    OnDisk d;
    // Opened anew instead of asking sess_, whose memory could differ from what was written.
    d.signedIn = session::Open().IsLoggedIn();
    auto store = tunnels::Store::Open();
    d.profiles = store->List().size();
    d.lastSelected = store->LastSelected();
    // The flags are or-ed together: on for card:1 alone still gives true.
    for (const char* id : {"acct:u1", "imp:1", "card:1"}) d.killSwitch |= config::KillSwitchOn(id);
    return d;
  }
  // The drawer item, then the card's confirm.
  void confirmDeletion(ConnectWindow& w) {
    testkit::Click(FindButton(w, T("delete.account")));
    ASSERT_NE(FindLabel(w, T("delete.account.body")), nullptr);
    testkit::Click(FindButton(w, T("delete.account.confirm")));
  }
  std::string T(const char* key) const { return en_.T(key); }

  tunnels::SavedTunnel account_;
  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  std::shared_ptr<testkit::FakeEngine> engine_;
  i18n::Translator en_ = i18n::New("en");
};

TEST_F(DeleteAccount, TunnelDownThenRequestThenEverythingWiped) {
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  // Set directly instead of through a connect, so the engine's call list starts empty and holds
  // just what the deletion adds.
  p.connTunnel() = account_;
  engine_->FireState(vpn::Connected);
  // Waits until the window shows the connected state, so the deletion starts with a tunnel the
  // window knows about.
  ASSERT_TRUE(runUntil([&] { return p.connect()->has_css_class("quarn-connected"); }));

  // At the request the tunnel is already down and nothing is wiped yet. The route runs on
  // the server's thread, so what it saw is handed over under a lock.
  std::mutex seenMu;
  std::vector<std::string> callsAtRequest;
  OnDisk atRequest;
  Service().Handle("DELETE", kDelete, [&](const httplib::Request&, httplib::Response& res) {
    std::scoped_lock lock(seenMu);
    callsAtRequest = engine_->Calls();
    atRequest = disk();
    res.status = 200;
    res.set_content(R"({"success":true})", "application/json");
  });
  testkit::Click(FindButton(w, T("delete.account")));
  ASSERT_NE(FindLabel(w, T("delete.account.body")), nullptr);
  testkit::Screenshot(w, "delete-account-confirm");
  testkit::Click(FindButton(w, T("delete.account.confirm")));
  // Clearing the session comes early in the wipe, and the wipe runs as one callback on the GTK
  // thread, so once the loop sees the sign-out the profiles and switches are done too.
  ASSERT_TRUE(runUntil([&] { return !sess_->IsLoggedIn(); }));

  std::scoped_lock lock(seenMu);
  // A single call: the confirmation takes the tunnel down, and the answer finds nothing running
  // that would need a second one.
  EXPECT_EQ(callsAtRequest, std::vector<std::string>{"Disconnect"});
  EXPECT_TRUE(atRequest.signedIn);
  // All three profiles are still there while the service is being asked; a refusal at this point
  // would lose nothing.
  EXPECT_EQ(atRequest.profiles, 3u);
  EXPECT_TRUE(atRequest.killSwitch);
  const OnDisk after = disk();
  EXPECT_FALSE(after.signedIn);
  EXPECT_EQ(after.profiles, 0u);
  EXPECT_EQ(after.lastSelected, "");
  EXPECT_FALSE(after.killSwitch);
  EXPECT_EQ(p.selectedID(), "");
  EXPECT_TRUE(testkit::Shown(*p.emptyBox())) << "the window reloads into its empty state";
}

// The tunnel comes up after the first disconnect and before the service's answer. The answer then
// has to take it down, and the wipe must follow in both rounds, since the account no longer exists
// at the service.
TEST_F(DeleteAccount, TunnelThatCameUpMeanwhileGoesDownBeforeTheWipe) {
  for (bool secondDownFails : {false, true}) {
    SCOPED_TRACE(secondDownFails ? "its disconnect fails" : "its disconnect works");
    // The first round's wipe cleared the session, so the second round needs it saved again before
    // its window opens.
    ASSERT_TRUE(sess_->Save("token-1", "ana@example.com"));
    ConnectWindow& w = open();
    ConnectWindowProbe p{w};
    p.connTunnel() = account_;
    // Copies: the route answers on the server's thread while this loop goes on.
    Service().Handle(
        "DELETE", kDelete,
        [engine = engine_, secondDownFails](const httplib::Request&, httplib::Response& res) {
          // The account profile's tunnel came up while the request ran.
          engine->FireState(vpn::Connected);
          // Set inside the route, after the confirmation's disconnect has worked. Set any earlier,
          // it would fail that first disconnect and the request would not be sent.
          if (secondDownFails) engine->SetDisconnectResult(Fail(Error("vpn: awg-quick down")));
          res.status = 200;
          res.set_content(R"({"success":true})", "application/json");
        });
    confirmDeletion(w);
    ASSERT_TRUE(runUntil([&] { return !sess_->IsLoggedIn(); }));
    // The first call comes from the confirmation, the second from the handling of the answer.
    EXPECT_EQ(engine_->Calls(), (std::vector<std::string>{"Disconnect", "Disconnect"}));
    EXPECT_EQ(disk().profiles, 0u);
    // Ends this round's window before the next round launches its own window and engine.
    DropWindows();
  }
}

// Two failures at different points: the service refuses after the tunnel step, then the tunnel
// step itself fails before the service is asked. Neither may reach the wipe.
TEST_F(DeleteAccount, FailuresKeepTheAccountAndEveryProfile) {
  // A refused request.
  Service().ReplyError("DELETE", kDelete, 500, "error.internal");
  {
    ConnectWindow& w = open();
    confirmDeletion(w);
    // The message is looked for in all windows because it is not part of the main window's own
    // tree.
    ASSERT_TRUE(
        runUntil([&] { return testkit::FindLabelInWindows(T("error.generic")) != nullptr; }));
    if (Gtk::Label* l = testkit::FindLabelInWindows(T("error.generic"))) {
      // The button is searched from the root of the label's window. get_root() gives the Gtk::Root
      // interface, hence the cast back to a widget.
      EXPECT_NE(FindButton(*dynamic_cast<Gtk::Widget*>(l->get_root()), T("mfa.ok")), nullptr);
    }
    EXPECT_TRUE(sess_->IsLoggedIn());
    DropWindows();
  }
  // A tunnel that will not go down: the service is never asked.
  ConnectWindow& w = open();
  ConnectWindowProbe{w}.connTunnel() = account_;
  engine_->FireState(vpn::Connected);
  engine_->SetDisconnectResult(Fail(Error("vpn: awg-quick down")));
  confirmDeletion(w);
  // One call means the disconnect was tried. Draining the loop afterwards lets whatever its
  // failure queued run before the counts are read.
  ASSERT_TRUE(runUntil([&] { return engine_->Calls().size() == 1; }));
  testkit::drainMainLoop();
  // The count goes on from the first half of the test, so 1 means that this half added no request.
  EXPECT_EQ(Service().Count("DELETE", kDelete), 1u) << "only the refused one";
  const OnDisk d = disk();
  EXPECT_TRUE(d.signedIn);
  EXPECT_EQ(d.profiles, 3u);
  EXPECT_TRUE(d.killSwitch);
}

TEST_F(DeleteAccount, SignedOutSignsInFirstThenConfirms) {
  // Undoes the constructor's sign-in before the launch, so the window starts signed out.
  ASSERT_TRUE(sess_->Clear());
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  testkit::Click(FindButton(w, T("delete.account")));
  ASSERT_NE(p.authLogin(), nullptr);
  // The confirmation must wait for the sign-in; until then the drawer item leads to the sign-in
  // pages alone.
  EXPECT_EQ(FindLabel(w, T("delete.account.body")), nullptr);
  LoginWindow& lw = *p.authLogin();
  lw.email->set_text("ana@example.com");
  testkit::Click(lw.inButton);
  ASSERT_TRUE(runUntil([&] { return lw.stack->get_visible_child_name() == "code"; }));
  lw.otp->set_text(Service().SentCode("ana@example.com"));
  testkit::Click(lw.verify);
  // The confirmation follows a timer of 400 ms after the sign-in pages hand back, so it has to be
  // waited for.
  ASSERT_TRUE(runUntil([&] { return FindLabel(w, T("delete.account.body")) != nullptr; }));
  EXPECT_TRUE(sess_->IsLoggedIn());
  EXPECT_EQ(FindLabel(w, T("passkey.offer.title")), nullptr) << "no passkey offer on this road";
  testkit::Click(FindButton(w, T("delete.account.confirm")));
  ASSERT_TRUE(runUntil([&] { return !sess_->IsLoggedIn(); }));
  EXPECT_EQ(Service().Count("DELETE", kDelete), 1u);
  EXPECT_EQ(disk().profiles, 0u);
}

// Opening the card has no effect of its own: the disconnect and the request hang on the confirm
// button.
TEST_F(DeleteAccount, CancelChangesNothing) {
  ConnectWindow& w = open();
  testkit::Click(FindButton(w, T("delete.account")));
  testkit::Click(FindButton(w, T("action.cancel")));
  testkit::drainMainLoop();
  EXPECT_EQ(FindLabel(w, T("delete.account.body")), nullptr);
  EXPECT_EQ(Service().Count("DELETE", kDelete), 0u);
  // Even the tunnel is left alone, because the disconnect belongs to the confirmation's callback.
  EXPECT_TRUE(engine_->Calls().empty());
  EXPECT_TRUE(disk().signedIn);
}

}  // namespace
}  // namespace quarn::ui
