#pragma once
// The sign-in pages' and the contact form's decisions as pure functions: no GTK, no I/O,
// no threads.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ui/base/records.hpp"

namespace quarn::ui {

// The service's own message when it has a non-blank character, else `fallback`.
std::string serverOr(std::string_view message, std::string_view fallback);

// A failure line of the sign-in pages: the service's message when it has one, else the
// translation of `key` (`message` is left empty where the key always wins).
struct AuthFailure {
  std::string key;
  std::string message;
  bool offer = false;  // show the page's button to the other page (no account, or one exists)
  bool web = false;    // show the page's web sign-up button (a code was already sent)
  bool operator==(const AuthFailure&) const = default;
};
enum class AuthForm { SignIn, SignUp };
// A failed code request; `busy` is AuthBusy of api as a number (0 none, 1 a code was
// already sent, 2 any other 429).
AuthFailure authFailure(AuthForm form, int busy, std::string_view code, std::string_view message);
// A failed code check (no busy rule).
AuthFailure verifyFailure(std::string_view code, std::string_view message);
// A failed passkey sign-in; nullopt when nothing is shown (the ceremony was cancelled).
std::optional<AuthFailure> passkeySignInFailure(bool cancelled, int status, std::string_view code,
                                                std::string_view message);

// The contact form's own check: "" to send, else the key of the error line.
std::string contactFormError(std::string_view name, std::string_view email,
                             bool message_long_enough);
// The request body of the contact form, every value trimmed; company and team size only
// when not empty.
std::map<std::string, std::string> contactBody(const ContactDraft& d, std::string_view lang);
// What a failed contact request shows.
struct ContactFailure {
  bool signedOut = false;  // the signed-out page instead of an error line
  std::string key;
  std::string message;  // the service's message, shown instead of the key when not blank
  bool operator==(const ContactFailure&) const = default;
};
ContactFailure contactFailure(int status, std::string_view code, std::string_view message);

}  // namespace quarn::ui
