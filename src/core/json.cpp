/*
 * Reads JSON text into nlohmann values and writes them back with HTML-sensitive characters
 * escaped. Reading repairs invalid UTF-8 first, then parses through a builder that stops at the
 * nesting limit, so later recursive walks stay shallow. Writing repairs strings and keys, dumps
 * the value, then escapes the finished text. Two sets of readers pick parsed values apart:
 * ReadField answers a wrong type with false, while Decode answers it with an error and takes null
 * as nothing to read.
 */
#include "core/json.hpp"

#include <climits>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/timefmt.hpp"

namespace quarn::core {

namespace {

// Invalid UTF-8 becomes U+FFFD byte by byte, as DecodeRune reads it; nlohmann's own
// replacement would merge a broken sequence into one U+FFFD.
bool NeedsRepair(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return !IsValidUtf8(j.get_ref<const std::string&>());
    case Json::value_t::array:
      for (const auto& v : j) {
        if (NeedsRepair(v)) return true;
      }
      return false;
    case Json::value_t::object:
      for (const auto& [k, v] : j.items()) {
        // Keys are strings as well, so one bad key is enough to need a repair even when its value
        // is fine.
        if (!IsValidUtf8(k) || NeedsRepair(v)) return true;
      }
      return false;
    default:
      return false;
  }
}

// Rebuilds the value with its order kept. Keys that differ only in broken bytes become equal here:
// "k\xFF" and "k\xFE" both turn into "k" plus U+FFFD, and the later value replaces the earlier one
// in its place.
Json Repaired(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return ToValidUtf8(j.get_ref<const std::string&>());
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& v : j) out.push_back(Repaired(v));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [k, v] : j.items()) out[ToValidUtf8(k)] = Repaired(v);
      return out;
    }
    default:
      return j;
  }
}

