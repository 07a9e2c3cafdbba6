#pragma once
// The node's plain output lines. Each is flushed at once: the node's output is often a
// pipe or a journal, and its lines must not wait behind a later failure.
#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace quarn::node {

// Progress and results, on standard output.
template <class... Args>
void out(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stdout, f, std::forward<Args>(args)...);
  std::fflush(stdout);
}

// Failures of the node's own steps, on standard error.
template <class... Args>
void err(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stderr, f, std::forward<Args>(args)...);
  std::fflush(stderr);
}

}  // namespace quarn::node
