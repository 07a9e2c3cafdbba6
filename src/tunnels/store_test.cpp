/*
 * Checks how the profile store keeps its list, its pending configurations and the last selection
 * on disk, and which profiles may be removed or renamed. A store test sets up a temporary home
 * first and opens the store after it, because the store takes its paths from the environment.
 * Lists go in through StoreTestAccess, which takes the store's lock and runs the internal apply
 * step; results are then read from memory, from the raw files, or through a second Store::Open
 * that sees just what was saved. Failures are real ones: planted files, a folder in the way,
 * foreign owners and a lowered file size limit.
 */
#include "tunnels/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "core/files.hpp"
#include "core/log.hpp"
#include "kit/kit.hpp"
#include "tunnels/store_access_test.hpp"

namespace quarn::tunnels {
namespace {

using testing_support::Account;
using testing_support::Imported;
using testing_support::RecordingKillSwitches;
using testing_support::Stamp;

std::string read(const std::string& path) { return core::ReadFileOrEmpty(path); }

// Permission bits alone, without the file type. The struct starts zeroed, so a path that cannot be
// examined gives 0, which matches none of the modes expected here.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Names in a folder, without the two dot entries. A folder that cannot be opened gives an empty
// list. Tests compare the whole result, so a forgotten temporary file or an unexpected backup
// shows up as an extra name.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  // readdir promises no order, so the names are sorted to compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// A small configuration in which just the key varies: different keys give different texts, and a
// long key makes the text as large as a test needs.
std::string conf(const std::string& key) {
  return "[Interface]\nPrivateKey = " + key +
         "\nAddress = 10.66.0.2/32\n\n[Peer]\n"
         "Endpoint = 198.51.100.7:51820\n";
}

TEST(Store, ExactBytesOfAKnownList) {
  testkit::TempHome home;
  auto store = Store::Open();
  EXPECT_EQ(store->Path(), home.ConfigDir() + "/quarn/tunnels.json");

  // Sets four fields and leaves the rest at their defaults; the expected text shows that default
  // fields are left out of the file.
  SavedTunnel minimal;
  minimal.ID = "imp:1";
  minimal.Label = "Plain";
  minimal.Conf = "c";
  minimal.Source = "import";

  SavedTunnel full = Account("42", "a <b> & c\n");
  full.Card = "card";
  full.Activated = true;
  full.PendingKey = "pk";
  full.PendingID = "pid";
  full.HomeNodeID = "node";
  full.HomeEnvironment = "qa";
  full.HomeAccount = "me@example.com";
  full.Enrolled = true;
  full.Imported = true;
  full.Renamed = true;
  SavedTunnel replaced = Imported("imp:7", "old\u2028\u2029", "Bad \xff byte");
  replaced.KnownConfs = {"k"};
  full.ReplacedImports = {replaced};
  full.KnownConfs = {"x", "y"};
  full.OrderID = "o1";
  full.CountryCode = "de";

  ASSERT_TRUE(StoreTestAccess::Apply(*store, {minimal, full}));
  const std::string want = R"([
  {
    "id": "imp:1",
    "label": "Plain",
    "conf": "c",
    "source": "import"
  },
  {
    "id": "acct:42",
    "label": "Server 42",
    "conf": "a \u003cb\u003e \u0026 c\n",
    "source": "account",
    "card": "card",
    "activated": true,
    "pendingKey": "pk",
    "pendingId": "pid",
    "homeNodeId": "node",
    "homeEnvironment": "qa",
    "homeAccount": "me@example.com",
    "enrolled": true,
    "imported": true,
    "renamed": true,
    "replacedImports": [
      {
        "id": "imp:7",
        "label": "Bad )"
                           "\xEF\xBF\xBD"
                           R"( byte",
        "conf": "old\u2028\u2029",
        "source": "import",
        "imported": true,
        "knownConfs": [
          "k"
        ]
      }
    ],
    "knownConfs": [
      "x",
      "y"
    ],
    "orderId": "o1",
    "countryCode": "de"
  }
])";
  EXPECT_EQ(read(store->Path()), want);
  EXPECT_EQ(modeOf(store->Path()), 0600u);
  EXPECT_EQ(modeOf(home.ConfigDir() + "/quarn"), 0700u);
  // Nothing but the list may be in the folder, so a temporary file used for saving must be gone by
  // now.
  EXPECT_EQ(filesIn(home.ConfigDir() + "/quarn"), std::vector<std::string>{"tunnels.json"});

  // Read back: equal, apart from the byte that was not UTF-8.
  auto again = Store::Open()->List();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], minimal);
  // The bad byte was replaced on writing and cannot come back, so the expected profile is changed
  // to match before the comparison.
  full.ReplacedImports[0].Label = "Bad \uFFFD byte";
  EXPECT_EQ(again[1], full);
}

