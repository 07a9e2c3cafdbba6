/*
 * Gives tests a disposable home folder, restorable environment variables, child processes with
 * captured output, and probes of sockets and kernel threads. A temporary home changes the
 * environment and umask of the whole process, so children started while it lives inherit them; its
 * destructor undoes both and removes the tree. A foreground command is read until its output ends
 * or a deadline kills it, then reaped. A background one is reaped by a wait, a check or a stop,
 * which note the end in one flag that later stops heed.
 */
#include "kit/kit.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace quarn::testkit {

namespace fs = std::filesystem;

namespace {

// Keeps an unset variable (nullopt) apart from an empty one, and copies the value because a later
// setenv may overwrite what getenv points to.
std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void MakeDir(const std::string& path) {
  // An existing folder is accepted; the chmod below then sets the mode whatever the umask or an
  // earlier creator left.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("testkit: mkdir " + path + ": " + std::strerror(errno));
  }
  ::chmod(path.c_str(), 0700);
}

// Makes every folder under `root` writable again so a test that locked one does not
// leave the tree behind.
void Unlock(const fs::path& root) {
  std::error_code ec;
  // The root comes first, since the iterator below could not list it while it is locked.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A folder gets its permissions here, before the increment that descends into it. Links are
    // skipped because permissions() follows them and could change a folder outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
}

}  // namespace

// ---- ScopedEnv ----

void ScopedEnv::Set(const char* name, std::optional<std::string> value) {
  // Each call saves the value it replaces, even for a name set before. With A=1, setting 2 and
  // then 3 saves 1 and 2; undoing from the newest gives 2, then 1.
  saved_.emplace_back(name, GetEnv(name));
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

// ---- TempHome ----

TempHome::TempHome() {
  std::string base = "/tmp";
  // A relative or empty TMPDIR is ignored, so the root is an absolute path. A second home made
  // while this one lives lands in this one's tmp folder.
  if (auto t = GetEnv("TMPDIR"); t && !t->empty() && t->front() == '/') base = *t;
  std::string tmpl = base + "/quarn-home-XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards tmpl holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("testkit: mkdtemp: " + std::string(std::strerror(errno)));
  }
  root_ = tmpl;
  ::chmod(root_.c_str(), 0700);
  MakeDir(ConfigDir());
  MakeDir(CacheDir());
  MakeDir(RuntimeDir());
  MakeDir(TmpDir());
  // mkdir makes one level only, so the parent must come before share and state.
  MakeDir(root_ + "/.local");
  MakeDir(root_ + "/.local/share");
  MakeDir(root_ + "/.local/state");
  const std::pair<const char*, std::string> vars[] = {
      {"HOME", root_},
      {"XDG_CONFIG_HOME", ConfigDir()},
      {"XDG_CACHE_HOME", CacheDir()},
      {"XDG_DATA_HOME", root_ + "/.local/share"},
      {"XDG_STATE_HOME", root_ + "/.local/state"},
      {"XDG_RUNTIME_DIR", RuntimeDir()},
      {"TMPDIR", TmpDir()},
  };
  for (const auto& [name, value] : vars) env_.Set(name, value);
  old_umask_ = ::umask(022);
}

TempHome::~TempHome() {
  ::umask(old_umask_);
  std::error_code ec;
  // A folder the test locked makes the first removal fail, so the tree is unlocked and removed
  // once more. Errors go to ec because a destructor must not throw. The variables are restored
  // after this body, when env_ is destroyed.
  if (fs::remove_all(root_, ec) == static_cast<std::uintmax_t>(-1) || ec) {
    Unlock(root_);
    fs::remove_all(root_, ec);
  }
}

std::string TempHome::ConfigDir() const { return root_ + "/.config"; }
std::string TempHome::CacheDir() const { return root_ + "/.cache"; }
std::string TempHome::RuntimeDir() const { return root_ + "/run"; }
std::string TempHome::TmpDir() const { return root_ + "/tmp"; }

std::string TempHome::Write(const std::string& relative, const std::string& content) const {
  // `relative` must not start with a slash: joining an absolute path would replace the root.
  fs::path path = fs::path(root_) / relative;
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so the check after it also sees a write that fails only then.
  f.close();
  if (!f) throw std::runtime_error("testkit: write " + path.string());
  return path.string();
}

