/*
 * Pins the text rules with exact inputs and outputs: whole bodies first, then the single-line
 * helpers, the swap of a private key for its public half, and key derivation. Fixed sample pairs
 * check the derivation without outside help; the last test compares it with the wg tool on fresh
 * keys.
 */
#include "configsig/canonical.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "configsig/errors.hpp"
#include "configsig/samples_test.hpp"
#include "kit/kit.hpp"

namespace quarn::configsig {
namespace {

TEST(CanonicalBody, Table) {
  // The fourth row depends on CR LF going first: CR CR LF becomes CR LF, then the lone CR becomes
  // LF, which makes two line ends. Replacing each CR first would make three.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a", "a"},
      {"a\r\nb\rc\n", "a\nb\nc"},
      {"a\r\r\nb", "a\n\nb"},
      {"\n\n  \n a \t\n\n b\u3000\n\n\n", " a\n\n b"},
      {"# quarn-signature: v1 k1 x\na\n  # quarn-signature: junk\nb", "a\nb"},
      {"#quarn-signature: v1\na", "#quarn-signature: v1\na"},
      {"a\u0085", "a\u0085"},  // U+0085 is not white space here
      {"a\uFEFF", "a"},        // U+FEFF is
      {"\uFEFFa", "\uFEFFa"},  // leading white space is kept
      {"a\v\f", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalBody(in), want) << in;
}

TEST(Canonical, LineHelpers) {
  EXPECT_EQ(sectionName(" [ Interface ] "), "interface");
  EXPECT_EQ(sectionName("[PEER]"), "peer");
  EXPECT_EQ(sectionName("[]"), std::nullopt);
  EXPECT_EQ(sectionName("[a]b]"), std::nullopt);
  EXPECT_EQ(sectionName("[a"), std::nullopt);
  // White space between the brackets gives an empty name, which still counts as a header, unlike
  // "[]" above.
  EXPECT_EQ(sectionName("[ ]"), "");

  EXPECT_EQ(afterKeyName("PrivateKey = x"), " = x");
  EXPECT_EQ(afterKeyName("\tprivateKEY.Pub= x"), ".Pub= x");
  EXPECT_EQ(afterKeyName("PrivateKey"), std::nullopt);
  EXPECT_EQ(afterKeyName("PrivateKeyX = x"), std::nullopt);
  EXPECT_EQ(afterKeyName("PrivateKey .pub = x"), std::nullopt);
  EXPECT_EQ(afterKeyName("# PrivateKey = x"), std::nullopt);

  EXPECT_EQ(privateKeyValue(" =  abc "), "abc");
  EXPECT_EQ(privateKeyValue(" = "), std::nullopt);
  EXPECT_EQ(privateKeyValue(" = a b"), std::nullopt);
  EXPECT_EQ(privateKeyValue(" = a\u00A0b"), std::nullopt);
  // The first "=" ends the name, so a value may hold more of them, as the padding of a Base64 key
  // does.
  EXPECT_EQ(privateKeyValue(" = a=b"), "a=b");

  EXPECT_TRUE(isSignatureLine(" \t# quarn-signature:x"));
  EXPECT_FALSE(isSignatureLine("# Quarn-signature: v1"));
  EXPECT_TRUE(hasPrefixFold("PRIVATEkey", "PrivateKey"));
  EXPECT_FALSE(hasPrefixFold("Private", "PrivateKey"));
}

TEST(CommitPrivateKey, ReplacesTheOneInterfaceKey) {
  auto committed =
      CommitPrivateKey(CanonicalBody(samples::Profile("  PrivateKey=" + samples::kPriv1)));
  ASSERT_TRUE(committed) << committed.error().Text();
  // The canonical body has no final LF but the sample does, hence the added one. The indented
  // "PrivateKey=" line comes back unindented, with blanks around "=".
  EXPECT_EQ(*committed + "\n", samples::Profile("PrivateKey.pub = " + samples::kPub1));

  auto refused = CommitPrivateKey("[Peer]\nPrivateKey = " + samples::kPriv1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsRejection(refused.error(), kNoSinglePrivateKey));
}

TEST(PublicKey, RefusesAnythingButA44CharacterKey) {
  EXPECT_EQ(PublicKey(samples::kPriv1), samples::kPub1);
  EXPECT_EQ(PublicKey(samples::kPriv2), samples::kPub2);
  std::string dirty = samples::kPriv1;
  // 32 bytes fill 42 characters and four bits of the 43rd, whose two low bits must be zero: 's' is
  // 101100, 't' is 101101.
  dirty[42] = static_cast<char>(dirty[42] + 1);  // 's' -> 't': an unused bit set
  for (const std::string& bad :
       {std::string(""), samples::kPriv1.substr(0, 43), samples::kPriv1 + "=",
        " " + samples::kPriv1.substr(1), dirty, std::string(43, 'A') + "*", std::string("QUJD")}) {
    EXPECT_EQ(PublicKey(bad), std::nullopt) << bad;
  }
}

// Cross-check with wireguard-tools over fresh keys.
TEST(PublicKey, AgreesWithWg) {
  if (testkit::RunCommand({"wg", "--version"}).exit_code != 0) GTEST_SKIP() << "no wg here";
  for (int i = 0; i < 25; ++i) {
    auto priv = testkit::RunCommand({"wg", "genkey"});
    ASSERT_EQ(priv.exit_code, 0);
    auto pub = testkit::RunCommand({"wg", "pubkey"}, std::chrono::seconds(10), priv.out);
    ASSERT_EQ(pub.exit_code, 0);
    // wg ends its output with LF, which would make the key 45 characters long.
    std::string key = priv.out.substr(0, priv.out.size() - 1);
    EXPECT_EQ(PublicKey(key), pub.out.substr(0, pub.out.size() - 1));
  }
}

}  // namespace
}  // namespace quarn::configsig
