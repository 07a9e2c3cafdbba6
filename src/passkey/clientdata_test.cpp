/*
 * Checks the client data rules, the challenge comparison, the verification code and the reading of
 * an address from a JWT, each with literal inputs. Credentials are built by encoding a small JSON
 * text into the outer record, so a case can change one property while the rest stays valid.
 * EmailFromJWT comes from another header but takes the same kinds of base64 input.
 */
#include "passkey/clientdata.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "passkey/errors.hpp"
#include "passkey/jwt.hpp"

namespace quarn::passkey {
namespace {

// Only response.clientDataJSON matters to the check; the other members give the record its usual
// shape. The text is encoded without padding, as browsers send it.
std::string credentialWith(const std::string& client_data) {
  return R"({"id":"a","rawId":"a","type":"public-key","response":{"clientDataJSON":")" +
         core::Base64UrlEncode(client_data, false) + R"("}})";
}

TEST(PasskeyClientData, Check) {
  const std::string options = R"({"challenge":"Y2hhbGxlbmdl"})";  // "challenge"
  const std::vector<std::string> origins = {"https://web.test"};
  // The parts are joined without JSON escaping, so the arguments must hold no quotes or
  // backslashes.
  auto data = [](const char* type, const char* challenge, const char* origin) {
    return std::string(R"({"type":")") + type + R"(","challenge":")" + challenge +
           R"(","origin":")" + origin + R"("})";
  };
  struct Case {
    const char* name;
    std::string mode;
    std::string options;
    std::string credential;
    bool ok;
  };
  // Each refused case breaks one thing. The padded challenge passes because "+/8=" in the options
  // and "-_8" in the client data decode to the same bytes. The longer host and the trailing slash
  // show that an origin is not matched by prefix.
  const Case cases[] = {
      {"login", "login", options,
       credentialWith(data("webauthn.get", "Y2hhbGxlbmdl", "https://web.test")), true},
      {"register", "register", options,
       credentialWith(data("webauthn.create", "Y2hhbGxlbmdl", "https://web.test")), true},
      {"other mode counts as login", "x", options,
       credentialWith(data("webauthn.get", "Y2hhbGxlbmdl", "https://web.test")), true},
      {"padded standard challenge", "login", R"({"challenge":"Y2hhbGxlbmdl+/8="})",
       credentialWith(data("webauthn.get", "Y2hhbGxlbmdl-_8", "https://web.test")), true},
      {"kind of the other mode", "register", options,
       credentialWith(data("webauthn.get", "Y2hhbGxlbmdl", "https://web.test")), false},
      {"other challenge", "login", options,
       credentialWith(data("webauthn.get", "b3RoZXI", "https://web.test")), false},
      {"other origin", "login", options,
       credentialWith(data("webauthn.get", "Y2hhbGxlbmdl", "https://web.test.evil")), false},
      {"origin with a slash", "login", options,
       credentialWith(data("webauthn.get", "Y2hhbGxlbmdl", "https://web.test/")), false},
      {"empty challenges", "login", R"({"challenge":""})",
       credentialWith(data("webauthn.get", "", "https://web.test")), false},
      {"options without challenge", "login", "{}",
       credentialWith(data("webauthn.get", "Y2hhbGxlbmdl", "https://web.test")), false},
      {"challenge not text", "login", R"({"challenge":5})",
       credentialWith(data("webauthn.get", "Y2hhbGxlbmdl", "https://web.test")), false},
      {"client data not base64", "login", options, R"({"response":{"clientDataJSON":"!!"}})",
       false},
      {"client data not JSON", "login", options, credentialWith("nope"), false},
      {"no response", "login", options, R"({"id":"a"})", false},
  };
  for (const auto& c : cases) {
    auto st = CheckClientData(c.mode, c.options, c.credential, origins);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    // A refusal must be kMismatch whatever its cause, including input that does not decode or
    // parse.
    if (!st) {
      EXPECT_TRUE(st.error().Is(kMismatch)) << c.name;
    }
  }
  // The built-in origins when none are given.
  EXPECT_TRUE(CheckClientData(
      "login", options,
      credentialWith(data("webauthn.get", "Y2hhbGxlbmdl", "https://my.quarn.app")), {}));
  EXPECT_TRUE(CheckClientData(
      "login", options,
      credentialWith(data("webauthn.get", "Y2hhbGxlbmdl", "https://my.qa.quarn.app")), {}));
  // The origin that the table allowed is refused here, so the built-in list replaces a given one
  // and is not added to it.
  EXPECT_FALSE(CheckClientData(
      "login", options, credentialWith(data("webauthn.get", "Y2hhbGxlbmdl", "https://web.test")),
      {}));
  // The production origin comes first, then QA.
  EXPECT_EQ(BuiltInOrigins(),
            (std::vector<std::string>{"https://my.quarn.app", "https://my.qa.quarn.app"}));
}

