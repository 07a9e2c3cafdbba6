#pragma once
// The signer's fixed pieces: the message labels of the three versions and the table of
// trusted Ed25519 public keys.
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace quarn::configsig {

// Key id -> raw 32-byte Ed25519 public key.
using KeyTable = std::map<std::string, std::string, std::less<>>;

// Message labels; the service's signer uses the same bytes.
inline constexpr std::string_view kLabelV1 = "quarn-config-v1\n";
inline constexpr std::string_view kLabelV2 = "quarn-config-v2\n";
inline constexpr std::string_view kLabelC1 = "quarn-card-c1\n";

inline constexpr std::string_view kVersionV1 = "v1";
inline constexpr std::string_view kVersionV2 = "v2";
inline constexpr std::string_view kVersionC1 = "c1";

// The table built into this program (key id "k1" from the build settings). Made once at
// start-up; a key that is not 32 bytes of strict Base64 stops the program. Read-only, so
// safe from any thread.
const KeyTable& BuiltinKeys();

// The table Verify and VerifyCard use: the built-in one, unless a test replaced it.
const KeyTable& ActiveKeys();

#ifdef QUARN_TESTING
// While alive, ActiveKeys() is `table`. Create only while no verification runs.
class ScopedKeyTableForTesting {
 public:
  explicit ScopedKeyTableForTesting(KeyTable table);
  ~ScopedKeyTableForTesting();
  ScopedKeyTableForTesting(const ScopedKeyTableForTesting&) = delete;
  ScopedKeyTableForTesting& operator=(const ScopedKeyTableForTesting&) = delete;

 private:
  KeyTable table_;
  const KeyTable* saved_;
};
#endif

}  // namespace quarn::configsig
