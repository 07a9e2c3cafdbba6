#pragma once
// The node's plain output lines. Each is flushed at once: the node's output is often a
// pipe or a journal, and its lines must not wait behind a later failure.
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quarn::node {

// Whether standard error is the journal's own stream: systemd names its device and inode
// in JOURNAL_STREAM.
bool StderrIsJournal();
// Each line of `text` led by the syslog priority the journal reads off it ("<3>").
std::string WithPriority(std::string_view text, int priority);
// Failure lines as written to standard error: with the error priority for the journal,
// plain for a terminal or a file.
void WriteErr(std::string_view text);

// Progress and results, on standard output.
template <class... Args>
void out(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stdout, f, std::forward<Args>(args)...);
  std::fflush(stdout);
}

// Failures of the node's own steps, on standard error.
template <class... Args>
void err(fmt::format_string<Args...> f, Args&&... args) {
  WriteErr(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace quarn::node
