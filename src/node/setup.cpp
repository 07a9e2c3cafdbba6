#include "node/setup.hpp"

#include <cstdio>

namespace quarn::node {

int cmdSetup(const config::Config&, const std::vector<std::string>&) {
  std::fputs("quarn node setup: not available in this build\n", stderr);
  return 1;
}

}  // namespace quarn::node
