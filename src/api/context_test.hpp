#pragma once
// Test only: the context every request of the service's tests runs under.
#include <chrono>

#include "core/context.hpp"

namespace quarn::api {

inline Context Ctx() { return Context::Background().WithTimeout(std::chrono::seconds(10)); }

}  // namespace quarn::api
