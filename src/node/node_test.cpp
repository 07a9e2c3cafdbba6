#include "node/node.hpp"

#include <gtest/gtest.h>

#include "core/hooks.hpp"
#include "core/text.hpp"
#include "node/hooks.hpp"

namespace quarn::node {
namespace {

using Uid = std::function<uid_t()>;

struct Outcome {
  int code;
  std::string err;
};

Outcome run(const std::vector<std::string>& args, uid_t euid) {
  Override<Uid> uid(GetHooks().effective_uid, [euid] { return euid; });
  ::testing::internal::CaptureStderr();
  int code = Main(args);
  return {code, ::testing::internal::GetCapturedStderr()};
}

constexpr const char* kRootText = "quarn node must run as root (sudo quarn node ...)\n";

TEST(NodeMain, UsageAndRootCheck) {
  struct Case {
    std::vector<std::string> args;
    uid_t euid;
    int code;
    bool usage;  // else the root text
  };
  const Case cases[] = {
      {{}, 1000, 2, true},           // no word: usage before any root check
      {{}, 0, 2, true},              //
      {{"status"}, 1000, 1, false},  // a word needs root
      {{"bogus"}, 1000, 1, false},   // even an unknown one
      {{"Run"}, 0, 2, true},         // words match with case
      {{"bogus", "x"}, 0, 2, true},  //
      {{"--api", "x"}, 0, 2, true},  //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Outcome o = run(c.args, c.euid);
    EXPECT_EQ(o.code, c.code);
    if (c.usage) {
      EXPECT_EQ(o.err, UsageText());
    } else {
      EXPECT_EQ(o.err, kRootText);
    }
  }
}

TEST(NodeMain, UsageTextLayout) {
  const std::string text = UsageText();
  ASSERT_TRUE(text.ends_with("\n"));
  auto lines = core::SplitLines(std::string_view(text).substr(0, text.size() - 1));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "Quarn Home node commands:");
  const std::vector<std::string_view> words = {"pair",  "enable", "disable", "run",
                                               "setup", "status", "selftest"};
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    SCOPED_TRACE(std::string(line));
    EXPECT_TRUE(line.starts_with("  sudo quarn node " + std::string(words[i - 1])));
    // Descriptions start in column 59, after at least one blank.
    ASSERT_GT(line.size(), 60u);
    EXPECT_EQ(line[58], ' ');
    EXPECT_NE(line[59], ' ');
  }
  EXPECT_EQ(lines[2].substr(0, 58), "  sudo quarn node enable <PAIRING-CODE> [--api URL] [name]");
}

}  // namespace
}  // namespace quarn::node
