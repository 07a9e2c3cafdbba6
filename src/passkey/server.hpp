#pragma once
// The loopback server of one ceremony, on 127.0.0.1 at a port the system chooses. It
// serves the browser page two routes: GET "/options" (the WebAuthn options) and POST
// "/result" (the credential or the browser's error), each only for a request that names
// this server as its Host, comes from an allowed page origin and carries the state. The
// first outcome (a result, the time-out or cancellation) is the only one; later
// requests get 410.
//
// Threads: the HTTP server serves on its own task and a task per connection; the
// deadline timer has its own; the first result closes the server from one more. The
// Server handle is used by one caller task, which blocks in Wait.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "passkey/flow.hpp"

namespace quarn::passkey {

class Server {
 public:
  Server(Server&&) noexcept = default;
  Server& operator=(Server&& o) noexcept;
  // Closes the server.
  ~Server();

  int Port() const;
  const std::string& State() const;
  // base (one trailing "/" dropped) + "/app-passkey?mode=M&port=P&state=S[&lng=L]";
  // nothing is escaped.
  std::string PageURL(std::string_view base, const Mode& mode, std::string_view lang) const;
  // Blocks until the first outcome or the end of `ctx` (then kCancelled), closes the
  // server and gives the credential or the outcome's error.
  Result<std::string> Wait(const Context& ctx);
  // Ends the ceremony (kCancelled unless an outcome exists) and shuts the server down,
  // waiting at most 2 s for open connections. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  friend Result<Server> Start(std::string_view options, const std::vector<std::string>& origins,
                              std::chrono::milliseconds timeout);
  std::shared_ptr<Impl> impl_;
};

// `options` must be a JSON object. `origins` empty means the built-in list; a timeout
// of zero or less means 180 s.
Result<Server> Start(std::string_view options, const std::vector<std::string>& origins,
                     std::chrono::milliseconds timeout);
// 24 random bytes in unpadded base64url (32 characters).
Result<std::string> NewState();

// What a posted body means: a credential, or the browser's error; `ok` false for a
// body that is neither.
struct ParsedResult {
  std::string credential;
  std::optional<Error> err;
  bool ok = false;
};
ParsedResult parseResult(std::string_view body);

}  // namespace quarn::passkey
