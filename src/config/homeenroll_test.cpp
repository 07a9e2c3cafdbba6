/*
 * Checks the enrolment store by what reaches the disk: exact JSON bytes, modes, repeated and
 * conflicting marks, damaged input, threads, and a missing configuration directory. Marks are
 * called on whatever value is at hand, even a constant empty one, since they edit the stored state
 * and not the object. Results are therefore read back from the file or through a new load.
 */
#include "config/homeenroll.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "config/testutil_test.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "kit/kit.hpp"

namespace quarn::config {
namespace {

using testing::ModeOf;
using testing::Slurp;
using testkit::ScopedEnv;

TEST(HomeEnroll, DismissedOfferWithoutAFileBefore) {
  testkit::TempHome home;
  const std::string path = HomeEnrollPath();
  EXPECT_EQ(path, home.ConfigDir() + "/quarn/home_enroll.json");
  // box-2 is given first but written second, as std::map sorts by id. The angle brackets in the
  // other stamp come out as unicode escapes.
  LoadHomeEnroll().SetDismissedOffers({{"box-2", "2026-12-01T10:00:00Z"}, {"box-1", "<soon>"}});
  EXPECT_EQ(Slurp(path),
            "{\n"
            "  \"enrolled\": null,\n"
            "  \"declined\": null,\n"
            "  \"dismissedOffers\": {\n"
            "    \"box-1\": \"\\u003csoon\\u003e\",\n"
            "    \"box-2\": \"2026-12-01T10:00:00Z\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(core::DirName(path)), 0700);
}

TEST(HomeEnroll, MarksKeepOrderAndNeverRepeat) {
  testkit::TempHome home;
  const HomeEnrollState empty;
  empty.MarkEnrolled("n1");
  empty.MarkEnrolled("n1");
  empty.MarkDeclined("n2");
  empty.MarkEnrolled("n2");  // declined before: stays declined only
  // One call puts n3 in both Enrolled and AutoAdded; the repeat adds to neither.
  empty.MarkAutoAdded("n3");
  empty.MarkAutoAdded("n3");
  empty.MarkRemoved("n4");
  empty.MarkRemoved("n4");
  empty.MarkRemoved("");
  EXPECT_EQ(Slurp(HomeEnrollPath()),
            "{\n"
            "  \"enrolled\": [\n    \"n1\",\n    \"n3\"\n  ],\n"
            "  \"declined\": [\n    \"n2\"\n  ],\n"
            "  \"removed\": [\n    \"n4\"\n  ],\n"
            "  \"autoAdded\": [\n    \"n3\"\n  ]\n"
            "}");
  HomeEnrollState s = LoadHomeEnroll();
  EXPECT_TRUE(s.JoinedBefore("n1"));
  EXPECT_FALSE(s.JoinedBefore("n2"));
  EXPECT_TRUE(s.Seen("n2"));
  // Seen looks at Enrolled and Declined only, so an id that was just removed does not count.
  EXPECT_FALSE(s.Seen("n4"));
  EXPECT_FALSE(s.JoinedBefore(""));

  // Deleted on the service: out of Enrolled only.
  s.MarkDeletedInAdmin("n3");
  s.MarkDeletedInAdmin("");
  HomeEnrollState after = LoadHomeEnroll();
  EXPECT_EQ(after.Enrolled, std::vector<std::string>{"n1"});
  EXPECT_EQ(after.AutoAdded, std::vector<std::string>{"n3"});
  EXPECT_EQ(s.Enrolled, (std::vector<std::string>{"n1", "n3"}));  // the caller's value stays
  EXPECT_EQ(IDs(after.Enrolled), std::set<std::string>{"n1"});
}

TEST(HomeEnroll, BadFilesAndSave) {
  testkit::TempHome home;
  home.Write(".config/quarn/home_enroll.json", "{oops");
  EXPECT_EQ(LoadHomeEnroll(), HomeEnrollState{});
  // A string where a list belongs leaves only that field empty, and the numbers 7 and 1 are
  // dropped while their valid neighbours stay.
  home.Write(".config/quarn/home_enroll.json",
             R"({"enrolled": "n1", "declined": ["d1", 7], "dismissedOffers": {"b": "t", "c": 1}})");
  HomeEnrollState s = LoadHomeEnroll();
  EXPECT_TRUE(s.Enrolled.empty());
  EXPECT_EQ(s.Declined, std::vector<std::string>{"d1"});
  EXPECT_EQ(s.DismissedOffers, (std::map<std::string, std::string>{{"b", "t"}}));

  s.DismissedOffers.clear();
  s.Removed = {"r1"};
  // save() writes s as it stands: the cleared offers vanish from the file and Removed appears
  // without a Mark.
  s.save();
  EXPECT_EQ(Slurp(HomeEnrollPath()),
            "{\n  \"enrolled\": null,\n  \"declined\": [\n    \"d1\"\n  ],\n"
            "  \"removed\": [\n    \"r1\"\n  ]\n}");
}

TEST(HomeEnroll, ConcurrentMarksAreAllKept) {
  testkit::TempHome home;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      // Ids are distinct across threads: thread 0 adds n0 to n14 and thread 5 adds n500 to n514,
      // so 6 times 15 gives the 90 expected below. A lost update would leave fewer.
      for (int i = 0; i < 15; ++i) LoadHomeEnroll().MarkEnrolled("n" + std::to_string(t * 100 + i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(LoadHomeEnroll().Enrolled.size(), 90u);
}

TEST(HomeEnroll, NothingIsStoredWithoutAConfigDirectory) {
  testkit::TempHome home;
  {
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(HomeEnrollPath(), "");
    HomeEnrollState{}.MarkEnrolled("n1");
    HomeEnrollState s;
    s.Enrolled = {"n2"};
    // Both ways of writing are tried, a Mark and save(); each returns early on the empty path.
    s.save();
    EXPECT_EQ(LoadHomeEnroll(), HomeEnrollState{});
  }
  EXPECT_FALSE(core::Exists(home.ConfigDir() + "/quarn/home_enroll.json"));
  // The TMPDIR fallback that environment.txt uses must not apply here, under either form of the
  // name.
  EXPECT_FALSE(core::Exists(home.TmpDir() + "/quarn/home_enroll.json"));
  EXPECT_FALSE(core::Exists(home.TmpDir() + "/quarn-home_enroll.json"));
}

}  // namespace
}  // namespace quarn::config
