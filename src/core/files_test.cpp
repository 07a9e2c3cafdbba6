/*
 * Runs the file helpers and the path helpers against the real system. Each file test gets a folder
 * of its own under /tmp from the fixture, plants files, links, FIFOs or modes there, calls the
 * helpers and then checks contents, mode bits, error texts and leftover temp files. Two tests fork
 * a child: one to live under a file-size limit, the other to hold a lock until it is killed. Tests
 * that need something owned by another user are skipped unless run as root. The path tests need no
 * folder: they vary environment variables or compare joined and split strings.
 */
#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "kit/kit.hpp"

namespace quarn::core {
namespace {

namespace fs = std::filesystem;

// Gives every test a fresh folder and a known umask. A test may change the umask freely, because
// TearDown puts the saved one back.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quarn-files-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // umask returns the previous mask, which TearDown needs. Under 022 modes such as 0640 and 0644
    // come out unchanged, so the tests can compare them exactly.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    // The error_code overloads keep a failed cleanup from throwing. The owner's bits are set
    // first, so the folder can be emptied even if its mode was changed.
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Uses lstat, so for a link it reports the link and not its target. The mask keeps the
  // permission, set-id and sticky bits and drops the file type.
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Names in `d` that look like our temp files.
  static std::vector<std::string> Leftovers(const std::string& d) {
    std::vector<std::string> out;
    // Looks at the direct children of `d` only; temp files in a subfolder are not found.
    for (const auto& e : fs::directory_iterator(d)) {
      std::string name = e.path().filename();
      if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) out.push_back(name);
    }
    return out;
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, ReadMissingMatchesNotFound) {
  auto r = ReadFile(Path("none"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kNotFound));
  // The whole text is compared, so the operation, the path and the lower-case reason are all part
  // of what callers can rely on.
  EXPECT_EQ(r.error().Text(), "open " + Path("none") + ": no such file or directory");
  EXPECT_EQ(ReadFileOrEmpty(Path("none")), "");
  // A folder is unreadable but not "not found".
  auto d = ReadFile(dir_);
  ASSERT_FALSE(d.has_value());
  EXPECT_FALSE(d.error().Is(kNotFound));
  // Opening a folder for reading succeeds and only the read fails, so the text starts with "read"
  // and not with "open".
  EXPECT_EQ(d.error().Text(), "read " + dir_ + ": is a directory");
  EXPECT_EQ(ReadFileOrEmpty(dir_), "");
}

TEST_F(FilesTest, WriteFileModeAppliesModeOnlyOnCreation) {
  std::string p = Path("f");
  ASSERT_TRUE(WriteFileMode(p, "first long text", 0640).has_value());
  EXPECT_EQ(ModeOf(p), 0640u);
  // Asks for a mode other than the file's own, so a chmod of an existing file would show in the
  // next check.
  ASSERT_TRUE(WriteFileMode(p, "second", 0600).has_value());
  EXPECT_EQ(ModeOf(p), 0640u);
  EXPECT_EQ(ReadFileOrEmpty(p), "second");  // truncated
  ::umask(077);
  ASSERT_TRUE(WriteFileMode(Path("g"), "", 0644).has_value());
  EXPECT_EQ(ModeOf(Path("g")), 0600u);  // umask applies
  // Parent folders are not created here, and a missing parent matches kNotFound just as a missing
  // file does.
  auto missing = WriteFileMode(Path("no/such/f"), "x", 0600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kNotFound));
}

