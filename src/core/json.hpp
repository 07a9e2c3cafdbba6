#pragma once
// JSON over nlohmann: ordered output in fixed key order, Go-compatible escaping, and a
// lenient reader where a field of the wrong type keeps its default.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace quarn::core {

using Json = nlohmann::ordered_json;

// Two-space indented (indent=true) or compact; no trailing newline. "<", ">" and "&"
// become \u003c \u003e \u0026, U+2028/U+2029 are escaped, invalid UTF-8 becomes U+FFFD.
std::string DumpJson(const Json& j, bool indent);
// The escaping DumpJson applies, for JSON text made elsewhere: "<", ">", "&", U+2028 and
// U+2029 as \u escapes.
std::string EscapeHtmlInJson(std::string_view json);
// Strict parse of the whole text.
Result<Json> ParseJson(std::string_view text);
// The first JSON value of the text; whatever follows it is ignored.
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

}  // namespace quarn::core