TEST(Store, FirstChangeWritesTheFileAndTheLastRemovalWritesEmptyList) {
  testkit::TempHome home;
  auto store = Store::Open();
  EXPECT_TRUE(store->List().empty());
  // Opening only reads: no file appears until the first change.
  EXPECT_FALSE(core::Exists(store->Path()));
  ASSERT_TRUE(StoreTestAccess::Add(*store, Imported("imp:1", conf("a"))));
  auto list = DecodeList(read(store->Path()));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  ASSERT_TRUE(store->Remove("imp:1"));
  // An emptied list is still written, as an empty array; the file is neither deleted nor left with
  // the old profile.
  EXPECT_EQ(read(store->Path()), "[]");
}

// A member of the wrong type costs only that member, not the profile or the list. A document that
// is not a list at all is refused as a whole.
TEST(Store, LenientReading) {
  testkit::TempHome home;
  home.Write(".config/quarn/tunnels.json", R"([
    {"id": "imp:1", "label": 5, "conf": "c", "source": "import", "imported": "yes",
     "knownConfs": ["a", 1, "b"], "replacedImports": {"id": "x"}, "unknown": [1, 2]},
    null,
    {"id": "imp:2", "label": "Two", "renamed": true, "activated": null}
  ])");
  auto list = Store::Open()->List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, "imp:1");
  EXPECT_EQ(list[0].Label, "");
  EXPECT_EQ(list[0].Conf, "c");
  EXPECT_FALSE(list[0].Imported);
  // The number among the texts becomes an empty text and keeps its place, so the list still has
  // three elements.
  EXPECT_EQ(list[0].KnownConfs, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(list[0].ReplacedImports.empty());
  // A null element counts as a profile with default fields; it is not skipped, which is why the
  // size above is 3.
  EXPECT_EQ(list[1], SavedTunnel{});
  EXPECT_EQ(list[2].Label, "Two");
  EXPECT_TRUE(list[2].Renamed);

  // A bare null is an empty list, while an object, or text after the closing bracket, makes the
  // input unreadable. The difference matters because unreadable content is moved aside before the
  // first write.
  EXPECT_EQ(DecodeList("null").value().size(), 0u);
  EXPECT_EQ(DecodeList("{}"), std::nullopt);
  EXPECT_EQ(DecodeList("[{\"id\": \"a\"}] x"), std::nullopt);
  auto bad_utf8 = DecodeList("[{\"id\": \"a\xff\"}]");
  ASSERT_TRUE(bad_utf8);
  EXPECT_EQ(bad_utf8->at(0).ID, "a\uFFFD");
}

// A list that cannot be read is kept for the user instead of being replaced.
TEST(Store, UnreadableListIsMovedAsideBeforeTheFirstWrite) {
  struct Case {
    const char* name;
    std::string content;
  };
  for (const Case& c : {Case{"truncated", "[{\"id\": \"imp:1\", \"conf\": \"PrivateKey = s"},
                        Case{"not a list", "{\"id\": \"imp:1\"}"}}) {
    testkit::TempHome home;
    const std::string path = home.Write(".config/quarn/tunnels.json", c.content);
    ::chmod(path.c_str(), 0644);
    auto store = Store::Open();
    EXPECT_TRUE(store->List().empty()) << c.name;
    // Pending entries and the selection live in files of their own, so saving them must not
    // trigger the move of the unreadable list.
    EXPECT_TRUE(store->SavePending("imp:1", "x")) << c.name;
    store->SetLastSelected("imp:1");
    EXPECT_EQ(read(path), c.content) << c.name << ": untouched until the list is written";

    core::LogCapture log;
    // The list in memory is already empty, yet clearing it still writes the file. That makes it
    // the first write, the moment at which the old content has to be moved aside.
    auto [ids, cleared] = store->ClearAll();
    ASSERT_TRUE(cleared) << c.name << ": " << cleared.error().Text();
    EXPECT_EQ(read(path), "[]") << c.name;
    // Reads the folder afresh on each call, so the same check serves after the first write and
    // again after the second.
    auto backups = [&] {
      std::vector<std::string> kept;
      for (const auto& f : filesIn(home.ConfigDir() + "/quarn")) {
        if (f.starts_with("tunnels.json.corrupt-")) kept.push_back(f);
      }
      return kept;
    };
    std::vector<std::string> kept = backups();
    ASSERT_EQ(kept.size(), 1u) << c.name;
    const std::string aside = home.ConfigDir() + "/quarn/" + kept[0];
    EXPECT_EQ(read(aside), c.content) << c.name;
    // The file was opened up to 0644 above; the copy must end at 0600, since its content may
    // include a private key.
    EXPECT_EQ(modeOf(aside), 0600u) << c.name;
    // The prefix "tunnels.json.corrupt-" has 12 + 9 = 21 characters, so the rest of the name
    // starts with the time in seconds. atoll stops at the first character that is not a digit, so
    // a suffix after the time would do no harm.
    long long secs = std::atoll(kept[0].substr(21).c_str());
    EXPECT_NEAR(static_cast<double>(secs), static_cast<double>(::time(nullptr)), 5) << c.name;
    EXPECT_TRUE(log.Contains("[quarn] profile list " + path)) << c.name;
    EXPECT_TRUE(log.Contains(aside)) << c.name;

    // Only once: the next write replaces the new file as usual.
    ASSERT_TRUE(StoreTestAccess::Add(*store, Imported("imp:2", conf("b"))));
    EXPECT_EQ(backups(), kept) << c.name;
    EXPECT_EQ(read(aside), c.content) << c.name;
  }
}