TEST_F(FilesTest, MkdirAllAndRemoveIfExists) {
  std::string deep = Path("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0700).has_value());
  EXPECT_EQ(ModeOf(Path("a")), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  // Makes the folder differ from the 0700 asked for next; otherwise the check that modes are kept
  // would prove nothing.
  ASSERT_EQ(::chmod(deep.c_str(), 0755), 0);
  ASSERT_TRUE(MkdirAll(deep + "/", 0700).has_value());
  EXPECT_EQ(ModeOf(deep), 0755u);  // existing folders keep their mode
  ASSERT_TRUE(WriteFileMode(Path("file"), "x", 0600).has_value());
  // A plain file stands where a parent folder is needed, so no folder can be made below it.
  auto blocked = MkdirAll(Path("file/sub"), 0700);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().Text().find("not a directory"), std::string::npos);

  EXPECT_TRUE(Exists(Path("file")));
  EXPECT_TRUE(RemoveIfExists(Path("file")).has_value());
  EXPECT_FALSE(Exists(Path("file")));
  EXPECT_TRUE(RemoveIfExists(Path("file")).has_value());  // missing is success
  auto full = RemoveIfExists(Path("a"));                  // a folder with content
  ASSERT_FALSE(full.has_value());
  // Only the start is compared, so the test does not depend on which reason the system gives for a
  // folder that is not empty.
  EXPECT_TRUE(full.error().Text().starts_with("remove " + Path("a") + ": "));
}

TEST_F(FilesTest, AtomicReplaceWritesWithModeAndReplaces) {
  std::string p = Path("tunnels.json");
  ASSERT_TRUE(AtomicReplace(p, "old").has_value());
  EXPECT_EQ(ReadFileOrEmpty(p), "old");
  EXPECT_EQ(ModeOf(p), 0600u);
  // The file already exists with 0600 and must end up as 0644: unlike WriteFileMode, a replace
  // applies the mode each time.
  ASSERT_TRUE(AtomicReplace(p, "new", 0644).has_value());
  EXPECT_EQ(ReadFileOrEmpty(p), "new");
  EXPECT_EQ(ModeOf(p), 0644u);
  // The mode is set exactly, whatever the umask.
  ::umask(077);
  ASSERT_TRUE(AtomicReplace(p, "again", 0644).has_value());
  // A mode that went through the umask would be 0644 & ~077 = 0600 here.
  EXPECT_EQ(ModeOf(p), 0644u);
  EXPECT_TRUE(Leftovers(dir_).empty());
}

TEST_F(FilesTest, AtomicReplaceFailuresLeaveOldDataAndNoTemp) {
  // The target is a folder with content: the final rename fails even for root.
  std::string target = Path("store");
  ASSERT_TRUE(MkdirAll(target, 0700).has_value());
  ASSERT_TRUE(WriteFileMode(target + "/keep", "kept", 0600).has_value());
  auto r = AtomicReplace(target, "replacement");
  ASSERT_FALSE(r.has_value());
  // The random suffix is not known, so the text is compared up to it. The rename comes after the
  // temp file is written, so this error also shows that there was a temp file to remove.
  EXPECT_TRUE(r.error().Text().starts_with("rename " + dir_ + "/.store.tmp-")) << r.error().Text();
  EXPECT_EQ(ReadFileOrEmpty(target + "/keep"), "kept");
  EXPECT_TRUE(Leftovers(dir_).empty());

  // The folder is missing.
  auto missing = AtomicReplace(Path("gone/file"), "x");
  ASSERT_FALSE(missing.has_value());
  // No temp file was made, so the text shows the name pattern with "*" in place of the suffix.
  EXPECT_EQ(missing.error().Text(),
            "createtemp " + Path("gone") + "/.file.tmp-*: no such file or directory");
}

TEST_F(FilesTest, AtomicReplaceWriteFailureKeepsOldFileWhole) {
  // A file-size limit makes the write itself fail (EFBIG), for root as well. Run in a
  // child so the limit cannot touch the test runner's own output.
  std::string p = Path("profiles.json");
  const std::string old_text = "[{\"id\":\"acct:1\"}]";
  ASSERT_TRUE(AtomicReplace(p, old_text).has_value());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit lies between the two sizes: the old text is far below 4096 bytes and the 100000
    // new ones are far above. SIGXFSZ has to be ignored first, since by default it kills the
    // process before write can return EFBIG.
    struct rlimit lim {
      4096, 4096
    };
    // Each exit code names what went wrong: 2 for the limit, 3 for a replace that succeeded, 4 for
    // an error from another step. _exit leaves at once, so the child does not run the test
    // runner's exit work.
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(2);
    auto r = AtomicReplace(p, std::string(100000, 'x'));
    if (r.has_value()) ::_exit(3);
    if (r.error().Text().find("write ") != 0) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  // The child must have ended before the files are checked, or the checks would race with its
  // replace.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFileOrEmpty(p), old_text);
  EXPECT_TRUE(Leftovers(dir_).empty());
}

// What a killed replace left is swept by the next replace of that file, or by a sweep
// when its store opens; a live writer's file, other names, links and, outside a folder
// of ours, the unnamed temps of older versions are left alone.
TEST_F(FilesTest, StaleTempsOfKilledWritersAreSwept) {
  // The folders differ in one point each: "quarn" has the right name and is private, "other" is
  // private but has another name, and "shared" is open to all users.
  ASSERT_TRUE(MkdirAll(Path("quarn"), 0700).has_value());
  ASSERT_TRUE(MkdirAll(Path("other"), 0700).has_value());
  const std::string p = Path("quarn/tunnels.json");
  ASSERT_TRUE(AtomicReplace(p, "old").has_value());
  const std::string shared = Path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // mkdir's mode passes through the umask, so chmod is needed to get the write bits for others and
  // the sticky bit.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  // Writes a file and moves its access and modification times back by `age_seconds`, so the test
  // need not wait for a file to grow old.
  auto plant = [](const std::string& path, int age_seconds) {
    ASSERT_TRUE(WriteFileMode(path, "private key", 0600).has_value());
    const timespec when[2] = {{::time(nullptr) - age_seconds, 0},
                              {::time(nullptr) - age_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), when, 0), 0);
  };
  // One planted file and its expected fate. Names are relative to the test's folder. A suffix of
  // six characters fits the temp pattern; "toolong1" has eight, so that file stays, and so does
  // the one whose name lacks the leading dot.
  struct Case {
    std::string name;
    int age_seconds;
    bool swept;
  } cases[] = {
      {"quarn/.tunnels.json.tmp-Ab12Cd", 0, true},  // killed just now: no writer holds it
      {"quarn/.tmp-Old123", 120, true},             // an older version's, a minute old
      {"quarn/.tmp-New123", 0, false},              // an older version's, maybe still writing
      {"quarn/.session.tmp-Xy12Zz", 0, false},      // another file's: its own store sweeps it
      {"quarn/.tunnels.json.tmp-toolong1", 0, false},
      {"quarn/tunnels.json.tmp-Ab12Cd", 0, false},
      {"shared/.tunnels.json.tmp-Ab12Cd", 0, true},
      {"shared/.tmp-Old123", 120, false},  // a shared folder: could be anyone's
      {"other/.tmp-Old123", 120, false},   // not a folder of ours (a system one, say)
  };
  for (const Case& c : cases) plant(Path(c.name), c.age_seconds);
  // An ASSERT inside the lambda returns from the lambda only, so the test itself has to stop here
  // if planting failed.
  if (HasFatalFailure()) return;
  const std::string victim = Path("victim");
  ASSERT_TRUE(WriteFileMode(victim, "precious", 0600).has_value());
  // The link's name fits the pattern in full, so what keeps it is that it is not a regular file.
  ASSERT_EQ(::symlink(victim.c_str(), Path("quarn/.tunnels.json.tmp-LnLnLn").c_str()), 0);

  // A live writer, in a child that holds its temp file locked until it is killed.
  const std::string live = Path("quarn/.tunnels.json.tmp-Live01");
  // The pipe makes the parent wait until the child holds its lock. Without it the sweep could run
  // before the file exists, or between its creation and the lock.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(live.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    // An flock lock goes with the open file, so it lasts while the child keeps `fd` open and ends
    // with the child.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, "half", 4) != 4) ::_exit(2);
    if (::write(ready[1], "l", 1) != 1) ::_exit(3);
    // pause returns after a handled signal, hence the loop. The child must never get back into the
    // test's code.
    for (;;) ::pause();
  }
  char got = 0;
  // Blocks until the child's byte arrives; by then the file is locked and partly written.
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);

  // The replace sweeps the folder "quarn" as part of its work. The other two folders see no
  // replace, so they are swept directly.
  ASSERT_TRUE(AtomicReplace(p, "new").has_value());
  RemoveStaleTemps(core::JoinPath(shared, "tunnels.json"));
  RemoveStaleTemps(Path("other/tunnels.json"));
  EXPECT_EQ(ReadFileOrEmpty(p), "new");
  for (const Case& c : cases) EXPECT_EQ(Exists(Path(c.name)), !c.swept) << c.name;
  EXPECT_TRUE(Exists(live)) << "a live writer's file";
  // lstat checks that the link itself is still there, whatever has become of its target.
  struct stat st {};
  EXPECT_EQ(::lstat(Path("quarn/.tunnels.json.tmp-LnLnLn").c_str(), &st), 0);
  EXPECT_EQ(ReadFileOrEmpty(victim), "precious");

  // Killed, the writer no longer holds its file: the next sweep takes it.
  ::kill(pid, SIGKILL);
  // Once the child is reaped its files are closed and its lock is gone, so the sweep below cannot
  // still find it held.
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  RemoveStaleTemps(p);
  EXPECT_FALSE(Exists(live));
}

