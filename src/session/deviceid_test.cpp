/*
 * Runs DeviceID against real files in a temporary home: the id is made once, reused, remade when
 * its file is emptied or deleted, and shared by threads that start together. The last two tests
 * block the file, so the id has to come from memory instead. DeviceID keeps such ids by path until
 * the process ends, so a test or case that expects a fresh start needs a path not used before.
 */
#include "session/deviceid.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/log.hpp"
#include "kit/kit.hpp"

namespace quarn::session {
namespace {

// Matches 16 random bytes written as lower-case hex; upper-case digits are refused.
bool isDeviceID(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(DeviceID, MadeOnceKeptAndRemadeWhenDeleted) {
  testkit::TempHome home;
  const std::string path = home.ConfigDir() + "/quarn/device-id";
  ASSERT_EQ(DeviceIDPath(), path);
  const std::string first = DeviceID();
  EXPECT_TRUE(isDeviceID(first)) << first;
  EXPECT_EQ(core::ReadFileOrEmpty(path), first);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask 07777 also covers the set-id and sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(DeviceID(), first);

  home.Write(".config/quarn/device-id", "  kept-as-written\n");
  // A stored id is trimmed but its form is not checked: any text that is not blank is returned as
  // it is.
  EXPECT_EQ(DeviceID(), "kept-as-written");
  home.Write(".config/quarn/device-id", "\n");  // emptied: a new one
  const std::string second = DeviceID();
  EXPECT_TRUE(isDeviceID(second));
  EXPECT_NE(second, first);
  ASSERT_TRUE(core::RemoveIfExists(path));
  const std::string third = DeviceID();
  // An id that was stored is not cached, so every call reads the file and a deletion takes effect
  // at once.
  EXPECT_NE(third, second);
  EXPECT_EQ(DeviceID(), third);
}

TEST(DeviceID, RequestsStartingTogetherShareTheFirstID) {
  testkit::TempHome home;
  std::vector<std::string> ids(16);
  std::vector<std::thread> threads;
  // The vector has its full size beforehand and each thread writes only its own element, so the
  // results need no lock. The index is captured by value because the loop goes on changing it.
  for (size_t i = 0; i < ids.size(); ++i) threads.emplace_back([&ids, i] { ids[i] = DeviceID(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(core::ReadFileOrEmpty(home.ConfigDir() + "/quarn/device-id"), ids[0]);
}

TEST(DeviceID, WithoutConfigDirectoryLivesInTmpWithoutPrefix) {
  testkit::TempHome home;
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  // Only the session file's folder is reused, not its name, so the "quarn-" prefix does not appear
  // here.
  EXPECT_EQ(DeviceIDPath(), home.TmpDir() + "/device-id");
  const std::string id = DeviceID();
  EXPECT_EQ(core::ReadFileOrEmpty(home.TmpDir() + "/device-id"), id);
}

TEST(DeviceID, UnwritableFolderStillGivesAnID) {
  testkit::TempHome home;
  // With a plain file where the folder belongs, the id cannot be stored, yet the caller must still
  // get a well-formed one.
  home.Write(".config/quarn", "not a folder");
  EXPECT_TRUE(isDeviceID(DeviceID()));
}

// A device-id in TMPDIR that is not ours is neither read nor replaced: the id made
// instead is the same for every request of the process, and the refusal is logged once.
TEST(DeviceID, RefusedFileInTmpKeepsOneIDInMemory) {
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const std::string& path, const std::string& elsewhere)> plant;
  } cases[] = {
      {"planted link", false,
       [](const std::string& path, const std::string& elsewhere) {
         ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
       }},
      {"another user's file", true,
       [](const std::string& path, const std::string&) {
         ASSERT_TRUE(core::WriteFileMode(path, "0123456789abcdef0123456789abcdef", 0644));
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user needs root, so this case is skipped for ordinary users.
    if (c.needs_root && ::geteuid() != 0) continue;
    testkit::TempHome home;
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    const std::string path = home.TmpDir() + "/device-id";
    // The content looks like a valid id, so if the link were followed, the id returned would show
    // it.
    const std::string elsewhere = home.Write("elsewhere", "fedcba9876543210fedcba9876543210");
    c.plant(path, elsewhere);
    // A failed ASSERT inside the lambda leaves only the lambda, so the test has to stop here
    // itself.
    if (HasFatalFailure()) return;
    core::LogCapture log;
    const std::string first = DeviceID();
    EXPECT_TRUE(isDeviceID(first)) << first;
    EXPECT_NE(first, "fedcba9876543210fedcba9876543210");
    EXPECT_NE(first, "0123456789abcdef0123456789abcdef");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(DeviceID(), first);
    // Six calls, one line: the first logs the refusal and the others return the kept id before
    // reaching the log.
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(log.Contains(path));
    EXPECT_EQ(core::ReadFileOrEmpty(elsewhere), "fedcba9876543210fedcba9876543210");
  }
}

}  // namespace
}  // namespace quarn::session
