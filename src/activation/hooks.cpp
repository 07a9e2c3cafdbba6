#include "activation/hooks.hpp"

namespace quarn::activation {

Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace quarn::activation
