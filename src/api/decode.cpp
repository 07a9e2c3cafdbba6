/*
 * Converts single JSON values to strings, booleans and 64-bit integers, and reports a value of the
 * wrong kind with an error naming both kinds. Null succeeds and leaves the target as it was, so a
 * default set by the caller survives.
 */
#include "api/decode.hpp"

#include <limits>

#include <fmt/format.h>

namespace quarn::api {

quarn::Error DecodeTypeError(const core::Json& j, std::string_view want) {
  return quarn::Error(fmt::format("json: cannot decode {} as {}", core::JsonKind(j), want));
}

Status Decode(const core::Json& j, std::string& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return Fail(DecodeTypeError(j, "string"));
  out = j.get<std::string>();
  return {};
}

Status Decode(const core::Json& j, bool& out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return Fail(DecodeTypeError(j, "bool"));
  out = j.get<bool>();
  return {};
}

Status Decode(const core::Json& j, int64_t& out) {
  if (j.is_null()) return {};
  if (j.is_number_unsigned()) {
    // A value above 9223372036854775807 would turn negative in the cast below.
    if (j.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return Fail(DecodeTypeError(j, "int"));
    }
    out = int64_t(j.get<uint64_t>());
    return {};
  }
  // Numbers written with a fraction are refused, even 1.0.
  if (!j.is_number_integer()) return Fail(DecodeTypeError(j, "int"));
  out = j.get<int64_t>();
  return {};
}

Status Decode(const core::Json& j, std::optional<bool>& out) {
  if (j.is_null()) return {};
  bool v = false;
  // Decoded into a local first, so a failure leaves out untouched.
  if (auto st = Decode(j, v); !st) return st;
  out = v;
  return {};
}

Result<bool> RecordObject(const core::Json& j, std::string_view record) {
  if (j.is_null()) return false;
  if (!j.is_object()) return Fail(DecodeTypeError(j, record));
  return true;
}

}  // namespace quarn::api
