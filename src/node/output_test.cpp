/*
 * Checks the line marking directly, then runs err and out under capture with JOURNAL_STREAM
 * matching, differing or unset, and compares both streams.
 */
#include "node/output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kit/kit.hpp"
#include "node/fake_system_test.hpp"

namespace quarn::node {
namespace {

TEST(Output, FailureLinesCarryTheirPriorityOnlyToTheJournal) {
  EXPECT_EQ(WithPriority("one\ntwo\n", 3), "<3>one\n<3>two\n");
  EXPECT_EQ(WithPriority("", 3), "");
  EXPECT_EQ(WithPriority("no end", 4), "<4>no end");

  // Standard error is captured into a file; JOURNAL_STREAM names that file, another one
  // (a child whose standard error went elsewhere), or nothing (a terminal).
  const struct {
    const char* name;
    bool matches;
    bool set;
    const char* want;
  } cases[] = {
      {"the journal", true, true, "<3>setup: no\n<3>second line\n"},
      {"another stream", false, true, "setup: no\nsecond line\n"},
      {"no journal", false, false, "setup: no\nsecond line\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Captured got = testing::capture([&] {
      struct stat st {};
      // The identity is read inside the capture, once descriptor 2 is the capture's own; read
      // outside, it would describe another stream and the matching case would fail.
      ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
      // Adding one to the inode keeps the value well formed, so only the comparison can reject it.
      const std::string stream =
          fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino + (c.matches ? 0 : 1)));
      testkit::ScopedEnv env("JOURNAL_STREAM",
                             c.set ? std::optional<std::string>(stream) : std::nullopt);
      // Two lines in one call show the prefix repeated after the inner newline.
      err("setup: {}\nsecond line\n", "no");
      out("progress\n");
    });
    EXPECT_EQ(got.err, c.want);
    EXPECT_EQ(got.out, "progress\n");
  }
}

}  // namespace
}  // namespace quarn::node