// Opening must come back quickly whatever sits at the path. Reading a FIFO without a writer would
// block, and /dev/zero never ends, so both must be recognised by file type before any content is
// read.
TEST(Store, ListThatIsNoFileOrTooLargeOpensEmptyAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"a link to /dev/zero",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "not a regular file"},
      {"larger than the bound",
       [](const std::string& p) {
         // Sparse: the size is what counts, and nothing of it should be read.
         ASSERT_TRUE(core::WriteFileMode(p, "[", 0600));
         // One byte past the bound, the smallest size that must be refused.
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(kListFileMax) + 1), 0);
       },
       "larger than"},
  };
  for (const Case& c : cases) {
    testkit::TempHome home;
    // Write is used here to get the folder and the path; the file itself is removed again so that
    // the planted object can take its name.
    const std::string path = home.Write(".config/quarn/tunnels.json", "");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    c.plant(path);
    core::LogCapture log;
    std::shared_ptr<Store> store;
    // Open runs on another thread so that a hang becomes a failed test instead of a stuck run.
    auto opened = std::async(std::launch::async, [&] { store = Store::Open(); });
    if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Let a blocked open of the FIFO return before failing.
      int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      // A non-blocking open for writing succeeds only if a reader has the FIFO open. Opening and
      // closing it releases a reader that waits for a writer and then gives it end of file.
      if (fd >= 0) ::close(fd);
      opened.wait();
      FAIL() << c.name << ": Open hangs";
    }
    // Waits for the thread and passes on an exception from Open; only after this may the test use
    // the store pointer that the thread set.
    opened.get();
    EXPECT_TRUE(store->List().empty()) << c.name;
    EXPECT_TRUE(log.Contains("[quarn] profile list: ")) << c.name;
    EXPECT_TRUE(log.Contains(c.logged)) << c.name;

    // The first save moves the planted name aside and writes a list that opens again.
    ASSERT_TRUE(StoreTestAccess::Add(*store, Imported("imp:1", conf("a")))) << c.name;
    bool aside = false;
    for (const auto& f : filesIn(home.ConfigDir() + "/quarn"))
      aside |= f.starts_with("tunnels.json.corrupt-");
    EXPECT_TRUE(aside) << c.name;
    auto again = Store::Open();
    ASSERT_EQ(again->List().size(), 1u) << c.name;
    EXPECT_EQ(again->List()[0].ID, "imp:1") << c.name;
  }
}

TEST(Store, EmptyFileStartsEmptyWithoutABackup) {
  testkit::TempHome home;
  // Only white space, so there is nothing worth keeping: the save replaces the file and leaves no
  // backup, unlike the unreadable lists above.
  home.Write(".config/quarn/tunnels.json", " \n");
  auto store = Store::Open();
  ASSERT_TRUE(StoreTestAccess::Add(*store, Imported("imp:1", conf("a"))));
  EXPECT_EQ(filesIn(home.ConfigDir() + "/quarn"), std::vector<std::string>{"tunnels.json"});
}

TEST(SavedTunnel, Kinds) {
  SavedTunnel account = Account("9", conf("a"));
  SavedTunnel imported = Imported("imp:1", conf("b"));
  SavedTunnel card = Imported("imp:2", conf("c"));
  card.Imported = false;
  card.Card = "signed card";
  SavedTunnel activated = card;
  activated.Activated = true;
  SavedTunnel home = Imported("imp:3", conf("d"));
  home.Imported = false;
  home.Enrolled = true;
  home.HomeNodeID = "n1";
  // Same fields as the enrolled home except for the imported mark. That mark alone takes it out of
  // the home kind and makes it removable.
  SavedTunnel home_file = home;  // a home profile that came from a signed file
  home_file.Imported = true;
  // Not marked as enrolled: it counts as a home through its account mark together with the address
  // in its configuration. The next profile keeps the mark but has another address, and is no home.
  SavedTunnel home_address = Imported("imp:4", "[Interface]\nAddress = 10.99.77.5/32\n");
  home_address.Imported = false;
  home_address.HomeAccount = "me@example.com";
  SavedTunnel not_home = home_address;
  not_home.Conf = conf("e");
  // The id looks like an account's but the source is an import, so the prefix alone must yield no
  // VPN user.
  SavedTunnel fake_account = Imported("acct:5", conf("f"));

  struct Row {
    const char* name;
    const SavedTunnel& t;
    std::string vpn_user;
    bool card, enrolled_home, belongs, removable, renamable;
  };
  // Columns after the VPN user are card, enrolled home, belongs to account, removable, renamable.
  // Account and home profiles belong to the account and cannot be removed by the user; of these
  // rows only the account profile cannot be renamed.
  const Row rows[] = {
      {"account", account, "9", false, false, true, false, false},
      {"imported", imported, "", false, false, false, true, true},
      {"card", card, "", true, false, false, true, true},
      {"activated card", activated, "", false, false, false, true, true},
      {"enrolled home", home, "", false, true, true, false, true},
      {"home from a file", home_file, "", false, false, false, true, true},
      {"home by address", home_address, "", false, true, true, false, true},
      {"home account mark without a home", not_home, "", false, false, false, true, true},
      {"acct: id of an import", fake_account, "", false, false, false, true, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.t.AccountVpnUserID(), r.vpn_user) << r.name;
    EXPECT_EQ(r.t.IsCard(), r.card) << r.name;
    EXPECT_EQ(r.t.IsEnrolledHome(), r.enrolled_home) << r.name;
    EXPECT_EQ(r.t.BelongsToAccount(), r.belongs) << r.name;
    EXPECT_EQ(r.t.IsUserRemovable(), r.removable) << r.name;
    EXPECT_EQ(r.t.IsUserRenamable(), r.renamable) << r.name;
  }
}

