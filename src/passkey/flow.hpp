#pragma once
// One passkey ceremony: the service's options go to its web client's passkey page in
// the user's browser through a short-lived loopback server, and the credential the page
// posts back goes to the service once it matches the request.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace quarn::passkey {

// "login" (sign in) or "register" (save a passkey); anything else counts as "login".
using Mode = std::string;
inline constexpr std::string_view kLogin = "login";
inline constexpr std::string_view kRegister = "register";

// The service side of one ceremony. Both calls block; any thread.
class API {
 public:
  virtual ~API() = default;
  // The WebAuthn options as raw JSON text.
  virtual Result<std::string> Options(const Context& ctx) const = 0;
  // The account's token (sign-in) or "" (a saved passkey).
  virtual Result<std::string> Verify(const Context& ctx, std::string_view credential) const = 0;
};

class LoginAPI : public API {
 public:
  explicit LoginAPI(api::Client client) : client_(std::move(client)) {}
  Result<std::string> Options(const Context& ctx) const override;
  Result<std::string> Verify(const Context& ctx, std::string_view credential) const override;

 private:
  api::Client client_;
};

// Needs a client that carries the session's token.
class RegisterAPI : public API {
 public:
  explicit RegisterAPI(api::Client client) : client_(std::move(client)) {}
  Result<std::string> Options(const Context& ctx) const override;
  Result<std::string> Verify(const Context& ctx, std::string_view credential) const override;

 private:
  api::Client client_;
};

struct Flow {
  passkey::Mode Mode;
  std::shared_ptr<const passkey::API> API;
  std::string ClientBase;  // web-client base; one trailing "/" is ignored
  std::string Lang;        // page language; empty sends none
  // Opens the page in the system browser; empty means OpenPage (hooks.hpp).
  std::function<Status(const std::string& url)> Open;
  std::vector<std::string> Origins;                // allowed page origins; empty: built-in list
  std::chrono::milliseconds Timeout{0};            // zero or less: 180 s
  std::function<void(const std::string&)> OnCode;  // shows the verification code; may be empty

  // Blocks until the ceremony ends (the page's answer, the time-out or the end of
  // `ctx`); run it on a background task. Gives the token (empty when saving a passkey).
  // Service errors pass through unchanged; the browser side ends in the errors of
  // errors.hpp. The loopback server is closed on every way out.
  Result<std::string> Run(const Context& ctx) const;
};

}  // namespace quarn::passkey
