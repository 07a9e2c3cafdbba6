/*
 * Signs sample cards with the test signer and checks what verification returns or refuses. One
 * test covers a good card from end to end, including its stored form and its refusal as a profile;
 * a table then varies only the card lines. The last two check the parser on its own and the lookup
 * of the active key table.
 */
#include "configsig/card.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "configsig/errors.hpp"
#include "configsig/samples_test.hpp"
#include "configsig/verify.hpp"
#include "testsigner/signer.hpp"

namespace quarn::configsig {
namespace {

using namespace std::chrono;
namespace ts = testsigner;

// Each of these four lines brings its own LF, so the table can join them in any order or leave one
// out.
const std::string kCard = "# quarn-card: v1\n";
// The letters a to z are exactly the 26 characters needed after "act_".
const std::string kAct = "# quarn-activation: act_abcdefghijklmnopqrstuvwxyz\n";
const std::string kExp = "# quarn-card-expires: 2026-03-01T10:00:00Z\n";
const std::string kPortal = "# quarn-portal: 10.66.0.1:8080\n";

TEST(Card, VerifiedCardHasItsFields) {
  const std::string file = *ts::SignCard(samples::CardText());
  auto card = verifyCardWith(file, ts::TestKeys());
  ASSERT_TRUE(card) << card.error().Text();
  EXPECT_EQ(card->ActivationID, samples::kActivation);
  EXPECT_EQ(card->Portal, "10.66.0.1:8080");
  EXPECT_EQ(card->Expires, sys_days{2026y / March / 1} + 10h);
  // The signature line is the first line of the file, without its LF.
  EXPECT_EQ(card->SignatureLine, file.substr(0, file.find('\n')));
  EXPECT_EQ(card->Body + "\n", samples::CardText());

  // The stored form verifies again as the same card.
  EXPECT_EQ(card->Signed(), card->SignatureLine + "\n" + card->Body + "\n");
  auto again = verifyCardWith(card->Signed(), ts::TestKeys());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *card);

  // A card is no profile.
  auto as_profile = verifyWith(file, ts::TestKeys());
  // The signature itself is good; verifyWith refuses the file because of its version, with a
  // reason of its own.
  ASSERT_FALSE(as_profile);
  EXPECT_TRUE(IsRejection(as_profile.error(), kIsActivationCard));
  EXPECT_TRUE(as_profile.error().Is(kNotValidSigned));
}

TEST(Card, CardLinesAreCheckedWhole) {
  struct Case {
    const char* name;
    std::string lines;
    bool ok;
  };
  // Near misses come in two kinds. Look-alikes such as "#quarn-portal:" or "# quarn-portals:"
  // match no key, so they do no harm beside a good line, but a malformed line standing alone
  // leaves its key missing. The leading blank counts because canonical text keeps white space at
  // the start of a line. The expiry must be exactly 20 characters: "+01:00" makes it 25 and ".5Z"
  // makes it 22.
  const std::vector<Case> cases = {
      {"lines in another order", kPortal + kExp + kCard + kAct, true},
      {"leap day", kCard + kAct + "# quarn-card-expires: 2028-02-29T23:59:59Z\n" + kPortal, true},
      {"portal with a colon and a vertical tab", kCard + kAct + kExp + "# quarn-portal: a:\vb\n",
       true},
      {"look-alike lines are ignored",
       kCard + kAct + kExp + kPortal + "#quarn-portal: x\n" +
           "# quarn-portal : x\n# quarn-portals: x\n",
       true},
      {"two portal lines", kCard + kAct + kExp + kPortal + kPortal, false},
      {"two portal lines with other values",
       kCard + kAct + kExp + kPortal + "# quarn-portal: 10.0.0.9\n", false},
      {"card version v2", "# quarn-card: v2\n" + kAct + kExp + kPortal, false},
      {"activation code of 25 characters",
       kCard + "# quarn-activation: act_abcdefghijklmnopqrstuvwxy\n" + kExp + kPortal, false},
      {"activation code of 27 characters",
       kCard + "# quarn-activation: act_abcdefghijklmnopqrstuvwxyz2\n" + kExp + kPortal, false},
      {"upper-case activation code",
       kCard + "# quarn-activation: act_ABCDEFGHIJKLMNOPQRSTUVWXYZ\n" + kExp + kPortal, false},
      {"activation code with 8 and 9",
       kCard + "# quarn-activation: act_abcdefghijklmnopqrstuvwx89\n" + kExp + kPortal, false},
      {"30 February", kCard + kAct + "# quarn-card-expires: 2026-02-30T10:00:00Z\n" + kPortal,
       false},
      {"29 February of a common year",
       kCard + kAct + "# quarn-card-expires: 2027-02-29T10:00:00Z\n" + kPortal, false},
      {"hour 24", kCard + kAct + "# quarn-card-expires: 2026-03-01T24:00:00Z\n" + kPortal, false},
      {"second 60", kCard + kAct + "# quarn-card-expires: 2026-03-01T10:00:60Z\n" + kPortal, false},
      {"offset instead of Z",
       kCard + kAct + "# quarn-card-expires: 2026-03-01T10:00:00+01:00\n" + kPortal, false},
      {"fraction of a second",
       kCard + kAct + "# quarn-card-expires: 2026-03-01T10:00:00.5Z\n" + kPortal, false},
      {"lower-case z", kCard + kAct + "# quarn-card-expires: 2026-03-01T10:00:00z\n" + kPortal,
       false},
      {"two blanks after # on the only portal line",
       kCard + kAct + kExp + "#  quarn-portal: 10.66.0.1\n", false},
      {"blank inside the portal value", kCard + kAct + kExp + "# quarn-portal: a b\n", false},
      {"tab inside the portal value", kCard + kAct + kExp + "# quarn-portal: a\tb\n", false},
      {"leading blank", kCard + kAct + kExp + " " + kPortal, false},
      {"portal line missing", kCard + kAct + kExp, false},
      {"no card lines", "", false},
  };
  for (const auto& c : cases) {
    // The signer signs bad card lines as well, so a refusal here comes from the line checks and
    // not from the signature.
    const std::string file = *ts::SignCard(samples::CardText(c.lines));
    auto card = verifyCardWith(file, ts::TestKeys());
    EXPECT_EQ(card.has_value(), c.ok) << c.name;
    // error() is read only when there is one; a bad card that was accepted has already failed the
    // comparison above.
    if (!c.ok && !card) {
      EXPECT_TRUE(IsRejection(card.error(), kBadCardLines))
          << c.name << ": " << card.error().Text();
      EXPECT_TRUE(card.error().Is(kNotValidSigned)) << c.name;
    }
  }
}

TEST(Card, PortalValueKeepsItsBytes) {
  // U+00A0 is the bytes C2 A0 in UTF-8. Values are tested byte by byte against the five ASCII
  // separators, so it passes here, although the value of a private key may not contain it.
  auto f = cardFields(kCard + kAct + kExp + "# quarn-portal: http://10.66.0.1:8080/x?y=z\u00A0w");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->portal, "http://10.66.0.1:8080/x?y=z\u00A0w");
  EXPECT_EQ(f->activation_id, samples::kActivation);
}

TEST(Card, VerifyCardUsesTheActiveTable) {
  const std::string file = *ts::SignCard(samples::CardText());
  // VerifyCard takes no table, so the test keys are swapped in until the end of the scope.
  ScopedKeyTableForTesting keys(ts::TestKeys());
  auto card = VerifyCard(file);
  ASSERT_TRUE(card) << card.error().Text();
  EXPECT_EQ(card->ActivationID, samples::kActivation);
}

}  // namespace
}  // namespace quarn::configsig
