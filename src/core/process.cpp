/*
 * Finds programs on PATH, starts them with posix_spawn, and feeds, drains and reaps them from one
 * poll loop. Start only launches and hands the pid to the caller, while RunAny stays with the
 * child until it has exited and its output pipes are closed, or until the context or deadline
 * ends. Run calls RunAny and turns a non-zero exit into an Error. Both ways of starting share
 * spawnChild, so children get the same signal state and descriptors. In the loop an Fd that is no
 * longer ok() means that stream is finished.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace quarn::core {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Owns one descriptor and closes it on destruction. It can be moved but not copied, so two objects
// never close the same number. Close resets the value to -1 and may be called again, which lets
// the early returns in RunAny clean up by themselves.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// O_CLOEXEC keeps both ends out of other children started meanwhile. The copies that dup2 makes at
// 0, 1 and 2 in the child do not carry the flag and survive the exec.
bool MakePipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  read_end = Fd(p[0]);
  write_end = Fd(p[1]);
  return true;
}

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // A folder may also pass the X_OK test, where it means search permission, so the file must be a
  // regular one. stat follows links, so a link to a program counts.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Writes without letting a closed pipe raise SIGPIPE in this process.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE that was already pending before the write belongs to someone else and must stay
  // pending.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  // A failed write leaves SIGPIPE pending on this blocked thread. It is taken off with a zero
  // timeout before the old mask returns; otherwise it would be delivered at that moment.
  if (n < 0 && saved == EPIPE && !was_pending) {
    static const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The calls above may change errno, and the caller decides by it whether to try the write again.
  errno = saved;
  return n;
}

// Entries of `extra` replace inherited ones of the same name: with "PATH=/x" in `extra`, the
// inherited PATH is dropped rather than listed twice. Names are compared up to the first "=".
std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  auto name_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    std::string name = name_of(kv);
    bool replaced = false;
    for (const auto& x : extra) {
      if (name_of(x) == name) replaced = true;
    }
    if (!replaced) env.push_back(std::move(kv));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into the strings of `v`, so `v` must stay alive and unchanged while they are
// in use. The closing null is what exec expects at the end of the list.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string SignalText(int sig) {
  const char* s = ::strsignal(sig);
  std::string t = s ? s : fmt::format("signal {}", sig);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

// Gives a descriptor that becomes readable when the process exits. On -1 RunAny falls back to
// asking waitpid at short intervals.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : "";
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    // For the last entry `colon` is npos, and substr then takes all that remains. The first match
    // in PATH order wins.
    std::string_view dir = rest.substr(0, colon);
    // Relative entries (including the empty one, ".") would run whatever sits in the
    // current folder; they are skipped.
    if (!dir.empty() && dir.front() == '/') {
      std::string full = std::string(dir) + "/" + name;
      if (IsExecutableFile(full)) return full;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

namespace {

// Starts `path` with `fa` plus what every child gets: no descriptor of ours beyond 0-2
// (those opened elsewhere without O_CLOEXEC must not leak into it), an empty signal mask and
// default dispositions. posix_spawn's error number, 0 once started.
int spawnChild(pid_t* pid, const std::string& path, const std::vector<std::string>& argv,
               const std::vector<std::string>& extra_env, posix_spawn_file_actions_t* fa) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // File actions run in the order they were added, so this one must come after the caller's dup2
  // actions: put first, it would close the pipe ends before they are copied to 0-2.
  posix_spawn_file_actions_addclosefrom_np(fa, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals would otherwise pass through exec into the child. The empty mask
  // unblocks them, and the full set names the signals to put back to default.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawn takes pointers to non-const characters, so the strings are copied. The copies have
  // to live until the call returns.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = ChildEnv(extra_env);
  std::vector<char*> cargs = CStrings(args);
  std::vector<char*> cenv = CStrings(env);
  const int rc = ::posix_spawn(pid, path.c_str(), fa, &attr, cargs.data(), cenv.data());
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

Result<pid_t> Start(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Fail(Error("exec: no command"));
  const std::string path = LookPath(argv[0]);
  if (path.empty()) {
    return Fail(
        Error(fmt::format("exec: \"{}\": executable file not found", argv[0]), kNotExecutable));
  }
  // Only stdin gets an action; stdout and stderr are inherited as they are.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = spawnChild(&pid, path, argv, {}, &fa);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(Error(fmt::format("exec: \"{}\": {}", argv[0], std::strerror(rc))));
  return pid;
}

Result<RunResult> RunAny(const Context& ctx, const std::vector<std::string>& argv,
                         const RunOptions& opts) {
  if (argv.empty() || argv[0].empty()) return Fail(Error("exec: no command"));
  const std::string& name = argv[0];
  // With a context that has already ended, nothing is started.
  if (auto err = ctx.Err()) return Wrapf(name, *err);

  std::string path = LookPath(name);
  if (path.empty()) {
    if (name.find('/') != std::string::npos) {
      // LookPath gives "" whatever the reason, so the file is looked at again to name it: the stat
      // error, a folder, or else a lack of permission.
      struct stat st {};
      std::string why = ::stat(name.c_str(), &st) != 0 ? std::strerror(errno)
                        : S_ISDIR(st.st_mode)          ? "is a directory"
                                                       : "permission denied";
      return Fail(Error(fmt::format("exec: \"{}\": {}", name, why), kNotExecutable));
    }
    return Fail(Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name),
                      kNotExecutable));
  }

  // The earlier limit counts: with 2 s left in the context and a timeout of 500 ms, the child gets
  // 500 ms. The clock starts before the child does.
  std::optional<SteadyClock::time_point> deadline = ctx.Deadline();
  if (opts.timeout) {
    auto own = SteadyClock::now() + *opts.timeout;
    if (!deadline || own < *deadline) deadline = own;
  }

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  bool ok = true;
  if (opts.input) ok = ok && MakePipe(in_r, in_w);
  if (opts.capture) ok = ok && MakePipe(out_r, out_w) && MakePipe(err_r, err_w);
  if (!ok) return Fail(Error(fmt::format("exec: \"{}\": pipe: {}", name, std::strerror(errno))));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.input) {
    posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (opts.capture) {
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  }
  pid_t pid = -1;
  int rc = spawnChild(&pid, path, argv, opts.env, &fa);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    return Fail(Error(fmt::format("exec: \"{}\": {}", name, std::strerror(rc))));
  }
  // The parent must drop its copies of the child's ends. While it held out_w or err_w, the reads
  // would never see the end of output; while it held in_r, a child that closed its stdin would go
  // unnoticed.
  in_r.Close();
  out_w.Close();
  err_w.Close();

  Fd pidfd(PidfdOpen(pid));
  // poll may sleep without a limit, so a cancel from another thread needs a descriptor to wake it.
  // The callback writes to this one. If the stop comes before the first poll, the count stays in
  // the eventfd and poll returns at once. on_cancel is declared after wake and so is destroyed
  // first, before the descriptor is closed.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<std::stop_callback<std::function<void()>>> on_cancel;
  if (wake.ok()) {
    int wfd = wake.get();
    on_cancel.emplace(ctx.Token(), std::function<void()>([wfd] {
                        uint64_t one = 1;
                        [[maybe_unused]] ssize_t n = ::write(wfd, &one, sizeof one);
                      }));
  }

  RunResult result;
  std::string_view input = opts.input ? std::string_view(*opts.input) : std::string_view();
  size_t written = 0;
  if (in_w.ok()) {
    SetNonBlocking(in_w.get());
    // An empty input still means a pipe, closed at once, so the child reads the end of its stdin.
    if (input.empty()) in_w.Close();
  }
  // drain reads until EAGAIN; on a blocking pipe that last read would hang while the child is
  // silent.
  if (out_r.ok()) SetNonBlocking(out_r.get());
  if (err_r.ok()) SetNonBlocking(err_r.get());

  bool exited = false;
  int status = 0;
  std::optional<Error> stop;  // why the child was killed
  char buf[65536];
  while (true) {
    if (!exited && !pidfd.ok()) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) exited = true;
    }
    // Tested before the deadline, so a child that finished in time is a result even if the limit
    // has passed by now. An exit alone is not enough while a pipe is open: output may still be
    // unread, or a descendant may hold the write end.
    if (exited && !out_r.ok() && !err_r.ok()) break;
    if (auto err = ctx.Err()) {
      stop = *err;
    } else if (deadline && SteadyClock::now() >= *deadline) {
      stop = Error(kDeadlineExceeded);
    }
    if (stop) break;

    pollfd fds[5];
    int n = 0;
    // -1 marks a stream that is not polled in this pass; the handlers below skip it.
    int i_in = -1, i_out = -1, i_err = -1, i_pid = -1, i_wake = -1;
    if (in_w.ok()) fds[i_in = n++] = {in_w.get(), POLLOUT, 0};
    if (out_r.ok()) fds[i_out = n++] = {out_r.get(), POLLIN, 0};
    if (err_r.ok()) fds[i_err = n++] = {err_r.get(), POLLIN, 0};
    if (pidfd.ok() && !exited) fds[i_pid = n++] = {pidfd.get(), POLLIN, 0};
    if (wake.ok()) fds[i_wake = n++] = {wake.get(), POLLIN, 0};
    int wait_ms = -1;
    // Without a pidfd nothing signals the exit, so the loop wakes every 20 ms to ask waitpid.
    if (!pidfd.ok() && !exited) wait_ms = 20;
    if (deadline) {
      // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and the loop would spin
      // until the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      int l = static_cast<int>(std::max<int64_t>(0, left.count()));
      wait_ms = wait_ms < 0 ? l : std::min(wait_ms, l);
    }
    if (::poll(fds, static_cast<nfds_t>(n), wait_ms) < 0 && errno != EINTR) {
      stop = Error(fmt::format("{}: poll: {}", name, std::strerror(errno)));
      break;
    }
    // Reacts to any event, since a pipe whose writers are gone may report POLLHUP without POLLIN.
    // Reading on to the end or EAGAIN collects what is left before the Fd is closed.
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      if (idx < 0 || fds[idx].revents == 0) return;
      while (true) {
        ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r > 0) {
          into.append(buf, static_cast<size_t>(r));
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) return;
        fd.Close();  // end of output or a read error
        return;
      }
    };
    drain(i_out, out_r, result.out);
    drain(i_err, err_r, result.err);
    if (i_in >= 0 && fds[i_in].revents != 0) {
      if (fds[i_in].revents & (POLLERR | POLLHUP)) {
        in_w.Close();  // the child closed its stdin: the rest is dropped, as a pipe does
      } else {
        // One write per pass, and possibly a partial one; `written` keeps the place. Going back to
        // poll in between lets output be drained, so a child that echoes a large input does not
        // block against us.
        ssize_t w = WriteNoSigpipe(in_w.get(), input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
          in_w.Close();
        }
      }
    }
    if (i_pid >= 0 && fds[i_pid].revents != 0) {
      // A readable pidfd means the child has exited, so this wait does not block.
      if (::waitpid(pid, &status, 0) == pid) exited = true;
    }
  }

  if (stop) {
    // Once reaped, the pid may belong to another process, so the kill is sent only while the child
    // is unreaped. The wait after it leaves no zombie behind.
    if (!exited) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // The output gathered so far is dropped; the caller gets just the reason, prefixed with the
    // program name.
    return Wrapf(name, *stop);
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -WTERMSIG(status);
  }
  return result;
}

Result<RunResult> Run(const Context& ctx, const std::vector<std::string>& argv,
                      const RunOptions& opts) {
  auto r = RunAny(ctx, argv, opts);
  // A failure to start, a timeout or a cancel passes through unchanged and so does not match
  // kExitStatus. Otherwise code 3 reads "exit status 3", and -15 reads "signal: terminated".
  if (!r || r->exit_code == 0) return r;
  // The exit alone, as callers and the user read it ("exit status 126" for a refused
  // prompt); the program is the caller's to name.
  std::string text = r->exit_code > 0 ? fmt::format("exit status {}", r->exit_code)
                                      : fmt::format("signal: {}", SignalText(-r->exit_code));
  return Fail(Error::WithPayload(std::move(text), kExitStatus,
                                 ExitError{r->exit_code, std::move(r->out), std::move(r->err)}));
}

}  // namespace quarn::core
