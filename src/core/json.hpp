#pragma once
// JSON over nlohmann: ordered output in fixed key order, Go-compatible escaping, a
// lenient reader where a field of the wrong type keeps its default, and a strict record
// reader for answers of services.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_fwd.hpp"

namespace quarn::core {

// Two-space indented (indent=true) or compact; no trailing newline. "<", ">" and "&"
// become \u003c \u003e \u0026, U+2028/U+2029 are escaped, invalid UTF-8 becomes U+FFFD.
std::string DumpJson(const Json& j, bool indent);
// The escaping DumpJson applies, for JSON text made elsewhere: "<", ">", "&", U+2028 and
// U+2029 as \u escapes.
std::string EscapeHtmlInJson(std::string_view json);
// Arrays and objects nested deeper than this are refused while reading, so no code that
// walks a value (dump, copy, compare) recurses further on what came from outside.
inline constexpr size_t kMaxJsonDepth = 64;
inline constexpr Sentinel kJsonTooDeep{"json: nested too deep"};

// Strict parse of the whole text; nesting past kMaxJsonDepth fails with kJsonTooDeep.
Result<Json> ParseJson(std::string_view text);
// The first JSON value of the text; whatever follows it is ignored. Nesting as ParseJson.
Result<Json> ParseFirstJson(std::string_view text);

// Lenient field reads: leave `out` unchanged when the key is missing, null or of the
// wrong type; return whether it was set. Integers refuse fractions.
bool ReadField(const Json& obj, std::string_view key, std::string& out);
bool ReadField(const Json& obj, std::string_view key, bool& out);
bool ReadField(const Json& obj, std::string_view key, long long& out);
bool ReadField(const Json& obj, std::string_view key, int& out);
bool ReadField(const Json& obj, std::string_view key, double& out);

// The kind of a value in decode errors: "bool", "number", "string", "array", "object" or
// "null".
std::string_view JsonKind(const Json& j);

// Set `key` only when `value` is non-empty (omit-when-empty).
void PutIfNotEmpty(Json& obj, std::string_view key, const std::string& value);
void PutIfTrue(Json& obj, std::string_view key, bool value);

// ---- Strict record reading ----
// A key that is missing or null leaves its field as it is; a present value of the wrong
// type fails the whole record; unknown keys are ignored; integers refuse fractions and
// are read to 64 bits; a null element of a list reads as an empty element. A record's
// own type gets `Status Decode(const Json&, Record&)` in its namespace, usually through
// ReadRecord.

Error DecodeTypeError(const Json& j, std::string_view want);
Status Decode(const Json& j, std::string& out);
Status Decode(const Json& j, bool& out);
Status Decode(const Json& j, int64_t& out);
// RFC 3339 text.
Status Decode(const Json& j, std::chrono::system_clock::time_point& out);
template <class T>
Status Decode(const Json& j, std::optional<T>& out);
template <class T>
Status Decode(const Json& j, std::vector<T>& out);

template <class T>
Status Decode(const Json& j, std::optional<T>& out) {
  if (j.is_null()) return {};
  T value{};
  if (auto st = Decode(j, value); !st) return st;
  out = std::move(value);
  return {};
}

template <class T>
Status Decode(const Json& j, std::vector<T>& out) {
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
Status Field(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  auto st = Decode(*it, out);
  if (!st) return Wrapf(std::string("json: field \"") + key + "\"", st.error());
  return st;
}

// Whether `j` may be decoded as a record: an object (true) or null (false, nothing to
// read); anything else is an error.
Result<bool> RecordObject(const Json& j, std::string_view record);

// The fields of one record, read in turn; after a failure the rest are skipped.
class FieldReader {
 public:
  explicit FieldReader(const Json& obj) : obj_(obj) {}
  template <class T>
  FieldReader& operator()(const char* key, T& out) {
    if (st_) st_ = Field(obj_, key, out);
    return *this;
  }
  const Status& Done() const { return st_; }

 private:
  const Json& obj_;
  Status st_;
};

// Decodes the record `name` from `j` (null: nothing to read) with `read(FieldReader&)`
// naming its fields.
template <class Read>
Status ReadRecord(const Json& j, std::string_view name, Read read) {
  auto is = RecordObject(j, name);
  if (!is) return Fail(is.error());
  if (!*is) return {};
  FieldReader r(j);
  read(r);
  return r.Done();
}

// How much of a text holds the value: all of it, or a first value after which anything
// may follow (a stream read to its first value).
enum class JsonText { kWhole, kFirstValue };

// A T decoded from `text`; invalid UTF-8 in strings reads as U+FFFD.
template <class T>
Result<T> DecodeText(std::string_view text, JsonText form) {
  auto j = form == JsonText::kWhole ? ParseJson(text) : ParseFirstJson(text);
  if (!j) return Fail(j.error());
  T out{};
  if (auto st = Decode(*j, out); !st) return Fail(st.error());
  return out;
}

}  // namespace quarn::core
