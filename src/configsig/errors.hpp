#pragma once
// Sentinels and refusal reasons of the configsig package.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::configsig {

// Every refusal of a signed text matches this (err.Is(kNotValidSigned)); it is never
// returned on its own.
inline constexpr quarn::Sentinel kNotValidSigned{"configsig: not a valid Quarn-signed config"};
// The one refusal of AssembleV2; deliberately not a signature refusal.
inline constexpr quarn::Sentinel kCannotAssemble{"configsig: cannot assemble the v2 profile"};

// Why a signed text was refused. A rejection is an Error with the text
// "configsig: rejected: <reason>" that matches kNotValidSigned; test for one particular
// reason with IsRejection.
struct Reason {
  std::string_view text;
};

// In the order the checks run.
inline constexpr Reason kTooLarge{"input larger than 64 KB"};
inline constexpr Reason kNotUtf8{"input is not valid UTF-8 text"};
inline constexpr Reason kNoSignatureLine{"no signature line"};
inline constexpr Reason kManySignatureLines{"more than one signature line"};
inline constexpr Reason kMalformedSignatureLine{"malformed signature line"};
inline constexpr Reason kUnsupportedVersion{"unsupported signature version"};
inline constexpr Reason kUnknownKeyID{"unknown key id"};
inline constexpr Reason kBadSignatureEncoding{"signature is not strict base64 of 64 bytes"};
inline constexpr Reason kNoSinglePrivateKey{"v2 file has no single valid [Interface] PrivateKey"};
inline constexpr Reason kSignatureMismatch{"signature does not match the content"};
inline constexpr Reason kBadCardLines{"card lines missing or malformed"};
inline constexpr Reason kIsActivationCard{"an activation card, not a profile"};
inline constexpr Reason kNotActivationCard{"not an activation card"};

inline constexpr std::string_view kRejectedPrefix = "configsig: rejected: ";

// The rejection error for `r`.
Error Rejection(const Reason& r);
// True when `err` (or an error it wraps) is the rejection for `r`.
bool IsRejection(const Error& err, const Reason& r);

}  // namespace quarn::configsig