TEST(SavedTunnel, KnownConfsAfter) {
  using V = std::vector<std::string>;
  // Arguments are the texts known so far, the ones to add, and the current one. Four candidates a,
  // b, c, d come down to the newest three, so a drops out.
  EXPECT_EQ(KnownConfsAfter({"a", "b", "c"}, {"d"}, "e"), (V{"b", "c", "d"}));
  // The current text b is left out, as it is no former one, and a, both known and added, appears
  // once.
  EXPECT_EQ(KnownConfsAfter({"a", "b"}, {"a"}, "b"), (V{"a"}));
  EXPECT_EQ(KnownConfsAfter({"x"}, {"y"}, "x"), (V{"y"}));
  // Of the two a's the later one stays, so the order is b, a, c and not a, b, c.
  EXPECT_EQ(KnownConfsAfter({"a", "b", "a", "c"}, {}, "z"), (V{"b", "a", "c"}));
  EXPECT_EQ(KnownConfsAfter({"x"}, {}, "x"), V{});
  EXPECT_EQ(KnownConfsAfter({}, {}, ""), V{});
}

// A profile runs a text if it is its own configuration, one it had before, or one that a replaced
// import has or had. The search goes down into the replaced import's own known texts, which is
// where "deep" is.
TEST(SavedTunnel, RunsFollowsKnownAndReplacedConfs) {
  SavedTunnel inner = Imported("imp:1", "i");
  inner.KnownConfs = {"deep"};
  SavedTunnel account = Account("1", "now");
  account.KnownConfs = {"before"};
  account.ReplacedImports = {inner};
  for (const char* yes : {"now", "before", "i", "deep"}) EXPECT_TRUE(account.Runs(yes)) << yes;
  // The comparison is exact: an extra newline or other capitals make a different text. An empty
  // text matches nothing, not even a profile whose configuration is empty.
  for (const char* no : {"", "deep\n", "NOW", "other"}) EXPECT_FALSE(account.Runs(no)) << no;
  EXPECT_FALSE(SavedTunnel{}.Runs(""));
}

TEST(Store, GetEntryRunningAndFollowRunning) {
  testkit::TempHome home;
  auto store = Store::Open();
  SavedTunnel a = Account("1", "A");
  a.KnownConfs = {"B"};
  SavedTunnel b = Imported("imp:2", "B");
  ASSERT_TRUE(StoreTestAccess::Apply(*store, {a, b}));

  EXPECT_EQ(store->Get("imp:2"), b);
  EXPECT_EQ(store->Get("imp:9"), std::nullopt);
  // An exact Conf wins over an earlier profile that only knows the text.
  EXPECT_EQ(store->EntryRunning("B")->ID, "imp:2");
  EXPECT_EQ(store->EntryRunning("A")->ID, "acct:1");
  EXPECT_EQ(store->EntryRunning(""), std::nullopt);

  // The old id is first translated by the rename map, imp:old to imp:2. The result is a copy of
  // that profile carrying the text that is really running, here "live".
  auto followed = store->FollowRunning("imp:old", "live", {{"imp:old", "imp:2"}});
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->ID, "imp:2");
  EXPECT_EQ(followed->Conf, "live");
  EXPECT_EQ(store->Get("imp:2")->Conf, "B") << "the store is not changed";
  // With an id that leads nowhere, the profile is found by the running text instead, again
  // preferring the exact match.
  EXPECT_EQ(store->FollowRunning("gone", "B", {})->ID, "imp:2");
  // No running text is given, so the copy keeps the saved configuration.
  EXPECT_EQ(store->FollowRunning("acct:1", "", {})->Conf, "A");
  EXPECT_EQ(store->FollowRunning("gone", "nothing", {}), std::nullopt);
}

