#include "tunnels/import.hpp"

#include <gtest/gtest.h>

#include "configsig/errors.hpp"
#include "configsig/keys.hpp"
#include "configsig/verify.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "kit/kit.hpp"
#include "testsigner/signer.hpp"
#include "tunnels/cardtunnel.hpp"
#include "tunnels/errors.hpp"
#include "tunnels/store.hpp"
#include "tunnels/store_access_test.hpp"

namespace quarn::tunnels {
namespace {

const std::string kKey1 = "GHQUH5wrUbg55Pf4NGcFP2vBQXTjhdl35CJesqXWbm0=";
const std::string kKey2 = "oCknGpqrNxwGUlllKn3zg8qMZAarDA7EqQKUk5sghFU=";
const std::string kKey3 = "eKxnlZFupkNwByET4zGGWlizPHrpAuqxk7nIn90e/ko=";

std::string profile(const std::string& key, const std::string& host, const std::string& head = "",
                    const std::string& extra = "") {
  return head + "[Interface]\nPrivateKey = " + key + "\nAddress = 10.66.0.2/32\n" + extra +
         "\n[Peer]\nPublicKey = bAazWjG1FpkFwMSaTqLdfb04hp7n8HDELeRk6tkdyzM=\nEndpoint = " + host +
         ":51820\nAllowedIPs = 0.0.0.0/0\n";
}

std::string card(const std::string& expires = "2027-03-01T10:00:00Z") {
  return "# quarn-gateway: acme\n"
         "# quarn-card: v1\n"
         "# quarn-activation: act_abcdefghijklmnopqrstuvwxyz\n"
         "# quarn-card-expires: " +
         expires +
         "\n"
         "# quarn-portal: http://10.8.0.1:8080/\n"
         "[Interface]\nPrivateKey = " +
         kKey1 +
         "\nAddress = 10.8.0.2/32\nDNS = 10.8.0.53\n\n"
         "[Peer]\nPublicKey = bAazWjG1FpkFwMSaTqLdfb04hp7n8HDELeRk6tkdyzM=\n"
         "Endpoint = gw.example:51820\nAllowedIPs = 0.0.0.0/0\n";
}

std::string signV1(const std::string& text) {
  auto s = testsigner::SignV1(text, testsigner::TestSeed());
  EXPECT_TRUE(s) << s.error().Text();
  return s.value_or("");
}

class Import : public ::testing::Test {
 protected:
  testkit::TempHome home;
  configsig::ScopedKeyTableForTesting keys{testsigner::TestKeys()};
  std::shared_ptr<Store> store = Store::Open();
};

TEST_F(Import, ThreeFilesWithAnUnsignedOneInTheMiddle) {
  const std::vector<std::string> files = {
      signV1(profile(kKey1, "one.example", "# Name = Berlin\n")),
      profile(kKey2, "two.example"),
      signV1(profile(kKey3, "three.example")),
  };
  std::vector<std::pair<SavedTunnel, Status>> got;
  for (size_t i = 0; i < files.size(); ++i) {
    got.push_back(store->Import(files[i], "File " + std::to_string(i + 1)));
  }
  ASSERT_TRUE(got[0].second) << got[0].second.error().Text();
  ASSERT_FALSE(got[1].second);
  EXPECT_TRUE(got[1].second.error().Is(configsig::kNotValidSigned));
  EXPECT_TRUE(configsig::IsRejection(got[1].second.error(), configsig::kNoSignatureLine));
  EXPECT_TRUE(got[1].first.ID.empty());
  ASSERT_TRUE(got[2].second) << got[2].second.error().Text();

  // The file's own label wins over the proposed one.
  EXPECT_EQ(got[0].first.Label, "Berlin");
  EXPECT_EQ(got[2].first.Label, "File 3");
  EXPECT_EQ(got[2].first.Conf, *configsig::Verify(files[2]) + "\n");
  EXPECT_EQ(got[2].first.Source, "import");
  EXPECT_TRUE(got[2].first.Imported);
  EXPECT_TRUE(got[2].first.ID.starts_with("imp:"));
  EXPECT_NE(got[0].first.ID, got[2].first.ID);
  // What the window selects after the import is the last profile stored, as stored.
  auto reopened = Store::OpenAt(store->Path())->List();
  EXPECT_EQ(reopened, (std::vector<SavedTunnel>{got[0].first, got[2].first}));
}

TEST_F(Import, SameProfileAgainUpdatesInPlace) {
  auto first = store->Import(signV1(profile(kKey1, "old.example")), "First");
  ASSERT_TRUE(first.second);
  auto again = store->Import(signV1(profile(kKey1, "new.example")), "Second");
  ASSERT_TRUE(again.second);
  EXPECT_EQ(again.first.ID, first.first.ID);
  EXPECT_EQ(again.first.Label, "Second");
  EXPECT_EQ(again.first.KnownConfs, std::vector<std::string>{first.first.Conf});
  EXPECT_EQ(store->List(), std::vector<SavedTunnel>{again.first});

  // A name the user gave survives a later import.
  ASSERT_EQ(store->Rename(first.first.ID, "Mine").label, "Mine");
  auto third = store->Import(signV1(profile(kKey1, "new.example")), "Third");
  ASSERT_TRUE(third.second);
  EXPECT_EQ(third.first.Label, "Mine");
  EXPECT_EQ(store->List().size(), 1u);
}

TEST_F(Import, AnAccountProfileIsNeverReplacedByItsCopy) {
  SavedTunnel account = testing_support::Account("u1", profile(kKey1, "acct.example"));
  ASSERT_TRUE(StoreTestAccess::Apply(*store, {account}));
  const std::string before = testing_support::Stamp(store->Path());
  auto got = store->Import(signV1(profile(kKey1, "copy.example")), "Copy");
  ASSERT_TRUE(got.second);
  EXPECT_EQ(got.first, account);
  EXPECT_EQ(store->List(), std::vector<SavedTunnel>{account});
  EXPECT_EQ(testing_support::Stamp(store->Path()), before);
}

TEST_F(Import, RefusalsStoreNothing) {
  struct Case {
    std::string name;
    std::string bytes;
    std::function<bool(const Error&)> expect;
  } cases[] = {
      {"script hook", signV1(profile(kKey1, "h.example", "", "PostUp = touch /tmp/x\n")),
       [](const Error& e) { return e.Is(kSignedScriptHook); }},
      {"not a tunnel config", signV1("# just words\nhello\n"),
       [](const Error& e) { return e.Is(kSignedNotConfig); }},
      {"unsigned", profile(kKey1, "u.example"),
       [](const Error& e) { return configsig::IsRejection(e, configsig::kNoSignatureLine); }},
      {"unsigned card", card(),
       [](const Error& e) { return configsig::IsRejection(e, configsig::kNoSignatureLine); }},
  };
  for (const auto& c : cases) {
    auto got = store->Import(c.bytes, "x");
    ASSERT_FALSE(got.second) << c.name;
    EXPECT_TRUE(c.expect(got.second.error())) << c.name << ": " << got.second.error().Text();
  }
  EXPECT_TRUE(store->List().empty());
  EXPECT_FALSE(core::Exists(store->Path()));
}

TEST_F(Import, CardImportedTwiceStaysOneProfile) {
  auto signed_card = testsigner::SignCard(card(), testsigner::TestSeed());
  ASSERT_TRUE(signed_card) << signed_card.error().Text();
  auto first = store->Import(*signed_card, "Gateway");
  ASSERT_TRUE(first.second) << first.second.error().Text();
  EXPECT_TRUE(first.first.IsCard());
  EXPECT_FALSE(first.first.Imported);
  auto verified = configsig::VerifyCard(*signed_card);
  ASSERT_TRUE(verified);
  EXPECT_EQ(first.first.Card, verified->Signed());
  EXPECT_EQ(first.first.Conf, ActivationTunnel(verified->Body));
  EXPECT_EQ(cardActivationID(first.first.Card), "act_abcdefghijklmnopqrstuvwxyz");

  ASSERT_EQ(store->Rename(first.first.ID, "Desk").label, "Desk");
  ASSERT_TRUE(store->SetPendingActivation(first.first.ID, kKey2, "pending-7"));
  // A fresh card with the same activation code refreshes the pending profile.
  auto renewed = testsigner::SignCard(card("2027-06-01T10:00:00Z"), testsigner::TestSeed());
  ASSERT_TRUE(renewed);
  auto second = store->Import(*renewed, "Gateway");
  ASSERT_TRUE(second.second);
  EXPECT_EQ(second.first.ID, first.first.ID);
  EXPECT_EQ(second.first.Label, "Desk");
  EXPECT_EQ(second.first.Card, configsig::VerifyCard(*renewed)->Signed());
  EXPECT_EQ(second.first.PendingKey, kKey2);
  EXPECT_EQ(second.first.PendingID, "pending-7");
  EXPECT_EQ(store->List().size(), 1u);

  // Once activated, the same card makes a new card profile.
  ASSERT_TRUE(store->FinishActivation(first.first.ID, profile(kKey2, "gw.example")));
  auto third = store->Import(*renewed, "Gateway");
  ASSERT_TRUE(third.second);
  EXPECT_NE(third.first.ID, first.first.ID);
  EXPECT_EQ(store->List().size(), 2u);
}

TEST_F(Import, AFailedWriteStillReturnsTheProfile) {
  const std::string dir = core::DirName(store->Path());
  ASSERT_TRUE(core::WriteFileMode(dir, "not a folder", 0600));
  auto got = store->Import(signV1(profile(kKey1, "one.example")), "One");
  EXPECT_FALSE(got.second);
  EXPECT_FALSE(got.second.error().Is(configsig::kNotValidSigned));
  EXPECT_TRUE(got.first.ID.starts_with("imp:"));
  EXPECT_EQ(store->List(), std::vector<SavedTunnel>{got.first});
}

}  // namespace
}  // namespace quarn::tunnels
