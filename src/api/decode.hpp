#pragma once
// Strict decoding of the service's JSON into records: a value of the wrong type fails
// the whole record, a missing key or a null leaves the field as it was, unknown keys
// are ignored, integers refuse fractions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace quarn::api {

quarn::Error DecodeTypeError(const core::Json& j, std::string_view where);

Status Decode(const core::Json& j, std::string& out);
Status Decode(const core::Json& j, bool& out);
Status Decode(const core::Json& j, int64_t& out);
Status Decode(const core::Json& j, std::optional<bool>& out);

template <class T>
Status Decode(const core::Json& j, std::vector<T>& out) {
  if (j.is_null()) return {};
  if (!j.is_array()) return Fail(DecodeTypeError(j, "array"));
  std::vector<T> v;
  v.reserve(j.size());
  for (const auto& e : j) {
    T item{};
    if (auto st = Decode(e, item); !st) return st;
    v.push_back(std::move(item));
  }
  out = std::move(v);
  return {};
}

// Decodes obj[key] into out when the key is present.
template <class T>
Status Field(const core::Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  auto st = Decode(*it, out);
  if (!st) return Wrapf(std::string("json: field \"") + key + "\"", st.error());
  return st;
}

// Whether `j` may be decoded as a record: an object (true) or null (false, nothing to
// read); anything else is an error.
Result<bool> RecordObject(const core::Json& j, std::string_view record);

// The first JSON value of `body` decoded into a T; what follows it is ignored.
template <class T>
Result<T> DecodeBody(std::string_view body) {
  auto j = core::ParseFirstJson(body);
  if (!j) return Fail(j.error());
  T out{};
  if (auto st = Decode(*j, out); !st) return Fail(st.error());
  return out;
}

}  // namespace quarn::api
