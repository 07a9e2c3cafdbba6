/*
 * Failure text goes through WriteErr, which asks StderrIsJournal on each call, so a redirected
 * descriptor or a changed variable counts from the next write on.
 */
#include "node/output.hpp"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>

namespace quarn::node {

bool StderrIsJournal() {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr || *env == '\0') return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  // A child of the service with its standard error elsewhere inherits the variable too.
  return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino)) == env;
}

std::string WithPriority(std::string_view text, int priority) {
  const std::string prefix = fmt::format("<{}>", priority);
  std::string out;
  out.reserve(text.size() + prefix.size());
  bool lineStart = true;
  for (char c : text) {
    if (lineStart) out += prefix;
    out += c;
    // The prefix waits for the next character, so a final newline opens no empty marked line:
    // "a\n" at priority 3 gives "<3>a\n", and empty text stays empty.
    lineStart = c == '\n';
  }
  return out;
}

void WriteErr(std::string_view text) {
  if (StderrIsJournal()) {
    const std::string marked = WithPriority(text, LOG_ERR);
    std::fwrite(marked.data(), 1, marked.size(), stderr);
  } else {
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  std::fflush(stderr);
}

}  // namespace quarn::node