// ---- RunCommand ----

namespace {

struct Pipe {
  int r = -1, w = -1;
  bool Open() {
    int p[2];
    // Close-on-exec drops the child's spare copies at exec, while the ones dup2 puts on 0, 1 and 2
    // stay open because dup2 clears the flag.
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r = p[0];
    w = p[1];
    return true;
  }
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    Close(r);
    Close(w);
  }
};

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::string& input, const std::vector<std::string>& extra_env) {
  CommandResult result;
  if (argv.empty()) return result;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    std::string name = kv.substr(0, kv.find('='));
    bool replaced = false;
    // An addition replaces the inherited variable of the same name: with "LANG=C" given, an
    // inherited "LANG=en_US" is left out, so the child does not get two.
    for (const auto& x : extra_env) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env.push_back(std::move(kv));
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<std::string> args = argv;
  std::vector<char*> cargs, cenv;
  // The pointers are taken once the vectors are complete, as growth could move the strings. This
  // is done before the fork so that the child need not allocate, which could hang on a lock
  // another thread held.
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // `status` tells a failed exec from a program's own exit: the child writes errno there on
  // failure, while a successful exec closes the pipe with nothing in it.
  Pipe in, out, err, status;
  if (!in.Open() || !out.Open() || !err.Open() || !status.Open()) {
    result.exit_code = -1000;
    return result;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    result.exit_code = -1000;
    return result;
  }
  if (pid == 0) {
    // A blocked signal mask survives exec, so the child clears it to start like a program run from
    // a shell.
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in.r, 0);
    ::dup2(out.w, 1);
    ::dup2(err.w, 2);
    ::execvpe(cargs[0], cargs.data(), cenv.data());
    int e = errno;
    [[maybe_unused]] ssize_t n = ::write(status.w, &e, sizeof e);
    ::_exit(127);
  }
  // The parent must let go of the child's ends: while it held a write end, reading that pipe would
  // never reach its end.
  Pipe::Close(in.r);
  Pipe::Close(out.w);
  Pipe::Close(err.w);
  Pipe::Close(status.w);

  // stdin is fed from its own thread with SIGPIPE blocked there, so a child that exits
  // early cannot kill the test; `stop` ends it when the child is gone.
  std::atomic<bool> stop{false};
  ::fcntl(in.w, F_SETFL, ::fcntl(in.w, F_GETFL) | O_NONBLOCK);
  std::thread feeder([fd = in.w, &input, &stop] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    size_t done = 0;
    while (done < input.size() && !stop.load()) {
      // A write may take only part of the input, so `done` advances by what was taken. Once the
      // child has closed its stdin the write fails with EPIPE and the loop ends.
      ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        // The 50 ms limit brings the thread back to look at `stop` even when the pipe stays full.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
      } else {
        break;
      }
    }
    ::close(fd);
  });
  // The feeder now owns the descriptor and closes it, which gives the child end of input; -1 keeps
  // the Pipe destructor from closing it again.
  in.w = -1;

  auto deadline = std::chrono::steady_clock::now() + timeout;
  int fds[2] = {out.r, err.r};
  std::string* into[2] = {&result.out, &result.err};
  char buf[65536];
  bool killed = false;
  // Both outputs are read in one loop, because a child that fills one pipe while the parent waits
  // on the other would block.
  while (fds[0] >= 0 || fds[1] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // poll skips a negative descriptor and leaves its revents at 0, so an output that has ended
    // costs nothing here.
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || p[i].revents == 0) continue;
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i] = -1;  // closed by the Pipe destructor
      }
    }
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Only after the child is reaped, so that input is still fed for as long as it runs.
  stop.store(true);
  feeder.join();
  int exec_errno = 0;
  // Gives 0 bytes when the exec worked, and a whole int when it did not.
  if (::read(status.r, &exec_errno, sizeof exec_errno) == sizeof exec_errno) {
    result.exit_code = -1000;
    result.err += std::string("exec: ") + std::strerror(exec_errno);
    return result;
  }
  result.timed_out = killed;
  // An exit with 3 gives 3; a death by SIGKILL, signal 9, gives -9.
  if (WIFEXITED(st)) {
    result.exit_code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    result.exit_code = -WTERMSIG(st);
  }
  return result;
}

// ---- Background ----