TEST_F(FilesTest, StaleTempOfAnotherUserIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  // The name fits the pattern and no one holds a lock on the file, so the owner is the only reason
  // left to spare it.
  const std::string theirs = Path(".tunnels.json.tmp-Th31rs");
  ASSERT_TRUE(WriteFileMode(theirs, "x", 0600).has_value());
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  RemoveStaleTemps(Path("tunnels.json"));
  EXPECT_TRUE(Exists(theirs));
}

TEST_F(FilesTest, PathLockIsOnePerPath) {
  // Each call builds a new string, so equal addresses show that the lock is found by the path's
  // text.
  std::mutex& a = PathLock(Path("settings.json"));
  std::mutex& b = PathLock(Path("settings.json"));
  std::mutex& c = PathLock(Path("other.json"));
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &c);
  // Read-modify-write under the lock from many threads loses no update.
  std::string p = Path("counter");
  ASSERT_TRUE(AtomicReplace(p, "0").has_value());
  std::vector<std::jthread> threads;
  // Four threads add 1 twenty-five times each, so the counter must end at 4 * 25 = 100.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // The lock covers both the read and the replace. With the replace alone under it, two
        // threads could both read 7 and both write 8.
        std::scoped_lock lock(PathLock(p));
        int n = std::stoi(ReadFileOrEmpty(p));
        ASSERT_TRUE(AtomicReplace(p, std::to_string(n + 1)).has_value());
      }
    });
  }
  // Destroying a jthread joins it, so all updates are done before the final read.
  threads.clear();
  EXPECT_EQ(ReadFileOrEmpty(p), "100");
}