TEST(Store, RenameOnlyImportsAndNormalises) {
  testkit::TempHome home;
  auto store = Store::Open();
  ASSERT_TRUE(StoreTestAccess::Apply(*store, {Account("1", "A"), Imported("imp:2", "B")}));
  const std::string before = Stamp(store->Path());

  // Renaming an account profile is not an error: the status is good and the empty label tells that
  // nothing was changed. A blank name and an unknown id give an empty label too.
  auto [label, st] = store->Rename("acct:1", "Mine");
  EXPECT_EQ(label, "");
  EXPECT_TRUE(st);
  EXPECT_EQ(store->Rename("imp:2", " \t ").label, "");
  EXPECT_EQ(store->Rename("imp:9", "Nobody").label, "");
  // The stamp covers inode, change time and size, so an equal stamp shows that the refused renames
  // did not even rewrite the file with the same content.
  EXPECT_EQ(Stamp(store->Path()), before);
  EXPECT_EQ(store->Get("acct:1")->Label, "Server 1");

  const std::string fifty(50, 'x');
  auto [cut, ok] = store->Rename("imp:2", "  " + fifty + " ");
  EXPECT_TRUE(ok);
  // Spaces are trimmed before the cut: 53 characters become 50, then 40. Cutting first would leave
  // just 38 x's.
  EXPECT_EQ(cut, std::string(40, 'x'));
  auto saved = Store::Open()->Get("imp:2");
  EXPECT_EQ(saved->Label, std::string(40, 'x'));
  EXPECT_TRUE(saved->Renamed);
}

TEST(Store, RemoveKeepsAccountAndHomeProfiles) {
  testkit::TempHome home;
  auto store = Store::Open();
  SavedTunnel enrolled = Imported("imp:3", conf("h"));
  enrolled.Imported = false;
  enrolled.Enrolled = true;
  enrolled.HomeNodeID = "n";
  // Two records share the id imp:2 on purpose, so that removal by id has to take both.
  ASSERT_TRUE(StoreTestAccess::Apply(
      *store, {Account("1", "A"), Imported("imp:2", "B"), enrolled, Imported("imp:2", "C")}));
  ASSERT_TRUE(store->SavePending("imp:2", "pending"));
  const std::string before = Stamp(store->Path());

  EXPECT_TRUE(store->Remove("acct:1"));
  EXPECT_TRUE(store->Remove("imp:3"));
  // This call removes home profiles only; imp:2 is an import, so it stays. Remove is the opposite
  // and leaves the home profile imp:3 alone.
  EXPECT_TRUE(store->ForgetRemovedHome("imp:2"));
  EXPECT_EQ(Stamp(store->Path()), before);
  EXPECT_EQ(store->List().size(), 4u);

  EXPECT_TRUE(store->Remove("imp:2"));  // both records with the id
  // Removing a profile takes its pending configuration along.
  EXPECT_EQ(store->Pending("imp:2"), std::nullopt);
  EXPECT_TRUE(store->ForgetRemovedHome("imp:3"));
  auto left = Store::Open()->List();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, "acct:1");
}

TEST(Store, ClearAll) {
  testkit::TempHome home;
  auto store = Store::Open();
  ASSERT_TRUE(StoreTestAccess::Apply(*store, {Account("1", "A"), Imported("imp:2", "B")}));
  ASSERT_TRUE(store->SavePending("imp:2", "p"));
  ASSERT_TRUE(store->SavePending("other", "q"));
  store->SetLastSelected("imp:2");
  auto [ids, st] = store->ClearAll();
  EXPECT_TRUE(st);
  // The ids come back in list order, the account profile included: clearing ignores the rule that
  // protects account profiles from a single removal.
  EXPECT_EQ(ids, (std::vector<std::string>{"acct:1", "imp:2"}));
  EXPECT_EQ(read(store->Path()), "[]");
  EXPECT_EQ(store->LastSelected(), "");
  EXPECT_FALSE(core::Exists(store->LastPath()));
  // Only pending entries of the cleared profiles go; one whose id was not in the list survives.
  EXPECT_EQ(store->Pending("other"), "q");
  EXPECT_EQ(store->Pending("imp:2"), std::nullopt);
}

TEST(Store, LastSelected) {
  testkit::TempHome home;
  auto store = Store::Open();
  EXPECT_EQ(store->LastSelected(), "");
  store->SetLastSelected("imp:5");
  EXPECT_EQ(store->LastPath(), home.ConfigDir() + "/quarn/last.txt");
  EXPECT_EQ(read(store->LastPath()), "imp:5");
  EXPECT_EQ(modeOf(store->LastPath()), 0600u);
  EXPECT_EQ(store->LastSelected(), "imp:5");
  // Written past the store to show that the selection is read from the file on each call, and
  // returned as it stands, with its newline.
  core::WriteFileMode(store->LastPath(), "imp:6\n", 0600).value();
  EXPECT_EQ(store->LastSelected(), "imp:6\n");
  // An empty selection is stored as no file at all, not as an empty file.
  store->SetLastSelected("");
  EXPECT_FALSE(core::Exists(store->LastPath()));
  EXPECT_EQ(store->LastSelected(), "");
}

