/*
 * Runs real programs, mostly small shell scripts, to check the process runner, and then checks the
 * test kit's own helpers. The first group covers captured output, the errors for bad exits and
 * missing programs, time limits and cancelling, and what a child inherits. The second covers
 * running commands, the temporary home and the GUI runner. Some tests change state shared by the
 * whole process, such as environment variables, a signal disposition or an open descriptor, and
 * put it back before they end.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "kit/kit.hpp"

namespace quarn::core {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Builds options that keep capturing on. nullopt as input means /dev/null, while an empty string
// would mean an empty pipe.
RunOptions Opts(std::optional<std::string> input, std::optional<milliseconds> timeout = {},
                std::vector<std::string> env = {}) {
  RunOptions o;
  o.input = std::move(input);
  o.timeout = timeout;
  o.env = std::move(env);
  return o;
}

TEST(Run, CapturesOutputAndPassesEnvironment) {
  // After the script, "sh" becomes $0 and "a b" becomes $1. Coming back with its blank intact
  // shows that arguments are passed one by one and not split again.
  auto r =
      core::Run(Context::Background(),
                {"sh", "-c", "echo out:$QUARN_X; echo err >&2; printf '%s' \"$1\"", "sh", "a b"},
                Opts(std::nullopt, std::nullopt, {"QUARN_X=1"}));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "out:1\na b");
  EXPECT_EQ(r->err, "err\n");

  // Without capture the child writes to this process's own streams.
  RunOptions pass;
  pass.capture = false;
  r = core::Run(Context::Background(), {"sh", "-c", "exit 0"}, pass);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Nothing is captured, so the result's text stays empty even on success.
  EXPECT_EQ(r->out, "");
  auto fail = core::Run(Context::Background(), {"sh", "-c", "exit 2"}, pass);
  ASSERT_FALSE(fail.has_value());
  EXPECT_TRUE(fail.error().Is(kExitStatus));
}

TEST(Run, NonZeroExitIsAnErrorWithTheDetails) {
  const std::vector<std::string> argv = {"sh", "-c", "echo o; echo e >&2; exit 3"};
  auto r = core::Run(Context::Background(), argv);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kExitStatus));
  EXPECT_EQ(r.error().Text(), "exit status 3");
  const ExitError* ee = r.error().As<ExitError>();
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->exit_code, 3);
  EXPECT_EQ(ee->out, "o\n");
  EXPECT_EQ(ee->err, "e\n");
  // Wrapping keeps both the identity and the details reachable.
  Error wrapped = Error::Wrap("killswitch", r.error());
  EXPECT_TRUE(wrapped.Is(kExitStatus));
  ASSERT_NE(wrapped.As<ExitError>(), nullptr);

  // The same command through RunAny is a result and not an error, with the same code and output.
  auto any = RunAny(Context::Background(), argv);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->exit_code, 3);
  EXPECT_EQ(any->out, "o\n");

  // $$ is the shell's own pid, so the shell dies by the signal instead of exiting with a status.
  // The code is then the negated signal number.
  auto sig = core::Run(Context::Background(), {"sh", "-c", "kill -TERM $$"});
  ASSERT_FALSE(sig.has_value());
  EXPECT_TRUE(sig.error().Is(kExitStatus));
  EXPECT_EQ(sig.error().Text(), "signal: terminated");
  ASSERT_NE(sig.error().As<ExitError>(), nullptr);
  EXPECT_EQ(sig.error().As<ExitError>()->exit_code, -SIGTERM);
}

// The error is the exit alone, whatever ran: a refused prompt reads "exit status 126".
TEST(Run, ExitTextNamesNoProgram) {
  struct Case {
    std::vector<std::string> argv;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{"sh", "-c", "exit 126"}, "exit status 126"},
      {{"/bin/sh", "-c", "exit 127"}, "exit status 127"},
      {{"sh", "-c", "kill -KILL $$"}, "signal: killed"},
  };
  for (const Case& c : cases) {
    auto r = core::Run(Context::Background(), c.argv);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST(Run, MissingProgram) {
  auto r = core::Run(Context::Background(), {"quarn-no-such-program"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kNotExecutable));
  EXPECT_EQ(r.error().Text(),
            "exec: \"quarn-no-such-program\": executable file not found in $PATH");
  // A name with a slash skips the PATH search and takes the other branch for its message, but it
  // must match the same sentinel.
  r = core::Run(Context::Background(), {"/nonexistent/quarn-x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kNotExecutable));
  EXPECT_FALSE(r.error().Is(kExitStatus));
}

// Start returns once the child runs; one that cannot run is its error, not a child that fails.
TEST(Run, StartReportsAProgramThatCannotRun) {
  testkit::TempHome home;
  // The file exists and is executable, so LookPath accepts it; it is the missing interpreter that
  // makes the exec fail. posix_spawn hands that error back, which is why Start can report it.
  const std::string broken = home.Write("broken", "#!/nonexistent/sh\n");
  ASSERT_EQ(::chmod(broken.c_str(), 0755), 0);
  auto bad = core::Start({broken});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "exec: \"" + broken + "\": No such file or directory");
  EXPECT_TRUE(core::Start({"quarn-no-such-program"}).error().Is(kNotExecutable));

  auto ok = core::Start({"sh", "-c", "exit 7"});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  int status = 0;
  // Start does not wait for its child, so the test reaps it here and reads the status itself.
  ASSERT_EQ(::waitpid(*ok, &status, 0), *ok);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

TEST(Run, LookPath) {
  // The folder depends on the PATH of the machine, so just the shape of the result is checked.
  std::string sh = LookPath("sh");
  EXPECT_TRUE(sh.starts_with("/")) << sh;
  EXPECT_TRUE(sh.ends_with("/sh")) << sh;
  EXPECT_EQ(LookPath("/bin/sh"), "/bin/sh");
  EXPECT_EQ(LookPath("/etc/passwd"), "");  // not executable
  EXPECT_EQ(LookPath("/etc"), "");         // a folder
  EXPECT_EQ(LookPath("quarn-no-such-program"), "");
  EXPECT_EQ(LookPath(""), "");
}

// Three ways to end a run early must each kill the shell promptly and report their own reason: the
// timeout option, the context's deadline and a cancel from another thread.
TEST(Run, KilledWhenTheTimeOrContextEnds) {
  struct Case {
    const char* name;
    std::optional<milliseconds> timeout;
    std::optional<milliseconds> ctx_timeout;
    bool cancel;
    const Sentinel* want;
  };
  const Case cases[] = {
      {"timeout option", milliseconds(500), std::nullopt, false, &kDeadlineExceeded},
      {"context deadline", std::nullopt, milliseconds(500), false, &kDeadlineExceeded},
      {"cancel", std::nullopt, std::nullopt, true, &kCanceled},
  };
  testkit::TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The background job keeps the output pipes open after the shell is killed, for a
    // minute or until this loop closes the FIFO it reads: the runner must not wait for it.
    const std::string fifo = home.Root() + "/hold";
    const std::string started = home.Root() + "/started";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for both reading and writing does not wait for a partner on Linux, and it
    // makes this process a writer, so the job's cat sees no end until `hold` is closed. O_CLOEXEC
    // keeps the child from becoming a writer too.
    const int hold = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(hold, 0);
    Context ctx = c.ctx_timeout ? Context::Background().WithTimeout(*c.ctx_timeout)
                                : Context::Background().WithCancel();
    std::jthread canceller;
    if (c.cancel) {
      // Waits for the marker file that the script creates, so the cancel comes while the shell is
      // running and not before it starts.
      canceller = std::jthread([ctx, started] {
        (void)testkit::Eventually([&] { return ::access(started.c_str(), F_OK) == 0; },
                                  std::chrono::seconds(30));
        ctx.Cancel();
      });
    }
    auto start = Clock::now();
    // The script puts a cat on the FIFO in the background, creates the marker file and sleeps. The
    // cat inherits stdout and stderr, so those pipes stay open after the shell is killed.
    auto r = core::Run(
        ctx, {"sh", "-c", "timeout 60 cat \"$1\" & : >\"$2\"; sleep 30", "sh", fifo, started},
        Opts(std::nullopt, c.timeout));
    auto took = Clock::now() - start;
    ::close(hold);  // the job reads the end of the FIFO and goes
    ::unlink(fifo.c_str());
    ::unlink(started.c_str());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Text();
    // The shell does die by SIGKILL, but the caller must see why it was stopped and not a plain
    // "signal: killed".
    EXPECT_FALSE(r.error().Is(kExitStatus));
    EXPECT_TRUE(r.error().Text().starts_with("sh: ")) << r.error().Text();
    if (!c.cancel) {
      // Slightly under the 500 ms limit, to leave room for timing differences.
      EXPECT_GE(took, milliseconds(450));
    }
    // Well under the 30 s sleep and the 60 s job, so a runner that waited for either would fail
    // here.
    EXPECT_LT(took, std::chrono::seconds(15));
  }
}

// A child inherits blocked signals and, through exec, ignored ones. The test sets up both and
// reads what a child really starts with from its /proc/self/status.
TEST(Run, ChildStartsWithAnEmptySignalMaskAndDefaultDispositions) {
  struct sigaction ignore {
  }, old_int{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old_int), 0);
  std::string out;
  std::string error;
  // The signal mask belongs to a thread, so the blocking is done in one that ends here and the
  // test's own mask stays as it was. The SIGUSR2 disposition belongs to the process and is
  // restored after the join.
  std::thread t([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto r =
        core::Run(Context::Background(), {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
    if (r) {
      out = r->out;
    } else {
      error = r.error().Text();
    }
  });
  t.join();
  sigaction(SIGUSR2, &old_int, nullptr);
  ASSERT_EQ(error, "");
  // Reads the 16 hex digits after "Name:" and a tab. A missing field gives all ones, so the checks
  // below fail instead of passing on a zero.
  auto field = [&](const std::string& name) -> uint64_t {
    size_t at = out.find(name + ":\t");
    if (at == std::string::npos) return ~uint64_t{0};
    return std::stoull(out.substr(at + name.size() + 2, 16), nullptr, 16);
  };
  // Signal n is bit n - 1 in these masks. An ignored SIGUSR2 (12) would show as 0x800, and the
  // 0x180000000 masked out below is bits 31 and 32, for signals 32 and 33.
  EXPECT_EQ(field("SigBlk"), 0u) << out;
  // glibc keeps its two internal real-time signals (32, 33) ignored in a spawned child;
  // every other signal, SIGUSR2 included, is back to its default.
  EXPECT_EQ(field("SigIgn") & ~uint64_t{0x180000000}, 0u) << out;
}

TEST(Run, Stdin) {
  auto r = core::Run(Context::Background(), {"cat"}, Opts("hello\nworld"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->out, "hello\nworld");

  // More than any pipe holds, in both directions at once.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  // cat stops reading once its output pipe is full, so a runner that wrote the whole 3 MiB before
  // reading would hang. The timeout turns such a hang into a failure.
  r = core::Run(Context::Background(), {"cat"}, Opts(big, milliseconds(20000)));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 3 MiB of text.
  EXPECT_TRUE(r->out == big) << r->out.size();

  // A child that never reads its input must not take this process down with SIGPIPE.
  r = core::Run(Context::Background(), {"true"}, Opts(big, milliseconds(20000)));
  // The input that could not be written is dropped without an error, and the child's exit status
  // of 0 decides.
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  // Without input, stdin is /dev/null (a read ends at once instead of hanging).
  r = core::Run(Context::Background(), {"cat"}, Opts(std::nullopt, milliseconds(5000)));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->out, "");
}

TEST(Run, ChildGetsOnlyTheStandardDescriptors) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int leaked = ::dup2(fd, 77);  // a copy without O_CLOEXEC, as careless code makes
  ::close(fd);
  ASSERT_EQ(leaked, 77);
  auto r = core::Run(Context::Background(),
                     {"sh", "-c", "for f in /proc/$$/fd/*; do echo ${f##*/}; done"});
  ::close(leaked);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->out.find(std::to_string(leaked) + "\n"), std::string::npos) << r->out;
}

