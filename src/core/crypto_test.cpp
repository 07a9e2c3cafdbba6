/*
 * Checks the crypto functions against known answers, among them vectors from RFC 4231, 5869, 6979,
 * 7748 and 8032, and then against altered input and round trips. Expected values are kept as hex;
 * unhex turns them into input and hex turns results into text that is readable in a failure. Many
 * tests loop over a table of cases and name the failing one. Outputs fixed by their input are
 * compared byte for byte, while fresh ECDSA signatures differ from run to run and are checked by
 * verifying them. Refusal tests for functions that return a Result compare the error text, so
 * rewording a message in the library breaks them.
 */
#include "core/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::core {
namespace {

// Accepts both letter cases, so "af82" and "AF82" give the same two bytes. An odd number of digits
// fails the test and the last digit is dropped.
std::string unhex(std::string_view h) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // A non-fatal failure, because the fatal kind needs a void function. The digit then counts as
    // 0 and decoding goes on.
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  EXPECT_EQ(h.size() % 2, 0u);
  std::string out;
  // Written as i + 1 < size so that an empty string gives no rounds; size - 1 would wrap round to
  // a huge number.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(h[i]) * 16 + nibble(h[i + 1])));
  }
  return out;
}

std::string hex(std::string_view b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Read as unsigned so that bytes from 0x80 up do not become negative indexes: 0xaf gives
  // digits[10] and digits[15], "af".
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Works on its own copy, so the caller's string stays intact. The byte index must be inside the
// string: flipping bit 0 of byte 1 in af82 gives af83.
std::string flipBit(std::string s, size_t byte, int bit = 0) {
  s[byte] = static_cast<char>(s[byte] ^ (1 << bit));
  return s;
}

// --- hashes, MAC, KDF -------------------------------------------------------

TEST(Sha256, KnownDigests) {
  // The third input is 56 bytes long. SHA-256 padding adds at least 9 more, which passes the
  // 64-byte block and forces a second one.
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(Sha256(c.input)), c.digest) << c.input;
}

TEST(HmacSha256, Rfc4231AndEmptyKey) {
  // The 131-byte key is longer than SHA-256's 64-byte block, so HMAC has to hash it first. The
  // last case shows that an empty key is accepted as a key and not taken for a missing one.
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    const char* mac;
  } cases[] = {
      {"rfc4231 case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"rfc4231 case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"rfc4231 case 6 (key longer than a block)", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"empty key and data", "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(HmacSha256(c.key, c.data)), c.mac) << c.name;
}

TEST(HkdfSha256, Rfc5869Vectors) {
  // An output of 42 bytes needs two hash blocks, the second cut to 10 bytes, so both chaining and
  // truncation are covered. The last case checks that an empty input key still derives.
  struct Case {
    const char* name;
    std::string ikm, salt, info;
    size_t length;
    const char* okm;
  } cases[] = {
      {"rfc5869 case 1", std::string(22, '\x0b'), unhex("000102030405060708090a0b0c"),
       unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"rfc5869 case 3 (no salt, no info)", std::string(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {"empty input key", "", "salt", "info", 32,
       "7aac7b8120501c2c8e1ee50e6cde135361e99ceb9d8d406ac528b9e9175614c0"},
  };
  for (const auto& c : cases) {
    auto okm = HkdfSha256(c.ikm, c.salt, c.info, c.length);
    // The text after << is evaluated just when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(okm.has_value()) << c.name << ": " << okm.error().Text();
    EXPECT_EQ(hex(*okm), c.okm) << c.name;
  }
}

TEST(HkdfSha256, OutputLengthLimits) {
  const std::string ikm(22, '\x0b');
  // The longest output (255 blocks) starts with the shorter one.
  auto longest = HkdfSha256(ikm, "s", "i", 255 * 32);
  ASSERT_TRUE(longest.has_value());
  ASSERT_EQ(longest->size(), 255u * 32);
  auto short_one = HkdfSha256(ikm, "s", "i", 42);
  ASSERT_TRUE(short_one.has_value());
  // The requested length does not enter the derivation, so a shorter output is a prefix of a
  // longer one with the same inputs.
  EXPECT_EQ(longest->substr(0, 42), *short_one);

  // The values just outside the range on each side: 0 and 255 * 32 + 1 = 8161.
  for (size_t bad : {size_t{0}, size_t{255 * 32 + 1}}) {
    auto r = HkdfSha256(ikm, "s", "i", bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), fmt::format("crypto: hkdf: bad output length {} (1 to 8160)", bad));
  }
}

// --- Ed25519 ----------------------------------------------------------------

struct Ed25519Vector {
  const char* name;
  const char* seed;
  const char* public_key;
  // Raw bytes, unlike the hex fields around it, so tests pass it on without unhex.
  std::string message;
  const char* signature;
};

// RFC 8032 section 7.1.
const std::vector<Ed25519Vector>& ed25519Vectors() {
  // Built on first use, so the unhex calls run inside a test and can report a failure there. The
  // order matters: another test picks entries 1 and 2 by position.
  static const std::vector<Ed25519Vector> v = {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", unhex("72"),
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", unhex("af82"),
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
       "4dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       unhex(
           "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c"
           "23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"),
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c664"
       "31e0303dca179c138ac17ad9bef1177331a704"},
  };
  return v;
}

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : ed25519Vectors()) {
    SCOPED_TRACE(v.name);
    const std::string seed = unhex(v.seed);
    auto pub = Ed25519PublicFromSeed(seed);
    ASSERT_TRUE(pub.has_value()) << pub.error().Text();
    EXPECT_EQ(hex(*pub), v.public_key);
    auto sig = Ed25519Sign(seed, v.message);
    ASSERT_TRUE(sig.has_value()) << sig.error().Text();
    // Ed25519 takes no random input when signing, so the signature must match the published one
    // exactly.
    EXPECT_EQ(hex(*sig), v.signature);
    // Uses the published key and signature and not the ones just computed, so a matching mistake
    // in signing and verifying could not hide here.
    EXPECT_TRUE(Ed25519Verify(unhex(v.public_key), v.message, unhex(v.signature)));
  }
}

