#pragma once
// Test only: the keys the node's tests share.
#include <string>

namespace quarn::node {

// The node's own key pair, as the fake `wg genkey`/`wg pubkey` give it.
inline constexpr const char* kPriv = "aGVsbG8taG9tZS1ub2RlLXByaXZhdGUta2V5LTMyYnk=";
inline constexpr const char* kPub = "cHVibGljLWtleS1vZi10aGUtaG9tZS1ub2RlLTMyYnk=";
// Two peers' public keys.
inline const std::string kA = std::string(42, 'A') + "A=";
inline const std::string kB = std::string(42, 'B') + "A=";

}  // namespace quarn::node
