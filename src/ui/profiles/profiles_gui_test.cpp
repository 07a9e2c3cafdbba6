// Profile management, home joins and the first-connect card under Xvfb against the fake
// service: rename, delete and removal with the home release; the offer of a never-seen
// home, join rows and enrolment; the first-connect offer, poll schedule and connect.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtkmm/entry.h>
#include <gtkmm/popover.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>

#include "config/homeenroll.hpp"
#include "config/settings.hpp"
#include "configsig/canonical.hpp"
#include "configsig/keys.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "fakes/service/home_routes.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "i18n/translator.hpp"
#include "session/deviceid.hpp"
#include "session/store.hpp"
#include "testsigner/signer.hpp"
#include "tunnels/store.hpp"
#include "ui/home/homecontroller.hpp"
#include "ui/window/connect.hpp"
#include "vpn/fake_machine.hpp"
#include "vpn/system.hpp"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;
using testkit::Click;
using testkit::FindButton;
using testkit::FindLabel;
using testkit::runUntil;
using testkit::Shown;

// The account that signIn registers with the fake service and saves in the session. The
// first-connect tests pass the token to the poll by hand, and a joined home is expected to carry
// the address as its HomeAccount.
constexpr const char* kEmail = "ann@example.com";
constexpr const char* kToken = "tok-ann";

// The caller supplies the private key, so a test can derive the matching public key and look for
// it at the service. The peer's key, the port and the allowed addresses are the same in every
// result.
std::string confWith(const std::string& key, const std::string& address, const std::string& host) {
  return "[Interface]\nPrivateKey = " + key + "\nAddress = " + address +
         "\n\n[Peer]\nPublicKey = d29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGU=\nEndpoint = " +
         host + ":51820\nAllowedIPs = 0.0.0.0/0\n";
}

// Each call generates a new private key. Two calls give the same ID, acct:u1, with different
// configurations, so a test that compares the configuration has to keep the profile it made.
tunnels::SavedTunnel accountProfile() {
  tunnels::SavedTunnel t;
  t.ID = "acct:u1";
  t.Label = "Netherlands";
  t.Source = std::string(tunnels::kSourceAccount);
  t.Conf =
      confWith(core::Base64Encode(core::X25519GeneratePrivate()), "10.7.0.3/32", "nl.example.net");
  return t;
}

// ReplaceAccount takes a set of kill switches. The first-connect tests do not look at them, so
// this one reports each as off and ignores writes.
struct NoKillSwitches : tunnels::KillSwitches {
  bool IsOn(const std::string&) override { return false; }
  void Set(const std::string&, bool) override {}
};

class Profiles : public testkit::GuiTest {
 protected:
  // Called before open(), so the window starts with the session in place. A failed assertion
  // leaves only this function, not the test that called it.
  void signIn() {
    Service().AddAccount(kEmail, kToken);
    ASSERT_TRUE(sess_->Save(kToken, kEmail));
  }
  // The profiles are written before the launch, so the window finds them at start. It shares sess_
  // with the test, so a direct sess_->Clear() changes the session the window sees.
  ConnectWindow& open(const std::vector<tunnels::SavedTunnel>& list) {
    SaveProfiles(list);
    return Launch(App(), config::Config{}, sess_);
  }
  // The small window of `w` titled `title`, the last one opened.
  static Gtk::Window* windowTitled(ConnectWindow& w, const std::string& title) {
    // Searched from the back, because two windows may bear the same title. Several tests take a
    // null result as the sign that a window has closed.
    const auto& ws = ConnectWindowProbe{w}.windows();
    for (auto it = ws.rbegin(); it != ws.rend(); ++it) {
      if ((*it)->get_title().raw() == title) return *it;
    }
    return nullptr;
  }
  // Hidden buttons do not count, and the text has to match as a whole.
  static int countButtons(Gtk::Widget& root, const std::string& text) {
    int n = 0;
    for (Gtk::Widget* c : testkit::Descendants(root)) {
      auto* b = dynamic_cast<Gtk::Button*>(c);
      if (b != nullptr && b->get_label().raw() == text && Shown(*b)) ++n;
    }
    return n;
  }
  // The button `text` of the management row whose first line is `label`.
  static Gtk::Button* rowButton(Gtk::Widget& manage, const std::string& label,
                                const std::string& text) {
    Gtk::Label* l = FindLabel(manage, label);
    if (l == nullptr) return nullptr;
    // The label sits in the row's column and the column in the row, so the row is two parents up.
    // Searching from there keeps the equal buttons of other rows out. The first label with this
    // text is used, so labels have to differ within one window.
    return FindButton(*l->get_parent()->get_parent(), text);
  }

  // Holds each enrolment until `held` opens, then answers with a home profile "Lake house".
  void holdEnrol(const testkit::Latch& held) {
    // Made once and captured, so each answer of this handler carries the same key and address.
    const std::string conf = confWith(core::Base64Encode(core::X25519GeneratePrivate()),
                                      "10.99.77.5/32", "home-1.example.net");
    Service().Handle(
        "POST", "vpn/home-nodes/enroll",
        [held, conf](const httplib::Request&, httplib::Response& res) {
          // The wait blocks the service's handler and not the GTK thread, so a test can go on
          // using the window while the enrolment is pending. The captured latch shares its state
          // with the test's copy, which opens it.
          held.Wait();
          fakes::SendData(res, core::Json{{"config", conf}, {"nodeName", "Lake house"}});
        });
  }

  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  // Expected texts come from the same keys the window uses, so a change of wording in the
  // catalogue does not break the tests.
  i18n::Translator en_ = i18n::New("en");
};