TEST(Ed25519, VerifyRefusesAnythingButTheSignedMessage) {
  const auto& v = ed25519Vectors()[2];  // TEST 3: a two-byte message
  const std::string pub = unhex(v.public_key);
  const std::string sig = unhex(v.signature);
  // A valid key that did not make this signature, so the refusal has to come from the signature
  // check and not from loading the key.
  const std::string other_pub = unhex(ed25519Vectors()[1].public_key);
  // S + L: the same signature in a non-canonical form must not verify.
  std::string s_plus_l = sig;
  {
    static const unsigned char l[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                        0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                        0,    0,    0,    0,    0,    0,    0,    0,
                                        0,    0,    0,    0,    0,    0,    0,    0x10};
    // Adds l to S, which fills bytes 32 to 63 with the lowest byte first. The first round gives
    // 0x18 + 0xed = 0x105, so 0x05 is stored and 1 carried; the next gives 0xff + 0xd3 + 1 =
    // 0x1d3, so 0xd3 is stored and 1 carried. The last byte of S is 0x0a, so adding 0x10 leaves no
    // carry to lose.
    unsigned carry = 0;
    for (size_t i = 0; i < 32; i++) {
      unsigned sum = static_cast<unsigned char>(s_plus_l[32 + i]) + l[i] + carry;
      s_plus_l[32 + i] = static_cast<char>(sum & 0xff);
      carry = sum >> 8;
    }
  }
  // Byte 0 of the signature lies in R and byte 40 in S, so each half is altered once. The cases
  // with a short, long or empty signature or key stop at the length check, before OpenSSL is
  // called. Adding '\0' to a std::string appends one zero byte.
  struct Case {
    const char* name;
    std::string pub, message, sig;
  } cases[] = {
      {"message bit flipped", pub, flipBit(v.message, 1), sig},
      {"message extended", pub, v.message + "x", sig},
      {"empty message", pub, "", sig},
      {"R flipped", pub, v.message, flipBit(sig, 0)},
      {"S flipped", pub, v.message, flipBit(sig, 40)},
      {"S plus group order", pub, v.message, s_plus_l},
      {"other key", other_pub, v.message, sig},
      {"signature short", pub, v.message, sig.substr(0, 63)},
      {"signature long", pub, v.message, sig + '\0'},
      {"signature empty", pub, v.message, ""},
      {"key short", pub.substr(0, 31), v.message, sig},
      {"key long", pub + '\0', v.message, sig},
  };
  // The cases differ from the good triple in one field each, so a case that verifies points at the
  // field that was not checked. The accepting call afterwards shows that the triple itself is
  // sound.
  for (const auto& c : cases) EXPECT_FALSE(Ed25519Verify(c.pub, c.message, c.sig)) << c.name;
  EXPECT_TRUE(Ed25519Verify(pub, v.message, sig));  // control
}

