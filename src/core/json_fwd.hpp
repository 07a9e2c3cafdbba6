#pragma once
// The JSON type by name, for headers that only declare functions taking or giving it;
// the .cpp files that parse or write JSON include core/json.hpp.
#include <nlohmann/json_fwd.hpp>

namespace quarn::core {

using Json = nlohmann::ordered_json;

}  // namespace quarn::core