TEST_F(Profiles, ManageListsTheRowsAndRenamesAnImportInPlainText) {
  signIn();
  tunnels::SavedTunnel office = testkit::ImportedProfile("imp:1", "<b>Office</b> & co");
  tunnels::SavedTunnel joined = testkit::ImportedProfile("imp:2", "Lake house");
  // The node id makes this profile a home, and the cleared Imported flag sets it apart from an
  // import. Together with the account profile and the office import, the list holds three kinds of
  // row with different actions.
  joined.HomeNodeID = "n1";
  joined.Enrolled = true;
  joined.Imported = false;
  ConnectWindow& w = open({accountProfile(), office, joined});
  ConnectWindowProbe p{w};
  Click(&p.drawer()->menuManage());
  ASSERT_NE(p.manageWin(), nullptr);
  Gtk::Window& m = *p.manageWin();

  // Markup in a label stays text.
  Gtk::Label* officeLbl = FindLabel(m, "<b>Office</b> & co");
  ASSERT_NE(officeLbl, nullptr);
  EXPECT_FALSE(officeLbl->get_use_markup());
  EXPECT_EQ(countButtons(m, en_.T("action.delete")), 1) << "only the import may be deleted";
  EXPECT_NE(FindLabel(m, en_.T("home.profileIncluded")), nullptr);
  EXPECT_NE(FindLabel(m, en_.T("home.profileCurrent")), nullptr);
  EXPECT_EQ(countButtons(m, en_.T("action.rename")), 2) << "the import and the joined home";
  testkit::Screenshot(m, "manage-window");

  // The row's button reads action.rename, but the dialog of a plain import is titled rename.title,
  // so the window is looked up by the second key.
  Click(rowButton(m, "<b>Office</b> & co", en_.T("action.rename")));
  Gtk::Window* r = windowTitled(w, en_.T("rename.title"));
  ASSERT_NE(r, nullptr);
  // The dialog holds one entry, so it does not matter that the loop keeps the last one it finds.
  Gtk::Entry* entry = nullptr;
  for (Gtk::Widget* c : testkit::Descendants(*r)) {
    if (auto* e = dynamic_cast<Gtk::Entry*>(c)) entry = e;
  }
  ASSERT_NE(entry, nullptr);
  Gtk::Button* save = FindButton(*r, en_.T("action.save"));
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(entry->get_max_length(), 40);
  // Blanks normalise to nothing, and the change signal turns Save off. The 52 characters that
  // follow are cut to 40 by the entry itself before normalising plays a part.
  entry->set_text("   \t ");
  EXPECT_FALSE(save->get_sensitive()) << "blanks only";
  entry->set_text(std::string(52, 'x'));
  EXPECT_EQ(entry->get_text().size(), 40u);
  EXPECT_TRUE(save->get_sensitive());
  // The entry holds 21 characters, of which the two blanks at each end are dropped, so 17 are
  // stored.
  entry->set_text("  Cabin by the lake  ");
  Click(save);

  auto renamed = p.store().Get("imp:1");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Label, "Cabin by the lake");
  EXPECT_TRUE(renamed->Renamed);
  EXPECT_NE(FindLabel(m, "Cabin by the lake"), nullptr) << "the list is redrawn";
  // Two separate paths redraw after a rename: the `after` callback fills the management list, and
  // the window's reload fills the picker. Either could be lost while the other still worked, so
  // both are checked.
  std::vector<std::string> picker;
  for (guint i = 0; i < p.serverCard()->pickerList()->get_n_items(); ++i)
    picker.push_back(p.serverCard()->pickerList()->get_string(i).raw());
  EXPECT_NE(std::find(picker.begin(), picker.end(), "Cabin by the lake"), picker.end())
      << "the picker is redrawn";

  // A home's dialog has its own title and no placeholder; Escape closes it.
  Click(rowButton(m, "Lake house", en_.T("action.rename")));
  Gtk::Window* hr = windowTitled(w, en_.T("action.rename"));
  ASSERT_NE(hr, nullptr);
  EXPECT_TRUE(testkit::PressKey(*hr, GDK_KEY_Escape));
  EXPECT_FALSE(hr->get_visible());
  // Escape closes the dialog without going through submit, so the label is unchanged.
  EXPECT_EQ(p.store().Get("imp:2")->Label, "Lake house");
}

TEST_F(Profiles, DeleteAsksWithTheHomeOrServerWordingAndReleasesTheHome) {
  signIn();
  fakes::FakeHomes homes(Service());
  homes.AddHome({.node_id = "n1"});
  // The public half of this key is registered as a peer of n1, and the private half goes into the
  // profile's configuration below. The release derives the public key from that configuration, so
  // with two unrelated keys the peer would never disappear.
  const std::string key = core::Base64Encode(core::X25519GeneratePrivate());
  const std::string pub = *configsig::PublicKey(key);
  homes.AddPeer("n1", pub);
  tunnels::SavedTunnel office = testkit::ImportedProfile("imp:1", "Office");
  tunnels::SavedTunnel cabin = testkit::ImportedProfile("imp:2", "Cabin");
  cabin.HomeNodeID = "n1";
  cabin.Conf = confWith(key, "10.99.77.4/32", "home-1.example.net");
  ConnectWindow& w = open({office, cabin});
  ConnectWindowProbe p{w};
  Click(&p.drawer()->menuManage());
  ASSERT_NE(p.manageWin(), nullptr);
  Gtk::Window& m = *p.manageWin();

  // The server wording, over the management window; cancelled.
  Click(rowButton(m, "Office", en_.T("action.delete")));
  // The card has to be in the management window and not in the main one, which shows that cards go
  // to the open window's overlay.
  EXPECT_NE(FindLabel(m, en_.T("delete.profile.confirm")), nullptr);
  EXPECT_EQ(FindLabel(w, en_.T("delete.profile.confirm")), nullptr);
  Click(FindButton(m, en_.T("action.cancel")));
  // Cancelling must not run the action, so the profile is still stored.
  EXPECT_TRUE(p.store().Get("imp:1"));

  Click(rowButton(m, "Cabin", en_.T("action.delete")));
  ASSERT_NE(FindLabel(m, en_.T("home.delete.confirm")), nullptr);
  Click(FindButton(m, en_.T("home.action.remove")));
  EXPECT_FALSE(p.store().Get("imp:2"));
  EXPECT_EQ(FindLabel(m, "Cabin"), nullptr);
  // The removal is remembered in the click itself, before any request. The release runs on a task,
  // so the peer's disappearance has to be waited for.
  EXPECT_EQ(config::LoadHomeEnroll().Removed, std::vector<std::string>{"n1"});
  EXPECT_TRUE(runUntil([&] { return !homes.IsPeer("n1", pub); })) << "the device left the home";

  Click(rowButton(m, "Office", en_.T("action.delete")));
  // The row and the card both have a button with the delete text. The search starts at the card's
  // own box, because one from the window could find the row's button and only ask again.
  Gtk::Label* cardTitle = FindLabel(m, en_.T("delete.profile.confirm"));
  ASSERT_NE(cardTitle, nullptr);
  Click(FindButton(*cardTitle->get_parent(), en_.T("action.delete")));
  EXPECT_TRUE(p.store().List().empty());
  EXPECT_NE(FindLabel(m, en_.T("home.profilesEmpty")), nullptr);

  // Once the management window is gone, cards are shown over the main window again.
  m.close();
  EXPECT_EQ(p.manageWin(), nullptr);
  // An empty action is enough here, as the card is only looked at and not confirmed.
  ConnectWindowProbe{w}.profileManager().confirmDelete({}, office);
  EXPECT_NE(FindLabel(w, en_.T("delete.profile.confirm")), nullptr);
}