// Text after nlohmann's "[json.exception.parse_error.101] " tag.
std::string ParseErrorText(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  // "[json.exception.parse_error.101] parse error at ..." becomes "json: parse error at ..."; a
  // message without the tag is kept whole.
  if (what.starts_with("[")) {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return "json: " + std::string(what);
}

// nlohmann's own DOM builder with a depth count: the value is refused at its first
// array or object past kMaxJsonDepth, before it is ever whole.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  // The `true` lets the base class throw on syntax errors, which ParseLimited catches to get their
  // text.
  explicit DepthLimitedBuilder(Json& out) : Base(out, true) {}
  // The count comes first: when enter() refuses, the base never sees the container, and the false
  // return stops the parser.
  bool start_object(std::size_t len) { return enter() && Base::start_object(len); }
  bool start_array(std::size_t len) { return enter() && Base::start_array(len); }
  bool end_object() {
    // Counting down on close makes this the current nesting, not a total: "[[1],[2]]" goes 1, 2,
    // 1, 2, 1, 0 and peaks at 2.
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool TooDeep() const { return tooDeep_; }

 private:
  bool enter() {
    // With a limit of 64, the 64th open container passes and the 65th is refused.
    if (++depth_ <= kMaxJsonDepth) return true;
    tooDeep_ = true;
    return false;
  }
  size_t depth_ = 0;
  bool tooDeep_ = false;
};

// `whole`: the text holds one value and nothing else; otherwise its first value is read.
Result<Json> ParseLimited(std::string_view text, bool whole) {
  // Invalid UTF-8 inside strings reads as U+FFFD rather than failing the document.
  std::string repaired;
  // `text` is pointed at `repaired`, so that string is declared outside this block to live until
  // the parse is done.
  if (!IsValidUtf8(text)) {
    repaired = ToValidUtf8(text);
    text = repaired;
  }
  Json out;
  DepthLimitedBuilder builder(out);
  try {
    if (!Json::sax_parse(text, &builder, Json::input_format_t::json, whole)) {
      if (builder.TooDeep()) return Fail(kJsonTooDeep);
      return Fail(Error("json: unreadable"));
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(ParseErrorText(e)));
  }
  return out;
}

// The pointer refers into `obj` and lasts only as long as that element does. A non-object, a
// missing key and a null all give nullptr, which leaves the ReadField overloads just the type to
// check.
const Json* Field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string DumpJson(const Json& j, bool indent) {
  // A negative width makes nlohmann write everything on one line.
  const int width = indent ? 2 : -1;
  std::string raw = NeedsRepair(j)
                        ? Repaired(j).dump(width, ' ', false, Json::error_handler_t::replace)
                        : j.dump(width, ' ', false, Json::error_handler_t::replace);
  return EscapeHtmlInJson(raw);
}

std::string EscapeHtmlInJson(std::string_view json) {
  // These bytes occur only inside strings, so escaping them here is safe.
  std::string out;
  out.reserve(json.size() + 16);
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9. Other sequences starting with E2, such as E2 80
      // A7, fall through and are copied byte by byte.
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the last two bytes of the sequence; the loop's own step passes the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<Json> ParseJson(std::string_view text) { return ParseLimited(text, true); }

Result<Json> ParseFirstJson(std::string_view text) { return ParseLimited(text, false); }

bool ReadField(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Field(obj, key);
  if (v == nullptr || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool ReadField(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Field(obj, key);
  if (v == nullptr || !v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool ReadField(const Json& obj, std::string_view key, long long& out) {
  const Json* v = Field(obj, key);
  // True for signed and unsigned integers but not for floats, so 2.0 is refused along with 1.5.
  if (v == nullptr || !v->is_number_integer()) return false;
  // nlohmann parses non-negative integers as unsigned, so the upper bound is checked before the
  // cast: 9223372036854775808 is one past LLONG_MAX and is refused.
  if (v->is_number_unsigned()) {
    auto u = v->get<unsigned long long>();
    if (u > static_cast<unsigned long long>(LLONG_MAX)) return false;
    out = static_cast<long long>(u);
    return true;
  }
  out = v->get<long long>();
  return true;
}

bool ReadField(const Json& obj, std::string_view key, int& out) {
  // Read wide first, so that `out` is written only after the range check; 4294967296 fits a long
  // long but not an int.
  long long wide = 0;
  if (!ReadField(obj, key, wide) || wide < INT_MIN || wide > INT_MAX) return false;
  out = static_cast<int>(wide);
  return true;
}

bool ReadField(const Json& obj, std::string_view key, double& out) {
  const Json* v = Field(obj, key);
  // Integers are accepted too: 7 reads as 7.0.
  if (v == nullptr || !v->is_number()) return false;
  out = v->get<double>();
  return true;
}

void PutIfNotEmpty(Json& obj, std::string_view key, const std::string& value) {
  // An empty value adds nothing, but it doesn't remove a key that is already there.
  if (!value.empty()) obj[std::string(key)] = value;
}

void PutIfTrue(Json& obj, std::string_view key, bool value) {
  if (value) obj[std::string(key)] = true;
}

std::string_view JsonKind(const Json& j) {
  if (j.is_boolean()) return "bool";
  if (j.is_number()) return "number";
  if (j.is_string()) return "string";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "null";
}

Error DecodeTypeError(const Json& j, std::string_view want) {
  return Error(fmt::format("json: cannot decode {} as {}", JsonKind(j), want));
}

Status Decode(const Json& j, std::string& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return Fail(DecodeTypeError(j, "string"));
  out = j.get<std::string>();
  return {};
}

Status Decode(const Json& j, bool& out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return Fail(DecodeTypeError(j, "bool"));
  out = j.get<bool>();
  return {};
}

Status Decode(const Json& j, int64_t& out) {
  if (j.is_null()) return {};
  // Tested before the signed case because is_number_integer() is also true for unsigned values,
  // and those need the range check.
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return Fail(DecodeTypeError(j, "int"));
    }
    out = int64_t(j.get<uint64_t>());
    return {};
  }
  if (!j.is_number_integer()) return Fail(DecodeTypeError(j, "int"));
  out = j.get<int64_t>();
  return {};
}

Status Decode(const Json& j, std::chrono::system_clock::time_point& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return Fail(DecodeTypeError(j, "time"));
  auto t = ParseRfc3339(j.get_ref<const std::string&>());
  // Text that is no valid time passes on the time parser's own error; only a non-string gives the
  // type error.
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

Result<bool> RecordObject(const Json& j, std::string_view record) {
  if (j.is_null()) return false;
  if (!j.is_object()) return Fail(DecodeTypeError(j, record));
  return true;
}

}  // namespace quarn::core
