// The screens read well in every language, checked on the screenshots themselves: every
// label stands out from what is drawn behind it (4.5:1), the window keeps its size, the
// connect button's word stays inside its ring, text keeps off the frames of rows and
// cards, the Box card leaves the screen's content uncovered and the server picker is as
// dark as the window.
#include <gdkmm/surface.h>
#include <gtest/gtest.h>
#include <gtkmm/popover.h>

#include <cmath>
#include <string>
#include <vector>

#include "config/language.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "fakes/service/home_routes.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "gui/readable.hpp"
#include "i18n/translator.hpp"
#include "session/store.hpp"
#include "tunnels/store.hpp"
#include "ui/home/homeboxcard.hpp"
#include "ui/window/connect.hpp"

namespace quarn::ui {
namespace {

using testkit::Area;
using testkit::AreaIn;
using testkit::runUntil;

class Readable : public testkit::GuiTest {
 protected:
  static constexpr const char* kEmail = "ann@example.com";
  static constexpr const char* kToken = "tok-ann";
  static constexpr const char* kBoxes = "vpn/home-boxes/mine";

  // Whether `w` is of a class that draws a frame around what it holds.
  static bool framed(const Gtk::Widget& w) {
    for (const char* c : {"quarn-surface", "quarn-server-card", "quarn-box-card", "quarn-modal",
                          "quarn-notice", "quarn-box-ready"}) {
      if (w.has_css_class(c)) return true;
    }
    return false;
  }

  // A fresh window in `lang`, as a user who chose that language sees it at start.
  ConnectWindow& open(const std::string& lang) {
    DropWindows();
    testkit::drainMainLoop();
    EXPECT_TRUE(config::Lang().SetCurrent(lang));
    ConnectWindow& w = Launch(App(), config::Config{}, sess_);
    testkit::settle();
    return w;
  }
  void signIn() {
    Service().AddAccount(kEmail, kToken);
    ASSERT_TRUE(sess_->Save(kToken, kEmail));
  }
  // The window on screen is its fixed 400 by 720 pixels.
  static void expectFixedSize(Gtk::Window& w) {
    Glib::RefPtr<Gdk::Surface> s = w.get_surface();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->get_width(), 400);
    EXPECT_EQ(s->get_height(), 720);
  }

