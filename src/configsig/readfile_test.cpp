/*
 * Runs ReadFile on real files in a temporary home: sizes around the bound, a missing file, things
 * that are not regular files, and a link. It also checks which failures count as signature
 * refusals: only the oversized file does.
 */
#include "configsig/readfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "configsig/errors.hpp"
#include "kit/kit.hpp"

namespace quarn::configsig {
namespace {

using namespace std::chrono_literals;

TEST(ReadFile, ReadsUpToTheBound) {
  testkit::TempHome home;
  const std::string exact = home.Write("exact.conf", std::string(65536, 'a'));
  auto r = ReadFile(exact);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->size(), 65536u);

  const std::string big = home.Write("big.conf", std::string(65537 * 3, 'a'));
  auto refused = ReadFile(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "configsig: rejected: input larger than 64 KB");
  EXPECT_TRUE(IsRejection(refused.error(), kTooLarge));

  const std::string empty = home.Write("empty.conf", "");
  // The fallback "x" keeps a failed read from looking like an empty file.
  EXPECT_EQ(ReadFile(empty).value_or("x"), "");

  auto missing = ReadFile(home.Root() + "/nothing.conf");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotFound));
  EXPECT_FALSE(missing.error().Is(kNotValidSigned));
  EXPECT_EQ(missing.error().Text(),
            "open " + home.Root() + "/nothing.conf: No such file or directory");
}

// A named pipe with no writer, a directory and a device are refused without blocking.
TEST(ReadFile, RefusesWhatIsNotARegularFile) {
  testkit::TempHome home;
  const std::string fifo = home.Root() + "/pipe.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, home.Root(), std::string("/dev/zero")}) {
    // Runs on another thread so that a blocked open shows up as a failure after five seconds. The
    // path is captured by reference, which holds because get() returns before the loop moves on.
    auto pending = std::async(std::launch::async, [&] { return ReadFile(path); });
    if (pending.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << path << " blocked";
      // Opening the write end lets a reader stuck in open() continue; otherwise get() below would
      // wait forever. With no reader waiting, this non-blocking open just fails.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // release a blocked reader
      if (fd >= 0) ::close(fd);
    }
    auto r = pending.get();
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().Text(), "configsig: " + path + " is not a regular file");
    EXPECT_FALSE(r.error().Is(kNotValidSigned));
  }
}

TEST(ReadFile, FollowsALinkToARegularFile) {
  testkit::TempHome home;
  const std::string target = home.Write("real.conf", "data");
  const std::string link = home.Root() + "/link.conf";
  // The open follows the link, so the type check sees the target and not the link.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(ReadFile(link).value_or(""), "data");
}

}  // namespace
}  // namespace quarn::configsig
