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
  const Case cases[] = {
      {false, std::nullopt, EmptySignedOut}, {false, true, EmptySignedOut},
      {false, false, EmptySignedOut},        {true, false, EmptyNeverSubscribed},
      {true, true, EmptySignedIn},           {true, std::nullopt, EmptySignedIn},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pick(c.signed_in, c.had), c.want)
        << c.signed_in << " " << (c.had ? (*c.had ? "true" : "false") : "unknown");
  }
  EXPECT_EQ(static_cast<int>(EmptySignedOut), 0);
  EXPECT_EQ(static_cast<int>(EmptyNeverSubscribed), 1);
  EXPECT_EQ(static_cast<int>(EmptySignedIn), 2);
}

}  // namespace
}  // namespace quarn::emptystate
