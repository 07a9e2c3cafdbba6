// The sign-in pages' and the contact form's decisions, without a display.
#include <gtest/gtest.h>

#include "ui/account/account_rules.hpp"
#include "ui/base/records.hpp"

namespace quarn::ui {
namespace {

// A message counts as blank by its trimmed text, so white space alone gives way to the fallback
// just as an empty string does.
TEST(AccountRules, ServerOr) {
  EXPECT_EQ(serverOr("Blocked here", "fallback"), "Blocked here");
  EXPECT_EQ(serverOr(" \t\n", "fallback"), "fallback");
  EXPECT_EQ(serverOr("", "fallback"), "fallback");
}

// Each row is one call of authFailure and the whole result it must give. All four fields are
// compared, so a row also proves that a flag stays off or that a message was dropped.
TEST(AccountRules, CodeRequestFailures) {
  struct Case {
    // Printed when the row fails, since all rows share one EXPECT line and the line number alone
    // would not tell them apart.
    const char* name;
    AuthForm form;
    int busy;
    std::string code, message;
    AuthFailure want;
  };
  // Rows with busy 1 and 2 carry codes that have no branch of their own; the key comes from busy
  // alone. The rows for account_exists and account_not_found appear once per form, because each
  // code has its own key on one form and falls to the generic key on the other.
  const Case cases[] = {
      {"code already sent keeps the message, shows the web button",
       AuthForm::SignIn,
       1,
       "error.auth.otp_busy",
       "Wait a bit",
       {"auth.tooManyAttempts", "Wait a bit", false, true}},
      {"other 429 drops the message",
       AuthForm::SignUp,
       2,
       "error.rate",
       "Slow down",
       {"auth.tooManyAttempts", "", false, false}},
      {"invalid e-mail",
       AuthForm::SignIn,
       0,
       "error.auth.invalid_email",
       "",
       {"login.email.invalid", "", false, false}},
      {"blocked",
       AuthForm::SignIn,
       0,
       "error.auth.account_blocked",
       "Ask us",
       {"auth.accountBlocked", "Ask us", false, false}},
      {"no account offers sign-up",
       AuthForm::SignIn,
       0,
       "error.auth.account_not_found",
       "",
       {"auth.accountNotFound", "", true, false}},
      {"account exists is a sign-up code only",
       AuthForm::SignIn,
       0,
       "error.auth.account_exists",
       "",
       {"login.err.generic", "", false, false}},
      {"sign-up: bad name",
       AuthForm::SignUp,
       0,
       "error.auth.invalid_name",
       "",
       {"signup.nameHint", "", false, false}},
      {"sign-up: account exists offers sign-in",
       AuthForm::SignUp,
       0,
       "error.auth.account_exists",
       "Has one",
       {"auth.accountExists", "Has one", true, false}},
      {"sign-up: terms",
       AuthForm::SignUp,
       0,
       "error.auth.terms_required",
       "",
       {"auth.termsRequired", "", false, false}},
      {"sign-up: no account is not a sign-up code",
       AuthForm::SignUp,
       0,
       "error.auth.account_not_found",
       "",
       {"login.err.generic", "", false, false}},
      {"no answer at all", AuthForm::SignIn, 0, "", "", {"login.err.generic", "", false, false}},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    EXPECT_EQ(authFailure(c.form, c.busy, c.code, c.message), c.want) << c.name;
  }
}

// The two checks differ in what they do with the message: verifyFailure passes it on for every
// code, while passkeySignInFailure keeps it only for a blocked account.
TEST(AccountRules, CodeCheckAndPasskeyFailures) {
  EXPECT_EQ(verifyFailure("error.auth.invalid_otp", "Wrong code"),
            (AuthFailure{"login.err.otp", "Wrong code", false, false}));
  EXPECT_EQ(verifyFailure("error.auth.account_blocked", ""),
            (AuthFailure{"auth.accountBlocked", "", false, false}));
  // With no code and no message the key is still set, so the page has a line to show.
  EXPECT_EQ(verifyFailure("", ""), (AuthFailure{"login.err.otp", "", false, false}));

  // Cancelling wins over the status: without that order this 404 would show passkey.none after the
  // user closed the prompt.
  EXPECT_EQ(passkeySignInFailure(true, 404, "", ""), std::nullopt);
  // The service's text is dropped here, so the translation of passkey.none is what shows.
  EXPECT_EQ(passkeySignInFailure(false, 404, "error.auth.passkey_not_found", "No passkey"),
            (AuthFailure{"passkey.none", "", false, false}));
  EXPECT_EQ(passkeySignInFailure(false, 403, "", "Blocked"),
            (AuthFailure{"auth.accountBlocked", "Blocked", false, false}));
  // The status is not 403, so only the code can lead to the blocked key.
  EXPECT_EQ(passkeySignInFailure(false, 400, "error.auth.account_blocked", ""),
            (AuthFailure{"auth.accountBlocked", "", false, false}));
  EXPECT_EQ(passkeySignInFailure(false, 500, "error.x", "Oops"),
            (AuthFailure{"passkey.signInFailed", "", false, false}));
  // Status 0 matches no branch and ends in the same general key as the 500 above.
  EXPECT_EQ(passkeySignInFailure(false, 0, "", ""),
            (AuthFailure{"passkey.signInFailed", "", false, false}));
}

// Valid input gives an empty string; the other calls spoil one part at a time, except the last,
// which spoils two to fix the order of the checks.
TEST(AccountRules, ContactForm) {
  EXPECT_EQ(contactFormError("Al", "a@b", true), "");
  EXPECT_EQ(contactFormError("A", "a@b", true), "contact.errorText");
  // Two code points, four bytes.
  EXPECT_EQ(contactFormError("Яя", "a@b", true), "");
  // Two bytes but one code point: a check on name.size() would let this through.
  EXPECT_EQ(contactFormError("Я", "a@b", true), "contact.errorText");
  EXPECT_EQ(contactFormError("Ann", "ann.example.com", true), "contact.errorText");
  EXPECT_EQ(contactFormError("Ann", "a@b", false), "contact.messageHint");
  // The name check comes first.
  EXPECT_EQ(contactFormError("A", "a@b", false), "contact.errorText");
}

TEST(AccountRules, ContactBody) {
  // The fields are set by position: name, e-mail, company, team, message. The company is empty and
  // the team is only blanks, and both must be left out of the body.
  ContactDraft d{"  Ann Lee ", " ann@x.org", "", "  ", " We need twenty seats for the team. "};
  auto body = contactBody(d, "fr");
  // Comparing the whole map also proves that no company or teamSize entry was added.
  EXPECT_EQ(body,
            (std::map<std::string, std::string>{{"name", "Ann Lee"},
                                                {"email", "ann@x.org"},
                                                {"message", "We need twenty seats for the team."},
                                                {"locale", "fr"},
                                                {"source", "app-linux"}}));
  d.company = " Acme ";
  d.team = " 11-50 ";
  body = contactBody(d, "en");
  EXPECT_EQ(body["company"], "Acme");
  EXPECT_EQ(body["teamSize"], "11-50");
}

TEST(AccountRules, ContactFailures) {
  // The code and message are ignored on a 401: signedOut is what the page acts on.
  EXPECT_EQ(contactFailure(401, "error.auth.unauthorized", "Sign in first"),
            (ContactFailure{true, "contact.signInRequired", ""}));
  EXPECT_EQ(contactFailure(400, "error.contact.message_too_short", "More please"),
            (ContactFailure{false, "contact.messageHint", "More please"}));
  // Only the too-short reply keeps the service's message, so Down must not reach the page.
  EXPECT_EQ(contactFailure(500, "error.server", "Down"),
            (ContactFailure{false, "contact.errorText", ""}));
  EXPECT_EQ(contactFailure(0, "", ""), (ContactFailure{false, "contact.errorText", ""}));
}

}  // namespace
}  // namespace quarn::ui