TEST(TestKit, RunCommand) {
  auto r = testkit::RunCommand({"sh", "-c", "cat; echo e >&2; exit 4"}, std::chrono::seconds(10),
                               "in", {"QUARN_Y=2"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "in");
  EXPECT_EQ(r.err, "e\n");
  EXPECT_FALSE(r.timed_out);
  // A command stopped at its limit carries both signs: the timed_out flag and the code of the
  // SIGKILL that ended it.
  r = testkit::RunCommand({"sleep", "10"}, milliseconds(200));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -SIGKILL);
  r = testkit::RunCommand({"quarn-no-such-program"});
  // -1000 lies outside both exit statuses and negated signal numbers, so a program that never
  // started cannot be mistaken for one that failed.
  EXPECT_EQ(r.exit_code, -1000);
}

TEST(TestKit, TempHomeSetsAndRestoresTheEnvironment) {
  const char* vars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"};
  // nullopt keeps "unset" apart from "set but empty", so the comparison at the end notices a
  // variable restored the wrong way.
  std::vector<std::optional<std::string>> before;
  for (const char* v : vars) {
    const char* x = std::getenv(v);
    before.push_back(x ? std::optional<std::string>(x) : std::nullopt);
  }
  std::string root;
  {
    testkit::TempHome home;
    root = home.Root();
    EXPECT_EQ(std::getenv("HOME"), root);
    EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), home.ConfigDir());
    EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), home.RuntimeDir());
    EXPECT_EQ(std::getenv("TMPDIR"), home.TmpDir());
    for (const std::string& dir : {home.ConfigDir(), home.CacheDir(), home.RuntimeDir()}) {
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    std::string f = home.Write("a/b/c.txt", "hi");
    EXPECT_EQ(f, root + "/a/b/c.txt");
    ::chmod((root + "/a").c_str(), 0);  // a locked folder must not survive the home
  }
  // access fails once the folder is gone, including the subfolder that was left without
  // permissions.
  EXPECT_NE(::access(root.c_str(), F_OK), 0);
  for (size_t i = 0; i < std::size(vars); ++i) {
    const char* x = std::getenv(vars[i]);
    EXPECT_EQ(x ? std::optional<std::string>(x) : std::nullopt, before[i]) << vars[i];
  }
}

