#pragma once
// The signed-in account: bearer token, e-mail and whether the account ever had a
// subscription, kept in "session" and its "-email" and "-had-subscription" companions.
// One store per process, used on the GTK main thread; it takes no lock.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::session {

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }
  const std::string& Token() const { return token_; }
  bool IsLoggedIn() const { return !token_.empty(); }
  // The e-mail while signed in, else "".
  std::string Email() const;
  // The subscription flag while signed in and known.
  std::optional<bool> HadSubscription() const;

  // After a sign-in: keeps the trimmed token, forgets the subscription flag, writes the
  // token file, then the e-mail (or drops its companion when empty). First error wins;
  // memory is already changed then.
  Status Save(std::string_view token, std::string_view email);
  // A non-empty e-mail is written; an empty one changes memory only.
  Status SaveEmail(std::string_view email);
  // Present: written as "true"/"false"; absent: the companion is deleted.
  Status SaveHadSubscription(std::optional<bool> had);
  // Empties memory and deletes the companions and the session file, in that order.
  Status Clear();

 private:
  friend Store Open();
  std::string emailPath() const { return path_ + "-email"; }
  std::string subPath() const { return path_ + "-had-subscription"; }
  Status makeFolder() const;

  std::string path_;
  std::string token_;
  std::string email_;
  std::optional<bool> hadSub_;
};

// "session" in the "quarn" folder of the user configuration directory, else
// "quarn-session" in TMPDIR (else /tmp).
std::string SessionPath();
// The store on SessionPath(), filled from its files; never fails.
Store Open();

// The subscription companion's words: 1 t T TRUE true True, 0 f F FALSE false False.
std::optional<bool> ParseBool(std::string_view word);

}  // namespace quarn::session
