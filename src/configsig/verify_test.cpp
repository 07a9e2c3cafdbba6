/*
 * Tests which texts the verifier accepts and which exact reason it gives for each refusal. Good
 * files come from the test signer and are then changed with replaceAll or by swapping the
 * signature line; the results go through verifyWith or verifyCardWith with the test key table.
 * expectRejected is the shared check for refusals. The tables cover harmless re-saving, changed
 * content, and the order of the checks, while the last tests cover the key table itself.
 */
#include "configsig/verify.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "build_config.hpp"
#include "configsig/canonical.hpp"
#include "configsig/card.hpp"
#include "configsig/errors.hpp"
#include "configsig/samples_test.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "testsigner/signer.hpp"

namespace quarn::configsig {
namespace {

using samples::Profile;
using samples::replaceAll;
namespace ts = testsigner;

std::string signedV1(const std::string& text = Profile()) { return *ts::SignV1(text); }
// Relies on the signer putting the signature line first: everything before the first LF is taken.
std::string signatureLineOf(const std::string& signed_text) {
  return signed_text.substr(0, signed_text.find('\n'));
}

// expectRejected walks this list to show that an error matches one reason and no other. A reason
// left out here would not be tested for false matches.
const Reason* const kAllReasons[] = {&kTooLarge,
                                     &kNotUtf8,
                                     &kNoSignatureLine,
                                     &kManySignatureLines,
                                     &kMalformedSignatureLine,
                                     &kUnsupportedVersion,
                                     &kUnknownKeyID,
                                     &kBadSignatureEncoding,
                                     &kNoSinglePrivateKey,
                                     &kSignatureMismatch,
                                     &kBadCardLines,
                                     &kIsActivationCard,
                                     &kNotActivationCard};

// The wanted reason is recognised by address (other == &want), so callers must pass the reason
// object itself and not a copy; with a copy, no entry would count as the wanted one.
void expectRejected(const Result<std::string>& r, const Reason& want, const std::string& name) {
  ASSERT_FALSE(r.has_value()) << name;
  EXPECT_EQ(r.error().Text(), std::string("configsig: rejected: ") + std::string(want.text))
      << name;
  EXPECT_TRUE(r.error().Is(kNotValidSigned)) << name;
  for (const Reason* other : kAllReasons) {
    EXPECT_EQ(IsRejection(r.error(), *other), other == &want) << name << " / " << other->text;
  }
}

TEST(Verify, MessagesUseTheVersionLabels) {
  // The sizes include the LF that ends each label: "quarn-config-v1" has 15 characters, which
  // makes 16, and "quarn-card-c1" has 13, which makes 14.
  EXPECT_EQ(kLabelV1.size(), 16u);
  EXPECT_EQ(kLabelV2.size(), 16u);
  EXPECT_EQ(kLabelC1.size(), 14u);
  EXPECT_EQ(Message("k1", "a\nb"), "quarn-config-v1\nk1\na\nb");
  EXPECT_EQ(MessageV2("k1", "x"), "quarn-config-v2\nk1\nx");
  EXPECT_EQ(MessageCard("k7", "x"), "quarn-card-c1\nk7\nx");
}

TEST(Verify, ReturnsTheCanonicalBodyAndParts) {
  // Puts the signature after the body, with blank lines and trailing blanks around both, so that
  // the parts have something to be cleaned of.
  const std::string file = "\n\n" + Profile() + "   \n" + signatureLineOf(signedV1()) + " \t\n\n";
  auto parts = verifyParts(file, ts::TestKeys());
  ASSERT_TRUE(parts) << parts.error().Text();
  // The canonical body has no final LF, hence the profile less its last character.
  EXPECT_EQ(parts->body, Profile().substr(0, Profile().size() - 1));
  EXPECT_EQ(parts->version, "v1");
  EXPECT_EQ(parts->signature_line, signatureLineOf(signedV1()));
  EXPECT_EQ(*verifyWith(file, ts::TestKeys()), parts->body);
}

// One signed profile saved in other forms still verifies.
TEST(Verify, AcceptsEveryFormOfOneSignedFile) {
  const std::string file = signedV1();
  const std::string sig = signatureLineOf(file);
  const std::string body = Profile();
  struct Case {
    const char* name;
    std::string text;
  };
  // Each replacement of LF changes the signature line's own end as well as the body's. In "mixed
  // line ends" the body has CR LF while the signature line ends in a lone CR, and "signature line
  // inside" puts an indented signature line in the middle of a section.
  const std::vector<Case> cases = {
      {"as signed", file},
      {"CR LF", replaceAll(file, "\n", "\r\n")},
      {"lone CR", replaceAll(file, "\n", "\r")},
      {"mixed line ends", replaceAll(body, "\n", "\r\n") + sig + "\r"},
      {"byte-order mark", "\xEF\xBB\xBF" + file},
      {"BOM and CR LF", "\xEF\xBB\xBF" + replaceAll(file, "\n", "\r\n")},
      {"trailing blanks", replaceAll(file, "\n", " \t\n")},
      {"trailing ideographic space and NBSP", replaceAll(file, "\n", "\u3000\u00A0\n")},
      {"empty lines at start and end", "\n\n \n" + file + "\n\n\n"},
      {"signature line last", body + sig + "\n"},
      {"signature line inside", replaceAll(body, "[Peer]\n", "[Peer]\n  " + sig + "  \n")},
      {"signature line without final LF", body + sig},
  };
  for (const auto& c : cases) {
    auto r = verifyWith(c.text, ts::TestKeys());
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    // Compared with the canonical form of the unsigned profile, which shows that the signature
    // line is left out of the body wherever it stood.
    EXPECT_EQ(*r, CanonicalBody(body)) << c.name;
  }
}

TEST(Verify, ChangedContentIsRefused) {
  const std::string file = signedV1();
  // The counterpart of the accepted forms: blank lines between other lines, blanks at the start of
  // a line and the order of lines are all signed. The signature line stays intact in these cases,
  // so the text passes every earlier check and fails only at the signature.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"inner blank line added", replaceAll(file, "DNS", "\nDNS")},
      {"inner blank line removed", replaceAll(file, "\n\n[Peer]", "\n[Peer]")},
      {"leading blank added", replaceAll(file, "DNS", " DNS")},
      {"lines swapped", replaceAll(file, "Address = 10.66.0.2/32\nDNS = 10.66.0.1",
                                   "DNS = 10.66.0.1\nAddress = 10.66.0.2/32")},
      {"value changed", replaceAll(file, "198.51.100.7", "198.51.100.8")},
      {"line appended", file + "PostUp = id\n"},
  };
  for (const auto& [name, text] : cases) {
    expectRejected(verifyWith(text, ts::TestKeys()), kSignatureMismatch, name);
  }
}

// Every reason, each made by the smallest change to a good file; and where two faults
// meet, the earlier check wins.
TEST(Verify, EveryRejectionInOrder) {
  const std::string v1 = signedV1();
  const std::string sig = signatureLineOf(v1);
  // Starts with the LF that ended the signature line, so withSig can put another line in its place
  // and leave the signed body as it was.
  const std::string rest = v1.substr(sig.size());
  // Index 4 is the fifth field, after "#", "quarn-signature:", the version and the key id.
  const std::string sig_b64(core::Fields(sig)[4]);
  const std::string v2 = *ts::SignV2(Profile());
  const std::string card = *ts::SignCard(samples::CardText());
  // The signer signs a profile as a card, which gives a good c1 signature over text without card
  // lines. Only the check after the signature can refuse it.
  const std::string no_card_lines = *ts::SignCard(Profile());

  // Empty lines at the end are not part of the canonical body, so the padding brings the file to
  // the limit without spoiling the signature. One more byte makes the "65,537 bytes" case.
  std::string exact = v1 + std::string(kMaxInput - v1.size(), '\n');
  ASSERT_EQ(exact.size(), 65536u);
  ASSERT_TRUE(verifyWith(exact, ts::TestKeys())) << "a file of exactly 64 KB is checked";

  auto withSig = [&](const std::string& line) { return line + rest; };
  // 64 bytes whose Base64 has a non-zero unused bit in its last character.
  std::string dirty_bits = sig_b64;
  // 64 bytes are 21 groups of three and one byte over, so the Base64 is 84 + 2 characters and
  // "==", 88 in all. The character at index 85 carries two data bits and four unused zero bits,
  // which leaves only the values 0, 16, 32 and 48: A, Q, g and w.
  ASSERT_EQ(dirty_bits.substr(86), "==");
  ASSERT_NE(std::string_view("AQgw").find(dirty_bits[85]), std::string_view::npos);
  dirty_bits[85] = static_cast<char>(dirty_bits[85] + 1);  // A->B, Q->R, g->h, w->x
  std::string url_alphabet = sig_b64;
  // The length stays at 88, so only the character outside the standard alphabet is at fault.
  url_alphabet[0] = '-';
  // 63 bytes encode to 84 characters without padding. That is valid Base64, so the refusal has to
  // come from the check for 64 bytes.
  std::string short_sig = core::Base64Encode(std::string(63, 'x'));

  struct Case {
    const char* name;
    std::string text;
    const Reason& want;
    bool card = false;  // VerifyCard rather than Verify
  };
  // The cases follow the order of the checks. "no blank after #" yields "#quarn-signature:", which
  // does not count as a signature line at all, whereas "four fields" and "version field missing"
  // do count and fail on the number of fields. "two lines, one malformed" shows that lines are
  // counted before they are parsed. "v2 with another valid key" has a well-formed key, so it
  // passes the commitment and fails only at the signature, unlike the v2 cases above it.
  const std::vector<Case> cases = {
      {"65,537 bytes", exact + "\n", kTooLarge},
      {"oversized and not UTF-8", exact + "\xff", kTooLarge},
      {"invalid byte", v1 + "# \xff\n", kNotUtf8},
      {"truncated sequence", v1 + "# \xE2\x82", kNotUtf8},
      {"overlong encoding", v1 + "# \xC0\xAF", kNotUtf8},
      {"surrogate", v1 + "# \xED\xA0\x80", kNotUtf8},
      {"not UTF-8 and unsigned", Profile() + "\xff", kNotUtf8},
      {"unsigned", Profile(), kNoSignatureLine},
      {"empty", "", kNoSignatureLine},
      {"no blank after #", withSig("#" + sig.substr(2)), kNoSignatureLine},
      {"two signature lines", v1 + sig + "\n", kManySignatureLines},
      {"two lines, one malformed", v1 + "# quarn-signature: x\n", kManySignatureLines},
      {"extra field", withSig(sig + " extra"), kMalformedSignatureLine},
      {"four fields", withSig("# quarn-signature:v1 k1 " + sig_b64), kMalformedSignatureLine},
      {"version field missing", withSig("# quarn-signature: k1 " + sig_b64),
       kMalformedSignatureLine},
      {"capital V1", withSig(replaceAll(sig, " v1 ", " V1 ")), kUnsupportedVersion},
      {"v3", withSig(replaceAll(sig, " v1 ", " v3 ")), kUnsupportedVersion},
      {"unsupported version and unknown key",
       withSig(replaceAll(replaceAll(sig, " v1 ", " v9 "), " k1 ", " k9 ")), kUnsupportedVersion},
      {"unknown key id", withSig(replaceAll(sig, " k1 ", " k2 ")), kUnknownKeyID},
      {"key id in another case", withSig(replaceAll(sig, " k1 ", " K1 ")), kUnknownKeyID},
      {"unknown key and bad Base64", withSig(replaceAll(sig, " k1 " + sig_b64, " k2 !!!!")),
       kUnknownKeyID},
      {"non-zero unused bits", withSig(replaceAll(sig, sig_b64, dirty_bits)),
       kBadSignatureEncoding},
      {"63 bytes", withSig(replaceAll(sig, sig_b64, short_sig)), kBadSignatureEncoding},
      {"no padding", withSig(replaceAll(sig, sig_b64, sig_b64.substr(0, 86))),
       kBadSignatureEncoding},
      {"URL alphabet", withSig(replaceAll(sig, sig_b64, url_alphabet)), kBadSignatureEncoding},
      {"v2 with two PrivateKey lines",
       replaceAll(v2, "Address", "PrivateKey = " + samples::kPriv2 + "\nAddress"),
       kNoSinglePrivateKey},
      {"v2 with its PrivateKey in [Peer]",
       replaceAll(replaceAll(v2, "PrivateKey = " + samples::kPriv1 + "\n", ""), "[Peer]\n",
                  "[Peer]\nPrivateKey = " + samples::kPriv1 + "\n"),
       kNoSinglePrivateKey},
      {"v2 with a PrivateKey.pub line", replaceAll(v2, "PrivateKey =", "PrivateKey.pub ="),
       kNoSinglePrivateKey},
      {"v2 with an extra PrivateKey.pub line",
       replaceAll(v2, "Address", "PrivateKey.pub = " + samples::kPub1 + "\nAddress"),
       kNoSinglePrivateKey},
      {"v2 without a key", replaceAll(v2, "PrivateKey = " + samples::kPriv1 + "\n", ""),
       kNoSinglePrivateKey},
      {"v2 with an empty key", replaceAll(v2, samples::kPriv1, ""), kNoSinglePrivateKey},
      {"v2 with a key of 43 characters", replaceAll(v2, samples::kPriv1, samples::kPriv1.substr(1)),
       kNoSinglePrivateKey},
      {"v2 with blanks inside the key", replaceAll(v2, samples::kPriv1, "oDIi VMa5"),
       kNoSinglePrivateKey},
      {"v1 content changed", replaceAll(v1, "10.66.0.2", "10.66.0.3"), kSignatureMismatch},
      {"v2 with another valid key", replaceAll(v2, samples::kPriv1, samples::kPriv2),
       kSignatureMismatch},
      {"v1 signature presented as v2", withSig(replaceAll(sig, " v1 ", " v2 ")),
       kSignatureMismatch},
      {"card with its lines broken after signing",
       replaceAll(card, "act_abcdefghijklmnopqrstuvwxyz", "act_x"), kSignatureMismatch},
      {"c1 without card lines", no_card_lines, kBadCardLines},
      {"valid card given to Verify", card, kIsActivationCard},
      {"valid v1 given to VerifyCard", v1, kNotActivationCard, true},
      {"valid v2 given to VerifyCard", v2, kNotActivationCard, true},
  };
  for (const auto& c : cases) {
    if (c.card) {
      auto r = verifyCardWith(c.text, ts::TestKeys());
      // Turns the card result into the type expectRejected takes. Should a card be accepted by
      // mistake, its Body makes a value, and the check for a refusal fails as it should.
      expectRejected(r ? Result<std::string>(r->Body) : Fail(r.error()), c.want, c.name);
    } else {
      expectRejected(verifyWith(c.text, ts::TestKeys()), c.want, c.name);
    }
  }
}

TEST(Verify, V2CoversTheCommittedKey) {
  const std::string v2 = *ts::SignV2(Profile());
  auto body = verifyWith(v2, ts::TestKeys());
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_NE(body->find("PrivateKey = " + samples::kPriv1), std::string::npos)
      << "the canonical body, not the committed one, is returned";

  // The key name is compared without regard to case; blanks around "=" are free.
  for (const char* spelling : {"privatekey = ", "PRIVATEKEY=", "  PrivateKey\t=  "}) {
    // The key line is respelled after signing and the signature still holds, so the committed body
    // can't depend on how that line is written.
    auto r = verifyWith(replaceAll(v2, "PrivateKey = ", spelling), ts::TestKeys());
    EXPECT_TRUE(r) << spelling << ": " << r.error().Text();
  }
  // "PrivateKeys = x" is not a key line, so the body still has its one key line.
  auto extra = *ts::SignV2(Profile() + "PrivateKeys = x\nPrivateKey.public = y\n");
  // "PrivateKey.public" is no key line either, though a "PrivateKey.pub" line is refused in the
  // rejection table: the whole name counts, not its beginning.
  EXPECT_TRUE(verifyWith(extra, ts::TestKeys()));
}

TEST(Verify, BuiltinTableAndTestHook) {
  auto raw = core::Base64Decode(build::kK1PublicKey);
  ASSERT_TRUE(raw);
  ASSERT_EQ(BuiltinKeys().size(), 1u);
  EXPECT_EQ(BuiltinKeys().at("k1"), *raw);
  EXPECT_EQ(raw->size(), 32u);

  const std::string file = signedV1();
  // A build whose k1 is the test key would rightly accept the file, so the refusal is expected
  // only when the two keys differ.
  if (BuiltinKeys().at("k1") != ts::TestKeys().at("k1")) {
    expectRejected(Verify(file), kSignatureMismatch, "test key not trusted by the build");
  }
  {
    // Replaces the active table until the end of this block, which is why the comparison with
    // BuiltinKeys() stands after it.
    ScopedKeyTableForTesting keys(ts::TestKeys());
    EXPECT_TRUE(Verify(file));
    // Two calls must give the same object, not a fresh table each time.
    EXPECT_EQ(&ActiveKeys(), &ActiveKeys());
  }
  EXPECT_EQ(&ActiveKeys(), &BuiltinKeys());
}

TEST(Verify, SignedByAnotherKeyUnderTheSameIdIsRefused) {
  // A 32-byte seed gives another key pair. Signed under the usual id, the file is checked against
  // the trusted key of that id and gives a mismatch, not an unknown key.
  const std::string other_seed(32, '\x07');
  expectRejected(verifyWith(*ts::SignV1(Profile(), other_seed), ts::TestKeys()), kSignatureMismatch,
                 "other seed");
  KeyTable two = ts::TestKeys();
  two["k2"] = *core::Ed25519PublicFromSeed(other_seed);
  // The same seed is accepted once its public key is in the table under "k2": what counts is the
  // table's entry for the id, and a table may hold several keys.
  EXPECT_TRUE(verifyWith(*ts::SignV1(Profile(), other_seed, "k2"), two));
}

}  // namespace
}  // namespace quarn::configsig