TEST_F(FilesTest, EnsurePrivateDirCreatesAndRefusesUnsafeFolders) {
  ::umask(0);
  // The parent "run" is missing as well, so it has to be created on the way. With the umask at 0,
  // the 0700 must come from the call itself.
  std::string runtime = Path("run/quarn");
  ASSERT_TRUE(EnsurePrivateDir(runtime).has_value());
  EXPECT_EQ(ModeOf(runtime), 0700u);
  EXPECT_TRUE(EnsurePrivateDir(runtime).has_value());  // again: fine

  std::string open_dir = Path("open");
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
  auto r1 = EnsurePrivateDir(open_dir);
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().Text(), "unsafe folder " + open_dir + ": mode 0755 is open to others");

  std::string link = Path("link");
  // The link points at a folder that has just passed, so the link alone is the reason for the
  // refusal.
  ASSERT_EQ(::symlink(runtime.c_str(), link.c_str()), 0);
  auto r2 = EnsurePrivateDir(link);
  ASSERT_FALSE(r2.has_value());
  EXPECT_NE(r2.error().Text().find("symbolic link"), std::string::npos);

  // Owner and mode are fine here; only the type is wrong.
  ASSERT_TRUE(WriteFileMode(Path("plain"), "", 0600).has_value());
  EXPECT_FALSE(EnsurePrivateDir(Path("plain")).has_value());
}

