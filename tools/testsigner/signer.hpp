#pragma once
// Test-only signer: writes signed profile files ("v1", "v2") and activation cards ("c1")
// with a given Ed25519 seed and key id. Never part of an installed program; the seed
// below is trusted only by test key tables.
#include <string>
#include <string_view>

#include "configsig/keys.hpp"
#include "core/error.hpp"

namespace quarn::testsigner {

// 32-byte Ed25519 seed of the test key (hex).
inline constexpr std::string_view kTestSeedHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// The raw test seed.
std::string TestSeed();
// {"k1": public key of the test seed}, for verifyWith and ScopedKeyTableForTesting.
configsig::KeyTable TestKeys();

// "# quarn-signature: <version> <key id> <Base64 signature>" over `body`, which must already
// be what the version signs (canonical body for v1, committed body for v2 and c1).
Result<std::string> SignatureLineFor(std::string_view version, std::string_view key_id,
                                     std::string_view seed, std::string_view body);

// The signature line, LF, then `text` unchanged. For v2 and c1 the text must hold one
// [Interface] PrivateKey line (its committed form is what gets signed).
Result<std::string> SignV1(std::string_view text, std::string_view seed = {},
                           std::string_view key_id = "k1");
Result<std::string> SignV2(std::string_view text, std::string_view seed = {},
                           std::string_view key_id = "k1");
Result<std::string> SignCard(std::string_view text, std::string_view seed = {},
                             std::string_view key_id = "k1");
// The "v2" signature line for a template that already names "PrivateKey.pub = <key>": its
// canonical body is signed as it stands (what the service does for a device key).
Result<std::string> SignTemplate(std::string_view template_text, std::string_view seed = {},
                                 std::string_view key_id = "k1");

}  // namespace quarn::testsigner
