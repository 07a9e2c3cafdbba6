/*
 * Turns failed sign-in, sign-up, passkey and contact requests into the translation key, service
 * message and flags a page shows, and checks and builds the contact form's input. Each function
 * works from its arguments alone, so the calls need no order. The HTTP status or the error code
 * picks the key, and the service's message is passed on only in the branches where it may replace
 * the translation.
 */
#include "ui/account/account_rules.hpp"

#include "core/text.hpp"

namespace quarn::ui {

std::string serverOr(std::string_view message, std::string_view fallback) {
  return core::TrimSpace(message).empty() ? std::string(fallback) : std::string(message);
}

AuthFailure authFailure(AuthForm form, int busy, std::string_view code, std::string_view message) {
  // Both busy cases return before the code is read, so busy 1 with account_blocked still gives
  // auth.tooManyAttempts.
  if (busy == 1) return {"auth.tooManyAttempts", std::string(message), false, true};
  if (busy == 2) return {"auth.tooManyAttempts", "", false, false};
  // Kept for a code no branch below matches, also one that belongs to the other form:
  // account_exists on SignIn stays generic, with no offer.
  AuthFailure f{"login.err.generic", std::string(message), false, false};
  if (code == "error.auth.invalid_email") {
    f.key = "login.email.invalid";
  } else if (code == "error.auth.account_blocked") {
    f.key = "auth.accountBlocked";
  } else if (form == AuthForm::SignIn && code == "error.auth.account_not_found") {
    f.key = "auth.accountNotFound";
    f.offer = true;
  } else if (form == AuthForm::SignUp && code == "error.auth.invalid_name") {
    f.key = "signup.nameHint";
  } else if (form == AuthForm::SignUp && code == "error.auth.account_exists") {
    f.key = "auth.accountExists";
    f.offer = true;
  } else if (form == AuthForm::SignUp && code == "error.auth.terms_required") {
    f.key = "auth.termsRequired";
  }
  return f;
}

AuthFailure verifyFailure(std::string_view code, std::string_view message) {
  return {code == "error.auth.account_blocked" ? "auth.accountBlocked" : "login.err.otp",
          std::string(message), false, false};
}

std::optional<AuthFailure> passkeySignInFailure(bool cancelled, int status, std::string_view code,
                                                std::string_view message) {
  if (cancelled) return std::nullopt;
  if (status == 404) return AuthFailure{"passkey.none", "", false, false};
  // Either sign is enough: a 403 with an empty code, or a 400 whose code is account_blocked.
  if (status == 403 || code == "error.auth.account_blocked")
    return AuthFailure{"auth.accountBlocked", std::string(message), false, false};
  return AuthFailure{"passkey.signInFailed", "", false, false};
}

std::string contactFormError(std::string_view name, std::string_view email,
                             bool message_long_enough) {
  // Counts code points, not bytes, by stepping over the length DecodeRune returns: a four-byte
  // name of two Cyrillic letters counts 2 and passes.
  size_t runes = 0;
  for (size_t i = 0; i < name.size(); i += core::DecodeRune(name, i).second) ++runes;
  if (runes < 2 || email.find('@') == std::string_view::npos) return "contact.errorText";
  if (!message_long_enough) return "contact.messageHint";
  return "";
}

std::map<std::string, std::string> contactBody(const ContactDraft& d, std::string_view lang) {
  std::map<std::string, std::string> body{{"name", std::string(core::TrimSpace(d.name))},
                                          {"email", std::string(core::TrimSpace(d.email))},
                                          {"message", std::string(core::TrimSpace(d.message))},
                                          {"locale", std::string(lang)},
                                          {"source", "app-linux"}};
  // The trimmed text is tested, so a company of two spaces adds no entry instead of an empty one.
  if (auto c = core::TrimSpace(d.company); !c.empty()) body["company"] = std::string(c);
  if (auto t = core::TrimSpace(d.team); !t.empty()) body["teamSize"] = std::string(t);
  return body;
}

ContactFailure contactFailure(int status, std::string_view code, std::string_view message) {
  if (status == 401) return {true, "contact.signInRequired", ""};
  if (code == "error.contact.message_too_short")
    return {false, "contact.messageHint", std::string(message)};
  return {false, "contact.errorText", ""};
}

}  // namespace quarn::ui