TEST_F(Profiles, ALanguageChangeGivesCardsBackToTheMainWindow) {
  ConnectWindow& w = open({testkit::ImportedProfile("imp:1", "Office")});
  ConnectWindowProbe p{w};
  Click(&p.drawer()->menuManage());
  ASSERT_NE(p.manageWin(), nullptr);
  w.applyLanguage("en");  // hides the small windows without closing them
  // The hide handler alone has to reset the window and its card host. If the host kept the old
  // overlay, the card below would be put into a hidden window.
  EXPECT_EQ(p.manageWin(), nullptr);
  ConnectWindowProbe{w}.profileManager().confirmDelete({},
                                                       testkit::ImportedProfile("imp:1", "Office"));
  EXPECT_NE(FindLabel(w, en_.T("delete.profile.confirm")), nullptr);
}

TEST_F(Profiles, RemoveServerTakesOnlyWhatTheUserMayRemove) {
  signIn();
  ConnectWindow& w = open({accountProfile(), testkit::ImportedProfile("imp:1", "Office")});
  ConnectWindowProbe p{w};
  // The picker follows the order given to open(), so index 0 is the account profile and index 1
  // the import.
  p.serverCard()->picker().set_selected(0);
  ConnectWindowProbe{w}.profileManager().removeSelected();
  EXPECT_EQ(p.store().List().size(), 2u) << "an account profile stays";
  p.serverCard()->picker().set_selected(1);
  // A pick is saved as the last selected profile, which gives the removal below something to
  // clear.
  ASSERT_EQ(p.store().LastSelected(), "imp:1");
  Click(&p.drawer()->menuRemove());
  EXPECT_FALSE(p.store().Get("imp:1")) << "removed without asking";
  // The removal clears the saved selection, and the reload then shows the remaining profile. That
  // fallback is not written back, so the saved value stays empty while acct:u1 is on screen.
  EXPECT_EQ(p.store().LastSelected(), "");
  EXPECT_EQ(p.selectedID(), "acct:u1");
}

// A removal whose list cannot be written stops there and says so: the profile is still
// on disk, so its kill switch stays and the home keeps this device.
TEST_F(Profiles, ARemovalThatCannotBeWrittenStopsAndSaysSo) {
  tunnels::SavedTunnel joined = testkit::ImportedProfile("imp:3", "Lake house");
  joined.HomeNodeID = "n1";
  joined.Enrolled = true;
  joined.Imported = false;
  ConnectWindow& w = open({testkit::ImportedProfile("imp:1", "Office"),
                           testkit::ImportedProfile("imp:2", "Cabin"), joined});
  ConnectWindowProbe p{w};
  // Three ways in which a profile can be removed, each with its own profile. None of them gets
  // removed, so no case changes the list for the next.
  struct Case {
    const char* road;
    std::string id;
    std::function<void()> remove;
  } cases[] = {
      {"remove server", "imp:1",
       [&] {
         p.serverCard()->picker().set_selected(0);
         ConnectWindowProbe{w}.profileManager().removeSelected();
       }},
      {"the home row's remove", "imp:2",
       [&] { ConnectWindowProbe{w}.home().removeProfile(*p.store().Get("imp:2")); }},
      {"a home deleted on the service", "imp:3",
       [&] { ConnectWindowProbe{w}.home().forgetDeletedHome(*p.store().Get("imp:3")); }},
  };
  // The list's file turns into a folder: every write of it fails, even for root.
  const std::string list = p.store().Path();
  // The file has to go first, because a folder cannot be created under a name that is taken.
  ASSERT_TRUE(core::RemoveIfExists(list));
  // The inner folder keeps the outer one non-empty, so a rename cannot replace it and a plain
  // removal of the folder fails too.
  ASSERT_TRUE(core::MkdirAll(list + "/held", 0700));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    // Turned on first, so there is a setting that a removal carried too far would lose.
    ASSERT_TRUE(config::SetKillSwitch(c.id, true));
    // Counted before the removal, so the message can be recognised as the one window added, at the
    // end of the list.
    const size_t windows = p.windows().size();
    c.remove();
    EXPECT_TRUE(config::KillSwitchOn(c.id)) << "kept for the profile still on disk";
    ASSERT_EQ(p.windows().size(), windows + 1) << "the failure is shown";
    Gtk::Window* message = p.windows().back();
    // The whole list of visible texts is compared: the title and the button. The message has an
    // empty body, which must not show up as a text.
    EXPECT_EQ(testkit::VisibleTexts(*message),
              (std::vector<std::string>{en_.T("home.action.failed"), en_.T("mfa.ok")}));
    // Closed and drained, so this message is not part of the count that the next case starts from.
    message->close();
    testkit::drainMainLoop();
  }
}

