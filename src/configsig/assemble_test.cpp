/*
 * Checks assembling version-2 profiles, reading a template's commitment and making new keys.
 * Templates come from the shared sample profile with its key line exchanged, are signed with the
 * test signer, assembled with a private key, and then passed to verifyWith, so signing, assembling
 * and verifying must agree on one canonical text. The key tests compare each new pair with its own
 * derivation and, where the tool is installed, with wg.
 */
#include "configsig/assemble.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "configsig/canonical.hpp"
#include "configsig/errors.hpp"
#include "configsig/samples_test.hpp"
#include "configsig/verify.hpp"
#include "configsig/wgkey.hpp"
#include "core/text.hpp"
#include "kit/kit.hpp"
#include "testsigner/signer.hpp"

namespace quarn::configsig {
namespace {

namespace ts = testsigner;
using samples::kPriv1;
using samples::kPriv2;
using samples::kPub1;
using samples::kPub2;
using samples::replaceAll;

// Commits to the public half of kPriv1, the key that the plain sample profile contains.
std::string Template() { return samples::Profile("PrivateKey.pub = " + kPub1); }

TEST(AssembleV2, AssembledProfileVerifies) {
  const std::string sig = *ts::SignTemplate(Template());
  // The blanks around the signature line must be trimmed off, as the result is compared with the
  // bare line.
  auto text = AssembleV2("  " + sig + " \t", Template(), kPriv1);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, sig + "\n" + samples::Profile());
  auto body = verifyWith(*text, ts::TestKeys());
  ASSERT_TRUE(body) << body.error().Text();
  // The verified body has no final line feed, so one is added before comparing.
  EXPECT_EQ(*body + "\n", samples::Profile());
  EXPECT_EQ(TemplateCommitment(Template()), kPub1);
}

TEST(AssembleV2, CrLfTemplateBecomesCanonical) {
  // Every line gains trailing blanks and a CR LF ending, with empty lines before and after. The
  // signature is made over the tidy template, so verifying proves that both reduce to the same
  // text.
  std::string crlf = "\r\n" + replaceAll(Template(), "\n", "  \r\n") + "\r\n\r\n";
  const std::string sig = *ts::SignTemplate(Template());
  auto text = AssembleV2(sig, crlf, kPriv1);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(text->find('\r'), std::string::npos);
  EXPECT_EQ(text->find(" \n"), std::string::npos);
  EXPECT_TRUE(text->ends_with("0.0.0.0/0\n"));
  EXPECT_TRUE(verifyWith(*text, ts::TestKeys()));
}

TEST(AssembleV2, Refusals) {
  const std::string sig = *ts::SignTemplate(Template());
  // The blanks around the version make the replacement match that whole field and not letters
  // inside the signature.
  const std::string v1_sig = replaceAll(sig, " v2 ", " v1 ");
  const std::string c1_sig = replaceAll(sig, " v2 ", " c1 ");
  struct Case {
    const char* name;
    std::string sig, tmpl, key;
  };
  // Each case breaks one condition and keeps the rest valid. The two line-break cases put the
  // break where a blank stood, so it is not the number of words that gives them away. The [Peer]
  // case starts from a profile without an [Interface] key line, leaving the section as the one
  // thing wrong.
  const std::vector<Case> cases = {
      {"v1 signature line", v1_sig, Template(), kPriv1},
      {"c1 signature line", c1_sig, Template(), kPriv1},
      {"signature line with a line break", replaceAll(sig, " k1 ", "\nk1 "), Template(), kPriv1},
      {"signature line with a CR", replaceAll(sig, " k1 ", " k1\r"), Template(), kPriv1},
      {"not a signature line", "#quarn-signature: v2 k1 x", Template(), kPriv1},
      {"four fields", replaceAll(sig, " k1 ", " "), Template(), kPriv1},
      {"private key of another pair", sig, Template(), kPriv2},
      {"private key not Base64", sig, Template(), "not a key"},
      {"template with PrivateKey", sig, samples::Profile("PrivateKey = " + kPriv1), kPriv1},
      {"template with two PrivateKey.pub lines", sig,
       replaceAll(Template(), "Address", "PrivateKey.pub = " + kPub1 + "\nAddress"), kPriv1},
      {"template with PrivateKey.pub in [Peer]", sig,
       replaceAll(samples::Profile("Table = off"), "[Peer]\n",
                  "[Peer]\nPrivateKey.pub = " + kPub1 + "\n"),
       kPriv1},
      {"template without key line", sig, samples::Profile("Table = off"), kPriv1},
      {"empty commitment", sig, samples::Profile("PrivateKey.pub ="), kPriv1},
      {"commitment with a blank", sig, samples::Profile("PrivateKey.pub = ab cd"), kPriv1},
  };
  for (const auto& c : cases) {
    auto r = AssembleV2(c.sig, c.tmpl, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), "configsig: cannot assemble the v2 profile") << c.name;
    // Text and kind are both checked, so callers can tell a failed assembly from an invalid
    // signature.
    EXPECT_TRUE(r.error().Is(kCannotAssemble)) << c.name;
    EXPECT_FALSE(r.error().Is(kNotValidSigned)) << c.name;
  }
}

