#pragma once
// The Home node's command line: `quarn node <word> ...`, run as root. Never touches GTK.
#include <string>
#include <vector>

namespace quarn::node {

// `args` are the program arguments after "node". Returns the exit code: 0 success,
// 1 failure or not root, 2 usage.
int Main(const std::vector<std::string>& args);

// The usage text, eight lines, each ended by a newline.
std::string UsageText();

}  // namespace quarn::node
