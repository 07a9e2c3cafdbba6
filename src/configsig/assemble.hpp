#pragma once
// Version-2 profiles: the service signs a template naming only the device's public key
// ("PrivateKey.pub = ..."); the device puts its private key in to get a profile that
// verifies. Pure functions; safe on any thread.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::configsig {

// The profile for `signature_line` (a "v2" line; key id and signature are not checked here),
// `template_text` and the device's private key: signature line, LF, the canonical
// template with its PrivateKey.pub line replaced by "PrivateKey = <key>", LF. Every
// refusal is kCannotAssemble, which is not a signature refusal.
Result<std::string> AssembleV2(std::string_view signature_line, std::string_view template_text,
                               std::string_view private_key);

// The public key the template's one [Interface] PrivateKey.pub line names, or empty.
std::string TemplateCommitment(std::string_view template_text);

}  // namespace quarn::configsig