TEST(AssembleV2, TemplateCommitment) {
  // The second case covers letter case and missing blanks around "=". In the fifth, a valid
  // commitment is voided by a plain PrivateKey line under [Peer], and in the sixth the key line
  // stands before any section header.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Template(), kPub1},
      {samples::Profile("  privatekey.PUB=" + kPub2 + "  "), kPub2},
      {replaceAll(Template(), "Address", "PrivateKey.pub = " + kPub1 + "\nAddress"), ""},
      {samples::Profile("PrivateKey = " + kPriv1), ""},
      {replaceAll(Template(), "[Peer]\n", "[Peer]\nPrivateKey = " + kPriv2 + "\n"), ""},
      {"PrivateKey.pub = " + kPub1 + "\n[Interface]\n", ""},
      {samples::Profile("Table = off"), ""},
      {"", ""},
  };
  for (const auto& [tmpl, want] : cases) EXPECT_EQ(TemplateCommitment(tmpl), want) << tmpl;
}

TEST(NewWireGuardKey, ClampedAndMatchesItsPublicKey) {
  // Keys differ from run to run, so many are tried to give a rare bad one a chance to show.
  for (int i = 0; i < 64; ++i) {
    auto key = NewWireGuardKey();
    ASSERT_TRUE(key);
    // Base64 writes 32 bytes as 44 characters, padding included.
    ASSERT_EQ(key->private_key.Reveal().size(), 44u);
    auto raw = core::Base64Decode(key->private_key.Reveal());
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->size(), 32u);
    // X25519 clamping clears the low three bits of the first byte, making it a multiple of 8; in
    // the last byte it clears the top bit and sets the next, giving 64 to 127.
    EXPECT_EQ(static_cast<unsigned char>((*raw)[0]) % 8, 0);
    EXPECT_GE(static_cast<unsigned char>((*raw)[31]), 64);
    EXPECT_LE(static_cast<unsigned char>((*raw)[31]), 127);
    EXPECT_EQ(PublicKey(key->private_key.Reveal()), key->public_key);
  }
}

TEST(NewWireGuardKey, AgreesWithWgPubkey) {
  if (testkit::RunCommand({"wg", "--version"}).exit_code != 0) GTEST_SKIP() << "no wg here";
  for (int i = 0; i < 20; ++i) {
    auto key = NewWireGuardKey();
    ASSERT_TRUE(key);
    // The key goes in on standard input, which keeps it out of the argument list.
    auto r = testkit::RunCommand({"wg", "pubkey"}, std::chrono::seconds(10),
                                 key->private_key.Reveal() + "\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, key->public_key + "\n");
  }
}

}  // namespace
}  // namespace quarn::configsig
