/*
 * Checks how the xray program is located and how missing helper tools are reported, without
 * touching the real disk. A map from path to file facts is turned into the pair of lookup
 * functions that the search takes, so each table row describes a whole file system. The helper
 * check gets a lookup of its own, backed by a set of names. Both tests compare exact error texts,
 * so rewording a message means changing the tables too.
 */
#include "xray/program.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace quarn::xray {
namespace {

// The defaults describe a file that passes: regular, mode 0755, owned by root. A row therefore
// writes {} for a good file and spells out only what differs.
struct FakeFile {
  mode_t mode = S_IFREG | 0755;
  uid_t uid = 0;
  std::string target;  // a link's resolved path
};

// Both lambdas hold their own copy of the map, so the lookup stays valid after the argument is
// gone.
FileLookup fake(const std::map<std::string, FakeFile>& files) {
  FileLookup f;
  f.lstat = [files](const std::string& path) -> std::optional<struct ::stat> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    struct ::stat st {};
    st.st_mode = it->second.mode;
    st.st_uid = it->second.uid;
    return st;
  };
  // Follows one hop only: a path with no target resolves to itself, and a target absent from the
  // map gives nullopt. So /usr/bin/xray pointing to /gone is a dangling link.
  f.resolve = [files](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    if (it->second.target.empty()) return path;
    return files.contains(it->second.target) ? std::optional(it->second.target) : std::nullopt;
  };
  return f;
}

TEST(XrayProgram, FoundInTheSystemFoldersByOneRule) {
  const FakeFile link{S_IFLNK | 0777, 0, "/opt/xray/xray"};
  struct Case {
    const char* name;
    std::map<std::string, FakeFile> files;
    std::string found;  // or the error's text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"where Xray's installer puts it",
       {{"/usr/local/bin/xray", {}}},
       "/usr/local/bin/xray",
       true},
      {"a system folder", {{"/usr/bin/xray", {}}}, "/usr/bin/xray", true},
      {"/usr/local/bin comes first",
       {{"/usr/local/bin/xray", {}}, {"/usr/bin/xray", {}}},
       "/usr/local/bin/xray",
       true},
      {"a link is followed to the file it names",
       {{"/usr/local/bin/xray", link}, {"/opt/xray/xray", {}}},
       "/opt/xray/xray",
       true},
      {"owner-only and other-executable modes pass",
       {{"/usr/sbin/xray", {S_IFREG | 0701, 0, ""}}},
       "/usr/sbin/xray",
       true},
      {"not owned by root",
       {{"/usr/local/bin/xray", {S_IFREG | 0755, 1000, ""}}},
       "xray: /usr/local/bin/xray is not owned by root",
       false},
      {"writable by group",
       {{"/usr/local/bin/xray", {S_IFREG | 0775, 0, ""}}},
       "xray: /usr/local/bin/xray is writable by group or others",
       false},
      {"writable by others",
       {{"/bin/xray", {S_IFREG | 0757, 0, ""}}},
       "xray: /bin/xray is writable by group or others",
       false},
      {"an untrusted first one is not passed over for a later one",
       {{"/usr/local/bin/xray", {S_IFREG | 0755, 1000, ""}}, {"/usr/bin/xray", {}}},
       "xray: /usr/local/bin/xray is not owned by root",
       false},
      {"a link to a user's file is judged by that file",
       {{"/usr/local/bin/xray", link}, {"/opt/xray/xray", {S_IFREG | 0755, 1000, ""}}},
       "xray: /opt/xray/xray is not owned by root",
       false},
      {"not executable, a folder, a dangling link: looked past",
       {{"/usr/local/bin/xray", {S_IFREG | 0644, 0, ""}},
        {"/usr/sbin/xray", {S_IFDIR | 0755, 0, ""}},
        {"/usr/bin/xray", {S_IFLNK | 0777, 0, "/gone"}},
        {"/sbin/xray", {}}},
       "/sbin/xray",
       true},
      {"elsewhere only", {{"/home/u/bin/xray", {}}, {"/opt/xray/xray", {}}}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FindProgram(fake(c.files));
    // Stops the test on a mismatch, since the lines below read the value or the error according to
    // c.ok.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().Text());
    if (c.ok) {
      EXPECT_EQ(*r, c.found);
    } else if (!c.found.empty()) {
      EXPECT_EQ(r.error().Text(), c.found);
    } else {
      EXPECT_EQ(r.error().Text(),
                "xray: not installed in /usr/local/bin, /usr/sbin, /usr/bin, /sbin or /bin");
    }
  }
}

// With neither tool present the error names systemd-run, which fixes the order of the checks.
TEST(HelperTools, NamesTheFirstToolTheHelperWouldNotFind) {
  struct Case {
    std::set<std::string> found;
    std::string want;  // the error, or empty
  } cases[] = {{{"systemd-run", "resolvconf"}, ""},
               {{"systemd-run"}, "xray: resolvconf is not installed"},
               {{"resolvconf"}, "xray: systemd-run is not installed"},
               {{}, "xray: systemd-run is not installed"}};
  for (const Case& c : cases) {
    // An empty string is this lookup's answer for a tool that is not found.
    Status got = HelperTools([&](const std::string& name) {
      return c.found.contains(name) ? "/usr/bin/" + name : std::string();
    });
    EXPECT_EQ(got ? std::string() : got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace quarn::xray