TEST_F(Profiles, OffersTheFirstNeverSeenHomeListsTheOthersAndJoins) {
  signIn();
  fakes::FakeHomes homes(Service());
  homes.AddHome({.node_id = "n-1", .name = "Lake house"});
  homes.AddHome({.node_id = "n-2", .name = ""});
  homes.AddHome({.node_id = "n-3", .name = "Old flat"});
  // Recorded before the window opens, because the check that follows the launch decides by it
  // whether n-3 is offered or joined at once.
  config::LoadHomeEnroll().MarkEnrolled("n-3");  // joined before, its profile gone since
  ConnectWindow& w = open({testkit::ImportedProfile("imp:1", "Office")});
  ConnectWindowProbe p{w};

  ASSERT_TRUE(runUntil([&] { return windowTitled(w, "Quarn Home") != nullptr; }));
  Gtk::Window& offer = *windowTitled(w, "Quarn Home");
  const auto texts = testkit::VisibleTexts(offer);
  // The name stands in quotes inside a longer sentence, so the texts are searched for a part and
  // not for an equal label.
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return t.find("\"Lake house\"") != std::string::npos;
  })) << "the offer names the first home";
  ASSERT_TRUE(runUntil([&] { return homes.Enrolled("n-3") && p.store().HasHome("n-3"); }))
      << "a home joined before is joined again without asking";
  // Both n-1 and n-2 have never been seen, yet only the first is offered. The count is taken after
  // n-3 was joined, when the availability answer has surely been handled.
  int offers = 0;
  for (Gtk::Window* x : p.windows()) offers += x->get_title().raw() == "Quarn Home" ? 1 : 0;
  EXPECT_EQ(offers, 1) << "one offer per answer";
  testkit::Screenshot(offer, "home-offer");

  // n-3 has become a profile by now and is no longer a home to join. The other two keep the order
  // in which the service lists them.
  ASSERT_TRUE(runUntil([&] { return p.home().joinHomes().size() == 2; }));
  EXPECT_EQ(p.home().joinHomes()[0].NodeID, "n-1");
  EXPECT_EQ(p.home().joinHomes()[1].NodeID, "n-2");
  ASSERT_EQ(p.serverCard()->pickerList()->get_n_items(), 4u);  // Office, Old flat, two join rows
  // The drop-down's popover is an inner child of the picker with no accessor in use here, so it is
  // found by type among the descendants.
  Gtk::Popover* pop = nullptr;
  for (Gtk::Widget* c : testkit::Descendants(p.serverCard()->picker())) {
    if (auto* x = dynamic_cast<Gtk::Popover*>(c)) pop = x;
  }
  ASSERT_NE(pop, nullptr);
  // Opened so that the row widgets get built; the wait below allows for the time this takes.
  pop->popup();
  EXPECT_TRUE(runUntil([&] { return FindLabel(*pop, en_.T("home.join.unnamed")) != nullptr; }));
  EXPECT_NE(FindLabel(*pop, en_.T("home.join.action")), nullptr);
  testkit::Screenshot(*pop, "join-rows");
  pop->popdown();

  Click(FindButton(offer, en_.T("home.enroll.accept")));
  ASSERT_TRUE(runUntil([&] { return p.store().HasHome("n-1"); }));
  std::optional<tunnels::SavedTunnel> lake;
  for (const auto& t : p.store().List()) {
    if (t.HomeNodeID == "n-1") lake = t;
  }
  ASSERT_TRUE(lake);
  EXPECT_EQ(lake->Label, "Lake house");
  EXPECT_TRUE(lake->Enrolled);
  EXPECT_EQ(lake->HomeAccount, kEmail);
  EXPECT_EQ(lake->HomeEnvironment, "production");
  EXPECT_EQ(p.selectedID(), lake->ID);
  EXPECT_EQ(p.store().LastSelected(), lake->ID);
  // The record keeps its order: n-3 from before the launch, then n-1 added by this join.
  EXPECT_EQ(config::LoadHomeEnroll().Enrolled, (std::vector<std::string>{"n-3", "n-1"}));
  // The picker still has four rows after the join: Office, Old flat and Lake house as profiles,
  // then the unnamed home at index 3, which is picked next.
  ASSERT_EQ(p.home().joinHomes().size(), 1u);

  // Picking the unnamed home's row joins it; the enrolment answer names no node.
  p.serverCard()->picker().set_selected(3);
  ASSERT_TRUE(runUntil([&] { return p.store().HasHome("n-2"); }));
  EXPECT_TRUE(p.home().joinHomes().empty());
  // Neither the availability answer nor the enrolment names this home, so the default name is used
  // as its label.
  EXPECT_EQ(p.store().Get(p.selectedID())->Label, en_.T("home.defaultName"));
  const auto enrol = Service().Last("POST", "vpn/home-nodes/enroll");
  ASSERT_TRUE(enrol);
  EXPECT_NE(enrol->body.find("\"deviceName\""), std::string::npos);
}

// An invited member without servers sees the empty screen, which has no status line: the
// failure shows in the offer, or in a message once the offer was closed.
TEST_F(Profiles, AFailedJoinFromTheOfferSaysSoOnTheEmptyScreen) {
  signIn();
  fakes::FakeHomes homes(Service());
  homes.AddHome({.node_id = "n-1", .name = "Lake house"});
  testkit::Gate held;
  // Atomic because the service's handler counts while the test reads the value from the GTK
  // thread.
  std::atomic<int> asked{0};
  Service().Handle("POST", "vpn/home-nodes/enroll",
                   [&, held](const httplib::Request&, httplib::Response& res) {
                     // The first request fails at once, and the second waits at the gate until the
                     // offer has been closed. Both end in a 500; the time limit keeps a broken
                     // test from blocking the handler for good.
                     if (++asked == 2) held.Wait(30s);
                     res.status = 500;
                   });
  ConnectWindow& w = open({});
  ASSERT_TRUE(runUntil([&] { return windowTitled(w, "Quarn Home") != nullptr; }));
  Gtk::Window& offer = *windowTitled(w, "Quarn Home");
  auto failureShown = [&] {
    // The window list is compared with the offer's address first. A closed offer is therefore
    // never searched through the old reference, and a second offer would not be mistaken for it.
    Gtk::Label* l =
        windowTitled(w, "Quarn Home") == &offer ? FindLabel(offer, en_.T("conn.failed")) : nullptr;
    return l != nullptr && Shown(*l);
  };
  Gtk::Button* accept = FindButton(offer, en_.T("home.enroll.accept"));
  Click(accept);
  ASSERT_TRUE(runUntil(failureShown)) << "the offer stays until the user acts";
  // Both buttons have to come back after the failure, or the user could neither try again nor
  // decline.
  EXPECT_TRUE(accept->get_sensitive());
  EXPECT_TRUE(FindButton(offer, en_.T("home.enroll.decline"))->get_sensitive());
  EXPECT_FALSE(ConnectWindowProbe{w}.store().HasHome("n-1"));
  testkit::Screenshot(offer, "home-offer-join-failed");

  Click(accept);  // again, and closed while it runs
  // The second request must have reached the service before the offer closes, otherwise the close
  // would not happen during a join.
  ASSERT_TRUE(runUntil([&] { return asked == 2; }));
  // Starting again takes the earlier failure text away.
  EXPECT_FALSE(failureShown());
  // Closed before the gate opens, so the failure arrives with no offer to show it in and needs a
  // message window of its own.
  offer.close();
  held.Open();
  ASSERT_TRUE(runUntil([&] { return windowTitled(w, en_.T("conn.failed")) != nullptr; }));
  testkit::Screenshot(*windowTitled(w, en_.T("conn.failed")), "home-join-failed-message");
  EXPECT_TRUE(config::LoadHomeEnroll().Declined.empty()) << "a failure declines nothing";
}

