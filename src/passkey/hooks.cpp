#include "passkey/hooks.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/process.hpp"

extern char** environ;

namespace quarn::passkey {

namespace {

// Reaps the browser opener whenever it ends.
void reapLater(pid_t pid) {
  auto reap = [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  try {
    std::thread(reap).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is left to end as a zombie; the page is open all the same.
  }
}

Status xdgOpen(const std::string& url) {
  const std::string prog = core::LookPath("xdg-open");
  if (prog.empty())
    return Fail(Error("passkey: xdg-open: executable file not found", core::kNotExecutable));
  // Started here, not on the reaping thread: a program that cannot run ends the ceremony
  // at once instead of leaving it to wait for a page that never opens.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = prog;
  std::string arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Failf("passkey: xdg-open: {}", std::strerror(rc));
  reapLater(pid);
  return {};
}

}  // namespace

Hooks& hooks() {
  static Hooks h{.open_browser = xdgOpen};
  return h;
}

Status OpenPage(const std::string& url) { return hooks().open_browser(url); }

}  // namespace quarn::passkey