TEST(PasskeyClientData, Challenges) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // "YQ" is the byte a and "Yg" the byte b. Alphabet and padding make no difference, while text
  // that does not decode never matches, not even itself.
  const Case cases[] = {
      {"-_8", "+/8", true}, {"-_8=", "+/8", true}, {"YQ", "YQ==", true}, {"YQ", "Yg", false},
      {"", "", false},      {"!!", "!!", false},   {"YQ", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameChallenge(c.a, c.b), c.same) << c.a << " " << c.b;
  EXPECT_EQ(*b64url("aGk"), "hi");
  // One "=" would complete this text, but any number of trailing ones is cut before decoding.
  EXPECT_EQ(*b64url("aGk=="), "hi");
  EXPECT_FALSE(b64url("a"));
}

TEST(PasskeyClientData, VerificationCode) {
  // SHA-256("abc") = ba7816bf...
  EXPECT_EQ(VerificationCode("abc"), "BA7816");
  // An empty state is hashed like any other, so the code still has six digits.
  EXPECT_EQ(VerificationCode("").size(), 6u);
}

TEST(PasskeyJWT, EmailFromJWT) {
  auto part = [](const std::string& json) { return core::Base64UrlEncode(json, false); };
  struct Case {
    std::string token;
    const char* want;  // the address, or the error text
    bool ok;
  };
  // White space around the token and around the address is trimmed. The token needs exactly three
  // parts and a payload that is not empty. The payload may be padded or use the standard alphabet:
  // the third case encodes "o?>" as "bz8+", which base64url would write with a "-". An email of
  // the wrong type counts as a bad payload, while a blank one counts as missing.
  const Case cases[] = {
      {"h." + part(R"({"email":" ann@example.com "})") + ".s", "ann@example.com", true},
      {"  h." + part(R"({"email":"bo@example.com"})") + "=.s\n", "bo@example.com", true},
      {"h." + core::Base64Encode(R"({"email":"c@x.io?>"})") + ".s", "c@x.io?>", true},
      {"h." + part(R"({"email":"ann@example.com"})"), "passkey: not a JWT", false},
      {"a.b.c.d", "passkey: not a JWT", false},
      {"h..s", "passkey: not a JWT", false},
      {"h.!!.s", "passkey: JWT payload is not base64url", false},
      {"h." + part("not json") + ".s", "passkey: JWT payload is not JSON", false},
      {"h." + part(R"({"email":5})") + ".s", "passkey: JWT payload is not JSON", false},
      {"h." + part(R"({"sub":"x"})") + ".s", "passkey: JWT has no email", false},
      {"h." + part(R"({"email":"  "})") + ".s", "passkey: JWT has no email", false},
  };
  for (const auto& c : cases) {
    auto r = EmailFromJWT(c.token);
    // This must stop the test on a mismatch, since the next line reads either the value or the
    // error according to the expected outcome.
    ASSERT_EQ(r.has_value(), c.ok) << c.token;
    EXPECT_EQ(c.ok ? *r : r.error().Text(), c.want) << c.token;
  }
}

}  // namespace
}  // namespace quarn::passkey
