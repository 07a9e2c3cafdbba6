#pragma once
// The service's JSON is read with the strict record reader of core; an answer's body is
// read to its first JSON value and what follows is ignored.
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace quarn::api {

using core::Decode;
using core::DecodeTypeError;
using core::Field;
using core::ReadRecord;
using core::RecordObject;

// The first JSON value of `body` decoded into a T.
template <class T>
Result<T> DecodeBody(std::string_view body) {
  return core::DecodeText<T>(body, core::JsonText::kFirstValue);
}

}  // namespace quarn::api