TEST_F(FilesTest, EnsurePrivateDirRefusesFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  std::string theirs = Path("theirs");
  // The mode is the private one, so only the owner can cause the refusal.
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto r = EnsurePrivateDir(theirs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "unsafe folder " + theirs + ": owned by uid 65534, not 0");
}

TEST_F(FilesTest, WriteExclusiveReplacesStaleFileAndPlantedLink) {
  std::string p = Path("quarn.conf");
  // The stale file is longer and has another mode than the new one, so both a missing truncation
  // and a rewrite in place would show.
  ASSERT_TRUE(WriteFileMode(p, "stale stale stale", 0644).has_value());
  ASSERT_TRUE(WriteExclusive(p, "fresh").has_value());
  EXPECT_EQ(ReadFileOrEmpty(p), "fresh");
  EXPECT_EQ(ModeOf(p), 0600u);  // a new file, not the stale one rewritten

  // A link planted at the path is removed; its target is not written through.
  std::string victim = Path("victim");
  ASSERT_TRUE(WriteFileMode(victim, "precious", 0600).has_value());
  ASSERT_TRUE(RemoveIfExists(p).has_value());
  ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0);
  ASSERT_TRUE(WriteExclusive(p, "mine", 0640).has_value());
  EXPECT_EQ(ReadFileOrEmpty(victim), "precious");
  EXPECT_EQ(ModeOf(p), 0640u);
  struct stat st {};
  // Reading `p` would also work through a link, so lstat is needed to show that the path now holds
  // a regular file.
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFileOrEmpty(p), "mine");
}

TEST_F(FilesTest, ReadOwnedRefusesLinksFifosAndMissing) {
  std::string p = Path("session");
  ASSERT_TRUE(WriteExclusive(p, "token").has_value());
  auto ok = ReadOwned(p);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, "token");

  std::string link = Path("link");
  // The target is the file that was just read with success, so the refusal comes from the link
  // alone.
  ASSERT_EQ(::symlink(p.c_str(), link.c_str()), 0);
  auto viaLink = ReadOwned(link);
  ASSERT_FALSE(viaLink.has_value());
  EXPECT_EQ(viaLink.error().Text(), "open " + link + ": too many levels of symbolic links");

  std::string fifo = Path("fifo");
  // Nobody writes to this FIFO, so a plain open for reading would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto viaFifo = ReadOwned(fifo);  // must not block
  ASSERT_FALSE(viaFifo.has_value());
  EXPECT_EQ(viaFifo.error().Text(), "read " + fifo + ": not a regular file");

  auto missing = ReadOwned(Path("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kNotFound));
}

TEST_F(FilesTest, ReadRegularTakesRegularFilesWithinTheBound) {
  const std::string p = Path("list");
  ASSERT_TRUE(WriteFileMode(p, "0123456789", 0600));
  const std::string link = Path("link");
  ASSERT_EQ(::symlink(p.c_str(), link.c_str()), 0);
  const std::string zero = Path("zero");
  // The device never reaches an end of file, so it must be refused by its type before any read.
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // `want` is the whole text when `ok` is set; otherwise it is the end of the error text, as the
  // start holds the path.
  struct Case {
    std::string path;
    size_t max;
    const char* want;  // the text, or the error's end
    bool ok;
  };
  // The first and third rows mark the edge of the bound: ten bytes pass with a max of 10 and fail
  // with 9. Path("") is the test's folder itself, with a slash at its end.
  const Case cases[] = {
      {p, 10, "0123456789", true},
      {link, 10, "0123456789", true},  // the user's own links are followed
      {p, 9, ": larger than 9 bytes", false},
      {zero, 1 << 20, ": not a regular file", false},
      {fifo, 1 << 20, ": not a regular file", false},  // must not block
      {Path(""), 1 << 20, ": not a regular file", false},
  };
  for (const Case& c : cases) {
    auto r = ReadRegular(c.path, c.max);
    if (c.ok) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_TRUE(r.error().Text().ends_with(c.want)) << r.error().Text();
    }
  }
  EXPECT_TRUE(ReadRegular(Path("none")).error().Is(kNotFound));
  // The owned reader has the same bound.
  EXPECT_TRUE(ReadOwned(p, 9).error().Text().ends_with(": larger than 9 bytes"));
}