TEST_F(Profiles, SignOutForgetsTheJoinRows) {
  signIn();
  fakes::FakeHomes homes(Service());
  homes.AddHome({.node_id = "n-1", .name = "Lake house"});
  homes.AddHome({.node_id = "n-2", .name = "Old flat"});
  ConnectWindow& w = open({testkit::ImportedProfile("imp:1", "Office")});
  ConnectWindowProbe p{w};
  ASSERT_TRUE(runUntil([&] { return p.home().joinHomes().size() >= 1; }));
  // Makes sure that a join row was in the picker. Without this, the count of one at the end would
  // hold even if the sign-out removed nothing.
  ASSERT_GT(p.serverCard()->pickerList()->get_n_items(), 1u);
  testkit::Click(&p.drawer()->menuLogout());
  ASSERT_FALSE(sess_->IsLoggedIn());
  EXPECT_TRUE(p.home().joinHomes().empty());
  EXPECT_EQ(p.serverCard()->pickerList()->get_n_items(), 1u)
      << "no home of the old account in the picker";
}

// The offer belongs to the account it was opened for: a sign-out closes it, a late
// availability answer shows none, and an offer answered under another session joins
// nothing.
TEST_F(Profiles, TheHomeOfferEndsWithItsAccount) {
  signIn();
  fakes::FakeHomes homes(Service());
  homes.AddHome({.node_id = "n-1", .name = "Lake house"});
  ConnectWindow& w = open({testkit::ImportedProfile("imp:1", "Office")});
  ConnectWindowProbe p{w};
  ASSERT_TRUE(runUntil([&] { return windowTitled(w, "Quarn Home") != nullptr; }));
  Gtk::Window* offer = windowTitled(w, "Quarn Home");
  // The offer has to be on screen before the sign-out, or its absence afterwards would prove
  // nothing.
  ASSERT_TRUE(offer->get_visible());

  Click(&p.drawer()->menuLogout());
  ASSERT_FALSE(sess_->IsLoggedIn());
  testkit::drainMainLoop();
  EXPECT_EQ(windowTitled(w, "Quarn Home"), nullptr) << "the offer closed with the account";

  // Signed in again, the check's answer held; signed out before it arrives.
  testkit::Latch answer;
  // Takes over the availability route from the fake homes, so the next check stays unanswered
  // until the latch opens.
  Service().Handle("GET", "vpn/home-nodes/availability",
                   [answer](const httplib::Request&, httplib::Response& res) {
                     answer.Wait();
                     res.set_content(
                         fakes::Envelope(core::Json::array({core::Json{{"nodeId", "n-1"},
                                                                       {"name", "Lake house"},
                                                                       {"role", "owner"},
                                                                       {"status", "active"},
                                                                       {"enrolled", false}}})),
                         "application/json");
                   });
  ASSERT_TRUE(sess_->Save(kToken, kEmail));
  p.home().checkHomeEnroll();
  // The request is at the service before the sign-out. Without this wait the sign-out could come
  // first, and the test would pass without a late answer.
  ASSERT_TRUE(runUntil([&] { return answer.Arrived() == 1; }));
  Click(&p.drawer()->menuLogout());
  ASSERT_FALSE(sess_->IsLoggedIn());
  answer.Open();
  // That nothing appears can only be checked once the answer has had its chance to be handled.
  testkit::settle();
  EXPECT_EQ(windowTitled(w, "Quarn Home"), nullptr) << "a late answer offers nothing";
  EXPECT_TRUE(p.home().joinHomes().empty());

  // An offer still open when its session went another way: its Connect sends nothing.
  ASSERT_TRUE(sess_->Save(kToken, kEmail));
  // Opened directly with the fields in the order node, name, role, status and enrolled, so this
  // part does not depend on the availability route, which was changed above.
  p.home().showHomeEnrollDialog({"n-1", "Lake house", "owner", "active", false});
  offer = windowTitled(w, "Quarn Home");
  ASSERT_NE(offer, nullptr);
  // Clears the session behind the window's back. The drawer's sign-out would close the offer, and
  // then there would be no Connect button left to press.
  ASSERT_TRUE(sess_->Clear());
  Click(FindButton(*offer, en_.T("home.enroll.accept")));
  testkit::settle();
  // Counts over the whole test, so none of its three parts may have sent an enrolment.
  EXPECT_EQ(Service().Count("POST", "vpn/home-nodes/enroll"), 0u);
  EXPECT_FALSE(p.store().HasHome("n-1"));
}

