// Installing, marking, recovering and removing the kill-switch block on a fake machine.
#include "vpn/killswitch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "killswitch/rules.hpp"
#include "kit/sandbox.hpp"
#include "vpn/fake_machine.hpp"
#include "vpn/helpers.hpp"

namespace quarn::vpn {
namespace {

using Helper = FakeMachine::Helper;

// The endpoint is a literal address, so the expected hook and rules are fixed. The text must start
// with "[Interface]", since a test below cuts it at that length.
const std::string kProfile =
    "[Interface]\nPrivateKey = x\nAddress = 10.8.0.2/32\n\n[Peer]\nPublicKey = y\n"
    "Endpoint = 198.51.100.7:51820\nAllowedIPs = 0.0.0.0/0\n";
// Written out in full rather than built with `HookLine`, so that a change of the helper path or of
// the word order shows up as a failure.
const std::string kHook = "PreUp = /usr/libexec/quarn/quarn-killswitch on 198.51.100.7 51820";

// Gives each test its own sandbox and a `System` made from its fake machine. The tests pass `s`
// explicitly instead of relying on the process's record. Members are built in declaration order,
// so `box` must stay before the references into it and before `s`.
class KillSwitch : public ::testing::Test {
 protected:
  KillSwitch() : s(fm.MakeSystem()) {}
  std::string marker() const { return core::ReadFileOrEmpty(fm.MarkerPath()); }
  // Plants a marker with any boot id, past `writeBlockMarker`, which can only write the current
  // one. A failed ASSERT here ends this helper, not the test that called it.
  void mark(const std::string& id) {
    ASSERT_TRUE(core::MkdirAll(core::DirName(fm.MarkerPath()), 0700));
    ASSERT_TRUE(core::WriteFileMode(fm.MarkerPath(), id + "\n", 0600));
  }
  testkit::Sandbox box;
  testkit::TempHome& home = box.Home();
  FakeMachine& fm = box.Machine();
  System s;
};

// Takes one marker through its states in order: absent, of this boot, undatable, of another boot.
// Each step relies on the file the step before left behind.
TEST_F(KillSwitch, MarkerStates) {
  EXPECT_FALSE(BlockMarked(s));  // absent
  ASSERT_TRUE(writeBlockMarker(s));
  EXPECT_EQ(marker(), "boot-a\n");
  struct stat st {};
  ASSERT_EQ(stat(fm.MarkerPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(core::DirName(fm.MarkerPath()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(BlockMarked(s));  // current

  // The boot id cannot be read: any marker counts, and it stays.
  mark("boot-z");
  fm.SetBootID("");
  EXPECT_TRUE(BlockMarked(s));
  EXPECT_EQ(marker(), "boot-z\n");

  // Another boot's marker is forgotten and deleted.
  fm.SetBootID("boot-a");
  // This is the "boot-z" file kept above; only the machine's id has become readable again, which
  // turns the same marker from a block into none.
  EXPECT_FALSE(BlockMarked(s));
  EXPECT_FALSE(core::Exists(fm.MarkerPath()));

  clearBlockMarker(s);  // missing: no error, nothing logged
}

TEST_F(KillSwitch, MarkerOfAnotherUserIsNoBlock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the marker away";
  // The text matches the current boot, so only the changed owner can make the answer false.
  mark("boot-a");
  ASSERT_EQ(chown(fm.MarkerPath().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(BlockMarked(s));
}

TEST_F(KillSwitch, DefaultMarkerPathFollowsTheConfigFolder) {
  EXPECT_EQ(defaultBlockMarkerPath(), home.ConfigDir() + "/quarn/killswitch-active");
  // With neither variable set there is no user configuration folder, and the path falls back to
  // the prefixed name in the temporary folder.
  ASSERT_EQ(unsetenv("XDG_CONFIG_HOME"), 0);
  ASSERT_EQ(unsetenv("HOME"), 0);
  EXPECT_EQ(defaultBlockMarkerPath(), home.TmpDir() + "/quarn-killswitch-active");
}

TEST_F(KillSwitch, InstallThroughTheHelperOrNft) {
  fm.SetHelper(Helper::KillSwitch, true);
  ASSERT_TRUE(installBlock(kProfile, s));
  EXPECT_EQ(fm.Commands(),
            (std::vector<Argv>{{"pkexec", KillSwitchHelperPath(), "on", "198.51.100.7", "51820"}}));
  EXPECT_TRUE(fm.BlockInForce());
  EXPECT_EQ(marker(), "boot-a\n");

  // Same profile and same call; only the helper's presence changes, which moves the install to
  // nft.
  fm.SetHelper(Helper::KillSwitch, false);
  fm.ClearCommands();
  ASSERT_TRUE(installBlock(kProfile, s));
  std::string path = fm.RuntimeDir() + "/killswitch.nft";
  EXPECT_EQ(fm.Commands(), (std::vector<Argv>{{"pkexec", "nft", "-f", path}}));
  ASSERT_EQ(fm.SeenScripts().size(), 1u);
  // The expected script is made from the same address and port, so this checks that the rules
  // reach nft unaltered.
  EXPECT_EQ(fm.SeenScripts()[0],
            killswitch::Rules(*killswitch::ParseArgs({"198.51.100.7", "51820"})));
  // The script exists only while nft runs; the folder is private.
  EXPECT_FALSE(core::Exists(path));
  struct stat st {};
  ASSERT_EQ(stat(fm.RuntimeDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(KillSwitch, ResolutionFailureWritesNoMarkerAndRunsNothing) {
  // The first profile has no endpoint at all. The second adds an endpoint without a port to a good
  // one, and it must fail as a whole rather than give a block that covers only part of the
  // profile.
  for (const std::string& profile :
       {std::string("[Interface]\nPrivateKey = x\n"), kProfile + "Endpoint = 198.51.100.9\n"}) {
    EXPECT_FALSE(installBlock(profile, s));
    UpProfile up = blockAtUp(profile, s);
    EXPECT_TRUE(up.error.has_value());
    // On error the text must be the input itself, so a caller never brings up a half-edited
    // profile.
    EXPECT_EQ(up.text, profile);
  }
  EXPECT_FALSE(core::Exists(fm.MarkerPath()));
  EXPECT_TRUE(fm.Commands().empty());
}

TEST_F(KillSwitch, NftRefusesARuntimeFolderThatIsNotPrivate) {
  ASSERT_TRUE(core::MkdirAll(fm.RuntimeDir(), 0700));
  // The folder is made beforehand, because `runNftScript` would create a missing one as private.
  // The refusal must come before any command, so that no prompt appears for a script that root
  // should not read.
  ASSERT_EQ(chmod(fm.RuntimeDir().c_str(), 0777), 0);
  EXPECT_FALSE(runNftScript(killswitch::RemoveRules(), s));
  EXPECT_TRUE(fm.Commands().empty());
}

TEST_F(KillSwitch, BlockAtUpWithTheHelperAddsTheHook) {
  fm.SetHelper(Helper::KillSwitch, true);
  UpProfile up = blockAtUp(kProfile, s);
  EXPECT_FALSE(up.error.has_value());
  // "[Interface]" is 11 characters long, so `substr(11)` starts at the line break after it and the
  // hook lands on the second line.
  EXPECT_EQ(up.text, "[Interface]\n" + kHook + kProfile.substr(11));
  EXPECT_TRUE(fm.Commands().empty());  // the tunnel start runs it
  EXPECT_EQ(marker(), "boot-a\n");
}

TEST_F(KillSwitch, BlockAtUpWithoutHelperLoadsNowAndKeepsTheMarkerOnFailure) {
  // Makes the commands that start with these two words exit with status 1, which stands for rules
  // that nft rejects.
  fm.Fail({"pkexec", "nft"}, 1);
  UpProfile up = blockAtUp(kProfile, s);
  ASSERT_TRUE(up.error.has_value());
  EXPECT_NE(up.error->Text().find("exit status 1"), std::string::npos);
  EXPECT_EQ(up.text, kProfile);
  EXPECT_EQ(fm.Count({"pkexec", "nft", "-f"}), 1u);
  // The marker was written before the load and stays after its failure, so a later removal still
  // runs.
  EXPECT_TRUE(BlockMarked(s));
}

TEST(KillSwitchHook, AddAndStrip) {
  auto eps = *killswitch::ParseArgs({"198.51.100.7", "51820"});
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The header is found despite blanks and lower case, but is written back as it was. The old hook
  // has another address and a "|| true" tail, and goes because only its prefix is compared.
  const std::vector<Case> cases = {
      {"lower-case header with blanks", "  [interface] \nA = 1",
       "  [interface] \n" + kHook + "\nA = 1"},
      {"an older hook is replaced",
       "[Interface]\nPreUp = /usr/libexec/quarn/quarn-killswitch on 192.0.2.1 1 || true\nA = 1\n",
       "[Interface]\n" + kHook + "\nA = 1\n"},
      {"no Interface header", "[Peer]\nA = 1\n", "[Peer]\nA = 1\n"},
      {"only the first header", "[Interface]\n[Interface]\n",
       "[Interface]\n" + kHook + "\n[Interface]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withKillSwitchHook(c.in, eps), c.out);
  }
  // A header-less text keeps even an old hook.
  std::string headless = "PreUp = /usr/libexec/quarn/quarn-killswitch on 192.0.2.1 1 || true\n";
  EXPECT_EQ(withKillSwitchHook(headless, eps), headless);

  // Strip: byte for byte without the prefix; an indented hook goes; a PostUp that
  // mentions the helper later in the line stays.
  std::string crlf = "[Interface]\r\nA = 1\r\n";
  EXPECT_EQ(stripKillSwitchHook(crlf), crlf);
  EXPECT_EQ(stripKillSwitchHook("[Interface]\n\t  " + kHook +
                                "\nPostUp = echo /usr/libexec/quarn/quarn-killswitch on\n"),
            "[Interface]\nPostUp = echo /usr/libexec/quarn/quarn-killswitch on\n");
  // The lower-case "preup" stays because the prefix match is case-sensitive. The real hook is the
  // last line, and the line break before it goes with it, since breaks are put back only between
  // the lines that are kept.
  EXPECT_EQ(
      stripKillSwitchHook("[Interface]\npreup = /usr/libexec/quarn/quarn-killswitch on\n" + kHook),
      "[Interface]\npreup = /usr/libexec/quarn/quarn-killswitch on");
}

TEST_F(KillSwitch, DropHookFromFile) {
  std::string path = home.Write("run/quarn.conf", "[Interface]\n" + kHook + "\nA = 1\n");
  dropHookFromFile(path);
  EXPECT_EQ(core::ReadFileOrEmpty(path), "[Interface]\nA = 1\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The rewrite must leave the file private, as a runtime profile holds the private key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  dropHookFromFile(home.Root() + "/run/missing.conf");  // nothing happens
  EXPECT_FALSE(core::Exists(home.Root() + "/run/missing.conf"));
}

TEST_F(KillSwitch, RemovalPrecedence) {
  struct Case {
    bool off_helper;
    bool helper;
    Argv line;
  };
  // Covers the four combinations of the two helpers. The first two rows show that the removal
  // helper wins whether or not the other is installed; it takes no argument, while the install
  // helper needs "off".
  const std::vector<Case> cases = {
      {true, true, {"pkexec", KillSwitchOffHelperPath()}},
      {true, false, {"pkexec", KillSwitchOffHelperPath()}},
      {false, true, {"pkexec", KillSwitchHelperPath(), "off"}},
      {false, false, {"pkexec", "nft", "-f", fm.RuntimeDir() + "/killswitch.nft"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line[1]);
    fm.SetHelper(Helper::KillSwitchOff, c.off_helper);
    fm.SetHelper(Helper::KillSwitch, c.helper);
    fm.ClearCommands();
    // The marker is planted anew for each row, because the successful removal of the row before
    // deleted it and an unmarked block runs nothing.
    mark("boot-a");
    ASSERT_TRUE(removeBlockIfMarked(s));
    EXPECT_EQ(fm.Commands(), std::vector<Argv>{c.line});
    EXPECT_FALSE(core::Exists(fm.MarkerPath()));
  }
  // Only the last row gets as far as nft, so the whole loop leaves a single script.
  EXPECT_EQ(fm.SeenScripts(), std::vector<std::string>{killswitch::RemoveRules()});
}

TEST_F(KillSwitch, FailedRemovalKeepsTheMarkerForTheNextTry) {
  fm.SetHelper(Helper::KillSwitchOff, true);
  mark("boot-a");
  // The last argument limits the failure to one command, so the second removal below succeeds.
  fm.Fail({"pkexec"}, 126, 1);  // the first prompt is dismissed
  auto removed = removeBlockIfMarked(s);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Text().rfind("kill switch removal: ", 0), 0u);
  EXPECT_TRUE(BlockMarked(s));
  // Recovery finds the marker the failed call left and runs the helper again: one refused run and
  // one good run make the count of 2.
  EXPECT_TRUE(RecoverKillSwitch(s));
  EXPECT_FALSE(BlockMarked(s));
  EXPECT_EQ(fm.Count({"pkexec", KillSwitchOffHelperPath()}), 2u);
}

TEST_F(KillSwitch, RecoveryFollowsTheBootID) {
  fm.SetHelper(Helper::KillSwitch, true);
  // Nothing marked: no command, no prompt.
  EXPECT_TRUE(RecoverKillSwitch(s));
  // Both entry points must stay silent without a marker, since either would otherwise ask for a
  // password at a plain start.
  EXPECT_TRUE(removeBlockIfMarked(s));
  // A block from before a reboot is forgotten.
  mark("boot-old");
  EXPECT_TRUE(RecoverKillSwitch(s));
  EXPECT_TRUE(fm.Commands().empty());
  EXPECT_FALSE(core::Exists(fm.MarkerPath()));
  // A block of this boot is removed, with the log line.
  core::LogCapture log;
  mark("boot-a");
  EXPECT_TRUE(RecoverKillSwitch(s));
  EXPECT_TRUE(log.Contains("[quarn] removing a kill-switch block left by an earlier run"));
  // The command list was empty until here, so this one entry comes from the "boot-a" marker alone.
  // Only the install helper is present, hence "off".
  EXPECT_EQ(fm.Commands(), (std::vector<Argv>{{"pkexec", KillSwitchHelperPath(), "off"}}));
}

// Follows a whole start: the profile gains the hook, the start runs it, and the hook is then
// dropped from the file.
TEST_F(KillSwitch, HookedStartInstallsTheBlockOnTheFakeMachine) {
  fm.SetHelper(Helper::KillSwitch, true);
  UpProfile up = blockAtUp(kProfile, s);
  std::string conf = home.Write("run/quarn.conf", up.text);
  ASSERT_TRUE(s.runCommand("pkexec", {"awg-quick", "up", conf}, std::nullopt));
  dropHookFromFile(conf);
  EXPECT_TRUE(fm.InterfaceUp());
  EXPECT_EQ(fm.BlockScript(), killswitch::Rules(*killswitch::ParseArgs({"198.51.100.7", "51820"})));
  // The start saw the text with the hook; the drop afterwards changed only the file on disk.
  EXPECT_EQ(fm.SeenConfs(), std::vector<std::string>{up.text});
  // Equal to the original because the endpoint was an address already, so resolving it changed
  // nothing.
  EXPECT_EQ(core::ReadFileOrEmpty(conf), kProfile);
}

// Callers on several tasks share the one script path: each run loads its own script.
TEST_F(KillSwitch, ConcurrentNftRunsKeepTheirOwnScripts) {
  std::vector<std::thread> threads;
  std::vector<std::string> scripts;
  // The texts differ in one digit, 0 to 5, so they are already in sorted order and can be compared
  // with the sorted list of what nft saw.
  for (int i = 0; i < 6; ++i) scripts.push_back("# script " + std::to_string(i) + "\n");
  for (const std::string& script : scripts) {
    threads.emplace_back([&, script] {
      // Were the runs not serialised, one thread could overwrite the shared file before another's
      // nft read it, and a script would show up twice while another was missing.
      EXPECT_TRUE(runNftScript(script, s));
      (void)BlockMarked(s);
      (void)fm.BlockInForce();
    });
  }
  // Joined before the results are read, and before the captured locals go out of scope.
  for (auto& t : threads) t.join();
  auto seen = fm.SeenScripts();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, scripts);
  EXPECT_EQ(fm.Count({"pkexec", "nft", "-f"}), scripts.size());
}

}  // namespace
}  // namespace quarn::vpn
