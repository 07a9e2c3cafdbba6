#pragma once
// Test kit: a temporary home, scoped environment variables, a subprocess runner, programs in
// the background, a socket reader and the window-test runner. The loopback HTTP server is in
// kit/http.hpp, the fake machine around a temporary home in kit/sandbox.hpp.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace quarn::testkit {

// Sets or unsets environment variables for one scope and restores them, newest first,
// at its end. A value of nullopt (or nullptr) unsets the variable.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const char* name, std::optional<std::string> value) { Set(name, std::move(value)); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void Set(const char* name, std::optional<std::string> value);
  void Set(const char* name, const char* value) {
    Set(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh folder that becomes HOME, with XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME,
// XDG_STATE_HOME, XDG_RUNTIME_DIR and TMPDIR inside it (created 0700), umask 022.
// Restores the old values and removes the folder on destruction.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::string& Root() const { return root_; }
  std::string ConfigDir() const;   // XDG_CONFIG_HOME
  std::string CacheDir() const;    // XDG_CACHE_HOME
  std::string RuntimeDir() const;  // XDG_RUNTIME_DIR
  std::string TmpDir() const;      // TMPDIR
  // Writes a file under Root (folders made as needed); returns its path.
  std::string Write(const std::string& relative, const std::string& content) const;

 private:
  std::string root_;
  ScopedEnv env_;
  mode_t old_umask_;
};

struct CommandResult {
  int exit_code = -1;  // -signal when killed; -1000 when it could not start
  std::string out;
  std::string err;
  bool timed_out = false;
};
// Runs argv (no shell) with optional stdin and env additions, killing it after `timeout`.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30),
                         const std::string& input = "",
                         const std::vector<std::string>& extra_env = {});

// A program started in the background (no shell; a bare name is looked up on PATH), its
// standard output and error written to files, each created 0600: "" is /dev/null, and an
// `err` the same as `out` gives both to one file in the order written. Killed (SIGKILL)
// and reaped when it goes, unless it was seen to end.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv, const std::string& out = "",
                      const std::string& err = "");
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool Started() const { return pid_ > 0; }
  // Started and not yet seen to end.
  bool Running() const { return pid_ > 0 && !ended_; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status (-signal when killed), or nullopt when it did not end within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Whether it has ended, without waiting.
  bool Ended();
  // Sends `sig` when it runs and waits for its end, however long that takes.
  void Stop(int sig);

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// What `fd` gives until its peer ends the stream, a read fails, `enough` holds for all
// that came, or `within` passes.
std::string Receive(int fd, std::chrono::milliseconds within,
                    const std::function<bool(std::string_view)>& enough = {});

// Path of the quarn executable built with the tests.
std::string QuarnBinary();
// Path of tests/gui/run-xvfb.sh: runs a command under a private D-Bus session and an X
// server of its own.
std::string GuiRunner();
// True when running as root with network namespaces and /dev/net/tun available.
bool CanUseNamespaces(std::string* why);

// The packets of the first counter in an nft listing, or -1 when it shows none.
long PacketsIn(std::string_view nft_output);

// Whether a TCP connect to 127.0.0.1:`port` is refused (nothing listens there).
bool RefusesConnections(int port);

// The threads of this process now, as /proc/self/task lists them; with a prefix, only
// those whose name starts with it ("q:" for the tasks of core::TaskOwner).
int ThreadsInProcess(std::string_view name_prefix = "");

// The calling thread's kernel id, as /proc/self/task names it.
pid_t ThreadID();

// Waits until thread `tid` of this process sleeps in the kernel (on a lock, a condition,
// a read): the cue for a test that wakes a waiter, or that a call waits, rather than a
// guess at how long the thread takes to get there. False when the thread ended or
// `limit` passed first.
bool UntilAsleep(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Waits in real time until `done` holds; false when `limit` passed first.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quarn::testkit