  // Writes the shot of `root` and checks what it shows: every label under `under` (all of
  // `root` when null) reads against its background, and none reaches the frame around it.
  // Returns the labels as drawn.
  std::vector<testkit::DrawnLabel> check(Gtk::Widget& root, const std::string& name,
                                         Gtk::Widget* under = nullptr) {
    SCOPED_TRACE(name);
    const testkit::Shot shot(testkit::Screenshot(root, "readable-" + name));
    std::vector<testkit::DrawnLabel> labels = shot.Labels(root, under);
    EXPECT_FALSE(labels.empty()) << "no label drawn";
    EXPECT_EQ(testkit::BelowContrast(labels), "");
    for (const testkit::DrawnLabel& d : labels) {
      for (Gtk::Widget* up = d.label; up != nullptr && up != &root; up = up->get_parent()) {
        if (!framed(*up)) continue;
        std::optional<Area> frame = AreaIn(*up, root);
        if (!frame) continue;
        EXPECT_GE(frame->Inset(d.area), 4) << "\"" << d.text << "\" touches its frame";
      }
    }
    return labels;
  }

  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
};

TEST_F(Readable, SignedOutTheWindowKeepsItsSizeAndReads) {
  for (const std::string& lang : testkit::Languages()) {
    SCOPED_TRACE(lang);
    ConnectWindow& w = open(lang);
    check(w, "signed-out-" + lang);
    expectFixedSize(w);
  }
}

TEST_F(Readable, TheDrawerReads) {
  SaveProfiles({testkit::ImportedProfile("imp:1", "Office")});
  for (const std::string& lang : testkit::Languages()) {
    SCOPED_TRACE(lang);
    ConnectWindow& w = open(lang);
    ConnectWindowProbe p{w};
    testkit::Click(p.menuBtn());
    ASSERT_TRUE(runUntil([&] { return p.drawer()->get_child_revealed(); }));
    check(w, "drawer-" + lang, p.drawer());
  }
}

// Every word the button shows stays inside the ring its border draws.
TEST_F(Readable, TheConnectScreenReadsAndTheButtonsWordFitsItsRing) {
  SaveProfiles({testkit::ImportedProfile("imp:1", "Office", "a.example.net"),
                testkit::ImportedProfile("imp:2", "Lake house", "b.example.net")});
  for (const std::string& lang : testkit::Languages()) {
    SCOPED_TRACE(lang);
    const i18n::Translator tr = i18n::New(lang);
    ConnectWindow& w = open(lang);
    ConnectWindowProbe p{w};
    check(w, "connect-" + lang);
    expectFixedSize(w);

    Engines().back()->FireState(vpn::Connected);
    ASSERT_TRUE(runUntil([&] { return p.connect()->has_css_class("quarn-connected"); }));
    check(w, "connected-" + lang);

    for (const char* key : {"conn.connect", "conn.connecting", "conn.reconnecting",
                            "conn.disconnect", "conn.waitingNetwork"}) {
      SCOPED_TRACE(key);
      p.connectLbl()->set_text(tr.T(key));
      testkit::Screenshot(w, std::string("readable-button-") + lang + "-" + (key + 5));
      std::optional<Area> ring = AreaIn(*p.connect(), w);
      std::optional<Area> word = AreaIn(*p.connectLbl(), w);
      ASSERT_TRUE(ring && word);
      // Inside the 2-pixel border, at every corner of the word.
      const double cx = ring->x + ring->w / 2.0;
      const double cy = ring->y + ring->h / 2.0;
      const double r = std::min(ring->w, ring->h) / 2.0 - 2;
      for (int x : {word->x, word->x + word->w}) {
        for (int y : {word->y, word->y + word->h}) {
          EXPECT_LE(std::hypot(x - cx, y - cy), r)
              << "\"" << tr.T(key) << "\" (" << word->w << " px) crosses the ring";
        }
      }
    }
  }
}

TEST_F(Readable, TheManageWindowAndItsConfirmationRead) {
  signIn();
  tunnels::SavedTunnel account = testkit::ImportedProfile("acct:u1", "Amsterdam");
  account.Source = std::string(tunnels::kSourceAccount);
  account.Imported = false;
  // A key of its own, so that neither profile is taken for the other.
  account.Conf.replace(account.Conf.find("aGVsbG8"), 44,
                       core::Base64Encode(core::X25519GeneratePrivate()));
  fakes::FakeServer listed;
  listed.order_id = "order-u1";
  listed.vpn_user_id = "u1";
  listed.wg_config = account.Conf;
  Service().AddServer(listed);
  SaveProfiles({account, testkit::ImportedProfile("imp:1", "Office")});
  for (const std::string& lang : testkit::Languages()) {
    SCOPED_TRACE(lang);
    const i18n::Translator tr = i18n::New(lang);
    ConnectWindow& w = open(lang);
    ConnectWindowProbe p{w};
    testkit::Click(&p.drawer()->menuManage());
    ASSERT_NE(p.manageWin(), nullptr);
    Gtk::Window& m = *p.manageWin();
    ASSERT_NE(testkit::FindLabel(m, tr.T("home.profileIncluded")), nullptr);
    ASSERT_NE(testkit::FindButton(m, tr.T("action.delete")), nullptr);
    check(m, "manage-" + lang);

    testkit::Click(testkit::FindButton(m, tr.T("action.delete")));
    Gtk::Widget* card = nullptr;
    for (Gtk::Widget* c : testkit::Descendants(m)) {
      if (c->has_css_class("quarn-modal") && c->get_mapped()) card = c;
    }
    ASSERT_NE(card, nullptr);
    ASSERT_NE(testkit::FindLabel(*card, tr.T("delete.profile.confirm")), nullptr);
    // What lies under the card's scrim is not to be read meanwhile.
    check(m, "manage-confirm-" + lang, card);
    m.close();
  }
}

// The picker and its list are drawn light on dark like the rest of the window, the join
// rows' second line included.
TEST_F(Readable, TheServerPickerAndItsListAreDark) {
  signIn();
  fakes::FakeHomes homes(Service());
  homes.AddHome({.node_id = "n-1", .name = "Lake house"});
  homes.AddHome({.node_id = "n-2", .name = "Old flat"});
  SaveProfiles({testkit::ImportedProfile("imp:1", "Office")});
  auto lightOnDark = [](const std::vector<testkit::DrawnLabel>& labels) {
    std::string dark;
    for (const testkit::DrawnLabel& d : labels) {
      if (testkit::Contrast(d.ink, 0) <= testkit::Contrast(d.background, 0))
        dark += "\"" + d.text + "\" ";
    }
    return dark;
  };
  for (const std::string& lang : testkit::Languages()) {
    SCOPED_TRACE(lang);
    ConnectWindow& w = open(lang);
    ConnectWindowProbe p{w};
    ASSERT_TRUE(runUntil([&] { return p.home().joinHomes().size() == 2; }));
    Gtk::DropDown& picker = p.serverCard()->picker();
    ASSERT_TRUE(testkit::Shown(picker));
    EXPECT_EQ(lightOnDark(check(w, "picker-" + lang, &picker)), "")
        << "dark text on a light picker";

    Gtk::Popover* pop = nullptr;
    for (Gtk::Widget* c : testkit::Descendants(picker)) {
      if (auto* x = dynamic_cast<Gtk::Popover*>(c)) pop = x;
    }
    ASSERT_NE(pop, nullptr);
    pop->popup();
    ASSERT_TRUE(runUntil([&] { return pop->get_mapped(); }));
    EXPECT_EQ(lightOnDark(check(*pop, "picker-list-" + lang)), "") << "dark text on a light list";
    pop->popdown();
  }
}

// The card takes its room below the screen, whose content fits above it: on the empty
// screen and beside a server.
TEST_F(Readable, TheBoxCardLeavesTheContentUncovered) {
  signIn();
  Service().ReplyData(
      "GET", kBoxes,
      core::Json::array({core::Json{{"boxId", "box-1"},
                                    {"serialTail", "ab-12cd"},
                                    {"status", "online"},
                                    {"setupState", "offer"},
                                    {"pendingOffer", {{"kind", "repair"}, {"at", "t1"}}}}}));
  for (bool servers : {false, true}) {
    SaveProfiles(
        servers ? std::vector<tunnels::SavedTunnel>{testkit::ImportedProfile("imp:1", "Office")}
                : std::vector<tunnels::SavedTunnel>{});
    for (const std::string& lang : testkit::Languages()) {
      const std::string name = std::string(servers ? "box-card-server-" : "box-card-empty-") + lang;
      SCOPED_TRACE(name);
      ConnectWindow& w = open(lang);
      ConnectWindowProbe p{w};
      HomeBoxCard* card = p.homeBoxWatch().card();
      ASSERT_TRUE(runUntil([&] { return card->get_visible(); }));
      check(w, name);
      expectFixedSize(w);
      std::optional<Area> over = AreaIn(*card, w);
      ASSERT_TRUE(over);
      for (Gtk::Widget* c : testkit::Descendants(*p.content())) {
        if (dynamic_cast<Gtk::Label*>(c) == nullptr && dynamic_cast<Gtk::Button*>(c) == nullptr)
          continue;
        std::optional<Area> at = AreaIn(*c, w);
        if (!at) continue;
        EXPECT_TRUE(over->Intersect(*at).Empty())
            << "the card covers " << G_OBJECT_TYPE_NAME(c->gobj()) << " at " << at->x << ","
            << at->y << " " << at->w << "x" << at->h;
      }
    }
  }
}

}  // namespace
}  // namespace quarn::ui