TEST(Ed25519, RefusesSeedsOfTheWrongLength) {
  // Covers an empty seed, one byte too few, one too many, and 64, the size of the combined seed
  // and public key that some other libraries use.
  for (size_t n : {0, 31, 33, 64}) {
    const std::string seed(n, '\x01');
    auto pub = Ed25519PublicFromSeed(seed);
    ASSERT_FALSE(pub.has_value());
    EXPECT_EQ(pub.error().Text(), fmt::format("crypto: ed25519: bad seed length {}", n));
    auto sig = Ed25519Sign(seed, "m");
    ASSERT_FALSE(sig.has_value());
    EXPECT_EQ(sig.error().Text(), fmt::format("crypto: ed25519: bad seed length {}", n));
  }
}

// --- X25519 -----------------------------------------------------------------

TEST(X25519, Rfc7748ScalarMultiplication) {
  // These scalars are not clamped: the first begins with 0xa5, whose low three bits are not zero.
  // The expected output appears just when the derivation clamps it, here to 0xa0.
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The top bit of this u is set and must be ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    auto out = X25519SharedSecret(unhex(c.scalar), unhex(c.u));
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    EXPECT_EQ(hex(*out), c.out);
  }
}

TEST(X25519, Rfc7748Iterated) {
  // The RFC's iteration starts with the scalar and the point both set to the base point, u = 9
  // with the lowest byte first.
  std::string k = unhex("0900000000000000000000000000000000000000000000000000000000000000");
  std::string u = k;
  for (int i = 1; i <= 1000; i++) {
    auto next = X25519SharedSecret(k, u);
    ASSERT_TRUE(next.has_value()) << i;
    // exchange stores the new result in k and returns the old k, which becomes the next u.
    // Assigning k first and copying it afterwards would lose the old scalar.
    u = std::exchange(k, *next);
    // Checking the first round separately shows whether a single multiplication is wrong or a
    // fault appears just over many rounds.
    if (i == 1) {
      EXPECT_EQ(hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellman) {
  const std::string alice =
      unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = X25519PublicFromPrivate(alice);
  auto bob_pub = X25519PublicFromPrivate(bob);
  ASSERT_TRUE(alice_pub.has_value() && bob_pub.has_value());
  EXPECT_EQ(hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the public key computed for the other, so this
  // covers public key derivation as well as the exchange.
  auto a = X25519SharedSecret(alice, *bob_pub);
  auto b = X25519SharedSecret(bob, *alice_pub);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(hex(*a), shared);
  EXPECT_EQ(hex(*b), shared);
}

TEST(X25519, RefusesLowOrderPublicKeys) {
  const std::string priv =
      unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // Points of small order (and their non-reduced forms) give an all-zero secret.
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  // Each entry decodes to 32 bytes and so passes the length check; the refusal has to come from
  // the derivation.
  for (const char* pub : low_order) {
    auto r = X25519SharedSecret(priv, unhex(pub));
    ASSERT_FALSE(r.has_value()) << pub;
    // The text is compared because a key that failed to load would also give an error, but a
    // different one: "bad public key".
    EXPECT_EQ(r.error().Text(), "crypto: x25519: low-order public key") << pub;
  }
}

TEST(X25519, RefusesKeysOfTheWrongLength) {
  // The right length for either role, so in each case just the shortened, emptied or doubled key
  // can cause the error.
  const std::string key(32, '\x07');
  struct Case {
    std::string priv, pub;
    const char* error;
  } cases[] = {
      {key.substr(0, 31), key, "crypto: x25519: bad private key length 31"},
      {"", key, "crypto: x25519: bad private key length 0"},
      {key, key.substr(0, 31), "crypto: x25519: bad public key length 31"},
      {key, key + key, "crypto: x25519: bad public key length 64"},
  };
  for (const auto& c : cases) {
    auto r = X25519SharedSecret(c.priv, c.pub);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // X25519PublicFromPrivate shares the private key loader, so it must give the same message.
  auto pub = X25519PublicFromPrivate(key.substr(0, 31));
  ASSERT_FALSE(pub.has_value());
  EXPECT_EQ(pub.error().Text(), "crypto: x25519: bad private key length 31");
}

TEST(X25519, GeneratedKeysAreClampedAndAgree) {
  const std::string a = X25519GeneratePrivate();
  const std::string b = X25519GeneratePrivate();
  for (const std::string& k : {a, b}) {
    ASSERT_EQ(k.size(), 32u);
    // Masking with 7 picks the low three bits, which clamping clears.
    EXPECT_EQ(static_cast<unsigned char>(k[0]) & 7, 0);
    // Masking with 0xc0 picks the top two bits. A clamped byte such as 0x7f gives 0x40: highest
    // bit clear, next one set.
    EXPECT_EQ(static_cast<unsigned char>(k[31]) & 0xc0, 0x40);
  }
  // Two random 32-byte keys being equal by chance is not a practical concern, so equality would
  // mean the generator repeats itself.
  EXPECT_NE(a, b);
  auto a_pub = X25519PublicFromPrivate(a);
  auto b_pub = X25519PublicFromPrivate(b);
  ASSERT_TRUE(a_pub.has_value() && b_pub.has_value());
  auto ab = X25519SharedSecret(a, *b_pub);
  auto ba = X25519SharedSecret(b, *a_pub);
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_EQ(*ab, *ba);
}

// --- ECDSA P-256 ------------------------------------------------------------

// RFC 6979 A.2.5: the P-256 key, its SHA-256 signature of "sample".
constexpr const char* kRfc6979Private =
    "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
// The public half of the same key as SPKI DER. It is compared with hex() output, so it has to stay
// in lower case.
constexpr const char* kRfc6979Spki =
    "3059301306072a8648ce3d020106082a8648ce3d0301070342000460fed4ba255a9d31c961eb74c6356d68c049b8"
    "923b61fa6ce669622e60f29fb67903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// Used for verifying and not as the expected result of signing, because EcdsaP256Sign does not
// reproduce it.
constexpr const char* kRfc6979Signature =
    "3046022100efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716022100f7cb1c942d65"
    "7c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";

// A SEC 1 private key without its optional public key.
std::string rfc6979Sec1() {
  // Puts the 32-byte key between fixed DER bytes: 7 + 32 + 12 = 51 in all. The length bytes in the
  // prefix fit just that size, so a key of another length would not parse.
  return unhex(std::string("30310201010420") + kRfc6979Private + "a00a06082a8648ce3d030107");
}

TEST(EcdsaP256, KnownSignatureVerifies) {
  const std::string pub = unhex(kRfc6979Spki);
  const std::string sig = unhex(kRfc6979Signature);
  EXPECT_TRUE(EcdsaP256Verify(pub, "sample", sig));
  EXPECT_FALSE(EcdsaP256Verify(pub, "samplf", sig));
  // Byte 10 lies inside the first of the two integers, so the signature is still well-formed DER
  // and has to fail on its value.
  EXPECT_FALSE(EcdsaP256Verify(pub, "sample", flipBit(sig, 10)));
  // The same signature with a trailing byte is not DER.
  EXPECT_FALSE(EcdsaP256Verify(pub, "sample", sig + '\0'));
}

TEST(EcdsaP256, SignsWithAKnownSec1Key) {
  auto pub = EcdsaP256PublicFromPrivate(rfc6979Sec1());
  ASSERT_TRUE(pub.has_value()) << pub.error().Text();
  // The input holds no public key, so a match means the point was computed from the private key.
  EXPECT_EQ(hex(*pub), kRfc6979Spki);
  auto sig = EcdsaP256Sign(rfc6979Sec1(), "sample");
  ASSERT_TRUE(sig.has_value()) << sig.error().Text();
  // ECDSA uses a fresh random number for each signature, so the result is verified and not
  // compared with the known one.
  EXPECT_TRUE(EcdsaP256Verify(unhex(kRfc6979Spki), "sample", *sig));
}

TEST(EcdsaP256, GenerateSignVerifyRoundTrip) {
  auto pair = EcdsaP256Generate();
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  auto other = EcdsaP256Generate();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(pair->public_der, other->public_der);

  // The public half is SPKI DER that OpenSSL reads back as a P-256 key.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pair->public_der.data());
  // d2i_PUBKEY moves p forward, so it works on a separate pointer. The key it returns belongs to
  // the test and is freed by hand below.
  EVP_PKEY* parsed = d2i_PUBKEY(nullptr, &p, static_cast<long>(pair->public_der.size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(parsed), 256);
  EVP_PKEY_free(parsed);

  const std::string message = "device message\nline two";
  auto sig = EcdsaP256Sign(pair->private_der.Reveal(), message);
  ASSERT_TRUE(sig.has_value()) << sig.error().Text();
  EXPECT_TRUE(EcdsaP256Verify(pair->public_der, message, *sig));
  EXPECT_FALSE(EcdsaP256Verify(pair->public_der, message + ".", *sig));
  EXPECT_FALSE(EcdsaP256Verify(pair->public_der, flipBit(message, 0), *sig));
  EXPECT_FALSE(EcdsaP256Verify(other->public_der, message, *sig));
  // An empty signature is turned away before the key is even loaded.
  EXPECT_FALSE(EcdsaP256Verify(pair->public_der, message, ""));

  auto pub = EcdsaP256PublicFromPrivate(pair->private_der.Reveal());
  ASSERT_TRUE(pub.has_value());
  // Recovering the public key from the private one must give the same bytes as generation, not
  // just an equivalent key.
  EXPECT_EQ(*pub, pair->public_der);

  // The SEC 1 form names the same key and signs as well.
  auto sec1 = EcdsaP256PrivateToSec1(pair->private_der.Reveal());
  ASSERT_TRUE(sec1.has_value()) << sec1.error().Text();
  // The two encodings wrap the same key differently, so equal bytes would mean no conversion took
  // place.
  EXPECT_NE(sec1->Reveal(), pair->private_der.Reveal());
  auto sec1_pub = EcdsaP256PublicFromPrivate(sec1->Reveal());
  ASSERT_TRUE(sec1_pub.has_value());
  EXPECT_EQ(*sec1_pub, pair->public_der);
  auto sig2 = EcdsaP256Sign(sec1->Reveal(), message);
  ASSERT_TRUE(sig2.has_value());
  EXPECT_TRUE(EcdsaP256Verify(pair->public_der, message, *sig2));
}

// A DER private key of another type, made by OpenSSL itself.
std::string otherPrivateDer(const char* type, const char* param) {
  // EVP_PKEY_Q_keygen is variadic: for "EC" it reads a curve name, for "ED25519" nothing. The
  // caller must pass a param for "EC", since the null branch would leave OpenSSL reading an
  // argument that was not given.
  EVP_PKEY* k = param ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param)
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  // Non-fatal because the function returns a value. On failure the caller gets an empty string.
  EXPECT_NE(k, nullptr);
  if (k == nullptr) return {};
  unsigned char* der = nullptr;
  // With a null pointer to start from, i2d_PrivateKey allocates the buffer itself, and it has to
  // be released with OPENSSL_free.
  int len = i2d_PrivateKey(k, &der);
  // A failed encoding gives a negative length, which would turn into a huge size_t. It is raised
  // to 0 so that the string is empty.
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(std::max(len, 0)));
  OPENSSL_free(der);
  EVP_PKEY_free(k);
  return out;
}

TEST(EcdsaP256, RefusesKeysThatAreNotP256) {
  const std::string sec1 = rfc6979Sec1();
  const std::string spki = unhex(kRfc6979Spki);
  // The P-384 key has a message of its own because it parses as an EC key and fails at the curve
  // test. The Ed25519 key fails sooner, since the loader asks for an EC key.
  struct Case {
    const char* name;
    std::string der;
    const char* error;
  } privates[] = {
      {"empty", "", "crypto: ecdsa: bad private key"},
      {"garbage", "not a key", "crypto: ecdsa: bad private key"},
      {"truncated", sec1.substr(0, sec1.size() - 1), "crypto: ecdsa: bad private key"},
      {"trailing byte", sec1 + '\0', "crypto: ecdsa: bad private key"},
      {"public key", spki, "crypto: ecdsa: bad private key"},
      {"p-384", otherPrivateDer("EC", "P-384"), "crypto: ecdsa: not a p-256 key"},
      {"ed25519", otherPrivateDer("ED25519", nullptr), "crypto: ecdsa: bad private key"},
  };
  for (const auto& c : privates) {
    auto sig = EcdsaP256Sign(c.der, "m");
    ASSERT_FALSE(sig.has_value()) << c.name;
    EXPECT_EQ(sig.error().Text(), c.error) << c.name;
    // The three functions that take a private key use the same loader, so the conversions must
    // refuse whatever signing refuses.
    EXPECT_FALSE(EcdsaP256PrivateToSec1(c.der).has_value()) << c.name;
    EXPECT_FALSE(EcdsaP256PublicFromPrivate(c.der).has_value()) << c.name;
  }
  auto good = EcdsaP256Sign(sec1, "sample");
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(EcdsaP256Verify(spki, "sample", *good));  // control
  // The public key goes through matching checks: one byte too many, one too few, a private key in
  // its place, and nothing. The signature is good throughout, so the key is what gets refused.
  EXPECT_FALSE(EcdsaP256Verify(spki + '\0', "sample", *good));
  EXPECT_FALSE(EcdsaP256Verify(spki.substr(0, spki.size() - 1), "sample", *good));
  EXPECT_FALSE(EcdsaP256Verify(sec1, "sample", *good));
  EXPECT_FALSE(EcdsaP256Verify("", "sample", *good));
}

// --- PEM --------------------------------------------------------------------

TEST(Pem, RoundTripWithLabelAndLineLength) {
  const std::string der = unhex(kRfc6979Spki);
  const std::string pem = PemEncode(der, "PUBLIC KEY");
  EXPECT_TRUE(pem.starts_with("-----BEGIN PUBLIC KEY-----\n")) << pem;
  EXPECT_TRUE(pem.ends_with("-----END PUBLIC KEY-----\n")) << pem;
  size_t start = 0;
  size_t lines = 0;
  while (start < pem.size()) {
    size_t end = pem.find('\n', start);
    // This also keeps the loop finite: end is npos if a line lacks its line feed, and npos + 1
    // wraps round to 0, which would start the scan again.
    ASSERT_NE(end, std::string::npos);
    // PEM breaks its base64 text at 64 characters; the BEGIN and END lines are shorter than that.
    EXPECT_LE(end - start, 64u);
    start = end + 1;
    lines++;
  }
  // The 124 characters split into lines of 64 and 60, and the BEGIN and END lines make four.
  EXPECT_EQ(lines, 4u);  // 91 bytes: 124 base64 characters on two lines

  auto back = PemDecode(pem, "PUBLIC KEY");
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, der);

  auto sec1 = PemDecode(PemEncode(rfc6979Sec1(), "EC PRIVATE KEY"), "EC PRIVATE KEY");
  ASSERT_TRUE(sec1.has_value());
  EXPECT_EQ(*sec1, rfc6979Sec1());
}

TEST(Pem, DecodeFindsTheFirstBlockAndChecksItsLabel) {
  // A string_view made from a literal ends at the first zero byte, so the sample bytes avoid zero.
  const std::string pem = PemEncode("\x01\x02\x03", "EC PRIVATE KEY");
  std::string unterminated = pem;
  // Removes the line feed after the END line and leaves the block otherwise whole.
  unterminated.pop_back();
  // "PRIVATE KEY" is the tail of "EC PRIVATE KEY", so the other-label case also catches a
  // comparison that accepts part of a label. In the two-block case the wanted block comes first
  // and the second must be ignored. The missing-end case keeps the header and the data but cuts
  // the text before the END line.
  struct Case {
    const char* name;
    std::string input;
    const char* label;
    const char* error;  // nullptr: decodes to 010203
  } cases[] = {
      {"exact label", pem, "EC PRIVATE KEY", nullptr},
      {"any label", pem, "", nullptr},
      {"text before the block", "key for the portal\n" + pem, "EC PRIVATE KEY", nullptr},
      {"no final line feed", unterminated, "EC PRIVATE KEY", nullptr},
      {"first of two blocks", pem + PemEncode("zz", "PUBLIC KEY"), "EC PRIVATE KEY", nullptr},
      {"other label", pem, "PRIVATE KEY",
       "crypto: pem: block type \"EC PRIVATE KEY\", want \"PRIVATE KEY\""},
      {"empty", "", "", "crypto: pem: no pem block"},
      {"not pem", "hello world\n", "", "crypto: pem: no pem block"},
      {"bad base64", "-----BEGIN X-----\n!!!!\n-----END X-----\n", "", "crypto: pem: no pem block"},
      {"missing end", pem.substr(0, pem.find("-----END")), "", "crypto: pem: no pem block"},
  };
  for (const auto& c : cases) {
    auto r = PemDecode(c.input, c.label);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      // The same three bytes are expected in each successful case, so text before the block or a
      // second block after it must not leak into the result.
      EXPECT_EQ(*r, "\x01\x02\x03") << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
    }
  }
}

// --- Secret and helpers -----------------------------------------------------

TEST(Secret, NeverPrintsItsValue) {
  const Secret s("hunter2-private-key");
  EXPECT_EQ(fmt::format("{}", s), "(hidden)");
  EXPECT_EQ(fmt::format("key={}!", s), "key=(hidden)!");
  // GoogleTest prints through PrintTo, a separate path from the fmt formatter checked above, so
  // each needs its own check.
  EXPECT_EQ(testing::PrintToString(s), "(hidden)");
  EXPECT_EQ(s.Reveal(), "hunter2-private-key");
}

TEST(Secret, EqualityCopyAndMove) {
  // Covers a difference in the last byte, a value that is a prefix of the other, and empty values
  // on one side or both.
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false},
      {"", "", true},       {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Secret(c.a) == Secret(c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }

  // Short (in-object) and long (heap) values both survive copy and move.
  for (const std::string& value : {std::string("short"), std::string(100, 'k')}) {
    // Each step takes its input from an earlier one, so a value lost in a copy or a move shows up
    // at the next check.
    Secret a(value);
    Secret copy = a;
    EXPECT_EQ(copy.Reveal(), value);
    Secret moved(std::move(a));
    EXPECT_EQ(moved.Reveal(), value);
    // The standard leaves a moved-from std::string with an unspecified value; Secret promises more
    // by wiping its source.
    EXPECT_TRUE(a.Empty());  // NOLINT(bugprone-use-after-move)
    // Starts out with a longer value, so leftovers of it after the assignment would show in the
    // comparison.
    Secret assigned("something else entirely, longer than the short buffer");
    assigned = moved;
    EXPECT_EQ(assigned.Reveal(), value);
    Secret move_assigned("x");
    move_assigned = std::move(moved);
    EXPECT_EQ(move_assigned.Reveal(), value);
    EXPECT_TRUE(moved.Empty());  // NOLINT(bugprone-use-after-move)
    // Going through a reference keeps the compiler from warning about a plain self-move.
    Secret& self = move_assigned;
    // Without the self-assignment test in operator=, the wipe at its start would erase the value
    // before it was moved.
    move_assigned = std::move(self);
    EXPECT_EQ(move_assigned.Reveal(), value);
  }
}

TEST(WipeString, LeavesTheStringEmpty) {
  // Covers an empty string, one short enough to be kept inside the object in common libraries, and
  // one that needs the heap.
  for (size_t n : {size_t{0}, size_t{5}, size_t{40}}) {
    std::string s(n, 's');
    WipeString(s);
    EXPECT_TRUE(s.empty()) << n;
  }
}

TEST(RandomBytes, LengthAndFreshness) {
  // A length of 0 skips the random source and gives an empty string.
  EXPECT_EQ(RandomBytes(0), "");
  const std::string a = RandomBytes(32);
  const std::string b = RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // Checks that a large request comes back at its full length.
  EXPECT_EQ(RandomBytes(100000).size(), 100000u);
}

}  // namespace
}  // namespace quarn::core
