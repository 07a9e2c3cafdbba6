/*
 * Tests Store through the files it leaves: content, mode and presence are checked on disk, and a
 * second Open shows what a later run would read. SessionTest supplies a temporary home with a
 * configuration folder; tests that also create NoConfigDir move the same files to TMPDIR under
 * prefixed names. The last test puts files there that Store must neither read nor overwrite.
 */
#include "session/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/files.hpp"
#include "core/log.hpp"
#include "emptystate/pick.hpp"
#include "kit/kit.hpp"
#include "session/deviceid.hpp"

namespace quarn::session {
namespace {

// Uses lstat, so a link reports its own mode and not its target's. A missing file gives -1, which
// equals no real mode.
int modeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Create it before the first Open, since paths are worked out from the environment at that moment.
// The fixture's dir and token are already set by then and still name the configuration folder, so
// such tests build their paths from TmpDir.
struct NoConfigDir {
  NoConfigDir() {
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
  }
};

// The order of the members matters: dir is built from home and token from dir, and members are
// initialised in the order they are declared.
struct SessionTest : ::testing::Test {
  testkit::TempHome home;
  std::string dir = home.ConfigDir() + "/quarn";
  std::string token = dir + "/session";
};

TEST_F(SessionTest, OpenTrimsAndReadsCompanions) {
  home.Write(".config/quarn/session", "tok-123\n");
  home.Write(".config/quarn/session-email", "  a@b.test \n");
  home.Write(".config/quarn/session-had-subscription", "False\n");
  Store s = Open();
  EXPECT_EQ(s.Path(), token);
  EXPECT_EQ(s.Token(), "tok-123");
  EXPECT_TRUE(s.IsLoggedIn());
  EXPECT_EQ(s.Email(), "a@b.test");
  // "False" with its newline gives a known false, which differs from no value: the check after it
  // expects the never-subscribed text, not the neutral one.
  EXPECT_EQ(s.HadSubscription(), false);
  EXPECT_EQ(emptystate::Pick(s.IsLoggedIn(), s.HadSubscription()),
            emptystate::EmptyMode::EmptyNeverSubscribed);
}

TEST_F(SessionTest, SubscriptionWords) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"1", true},           {"t", true},
      {"T", true},           {"TRUE", true},
      {"true", true},        {"True", true},
      {"0", false},          {"f", false},
      {"F", false},          {"FALSE", false},
      {"false", false},      {"False", false},
      {"yes", std::nullopt}, {"tRUE", std::nullopt},
      {"", std::nullopt},    {"2", std::nullopt},
  };
  // A token is needed, because HadSubscription gives no value while signed out whatever the
  // companion says.
  home.Write(".config/quarn/session", "tok");
  for (const auto& [word, want] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(ParseBool(word), want);
    // Checks each word a second time by way of the file, where the added newline has to be
    // trimmed. The empty word becomes a lone newline and must stay unknown.
    home.Write(".config/quarn/session-had-subscription", std::string(word) + "\n");
    EXPECT_EQ(Open().HadSubscription(), want);
  }
  // Unknown means a signed-in user sees the neutral text.
  home.Write(".config/quarn/session-had-subscription", "yes");
  Store s = Open();
  EXPECT_EQ(emptystate::Pick(s.IsLoggedIn(), s.HadSubscription()),
            emptystate::EmptyMode::EmptySignedIn);
}

TEST_F(SessionTest, SignedOutHidesCompanions) {
  // A session file of white space only trims to an empty token and so counts as signed out.
  home.Write(".config/quarn/session", " \n");
  home.Write(".config/quarn/session-email", "a@b.test");
  home.Write(".config/quarn/session-had-subscription", "true");
  Store s = Open();
  EXPECT_FALSE(s.IsLoggedIn());
  EXPECT_EQ(s.Email(), "");
  EXPECT_EQ(s.HadSubscription(), std::nullopt);
}

