#include <cstdio>

#include "build_config.hpp"

int main() {
  std::printf("quarn %s\n", quarn::build::kVersion);
  return 0;
}