TEST_F(Profiles, EnrolmentStoresNoConfigurationThatFailsTheChecks) {
  signIn();
  fakes::FakeHomes homes(Service());
  ConnectWindow& w = open({testkit::ImportedProfile("imp:1", "Office")});
  ConnectWindowProbe p{w};
  // A configuration that would be accepted. The first case adds a single line to it, so a refusal
  // can only come from that line.
  const std::string good = confWith(core::Base64Encode(core::X25519GeneratePrivate()),
                                    "10.99.77.5/32", "home-1.example.net");
  struct Case {
    const char* name;
    std::string conf;
  };
  // The 12 characters of the section header are cut from the front and written again before the
  // PostUp line, so the hook ends up inside the interface section.
  for (const Case& c : {Case{"script hook", "[Interface]\nPostUp = touch /tmp/x\n" +
                                                good.substr(std::string("[Interface]\n").size())},
                        Case{"not a configuration", "hello"}}) {
    Service().ReplyData("POST", "vpn/home-nodes/enroll",
                        core::Json{{"config", c.conf}, {"nodeName", "Lake"}});
    // Empty until the callback runs, which tells an answer of false from no answer yet.
    std::optional<bool> outcome;
    ConnectWindowProbe{w}.home().enrollHome([&](bool ok) { outcome = ok; },
                                            {"n-9", "Lake", "owner", "active", false});
    ASSERT_TRUE(runUntil([&] { return outcome.has_value(); })) << c.name;
    EXPECT_FALSE(*outcome) << c.name;
    EXPECT_FALSE(p.store().HasHome("n-9")) << c.name;
    // A home recorded as enrolled is joined again without asking, so a refused configuration must
    // not leave such a record.
    EXPECT_TRUE(config::LoadHomeEnroll().Enrolled.empty()) << c.name;
  }
}

TEST_F(Profiles, AJoinRunsOnceAndStoresNothingAfterASignOut) {
  signIn();
  fakes::FakeHomes homes(Service());
  homes.AddHome({.node_id = "n-1", .name = "Lake house"});
  ConnectWindow& w = open({testkit::ImportedProfile("imp:1", "Office")});
  ConnectWindowProbe p{w};
  const api::HomeAvailability lake{"n-1", "Lake house", "owner", "active", false};
  std::vector<bool> outcomes;
  // The second call comes while the first is still under way. It is answered with false inside the
  // call, before the main loop has run, and sends no request of its own.
  ConnectWindowProbe{w}.home().enrollHome([&](bool ok) { outcomes.push_back(ok); }, lake);
  ConnectWindowProbe{w}.home().enrollHome([&](bool ok) { outcomes.push_back(ok); }, lake);
  EXPECT_EQ(outcomes, std::vector<bool>{false}) << "the second choice answers at once";
  // The main loop has not run since the first call, so its result cannot have been handled yet.
  // The session is therefore gone by the time the answer arrives.
  ASSERT_TRUE(sess_->Clear());
  ASSERT_TRUE(runUntil([&] { return outcomes.size() == 2; }));
  EXPECT_FALSE(outcomes[1]);
  // One request for two calls: the sign-out does not prevent the first, and the second was never
  // sent.
  EXPECT_EQ(Service().Count("POST", "vpn/home-nodes/enroll"), 1u);
  EXPECT_FALSE(p.store().HasHome("n-1")) << "signed out meanwhile";
}

// A join picked while another profile's tunnel runs, or while its start waits on the
// prompt, lists the home and names it in the status line; the card goes on naming the
// tunnel that runs.
class JoinBeside : public Profiles, public ::testing::WithParamInterface<bool> {};

TEST_P(JoinBeside, LeavesTheCardOnTheRunningTunnel) {
  // True leaves the start of the tunnel waiting, false lets it reach the connected state before
  // the join.
  const bool held = GetParam();
  signIn();
  fakes::FakeHomes homes(Service());
  homes.AddHome({.node_id = "n-1", .name = "Lake house"});
  config::LoadHomeEnroll().MarkDeclined("n-1");  // listed, not offered
  ConnectWindow& w = open({testkit::ImportedProfile("imp:1", "Office")});
  ConnectWindowProbe p{w};
  std::shared_ptr<testkit::FakeEngine> engine = Engines().back();
  ASSERT_TRUE(runUntil([&] { return p.home().joinHomes().size() == 1; }));
  // Set before the click, so the engine records the connect call but does not finish it until
  // ReleaseConnects.
  if (held) engine->HoldConnects();
  Click(p.connect());
  ASSERT_TRUE(runUntil([&] { return engine->ConnectCalls().size() == 1; }));
  if (!held) {
    engine->FireState(vpn::Connected);
    testkit::drainMainLoop();
    testkit::Screenshot(w, "join-beside-running-before");
  }

  // Office is at index 0 and the join row follows it, so picking index 1 starts the join and does
  // not select a profile.
  p.serverCard()->picker().set_selected(1);
  ASSERT_TRUE(runUntil([&] { return p.store().HasHome("n-1"); }));
  testkit::drainMainLoop();
  // The selection, its saved copy and the card are checked separately, because the join could
  // change one of them and leave the others.
  EXPECT_EQ(p.selectedID(), "imp:1");
  EXPECT_EQ(p.store().LastSelected(), "imp:1");
  EXPECT_EQ(p.serverCard()->label().get_text().raw(), "Office");
  EXPECT_EQ(p.serverCard()->pickerList()->get_n_items(), 2u) << "Office and the home";
  EXPECT_NE(p.status()->get_text().raw().find("Lake house"), std::string::npos)
      << p.status()->get_text().raw();
  if (!held) testkit::Screenshot(w, "join-beside-running-after");
  if (held) engine->ReleaseConnects();
  // Once the held start goes on, late work could still move the selection or connect again, so the
  // same checks are made after things have settled.
  testkit::settle();
  EXPECT_EQ(p.selectedID(), "imp:1");
  EXPECT_EQ(engine->ConnectCalls().size(), 1u);
}

