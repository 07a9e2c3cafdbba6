#pragma once
// Replaceable system functions of the Home node.
#include <sys/types.h>

#include <functional>

namespace quarn::node {

struct Hooks {
  std::function<uid_t()> effective_uid;
};

Hooks& GetHooks();

}  // namespace quarn::node