Background::Background(const std::vector<std::string>& argv, const std::string& out,
                       const std::string& err) {
  if (argv.empty()) return;
  std::vector<std::string> a = argv;
  std::vector<char*> args;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  auto open = [](posix_spawn_file_actions_t* fa, int fd, const std::string& path) {
    if (path.empty()) {
      posix_spawn_file_actions_addopen(fa, fd, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(fa, fd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
  };
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  open(&fa, 1, out);
  // Opening the same file twice would give two offsets that overwrite each other; a duplicate
  // shares one. Actions run in the order added, so 1 is already open.
  if (err == out) {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    open(&fa, 2, err);
  }
  // On failure the value left in pid_ is unspecified, so it is set to -1, which Started and
  // Running read as not started.
  if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Background::~Background() { Stop(SIGKILL); }

void Background::Signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> Background::Wait(std::chrono::milliseconds limit) {
  int st = 0;
  if (!Eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, limit)) {
    return std::nullopt;
  }
  // waitpid has collected the process, so its pid may be reused; the flag keeps Stop from
  // signalling it.
  ended_ = true;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

bool Background::Ended() {
  // The exit status is dropped here; a caller that needs it uses Wait instead.
  if (Running() && ::waitpid(pid_, nullptr, WNOHANG) == pid_) ended_ = true;
  return ended_;
}

void Background::Stop(int sig) {
  if (!Running()) return;
  ::kill(pid_, sig);
  ::waitpid(pid_, nullptr, 0);
  ended_ = true;
}

// ---- Receive ----

std::string Receive(int fd, std::chrono::milliseconds within,
                    const std::function<bool(std::string_view)>& enough) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + within;
  char buf[4096];
  // The predicate is asked before the first read too, so one that accepts an empty string returns
  // at once. On a timeout or error, what came so far is returned.
  while (!enough || !enough(out)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string QuarnBinary() { return QUARN_BINARY; }

std::string GuiRunner() { return QUARN_GUI_RUNNER; }

bool CanUseNamespaces(std::string* why) {
  auto no = [why](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  if (::geteuid() != 0) return no("needs root");
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return no("/dev/net/tun is missing");
  pid_t pid = ::fork();
  if (pid < 0) return no("fork failed");
  // The attempt is made in a child so that the test process keeps its own network; _exit skips the
  // exit handlers and buffers inherited from the parent.
  if (pid == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return no("cannot create a network namespace");
  if (why) why->clear();
  return true;
}

long PacketsIn(std::string_view nft_output) {
  // strtol needs the terminating null that a view may lack. "packets " is 8 characters long, so
  // "counter packets 12 bytes 840" is read from the 1 and gives 12.
  const std::string text(nft_output);
  const auto at = text.find("packets ");
  return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + 8, nullptr, 10);
}

bool RefusesConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A connect that succeeds is closed at once, so a listener sees one short connection.
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  ::close(fd);
  return refused;
}

int ThreadsInProcess(std::string_view name_prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    // Without a prefix the entry itself counts and no name is read. Linux keeps at most 15
    // characters of a thread name, so a longer prefix matches nothing.
    if (name_prefix.empty()) {
      ++n;
      continue;
    }
    // A thread that ended meanwhile has no name left to read.
    std::ifstream comm(e.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with(name_prefix)) ++n;
  }
  return n;
}

pid_t ThreadID() { return ::gettid(); }

bool UntilAsleep(pid_t tid, std::chrono::milliseconds limit) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  // The state follows the name, which is in parentheses and may hold any character.
  enum class Seen { Asleep, Running, Gone };
  auto look = [&path] {
    std::ifstream in(path);
    std::string stat;
    if (!std::getline(in, stat)) return Seen::Gone;
    // The last parenthesis ends the name even if the name holds one: in "12 (a) b) S 1" the state
    // is two characters after it, S.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return Seen::Gone;
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X') return Seen::Gone;
    return state == 'S' || state == 'D' ? Seen::Asleep : Seen::Running;
  };
  Seen seen = Seen::Running;
  // A thread that is gone ends the wait early, as it can no longer fall asleep; `seen` keeps which
  // of the two ended it. After a timeout it is still Running, so the result is false.
  Eventually([&] { return (seen = look()) != Seen::Running; }, limit);
  return seen == Seen::Asleep;
}

}  // namespace quarn::testkit