TEST_F(SessionTest, SaveWritesFilesAndForgetsTheFlag) {
  Store s = Open();
  // Puts a flag on disk first, so that Save has something to forget. This works while signed out,
  // and it creates the folder too.
  ASSERT_TRUE(s.SaveHadSubscription(true));
  ASSERT_TRUE(s.Save(" tok-9\n", " me@x.test "));
  EXPECT_EQ(core::ReadFileOrEmpty(token), "tok-9");
  EXPECT_EQ(core::ReadFileOrEmpty(token + "-email"), "me@x.test");
  EXPECT_FALSE(core::Exists(token + "-had-subscription"));
  // The flag must be gone from memory as well as from disk, as the new token may belong to another
  // account.
  EXPECT_EQ(s.HadSubscription(), std::nullopt);
  for (const std::string& f : {token, token + "-email"}) EXPECT_EQ(modeOf(f), 0600) << f;
  EXPECT_EQ(modeOf(dir), 0700);

  ASSERT_TRUE(s.SaveHadSubscription(false));
  EXPECT_EQ(core::ReadFileOrEmpty(token + "-had-subscription"), "false");
  EXPECT_EQ(modeOf(token + "-had-subscription"), 0600);
  // A new Open reads the word back from disk, so the value cannot come from the memory of s.
  EXPECT_EQ(Open().HadSubscription(), false);
  ASSERT_TRUE(s.SaveHadSubscription(std::nullopt));
  EXPECT_FALSE(core::Exists(token + "-had-subscription"));
}

TEST_F(SessionTest, EmptyEmailChangesMemoryOnly) {
  Store s = Open();
  ASSERT_TRUE(s.Save("tok", "old@x.test"));
  ASSERT_TRUE(s.SaveEmail("  "));
  EXPECT_EQ(s.Email(), "");
  // The file still holds the address that s has dropped from memory.
  EXPECT_EQ(Open().Email(), "old@x.test");
  // A sign-in without an e-mail drops the old companion.
  ASSERT_TRUE(s.Save("tok2", ""));
  EXPECT_FALSE(core::Exists(token + "-email"));
}

TEST_F(SessionTest, ClearRemovesEverythingAndToleratesMissingFiles) {
  Store s = Open();
  // Not even the folder exists yet, so deleting what is not there has to count as success.
  EXPECT_TRUE(s.Clear());  // nothing there
  ASSERT_TRUE(s.Save("tok", "a@b.test"));
  ASSERT_TRUE(s.SaveHadSubscription(true));
  ASSERT_TRUE(s.Clear());
  for (const std::string& f : {token, token + "-email", token + "-had-subscription"}) {
    EXPECT_FALSE(core::Exists(f)) << f;
  }
  EXPECT_FALSE(s.IsLoggedIn());
  // The line above looks at memory; this one shows that the next run starts signed out too.
  EXPECT_FALSE(Open().IsLoggedIn());
}

// Files left readable by others (an old version, a copied home) hold the token no more
// once it is written again: each is replaced at 0600. The device id is kept the same way.
TEST_F(SessionTest, ReadableFilesAreOwnerOnlyAfterASignIn) {
  const std::string id = dir + "/device-id";
  for (const std::string& f : {token, token + "-email", token + "-had-subscription"}) {
    // Cuts the folder and its slash off the path, leaving a name such as "session-email" to write
    // relative to the home.
    home.Write(".config/quarn/" + f.substr(dir.size() + 1), "old");
    ASSERT_EQ(chmod(f.c_str(), 0644), 0);
  }
  Store s = Open();
  // Save replaces the token and the e-mail but deletes the flag, so the flag needs its own save
  // below before its mode can be checked.
  ASSERT_TRUE(s.Save("tok-1", "me@x.test"));
  ASSERT_TRUE(s.SaveHadSubscription(true));
  for (const std::string& f : {token, token + "-email", token + "-had-subscription"}) {
    EXPECT_EQ(modeOf(f), 0600) << f;
  }
  EXPECT_EQ(core::ReadFileOrEmpty(token), "tok-1");
  home.Write(".config/quarn/device-id", "");  // empty: a new id is made and written
  ASSERT_EQ(chmod(id.c_str(), 0644), 0);
  // The blank file makes DeviceID write a new id, and that write must also turn 0644 into 0600.
  std::string made = DeviceID();
  EXPECT_EQ(core::ReadFileOrEmpty(id), made);
  EXPECT_EQ(modeOf(id), 0600);
}