TEST_F(FilesTest, ReadOwnedRefusesFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  std::string p = Path("planted");
  ASSERT_TRUE(WriteFileMode(p, "evil", 0600).has_value());
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  // Root can open the file whatever its owner, so the refusal has to come from comparing the uid.
  auto r = ReadOwned(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "read " + p + ": owned by uid 65534, not 0");
}

TEST(Paths, XdgOnlyWhenAbsoluteElseHome) {
  // A null `xdg` or `home` stands for an unset variable, and an empty `config` means that no
  // folder can be named. A relative XDG value is passed over as if it were unset.
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> config;
  };
  const Case cases[] = {
      {"/x/conf", "/home/u", "/x/conf"},   {"relative/conf", "/home/u", "/home/u/.config"},
      {"", "/home/u", "/home/u/.config"},  {nullptr, "/home/u", "/home/u/.config"},
      {nullptr, nullptr, std::nullopt},    {"relative", "", std::nullopt},
      {"/only/xdg", nullptr, "/only/xdg"},
  };
  for (const Case& c : cases) {
    testkit::ScopedEnv env;
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("XDG_CACHE_HOME", c.xdg);
    env.Set("HOME", c.home);
    SCOPED_TRACE(std::string("xdg=") + (c.xdg ? c.xdg : "(unset)"));
    EXPECT_EQ(UserConfigDir(), c.config);
    // Both XDG variables get the same value, so the two folders differ only in the fallback:
    // "/home/u/.config" becomes "/home/u/.cache", while "/x/conf" stays as it is.
    std::optional<std::string> cache = c.config;
    if (cache && cache->ends_with("/.config")) cache = std::string(c.home) + "/.cache";
    EXPECT_EQ(UserCacheDir(), cache);
  }
}

TEST(Paths, TempAndRuntimeFolders) {
  testkit::ScopedEnv env;
  env.Set("TMPDIR", nullptr);
  env.Set("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(TempDir(), "/tmp");
  EXPECT_EQ(RuntimeDir(), "/tmp/quarn");
  // TempDir hands back TMPDIR as it is, slash included; RuntimeDir must not double that slash.
  env.Set("TMPDIR", "/var/tmp/");
  EXPECT_EQ(TempDir(), "/var/tmp/");
  EXPECT_EQ(RuntimeDir(), "/var/tmp/quarn");
  // TMPDIR is still set here, so this shows that XDG_RUNTIME_DIR comes first.
  env.Set("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(RuntimeDir(), "/run/user/1000/quarn");
  // Set but empty counts as unset for both variables.
  env.Set("XDG_RUNTIME_DIR", "");
  env.Set("TMPDIR", "");
  EXPECT_EQ(RuntimeDir(), "/tmp/quarn");
}

TEST(Paths, ExecutableAndPathSplitting) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->front(), '/');
  // canonical resolves the /proc link, so ExecutablePath must name the real file.
  EXPECT_EQ(fs::canonical("/proc/self/exe").string(), *exe);

  // There is one slash at the joint, however many the parts bring. An empty first part adds none,
  // so the result stays relative.
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  };
  // With a slash at the end the two differ: "a/b/" has the folder "a/b", while the base name drops
  // the slash and is "b". A bare name lies in ".".
  const Case cases[] = {
      {"/a/b/c.json", "/a/b", "c.json"},
      {"c.json", ".", "c.json"},
      {"/c", "/", "c"},
      {"/a//b", "/a", "b"},
      {"/", "/", "/"},
      {"a/b/", "a/b", "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DirName(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  }
}

}  // namespace
}  // namespace quarn::core