TEST(TestKit, GuiRunnerGivesADisplayAndABusAndKeepsTheStatus) {
  // A failed `test` would make the shell exit with 1, so 7 shows both that the two variables were
  // set and that the runner passed the status on.
  auto r = testkit::RunCommand(
      {testkit::GuiRunner(), "sh", "-c",
       "test -n \"$DISPLAY\" && test -n \"$DBUS_SESSION_BUS_ADDRESS\" && exit 7"},
      std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 7) << r.err;
}

// The real X server can miss a TERM that lands just before it waits; a stand-in that
// misses the first one, or every one, must still be gone when the runner returns.
TEST(TestKit, GuiRunnerStopsAnXServerThatMissesItsTerm) {
  struct Case {
    const char* name;
    const char* trap;
  };
  // The first trap counts: after one TERM n is 1 and the script goes on, after the second n is 2
  // and it exits. The other trap ignores TERM completely, so only a stronger signal ends that
  // script.
  const Case cases[] = {
      {"misses the first", R"(n=0; trap 'n=$((n + 1)); [ "$n" -lt 2 ] || exit 0' TERM)"},
      {"ignores every one", "trap '' TERM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempHome home;
    const std::string pidFile = home.Root() + "/xvfb.pid";
    const std::string xvfb =
        home.Write("bin/Xvfb", std::string("#!/bin/sh\n") + c.trap + "\necho $$ >'" + pidFile +
                                   "'\necho 99 >&3\nwhile :; do sleep 0.05; done\n");
    ASSERT_EQ(::chmod(xvfb.c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    auto r =
        testkit::RunCommand({testkit::GuiRunner(), "sh", "-c", "exit 7"}, std::chrono::seconds(60),
                            "", {"PATH=" + home.Root() + "/bin:" + (path ? path : "/usr/bin")});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 7) << r.err;
    std::ifstream in(pidFile);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    // Signal 0 delivers nothing and only asks whether the pid exists. An unreaped zombie still
    // exists, so the server must have been waited for as well as stopped.
    EXPECT_NE(::kill(pid, 0), 0) << "the X server is still there";
  }
}

}  // namespace
}  // namespace quarn::core
