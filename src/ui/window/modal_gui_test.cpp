// The in-window modal host and the About, language and licence windows under Xvfb.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtkmm/checkbutton.h>

#include "config/language.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "i18n/translator.hpp"
#include "session/store.hpp"
#include "ui/base/about.hpp"
#include "ui/window/connect.hpp"
#include "ui/window/language.hpp"
#include "ui/window/license.hpp"

namespace quarn::ui {
namespace {

class Modal : public testkit::GuiTest {
 protected:
  ConnectWindow& open() {
    return Launch(App(), config::Config{}, std::make_shared<session::Store>(session::Open()));
  }
  // The card is the last overlay child of the window's overlay.
  Gtk::Widget* card(ConnectWindowProbe& p) {
    // Overlay children keep the order they were added in, so with two cards open this finds the
    // newer one. A last child without the card's class gives null, which the tests read as no card
    // open.
    Gtk::Widget* last = p.overlay()->get_last_child();
    return last != nullptr && last->has_css_class("quarn-modal") ? last : nullptr;
  }
  i18n::Translator en_ = i18n::New("en");
};

TEST_F(Modal, ConfirmCardLocksTheMenuAndEscapeCancels) {
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  int confirmed = 0;
  // The returned closer is kept past the user's answer, so that the end of the test can call it on
  // a card that is already gone.
  auto close =
      w.confirmDialog("Delete the profile?", "Office goes away.", "Delete", [&] { ++confirmed; });
  Gtk::Widget* c = card(p);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(p.menuBtn()->get_sensitive());
  Gtk::Button* cancel = testkit::FindButton(*c, en_.T("action.cancel"));
  Gtk::Button* del = testkit::FindButton(*c, "Delete");
  ASSERT_NE(cancel, nullptr);
  ASSERT_NE(del, nullptr);
  EXPECT_TRUE(del->has_css_class("quarn-primary"));
  EXPECT_TRUE(cancel->has_css_class("quarn-surface"));
  // Focus is checked only once the window is mapped, as a window not yet on screen cannot hold it.
  ASSERT_TRUE(testkit::runUntil([&] { return w.get_mapped(); }));
  EXPECT_TRUE(cancel->has_focus()) << "the focus starts on the Escape choice";
  testkit::Screenshot(w, "modal-card");

  // A press on the dimmed layer is swallowed.
  Gtk::Widget* scrim = c->get_prev_sibling();
  ASSERT_TRUE(scrim->has_css_class("quarn-scrim"));
  testkit::PressGesture(*scrim);
  EXPECT_EQ(card(p), c);

  // A false result means the card's key handler did not consume the key, so Return stays free for
  // the focused button. Escape below is consumed.
  EXPECT_FALSE(testkit::PressKey(*c, GDK_KEY_Return)) << "other keys pass on";
  EXPECT_TRUE(testkit::PressKey(*c, GDK_KEY_Escape));
  EXPECT_EQ(card(p), nullptr);
  EXPECT_TRUE(p.menuBtn()->get_sensitive());
  EXPECT_EQ(confirmed, 0);
  close();  // after the answer: nothing changes
  EXPECT_TRUE(p.menuBtn()->get_sensitive());
}

TEST_F(Modal, ButtonsCloseFirstThenRun) {
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  // Starts false, so the test fails both when the action never runs and when it runs while the
  // card is still up.
  bool cardGoneWhenRun = false;
  int cancelled = 0;
  // The last value of a choice marks the one Escape takes: here "Later", not "Add".
  w.showModal("Use passkey?", "",
              {{"Add", true, [&] { cardGoneWhenRun = card(p) == nullptr; }, false},
               {"Later", false, [&] { ++cancelled; }, true}});
  Gtk::Widget* c = card(p);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(testkit::FindLabel(*c, ""), nullptr) << "an empty body shows no label";
  testkit::Click(testkit::FindButton(*c, "Add"));
  EXPECT_TRUE(cardGoneWhenRun);

  // The click on "Add" must have left the count at 0. Escape on this second card then makes it 1;
  // had the first card run "Later" as well, it would be 2.
  w.showModal("Use passkey?", "",
              {{"Add", true, [] {}, false}, {"Later", false, [&] { ++cancelled; }, true}});
  EXPECT_TRUE(testkit::PressKey(*card(p), GDK_KEY_Escape));
  EXPECT_EQ(cancelled, 1) << "a cancel choice with an action runs it on Escape";
}

TEST_F(Modal, TwoCardsCloseIndependently) {
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  // Neither card has an Escape choice, so each is closed through its own closer, the older one
  // first while the newer still lies over it.
  auto first = w.showModal("One", "", {{"OK", true, {}, false}});
  auto second = w.showModal("Two", "", {{"OK", true, {}, false}});
  first();
  // The menu lock is not counted per card: closing "One" frees the button although "Two" is still
  // open.
  EXPECT_TRUE(p.menuBtn()->get_sensitive()) << "the first to close unlocks";
  ASSERT_NE(card(p), nullptr);
  EXPECT_NE(testkit::FindLabel(*card(p), "Two"), nullptr);
  second();
  EXPECT_EQ(card(p), nullptr);
}

TEST_F(Modal, AboutShowsTheVersionAndBuildLabel) {
  ConnectWindow& w = open();
  Gtk::Window* about = showAbout(w, en_);
  EXPECT_EQ(about->get_title().raw(), en_.T("about.title"));
  EXPECT_EQ(about->get_transient_for(), &w);
  EXPECT_TRUE(about->get_modal());
  int width = 0, height = 0;
  // Reads the size the window asked for, not the one it was given, so no layout has to happen
  // first.
  about->get_default_size(width, height);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 180);
  EXPECT_NE(testkit::FindLabel(*about, "Quarn"), nullptr);
  // The version sits between a left-to-right isolate (U+2066) and its closing mark (U+2069), which
  // keep its digits and brackets in order inside right-to-left text. The label must match with
  // both marks included.
  EXPECT_NE(testkit::FindLabel(*about, "Version \u20660.3.23 (84)\u2069"), nullptr);
  testkit::Screenshot(*about, "about");
  testkit::Click(testkit::FindButton(*about, en_.T("common.close")));
  EXPECT_FALSE(about->get_visible());
}

TEST_F(Modal, LicenceWindowShowsTheNotices) {
  ConnectWindow& w = open();
  Gtk::Window* lic = showLicense(w, en_);
  EXPECT_EQ(lic->get_title().raw(), en_.T("license.title"));
  EXPECT_TRUE(lic->get_modal());
  EXPECT_NE(testkit::FindLabel(*lic, en_.T("license.body")), nullptr);
  // The label check above would pass for whatever text the translator returned, so the wording
  // itself is checked here.
  EXPECT_NE(en_.T("license.body").find("Mozilla Public License 2.0"), std::string::npos);
}

TEST_F(Modal, LanguageChooserListsOptionsAndAppliesOnlyAChange) {
  ConnectWindow& w = open();
  std::vector<std::string> applied;
  // Collects the radio rows in widget tree order, so an index into the result is the row's
  // position in the dialog.
  auto checks = [](Gtk::Window& d) {
    std::vector<Gtk::CheckButton*> out;
    for (Gtk::Widget* x : testkit::Descendants(d)) {
      if (auto* c = dynamic_cast<Gtk::CheckButton*>(x)) out.push_back(c);
    }
    return out;
  };
  Gtk::Window* d =
      showLanguageDialog(w, en_, "he", [&](const std::string& t) { applied.push_back(t); });
  std::vector<Gtk::CheckButton*> c = checks(*d);
  // The order matters as well as the names, since the checks below pick rows by index: 0 is the
  // system default, 2 Hebrew and 5 French.
  const std::vector<std::string> labels = {
      en_.T("language.system"), "English", "עברית", "العربية", "Español", "Français", "Русский"};
  ASSERT_EQ(c.size(), labels.size());
  for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i]->get_label().raw(), labels[i]);
  // The saved tag "he" preselects row 2, so Apply without another pick is no change and the
  // callback stays silent.
  EXPECT_TRUE(c[2]->get_active());
  testkit::Click(testkit::FindButton(*d, en_.T("language.apply")));
  EXPECT_TRUE(applied.empty()) << "the saved language again only closes";
  EXPECT_FALSE(d->get_visible());

  d = showLanguageDialog(w, en_, "he", [&](const std::string& t) { applied.push_back(t); });
  // Moves the choice from "he" to row 0, a real change, so Apply calls back once with the empty
  // tag.
  checks(*d)[0]->set_active(true);
  testkit::Click(testkit::FindButton(*d, en_.T("language.apply")));
  EXPECT_EQ(applied, std::vector<std::string>{""}) << "System default applies the empty tag";

  // An empty saved tag preselects the system row, the reverse of the mapping just applied.
  d = showLanguageDialog(w, en_, "", [&](const std::string& t) { applied.push_back(t); });
  EXPECT_TRUE(checks(*d)[0]->get_active());
  checks(*d)[5]->set_active(true);
  testkit::Click(testkit::FindButton(*d, en_.T("common.cancel")));
  // The single entry is the one from the second dialog. French was picked before Cancel, so a
  // callback here would have made it two.
  EXPECT_EQ(applied.size(), 1u) << "Cancel applies nothing";
}

}  // namespace
}  // namespace quarn::ui
