#include "passkey/hooks.hpp"

#include <sys/wait.h>

#include <cerrno>

#include "core/process.hpp"
#include "core/threads.hpp"

namespace quarn::passkey {

namespace {

// Reaps the browser opener whenever it ends.
void reapLater(pid_t pid) {
  auto reap = [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  // Never destroyed; its tasks may be abandoned at the end (core/threads.hpp).
  static auto* reapers = new core::TaskOwner("browser reaper");
  // Without a thread the child is left to end as a zombie; the page is open all the same.
  (void)reapers->Start([reap](const Context&) { reap(); });
}

Status xdgOpen(const std::string& url) {
  const std::string prog = core::LookPath("xdg-open");
  if (prog.empty())
    return Fail(Error("passkey: xdg-open: executable file not found", core::kNotExecutable));
  // Started here, not on the reaping thread: a program that cannot run ends the ceremony
  // at once instead of leaving it to wait for a page that never opens.
  auto pid = core::Start({prog, url});
  if (!pid) return Fail(Error::Wrap("passkey: xdg-open", pid.error()));
  reapLater(*pid);
  return {};
}

}  // namespace

Hooks& hooks() {
  static Hooks h{.open_browser = xdgOpen};
  return h;
}

Status OpenPage(const std::string& url) { return hooks().open_browser(url); }

}  // namespace quarn::passkey