TEST(Store, PendingFile) {
  testkit::TempHome home;
  auto store = Store::Open();
  const std::string& path = store->PendingPath();
  EXPECT_EQ(path, home.ConfigDir() + "/quarn/tunnels-pending.json");
  EXPECT_TRUE(store->DropPending("nobody"));
  EXPECT_FALSE(core::Exists(path));

  ASSERT_TRUE(store->SavePending("z", "PrivateKey = secret\n"));
  ASSERT_TRUE(store->SavePending("a", "<1>"));
  // Entries are sorted by id, whatever order they were saved in: z went in first and comes out
  // last. Escaping is the same as in the list.
  EXPECT_EQ(read(path), "{\n  \"a\": \"\\u003c1\\u003e\",\n  \"z\": \"PrivateKey = secret\\n\"\n}");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(store->Pending("a"), "<1>");

  const std::string before = Stamp(path);
  EXPECT_TRUE(store->DropPending("nobody"));
  // Dropping an id that has no entry must not rewrite the file.
  EXPECT_EQ(Stamp(path), before);
  EXPECT_TRUE(store->DropPending("a"));
  EXPECT_TRUE(store->DropPending("z"));
  // The file goes away with its last entry, so no empty object is left behind.
  EXPECT_FALSE(core::Exists(path));

  // A file that is not an object of texts reads as empty.
  for (const char* bad : {"[]", "{\"a\": 1}", "{\"a\": \"x\", \"b\": null}", "{"}) {
    core::WriteFileMode(path, bad, 0600).value();
    // One bad value spoils the whole map: in the third sample a holds a proper text, but b is
    // null, so a is not found either.
    EXPECT_EQ(store->Pending("a"), std::nullopt) << bad;
  }
}

TEST(Store, ApplyMovesKillSwitchesAndSelection) {
  testkit::TempHome home;
  auto store = Store::Open();
  ASSERT_TRUE(StoreTestAccess::Apply(*store, {Imported("imp:1", "A")}));
  store->SetLastSelected("imp:1");
  RecordingKillSwitches ks({{"imp:1", true}});

  // The import's configuration is taken over by an account profile, so the id changes from imp:1
  // to acct:7, and the switch and the selection must move with it.
  auto renames = StoreTestAccess::Apply(*store, {Account("7", "A")}, {{"imp:1", "acct:7"}}, &ks);
  ASSERT_TRUE(renames);
  EXPECT_EQ(*renames, (RenameMap{{"imp:1", "acct:7"}}));
  EXPECT_TRUE(ks.On("acct:7"));
  EXPECT_FALSE(ks.On("imp:1"));
  // Every question comes before the first change.
  ASSERT_FALSE(ks.calls.empty());
  // Finds where the leading questions end; from there on the calls may only be changes. A question
  // asked after a change could get the new value of an id that is both source and target.
  size_t first_set = 0;
  while (first_set < ks.calls.size() && ks.calls[first_set].starts_with("IsOn")) ++first_set;
  for (size_t i = first_set; i < ks.calls.size(); ++i) EXPECT_TRUE(ks.calls[i].starts_with("Set"));
  EXPECT_EQ(store->LastSelected(), "acct:7");
  EXPECT_EQ(Store::Open()->List().at(0).ID, "acct:7");
}

TEST(Store, ApplyFollowsRenamesOneStep) {
  testkit::TempHome home;
  auto store = Store::Open();
  store->SetLastSelected("a");
  // a -> b and b -> c: b keeps the switch that a had, c takes b's own.
  RecordingKillSwitches ks({{"a", true}, {"b", false}, {"c", false}});
  // Trace: a is on and b is off before any change, so b becomes on, c gets b's old off, and a goes
  // off. Following the chain, or reading b after it was set, would turn c on. The selection also
  // moves one step, from a to b, not on to c.
  ASSERT_TRUE(StoreTestAccess::Apply(*store, {}, {{"a", "b"}, {"b", "c"}}, &ks));
  EXPECT_FALSE(ks.On("a"));
  EXPECT_TRUE(ks.On("b"));
  EXPECT_FALSE(ks.On("c"));
  EXPECT_EQ(store->LastSelected(), "b");

  // The other way round: b is on and a is off. c takes over b's switch, and b must stay on
  // although it was renamed away from and its new owner had the switch off.
  RecordingKillSwitches ks2({{"b", true}});
  ASSERT_TRUE(StoreTestAccess::Apply(*store, {}, {{"a", "b"}, {"b", "c"}}, &ks2));
  EXPECT_TRUE(ks2.On("c"));
  EXPECT_TRUE(ks2.On("b")) << "b is on in its own right";
  EXPECT_EQ(store->LastSelected(), "c");

  // No kill switches given: the selection still follows.
  ASSERT_TRUE(StoreTestAccess::Apply(*store, {}, {{"c", "d"}}, nullptr));
  EXPECT_EQ(store->LastSelected(), "d");
}

