#pragma once
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::passkey {

// The "email" claim of a service token. The signature is not examined: the token has
// just come from the service over its own connection, and the address only labels the
// local session.
Result<std::string> EmailFromJWT(std::string_view token);

}  // namespace quarn::passkey
