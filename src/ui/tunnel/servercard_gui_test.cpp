// The server card on its own: which changes of the picker count as the user's pick.
#include <gtest/gtest.h>

#include "gui/harness.hpp"
#include "i18n/translator.hpp"
#include "ui/tunnel/servercard.hpp"

namespace quarn::ui {
namespace {

class ServerCardTest : public testkit::GuiTest {};

TEST_F(ServerCardTest, OnlyTheUsersSelectionIsAPick) {
  int picks = 0;
  ServerCard card(i18n::New("en"), Gtk::SignalListItemFactory::create(),
                  ServerCard::Actions{[&] { ++picks; }});
  EXPECT_EQ(card.selectedRow(), std::nullopt) << "no rows";

  card.SetRows({"Office", "Cabin", "Lab"}, 2);
  EXPECT_EQ(card.selectedRow(), 2u);
  card.SelectRow(0);
  EXPECT_EQ(card.selectedRow(), 0u);
  card.SetRows({"Cabin"}, std::nullopt);
  EXPECT_EQ(picks, 0) << "the card's own changes are no pick";

  card.SetRows({"Office", "Cabin"}, 0);
  card.picker().set_selected(1);
  EXPECT_EQ(picks, 1);
  EXPECT_EQ(card.selectedRow(), 1u);
}

}  // namespace
}  // namespace quarn::ui