// A save that fails leaves the old list, the kill switches and last.txt alone.
TEST(Store, ApplyWhoseSaveFailsChangesNothing) {
  testkit::TempHome home;
  auto store = Store::Open();
  ASSERT_TRUE(StoreTestAccess::Apply(*store, {Imported("imp:1", "A")}));
  store->SetLastSelected("imp:1");
  // A non-empty folder where the file should be: the rename fails.
  ASSERT_EQ(::unlink(store->Path().c_str()), 0);
  // A file cannot be renamed onto a folder, so the save fails at its last step, after the new
  // content was written elsewhere.
  ASSERT_EQ(::mkdir(store->Path().c_str(), 0700), 0);
  home.Write(".config/quarn/tunnels.json/x", "x");

  RecordingKillSwitches ks({{"imp:1", true}});
  auto r = StoreTestAccess::Apply(*store, {Account("7", "A")}, {{"imp:1", "acct:7"}}, &ks);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("tunnels.json"), std::string::npos) << r.error().Text();
  // Memory must go back to the old list as well, or it would differ from the switches and the
  // selection, which are touched only after a successful save.
  EXPECT_EQ(store->List(), (std::vector<SavedTunnel>{Imported("imp:1", "A")}));
  EXPECT_TRUE(ks.calls.empty());
  EXPECT_EQ(store->LastSelected(), "imp:1");
  EXPECT_EQ(filesIn(home.ConfigDir() + "/quarn"),
            (std::vector<std::string>{"last.txt", "tunnels.json"}));
}

// Files written while it lives stop at `bytes`: a write past it fails with EFBIG.
class FileSizeLimit {
 public:
  // Only remembers the limit. Applying it is left to Set, which can report a failure to the test.
  explicit FileSizeLimit(rlim_t bytes) : bytes_(bytes) {}
  // A copy would restore the limit and the signal handler a second time, so copying is ruled out.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    if (!set_) return;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    // Restored after the limit: with the handler back first, a write past the small limit could
    // still raise the signal and end the process.
    std::signal(SIGXFSZ, handler_);
  }
  bool Set() {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) return false;
    // By default SIGXFSZ ends the process. Ignoring it turns a write past the limit into an
    // ordinary EFBIG error that the store has to handle.
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can raise
    // the soft one again afterwards.
    small.rlim_cur = bytes_;
    set_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    // If the limit could not be set, the handler is put back at once, because the destructor does
    // nothing while set_ is false.
    if (!set_) std::signal(SIGXFSZ, handler_);
    return set_;
  }

 private:
  rlim_t bytes_;
  rlimit saved_{};
  void (*handler_)(int) = SIG_DFL;
  bool set_ = false;
};

// A removal whose pending entry stays says so, though the list itself is written: the
// entry may hold a private key the user meant to be rid of. A removed profile's status is
// its list's, so that the window's clean-up after it goes on.
TEST(Store, PendingEntryThatStaysIsTold) {
  struct Case {
    const char* name;
    Status (*remove)(Store&);
    bool fails;
  };
  const Case cases[] = {
      {"remove", [](Store& s) { return s.Remove("imp:2"); }, false},
      {"clear all", [](Store& s) { return s.ClearAll().second; }, true},
  };
  for (const Case& c : cases) {
    testkit::TempHome home;
    auto store = Store::Open();
    ASSERT_TRUE(StoreTestAccess::Apply(*store, {Imported("imp:2", conf("b"))}));
    // Another id's entry is large, so dropping this one's means a rewrite past the limit.
    ASSERT_TRUE(store->SavePending("other", std::string(8000, 'q')));
    ASSERT_TRUE(store->SavePending("imp:2", conf("new")));
    core::LogCapture log;
    Status st;
    {
      // The limit holds for the whole process, so it lives just for this one call. The emptied
      // list, two bytes, fits in 4096; the pending map with its 8000-character entry does not.
      FileSizeLimit small(4096);
      ASSERT_TRUE(small.Set());
      st = c.remove(*store);
    }
    // The two calls report differently: a single removal succeeds and logs the entry that stays,
    // while clearing all returns the failure and does not write that log line.
    EXPECT_EQ(st.has_value(), !c.fails) << c.name;
    EXPECT_EQ(log.Contains("pending entry of removed profile imp:2 stays"), !c.fails) << c.name;
    EXPECT_EQ(read(store->Path()), "[]") << c.name;
    // The failed rewrite left the old pending file whole, so the entry can still be read.
    EXPECT_EQ(store->Pending("imp:2"), conf("new")) << c.name;
  }
}

// A write cut short half-way (the file size limit) leaves the old file whole and no
// temporary file behind.
TEST(Store, SaveFailingHalfWayKeepsTheOldFile) {
  testkit::TempHome home;
  auto store = Store::Open();
  ASSERT_TRUE(StoreTestAccess::Apply(*store, {Imported("imp:1", conf("a"))}));
  const std::string old = read(store->Path());

  Status st;
  {
    FileSizeLimit small(4096);
    ASSERT_TRUE(small.Set());
    // The key alone has 10000 characters, so the save passes the 4096-byte limit in the middle of
    // writing.
    st = store->ReplaceConf("imp:1", conf(std::string(10000, 'k')));
  }

  ASSERT_FALSE(st);
  EXPECT_EQ(read(store->Path()), old);
  EXPECT_EQ(filesIn(home.ConfigDir() + "/quarn"), std::vector<std::string>{"tunnels.json"});
  // Memory keeps the change; the next save writes it.
  ASSERT_TRUE(store->Rename("imp:1", "Later").saved);
  // Renaming saves the whole list, so the configuration held in memory reaches the file together
  // with the new label.
  EXPECT_EQ(Store::Open()->Get("imp:1")->Conf, conf(std::string(10000, 'k')));
}

