// Writes the Home node's boot unit for the installed program, the same text that
// `quarn node enable` writes, so that a Box carries it before its set-up.
#include <cstdio>
#include <fstream>
#include <string>

#include "node/node.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: quarn-unit-text EXECUTABLE OUTPUT\n", stderr);
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << quarn::node::UnitText(argv[1]);
  out.close();
  if (!out) {
    std::fprintf(stderr, "quarn-unit-text: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
