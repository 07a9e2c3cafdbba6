/*
 * Runs through all six combinations of sign-in and known or unknown subscription history, then
 * fixes the numeric values of the modes.
 */
#include "emptystate/pick.hpp"

#include <gtest/gtest.h>

namespace quarn::emptystate {
namespace {

TEST(Pick, AllCombinations) {
  struct Case {
    bool signed_in;
    std::optional<bool> had;
    EmptyMode want;
  };
  // Signed out, the history makes no difference; signed in, unknown must give the same answer as
  // true.
  const Case cases[] = {
      {false, std::nullopt, EmptyMode::EmptySignedOut},
      {false, true, EmptyMode::EmptySignedOut},
      {false, false, EmptyMode::EmptySignedOut},
      {true, false, EmptyMode::EmptyNeverSubscribed},
      {true, true, EmptyMode::EmptySignedIn},
      {true, std::nullopt, EmptyMode::EmptySignedIn},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pick(c.signed_in, c.had), c.want)
        << c.signed_in << " " << (c.had ? (*c.had ? "true" : "false") : "unknown");
  }
  // Guards the numbers against a reordering of the enum, which the table would not notice.
  EXPECT_EQ(static_cast<int>(EmptyMode::EmptySignedOut), 0);
  EXPECT_EQ(static_cast<int>(EmptyMode::EmptyNeverSubscribed), 1);
  EXPECT_EQ(static_cast<int>(EmptyMode::EmptySignedIn), 2);
}

}  // namespace
}  // namespace quarn::emptystate
