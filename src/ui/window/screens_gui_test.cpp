// The main window's own gaps: a session saved without its profile asks for it once; a
// language switch keeps the update link once an update was found and a home-join offer on
// screen, both in the new language; the small windows carry the application's title bar
// (the rename dialog, the kill-switch confirmation, and the message window that a failed
// switch and a failed home action open).
#include <gtest/gtest.h>

#include <gtkmm/headerbar.h>
#include <gtkmm/linkbutton.h>

#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "i18n/translator.hpp"
#include "session/store.hpp"
#include "ui/home/homecontroller.hpp"
#include "ui/window/connect.hpp"
#include "ui/window/handlers.hpp"

namespace quarn::ui {
namespace {

using testkit::runUntil;

class Windows : public testkit::GuiTest {
 protected:
  ConnectWindow& open() {
    SaveProfiles({testkit::ImportedProfile("imp:1", "Office")});
    return Launch(App(), config::Config{}, sess_);
  }
  // The visible top-level window titled `title` other than the main window, or nullptr.
  static Gtk::Window* window(ConnectWindow& main, const std::string& title) {
    for (Gtk::Window* t : Gtk::Window::list_toplevels()) {
      if (t != &main && t->get_visible() && t->get_title().raw() == title) return t;
    }
    return nullptr;
  }
  // Whether `w` is a modal window over the main window with the application's title bar.
  static void expectAppWindow(ConnectWindow& main, Gtk::Window* w, const std::string& what) {
    ASSERT_NE(w, nullptr) << what;
    auto* bar = dynamic_cast<Gtk::HeaderBar*>(w->get_titlebar());
    ASSERT_NE(bar, nullptr) << what;
    EXPECT_TRUE(bar->has_css_class("quarn-headerbar")) << what;
    EXPECT_TRUE(bar->get_show_title_buttons()) << what;
    EXPECT_TRUE(w->get_modal()) << what;
    EXPECT_EQ(w->get_transient_for(), &main) << what;
  }

  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  i18n::Translator en_ = i18n::New("en");
  i18n::Translator fr_ = i18n::New("fr");
};

TEST_F(Windows, ASessionWithoutItsProfileAsksForItOncePerWindow) {
  // Saved without an address, and nothing known of a subscription.
  ASSERT_TRUE(sess_->Save("tok-ann", ""));
  Service().AddAccount("ann@example.com", "tok-ann", true);
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  ASSERT_TRUE(runUntil([&] { return sess_->Email() == "ann@example.com"; }));
  EXPECT_EQ(sess_->HadSubscription(), std::optional<bool>(true));
  EXPECT_TRUE(runUntil([&] {
    return p.drawer()->accountLine().get_text().raw().find("ann@example.com") != std::string::npos;
  }));
  ASSERT_TRUE(sess_->Save("tok-ann", ""));
  w.refreshUi();
  w.reload();
  w.applyLanguage("fr");
  testkit::settle();
  EXPECT_EQ(Service().Count("GET", "profile"), 1u) << "at most once per window";
}

TEST_F(Windows, LanguageSwitchKeepsTheUpdateLinkAndTheHomeOffer) {
  testkit::NewerReleaseSite site;
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  ASSERT_TRUE(runUntil([&] { return p.update()->get_visible(); }));
  ConnectWindowProbe{w}.home().showHomeEnrollDialog({"node-1", "Cabin", "owner", "active", false});
  ASSERT_NE(testkit::FindLabelInWindows(en_.T("home.enroll.title")), nullptr);

  w.applyLanguage("fr");
  testkit::drainMainLoop();
  EXPECT_TRUE(p.update()->get_visible());
  EXPECT_EQ(p.update()->get_label().raw(), fr_.T("home.updateAvailable"));
  EXPECT_EQ(testkit::FindLabelInWindows(en_.T("home.enroll.title")), nullptr);
  EXPECT_NE(testkit::FindLabelInWindows(fr_.T("home.enroll.title")), nullptr);

  // Declined, the offer is not brought back by the next switch.
  Gtk::Button* decline = nullptr;
  for (Gtk::Window* t : Gtk::Window::list_toplevels()) {
    if (t->get_visible() && decline == nullptr)
      decline = testkit::FindButton(*t, fr_.T("home.enroll.decline"));
  }
  testkit::Click(decline);
  testkit::drainMainLoop();
  w.applyLanguage("en");
  testkit::drainMainLoop();
  EXPECT_EQ(testkit::FindLabelInWindows(en_.T("home.enroll.title")), nullptr);
}

TEST_F(Windows, DialogsAndFailureMessagesCarryTheApplicationTitleBar) {
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  ConnectWindowProbe{w}.profileManager().showRename({}, *p.store().Get("imp:1"));
  expectAppWindow(w, window(w, en_.T("rename.title")), "rename");
  p.killSwitchSetting().confirmKillSwitch([] {});
  expectAppWindow(w, window(w, en_.T("ks.confirm.title")), "kill-switch confirmation");
  p.serverSwitch().switchFailed(true);
  expectAppWindow(w, window(w, en_.T("conn.disconnectFailed")), "failed switch");
  ConnectWindowProbe{w}.home().homeActionFailed();
  expectAppWindow(w, window(w, en_.T("home.action.failed")), "failed home action");

  // The move card's button wraps its text as the kill-switch banner's buttons do.
  EXPECT_TRUE(p.configRefresh().moveCard()->button().has_css_class("quarn-ks-btn"));
  EXPECT_TRUE(p.configRefresh().moveCard()->button().has_css_class("quarn-primary"));
  auto* text = dynamic_cast<Gtk::Label*>(p.configRefresh().moveCard()->button().get_child());
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->get_wrap());
  EXPECT_EQ(text->get_text().raw(), en_.T("move.tryOther"));
}

}  // namespace
}  // namespace quarn::ui
