/*
 * Checks the built-in images and the copy of the logo that LogoFullPath puts on disk. The image
 * test reads width and height straight from the PNG header. The path tests set up a temporary
 * home, prepare what lies at the target, make the call and then compare the returned path, the
 * bytes and the mode bits. The fallback folder in TMPDIR comes into play once both XDG_CACHE_HOME
 * and HOME are unset.
 */
#include "assets/logo.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "core/files.hpp"
#include "kit/kit.hpp"

namespace quarn::assets {
namespace {

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// bits (0100600 gives 0600), and -1 for a missing path equals no mode, so a comparison then fails.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::string logoBytes() {
  auto logo = LogoFull();
  return std::string(reinterpret_cast<const char*>(logo.data()), logo.size());
}

struct Size {
  unsigned width = 0;
  unsigned height = 0;
  bool operator==(const Size&) const = default;
};

// Width and height from the IHDR chunk; zero when the bytes are no PNG.
Size pngSize(std::span<const std::byte> png) {
  const std::string_view sig = "\x89PNG\r\n\x1a\n";
  std::string_view s(reinterpret_cast<const char*>(png.data()), png.size());
  // The size check comes first: substr throws when its start lies past the end, and be32 does not
  // check its index. 24 bytes are the signature (8), the chunk's length (4) and type (4), the
  // width (4) and the height (4).
  if (s.size() < 24 || s.substr(0, 8) != sig || s.substr(12, 4) != "IHDR") return {};
  auto be32 = [&](size_t at) {
    unsigned v = 0;
    // Big-endian: the bytes 00 00 01 00 give 256. Without the cast a byte of 0x80 or more could be
    // sign-extended and spoil the higher bits.
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

TEST(Images, ArePngsOfTheirSizes) {
  EXPECT_EQ(pngSize(LogoFull()), (Size{256, 256}));
  EXPECT_EQ(pngSize(TrayIcon(false)), (Size{64, 72}));
  EXPECT_EQ(pngSize(TrayIcon(true)), (Size{64, 72}));
  // Different lengths show that the two states do not share one image.
  EXPECT_NE(TrayIcon(false).size(), TrayIcon(true).size());
}

TEST(LogoFullPath, WritesTheLogoIntoTheCacheFolder) {
  testkit::TempHome home;
  auto path = LogoFullPath();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, home.CacheDir() + "/quarn/logo_full.png");
  EXPECT_EQ(core::ReadFileOrEmpty(*path), logoBytes());
  EXPECT_EQ(modeOf(*path), 0600);
  EXPECT_EQ(modeOf(home.CacheDir() + "/quarn"), 0700);
  // A second call finds it in place.
  EXPECT_EQ(LogoFullPath().value_or(""), *path);
}

TEST(LogoFullPath, ComparesOnlyTheSize) {
  const std::string logo = logoBytes();
  struct Case {
    std::string name;
    std::string existing;
    bool replaced;
  };
  const Case cases[] = {
      {"same size, other content", std::string(logo.size(), 'x'), false},
      {"shorter", logo.substr(0, logo.size() / 2), true},
      {"longer", logo + "tail", true},
      {"empty", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home per case, so a file written for one case cannot settle the next.
    testkit::TempHome home;
    std::string path = home.Write(".cache/quarn/logo_full.png", c.existing);
    ASSERT_EQ(LogoFullPath().value_or(""), path);
    EXPECT_EQ(core::ReadFileOrEmpty(path), c.replaced ? logo : c.existing);
  }
}

TEST(LogoFullPath, ALinkInItsPlaceIsReplacedNotFollowed) {
  testkit::TempHome home;
  // Exactly as long as the logo, so a size check that followed the link would accept it and leave
  // the link in place.
  std::string target = home.Write("elsewhere.png", std::string(logoBytes().size(), 'x'));
  ASSERT_TRUE(core::MkdirAll(home.CacheDir() + "/quarn", 0700));
  std::string path = home.CacheDir() + "/quarn/logo_full.png";
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  ASSERT_EQ(LogoFullPath().value_or(""), path);
  EXPECT_EQ(core::ReadFileOrEmpty(path), logoBytes());
  EXPECT_EQ(modeOf(path), 0600);  // a file now, not a link
  EXPECT_EQ(core::ReadFileOrEmpty(target), std::string(logoBytes().size(), 'x'));
}

TEST(LogoFullPath, WithoutACacheDirectoryUsesAPrivateFolderInTmpdir) {
  testkit::TempHome home;
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("HOME");
  auto path = LogoFullPath();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, home.TmpDir() + "/quarn/logo_full.png");
  EXPECT_EQ(modeOf(home.TmpDir() + "/quarn"), 0700);
  EXPECT_EQ(core::ReadFileOrEmpty(*path), logoBytes());
}

TEST(LogoFullPath, RefusesAFolderInTmpdirThatOthersCouldChange) {
  testkit::TempHome home;
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("HOME");
  const std::string dir = home.TmpDir() + "/quarn";

  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The umask cuts the mode given to mkdir (022 turns 0777 into 0755), so the open mode is set by
  // a separate chmod.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  auto open = LogoFullPath();
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().Text().starts_with("logo: unsafe folder")) << open.error().Text();
  EXPECT_FALSE(core::Exists(dir + "/logo_full.png"));

  // The name must be free for the link, and rmdir also fails unless the folder is empty. The new
  // target is private by its mode, so here the link itself is the ground for refusal.
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  const std::string planted = home.Root() + "/planted";
  ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(planted.c_str(), dir.c_str()), 0);
  EXPECT_FALSE(LogoFullPath());
  EXPECT_FALSE(core::Exists(planted + "/logo_full.png"));
}

TEST(LogoFullPath, ReportsAFolderThatCannotBeMade) {
  testkit::TempHome home;
  // No folder can be made below a regular file, so MkdirAll fails and its error comes back with
  // the "logo: " prefix.
  std::string file = home.Write("not-a-folder", "x");
  ::setenv("XDG_CACHE_HOME", file.c_str(), 1);
  auto path = LogoFullPath();
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().Text().starts_with("logo: ")) << path.error().Text();
}

}  // namespace
}  // namespace quarn::assets