// Without a user configuration directory the files live in TMPDIR, where another user
// could have planted them.
TEST(Store, TmpdirFallbackTrustsOnlyOurOwnFiles) {
  testkit::TempHome home;
  const char* saved_home = std::getenv("HOME");
  const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied into strings because the pointers from getenv may no longer be valid once the variables
  // are unset.
  std::string h = saved_home ? saved_home : "", x = saved_xdg ? saved_xdg : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  const std::string tmp = home.TmpDir();

  {
    auto store = Store::Open();
    EXPECT_EQ(store->Path(), tmp + "/quarn-tunnels.json");
    EXPECT_EQ(store->PendingPath(), tmp + "/tunnels-pending.json");
    EXPECT_EQ(store->LastPath(), tmp + "/quarn-last.txt");
    ASSERT_TRUE(StoreTestAccess::Add(*store, Imported("imp:1", "A")));
    store->SetLastSelected("imp:1");
    EXPECT_EQ(store->LastSelected(), "imp:1");
    EXPECT_EQ(Store::Open()->List().size(), 1u);
  }

  // Planted by someone else: a list, a pending map and a link in place of last.txt.
  const std::string victim = home.Write("victim.txt", "keep");
  ::unlink((tmp + "/quarn-last.txt").c_str());
  // The link points to a file of our own, so checking the owner of its target would not be enough:
  // the link itself has to be refused.
  ASSERT_EQ(::symlink(victim.c_str(), (tmp + "/quarn-last.txt").c_str()), 0);
  core::WriteFileMode(tmp + "/quarn-tunnels.json",
                      R"([{"id":"imp:evil","conf":"PostUp = evil","source":"import"}])", 0644)
      .value();
  core::WriteFileMode(tmp + "/tunnels-pending.json", R"({"imp:1":"evil"})", 0644).value();
  // Gives the file to another user id, which needs privileges such as root's. The owner is what
  // must make the store refuse it, since the content is a well-formed list.
  ASSERT_EQ(::chown((tmp + "/quarn-tunnels.json").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((tmp + "/tunnels-pending.json").c_str(), 65534, 65534), 0);

  auto store = Store::Open();
  EXPECT_TRUE(store->List().empty());
  EXPECT_EQ(store->Pending("imp:1"), std::nullopt);
  // Following the link would have returned "keep".
  EXPECT_EQ(store->LastSelected(), "");
  store->SetLastSelected("imp:2");
  // Saving the selection has to replace the link and not write through it, so the file it points
  // to keeps its content.
  EXPECT_EQ(read(victim), "keep");
  EXPECT_EQ(store->LastSelected(), "imp:2");

  if (!h.empty()) ::setenv("HOME", h.c_str(), 1);
  if (!x.empty()) ::setenv("XDG_CONFIG_HOME", x.c_str(), 1);
}

// Profiles added and renamed from eight threads at once all end up in a valid file.
TEST(Store, ConcurrentAddsAndRenames) {
  testkit::TempHome home;
  auto store = Store::Open();
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread has its own range of a hundred, so ids never collide: thread 3 at step 5
        // uses imp:305.
        const std::string id = "imp:" + std::to_string(t * 100 + i);
        // Add copies the list, appends and applies it under one lock. Were the lock released in
        // between, two threads could start from the same copy and one profile would be lost.
        EXPECT_TRUE(StoreTestAccess::Add(*store, Imported(id, conf(id))));
        EXPECT_TRUE(store->Rename(id, "Named " + id).saved);
        EXPECT_TRUE(store->SavePending(id, "p"));
        EXPECT_FALSE(store->List().empty());
        // Replacing the configuration also drops the pending entry saved just before, which is why
        // no pending file is left at the end.
        EXPECT_TRUE(store->ReplaceConf(id, conf(id + "b")));
      }
    });
  }
  for (auto& th : threads) th.join();

  auto list = DecodeList(read(store->Path()));
  ASSERT_TRUE(list);
  // 8 threads with 12 profiles each make 96. The count also rules out duplicates, since the loop
  // below finds each id at least once.
  ASSERT_EQ(list->size(), size_t{kThreads * kEach});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string id = "imp:" + std::to_string(t * 100 + i);
      auto it = std::find_if(list->begin(), list->end(), [&](auto& p) { return p.ID == id; });
      ASSERT_NE(it, list->end()) << id;
      EXPECT_EQ(it->Label, "Named " + id);
      EXPECT_EQ(it->Conf, conf(id + "b"));
    }
  }
  EXPECT_FALSE(core::Exists(store->PendingPath())) << "every pending entry was dropped";
  EXPECT_EQ(filesIn(home.ConfigDir() + "/quarn"), std::vector<std::string>{"tunnels.json"});
}

}  // namespace
}  // namespace quarn::tunnels