TEST_F(SessionTest, FirstFailedStepStopsSave) {
  // A file where the folder should be makes the folder step fail.
  home.Write(".config/quarn", "not a folder");
  Store s = Open();
  auto st = s.Save("tok", "a@b.test");
  EXPECT_FALSE(st);
  // Save sets the token before it touches any file, but the e-mail only in its last step. As the
  // token makes s signed in, the empty e-mail below is the stored value and not one hidden by a
  // sign-out.
  EXPECT_EQ(s.Token(), "tok");  // memory is already changed
  EXPECT_EQ(s.Email(), "");     // the e-mail step never ran
}

TEST_F(SessionTest, WithoutConfigDirectoryUsesPrefixedTmpFiles) {
  NoConfigDir none;
  const std::string tmp = home.TmpDir();
  Store s = Open();
  // The companions are named by adding to this path, so they carry the prefix as well.
  EXPECT_EQ(s.Path(), tmp + "/quarn-session");
  ASSERT_TRUE(s.Save("tok", "a@b.test"));
  ASSERT_TRUE(s.SaveHadSubscription(true));
  EXPECT_EQ(core::ReadFileOrEmpty(tmp + "/quarn-session"), "tok");
  EXPECT_EQ(core::ReadFileOrEmpty(tmp + "/quarn-session-email"), "a@b.test");
  EXPECT_EQ(core::ReadFileOrEmpty(tmp + "/quarn-session-had-subscription"), "true");
  for (const char* f :
       {"/quarn-session", "/quarn-session-email", "/quarn-session-had-subscription"}) {
    EXPECT_EQ(modeOf(tmp + f), 0600) << f;
  }
  Store back = Open();
  EXPECT_EQ(back.Token(), "tok");
  EXPECT_EQ(back.HadSubscription(), true);
  // An empty TMPDIR counts as unset. This comes last because it changes where later calls would
  // look.
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(SessionPath(), "/tmp/quarn-session");
}

// Another local user may plant the fallback names in the shared TMPDIR beforehand.
TEST_F(SessionTest, PlantedTmpFilesDoNotCarryTheToken) {
  NoConfigDir none;
  const std::string tmp = home.TmpDir();
  const std::string trap = home.Write("attacker/collect", "attacker-token");
  // The session name is now a link to a file with a token in it, so following the link would show
  // up as a sign-in when reading and as changed content when saving.
  ASSERT_EQ(symlink(trap.c_str(), (tmp + "/quarn-session").c_str()), 0);
  core::LogCapture log;
  Store s = Open();
  EXPECT_FALSE(s.IsLoggedIn()) << "a link must not be read as our session";
  EXPECT_FALSE(s.Save("secret-token", ""));
  EXPECT_EQ(core::ReadFileOrEmpty(trap), "attacker-token");
  // The log must name the refused path, so the user can find it, but must not contain the token.
  EXPECT_TRUE(log.Contains(tmp + "/quarn-session"));
  EXPECT_FALSE(log.Contains("secret-token"));
  // Only root can give a file to another user, so an ordinary run ends with the link case.
  if (geteuid() == 0) {
    // The link has to go first, so that the same name can hold a plain file.
    ASSERT_EQ(unlink((tmp + "/quarn-session").c_str()), 0);
    const std::string planted = home.Write("tmp/quarn-session", "planted");
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    // Anyone may read and write this file, so its mode cannot be the reason for the refusal; its
    // owner is.
    ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
    EXPECT_FALSE(Open().IsLoggedIn());
    // Builds the Store on the path directly, without Open, so the refusal has to come from the
    // write itself.
    EXPECT_FALSE(Store(planted).Save("secret-token", ""));
    EXPECT_EQ(core::ReadFileOrEmpty(planted), "planted");
  }
}

}  // namespace
}  // namespace quarn::session