// The last argument names the variants, so the run with true is listed as
// Running/JoinBeside.LeavesTheCardOnTheRunningTunnel/Prompt.
INSTANTIATE_TEST_SUITE_P(Running, JoinBeside, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Prompt" : "Connected"; });

// A join the user began, by its row or by the offer's Connect, and then a pick of another
// profile while the service still enrols: the home is stored and listed, and named in the
// status line, but the newer pick keeps the selection and the card.
class JoinOvertaken : public Profiles, public ::testing::WithParamInterface<bool> {};

TEST_P(JoinOvertaken, LeavesTheNewerPickSelected) {
  const bool fromOffer = GetParam();
  signIn();
  fakes::FakeHomes homes(Service());
  homes.AddHome({.node_id = "n-1", .name = "Lake house"});
  // Declined only for the variant that uses the row. The other one needs a home that was never
  // seen, or no offer would open.
  if (!fromOffer) config::LoadHomeEnroll().MarkDeclined("n-1");  // listed, not offered
  testkit::Latch held;
  // Registered after the fake homes, so this handler and not theirs answers the enrolment.
  holdEnrol(held);
  ConnectWindow& w = open(
      {testkit::ImportedProfile("imp:1", "Office"), testkit::ImportedProfile("imp:2", "Cabin")});
  ConnectWindowProbe p{w};
  std::shared_ptr<testkit::FakeEngine> engine = Engines().back();
  ASSERT_TRUE(runUntil([&] { return p.home().joinHomes().size() == 1; }));
  ASSERT_EQ(p.selectedID(), "imp:1");
  if (fromOffer) {
    ASSERT_TRUE(runUntil([&] { return windowTitled(w, "Quarn Home") != nullptr; }));
    Click(FindButton(*windowTitled(w, "Quarn Home"), en_.T("home.enroll.accept")));
  } else {
    // Two profiles fill indexes 0 and 1, so index 2 is the row of the home.
    p.serverCard()->picker().set_selected(2);
  }
  // The join has reached the service by now, which makes the pick that follows surely the newer
  // choice.
  ASSERT_TRUE(runUntil([&] { return held.Arrived() == 1; }));
  p.serverCard()->picker().set_selected(1);
  ASSERT_EQ(p.selectedID(), "imp:2");

  held.Open();
  ASSERT_TRUE(runUntil([&] { return p.store().HasHome("n-1"); }));
  // The home is stored before the window has finished reacting to it, so a wrong change of
  // selection might only come after the wait above.
  ASSERT_TRUE(testkit::settle());
  EXPECT_EQ(p.selectedID(), "imp:2");
  EXPECT_EQ(p.store().LastSelected(), "imp:2");
  EXPECT_EQ(p.serverCard()->label().get_text().raw(), "Cabin");
  EXPECT_EQ(p.serverCard()->pickerList()->get_n_items(), 3u) << "Office, Cabin and the home";
  EXPECT_NE(p.status()->get_text().raw().find("Lake house"), std::string::npos)
      << p.status()->get_text().raw();
  // Neither the join nor the pick may start a tunnel.
  EXPECT_TRUE(engine->ConnectCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(Began, JoinOvertaken, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ByTheOffer" : "ByItsRow"; });

// A join still with the service at a sign-out ends with its account: no failure is shown
// afterwards, and nothing is stored, not even when the account signs in again meanwhile.
class JoinAtSignOut : public Profiles, public ::testing::WithParamInterface<bool> {};

TEST_P(JoinAtSignOut, EndsSilently) {
  const bool signedInAgain = GetParam();
  signIn();
  fakes::FakeHomes homes(Service());
  homes.AddHome({.node_id = "n-1", .name = "Lake house"});
  testkit::Latch held;
  holdEnrol(held);
  ConnectWindow& w = open({testkit::ImportedProfile("imp:1", "Office")});
  ConnectWindowProbe p{w};
  ASSERT_TRUE(runUntil([&] { return windowTitled(w, "Quarn Home") != nullptr; }));
  Click(FindButton(*windowTitled(w, "Quarn Home"), en_.T("home.enroll.accept")));
  // The enrolment has to be with the service at the sign-out; a join that had not been sent yet
  // would be a different case.
  ASSERT_TRUE(runUntil([&] { return held.Arrived() == 1; }));

  Click(&p.drawer()->menuLogout());
  ASSERT_FALSE(sess_->IsLoggedIn());
  // The same account and token come back, so the session looks just as it did when the join began.
  // The join must still count as ended.
  if (signedInAgain) {
    ASSERT_TRUE(sess_->Save(kToken, kEmail));
  }
  held.Open();
  // Gives the late answer time to be handled before the checks that nothing came of it.
  ASSERT_TRUE(testkit::settle());
  EXPECT_EQ(windowTitled(w, en_.T("conn.failed")), nullptr) << "a failure shown after the sign-out";
  EXPECT_FALSE(p.store().HasHome("n-1"));
  EXPECT_EQ(p.selectedID(), "imp:1");
}

INSTANTIATE_TEST_SUITE_P(After, JoinAtSignOut, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "SignedInAgain" : "SignedOut";
                         });

class FirstConnect : public Profiles {
 protected:
  // Signed in without profiles, the card offered; the start clicked and answered.
  ConnectWindow& started() {
    signIn();
    Machine().Clock().Advance(1h);
    ConnectWindow& w = open({});
    ConnectWindowProbe p{w};
    // These checks do not stop the function, because the asserting form can only be used in one
    // that returns nothing.
    EXPECT_TRUE(runUntil([&] { return Shown(*p.firstConnect().card()); })) << "the offer";
    EXPECT_EQ(p.firstConnect().card()->line().get_text().raw(), en_.T("firstConnect.offer"));
    EXPECT_TRUE(Shown(p.firstConnect().card()->button()));
    EXPECT_FALSE(Shown(p.firstConnect().card()->progress()));
    testkit::Screenshot(w, "first-connect-offer");
    Click(&p.firstConnect().card()->button());
    // The answer to the start arrives later, hence the wait. The comparison can be exact because
    // the test moves the machine's clock by hand.
    EXPECT_TRUE(
        runUntil([&] { return p.firstConnect().state().started == vpn::CurrentSystem()->now(); }));
    return w;
  }
};

TEST_F(FirstConnect, PollsEveryThreeSecondsForAMinuteThenFifteenForAtMostFifteenMinutes) {
  ConnectWindow& w = started();
  ConnectWindowProbe p{w};
  const auto start = Service().Last("POST", "vpn/first-connect/start");
  ASSERT_TRUE(start);
  // The start request has to carry this device's id.
  EXPECT_NE(start->body.find(session::DeviceID()), std::string::npos);

  struct Step {
    std::chrono::seconds advance;
    const char* key;
    std::chrono::milliseconds next;
  };
  // The steps add up to 59, 61 and 899 seconds since the start. The first lies within the minute
  // and gives 3 seconds; the other two lie past it and give 15, the last of them one second before
  // the limit.
  for (const Step& s :
       {Step{59s, "firstConnect.preparing", 3s}, Step{2s, "firstConnect.preparingLonger", 15s},
        Step{838s, "firstConnect.preparingLonger", 15s}}) {
    Machine().Clock().Advance(s.advance);
    // Called in place of the timer, so the test takes no real minutes.
    p.firstConnectPolled(kToken);
    EXPECT_EQ(p.firstConnect().card()->line().get_text().raw(), en_.T(s.key));
    EXPECT_EQ(p.firstConnect().pollIn(), s.next) << s.key;
    EXPECT_TRUE(Shown(p.firstConnect().card()->progress()));
    EXPECT_FALSE(Shown(p.firstConnect().card()->button()));
  }
  testkit::Screenshot(w, "first-connect-preparing");
  Machine().Clock().Advance(1s);  // 15 minutes
  // At 900 seconds the preparation ends, and the card goes back from its progress to its button.
  p.firstConnectPolled(kToken);
  EXPECT_FALSE(p.firstConnect().state().running);
  EXPECT_EQ(p.firstConnect().card()->line().get_text().raw(), en_.T("firstConnect.retryLater"));
  EXPECT_TRUE(Shown(p.firstConnect().card()->button())) << "the user may start again";
}

TEST_F(FirstConnect, ConnectsTheFirstAccountProfileOnceItArrives) {
  tunnels::SavedTunnel acct = accountProfile();
  fakes::FakeServer server;
  server.order_id = "o1";
  server.vpn_user_id = "u1";
  // The service holds the same configuration as the profile stored below, so the two agree if the
  // account is synced during the test.
  server.wg_config = acct.Conf;
  ConnectWindow& w = started();
  // The server arrives after the sync at start, while the card waits.
  Service().AddServer(server);
  ConnectWindowProbe p{w};
  // Taken before the poll, so that exactly one action can be seen to follow from it.
  const int gen = p.road().actions();
  NoKillSwitches ks;
  // Puts the profile into the store directly, as a sync would, and leaves it to the poll to
  // notice.
  ASSERT_TRUE(p.store().ReplaceAccount({acct}, {}, ks));
  p.firstConnectPolled(kToken);
  EXPECT_EQ(p.selectedID(), "acct:u1");
  EXPECT_EQ(p.store().LastSelected(), "acct:u1");
  EXPECT_EQ(p.road().actions(), gen + 1);
  EXPECT_FALSE(Shown(*p.firstConnect().card()));
  auto engine = Engines().back();
  // The connect reaches the engine on a task, so it has to be waited for, unlike the selection
  // above.
  ASSERT_TRUE(runUntil([&] { return engine->ConnectCalls().size() == 1; }));
  EXPECT_EQ(engine->ConnectCalls()[0].conf, acct.Conf);
}

// The user imported and connected a profile while the card waited: that tunnel stays up.
TEST_F(FirstConnect, TheAccountProfileArrivingWhileAnImportRunsLeavesThatTunnelUp) {
  // Makes the test signer's keys the accepted ones until the end of this test, so the import takes
  // the file signed below.
  configsig::ScopedKeyTableForTesting keys{testsigner::TestKeys()};
  ConnectWindow& w = started();
  ConnectWindowProbe p{w};
  const std::string path = Home().Root() + "/office.quarn";
  const std::string office = confWith(core::Base64Encode(core::X25519GeneratePrivate()),
                                      "10.7.0.9/32", "office.example.net");
  // The unnamed stream is destroyed at the end of this statement, which writes the file out and
  // closes it before the import reads it.
  std::ofstream(path) << *testsigner::SignV1(office);
  ConnectWindowProbe{w}.profileImport().importFiles({path});
  ASSERT_EQ(w.items().size(), 1u);
  // The import gives the profile its id, so it is read back from the selection.
  const std::string imported = p.selectedID();
  auto engine = Engines().back();
  Click(p.connect());
  ASSERT_TRUE(runUntil([&] { return engine->ConnectCalls().size() == 1; }));
  // The poll has to find a tunnel that is up, so the engine reports the state by hand and the
  // window gets to handle it first.
  engine->FireState(vpn::Connected);
  testkit::drainMainLoop();

  tunnels::SavedTunnel acct = accountProfile();
  NoKillSwitches ks;
  ASSERT_TRUE(p.store().ReplaceAccount({acct}, {}, ks));
  p.firstConnectPolled(kToken);
  // The preparation is over all the same, since the awaited profile has arrived.
  EXPECT_FALSE(p.firstConnect().state().running);
  // Reads the recorded calls afresh each time, because a disconnect could arrive during the wait.
  auto disconnected = [&] {
    const auto calls = engine->Calls();
    return std::count(calls.begin(), calls.end(), "Disconnect") > 0;
  };
  // A toggle's teardown reaches the engine on a task: give it the time it takes.
  EXPECT_FALSE(runUntil(disconnected, 500ms)) << "the imported tunnel was cut";
  EXPECT_EQ(engine->ConnectCalls().size(), 1u);
  EXPECT_EQ(engine->State(), vpn::Connected);
  EXPECT_EQ(p.selectedID(), imported) << "the running profile stays the shown one";
  Gtk::Window* ready = windowTitled(w, en_.T("firstConnect.ready"));
  ASSERT_NE(ready, nullptr) << "the user learns the server is there";
  testkit::Screenshot(*ready, "first-connect-ready");
}

TEST_F(FirstConnect, ASignOutWhilePreparingEndsThePolls) {
  ConnectWindow& w = started();
  ConnectWindowProbe p{w};
  // Cleared directly, so the poll itself has to notice that the token it was started with no
  // longer belongs to a session.
  ASSERT_TRUE(sess_->Clear());
  p.firstConnectPolled(kToken);
  EXPECT_FALSE(p.firstConnect().state().running);
  EXPECT_EQ(p.firstConnect().pollIn(), 0ms) << "no further poll";
}

}  // namespace
}  // namespace quarn::ui
