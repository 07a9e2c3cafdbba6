/*
 * Checks the configuration text helpers in three ways: against tables of fixed cases, against
 * PCRE2 patterns on random texts, and against the installed WireGuard tools. One hook table feeds
 * both the direct test and the comparison with wg-quick, so a row added there has to hold for
 * both. Tests that need wg or wg-quick skip themselves when the tool is absent. A further test
 * bounds the CPU time on texts of about 64 KB built to provoke rescanning.
 */
#include "tunnels/conftext.hpp"

// Has to be defined before pcre2.h is included: it maps the generic pcre2_ names to the 8-bit
// library, which takes UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "configsig/canonical.hpp"
#include "core/text.hpp"
#include "kit/kit.hpp"

namespace quarn::tunnels {
namespace {

using std::string_literals::operator""s;

// Keeps failure messages readable when the input holds control or non-ASCII bytes: each becomes
// \xNN, so "a\n" prints as a\x0a. A backslash in the input is passed through unchanged.
std::string printable(std::string_view s) {
  std::string out;
  // The loop variable is unsigned so that a byte such as 0xC3 formats as two hex digits; a
  // sign-extended negative value would print eight and be cut off by buf.
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// The value ends in "=", so the rows that use it also show that a value is not cut at a second
// equals sign.
constexpr const char* kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

TEST(ConfText, ProfileTable) {
  struct Case {
    std::string name;
    std::string text;
    bool valid;
    std::string label;
    std::string key;
    std::string endpoint;
    std::string host;
    // The result expected with an empty home node id, where only the endpoint host and the first
    // Address line can decide.
    bool home;
  };
  const std::string k = kKey;
  const std::vector<Case> cases = {
      {"plain",
       "[Interface]\nPrivateKey = " + k +
           "\nAddress = 10.0.0.2/32\n[Peer]\nEndpoint = vpn.example.net:51820\n",
       true, "", k, "vpn.example.net:51820", "vpn.example.net", false},
      {"crlf and head label",
       "# Name = Office\r\n# quarn-signature: v1 k1 x\r\n[Interface]\r\nPrivateKey = " + k +
           " \r\n[Peer]\r\nEndpoint = 198.51.100.7:51820\t\r\n",
       true, "Office", k, "198.51.100.7:51820", "198.51.100.7", false},
      {"label without blanks, key in lower case",
       "#name=Office\n[Interface]\nPrivateKey=" + k + "\n[Peer]\n", true, "Office", k, "", "",
       false},
      {"first Name comment wins, plain comments skipped",
       "\n  # just a note\n# Name = First\n# Name = Second\n[Interface]\n", false, "First", "", "",
       "", false},
      {"label comment after the head block is ignored",
       "[Interface]\n# Name = Late\nPrivateKey = a\n[Peer]\n", true, "", "a", "", "", false},
      {"BOM hides the head comment",
       "\xEF\xBB\xBF# Name = Office\n[Interface]\nPrivateKey = a\n[Peer]\n", true, "", "a", "", "",
       false},
      {"lower-case headers are not valid", "[interface]\nPrivateKey = a\n[peer]\n", false, "", "a",
       "", "", false},
      {"lower-case key is no private key", "[Interface]\nprivatekey = a\n[Peer]\n", false, "", "",
       "", "", false},
      {"commented key is no private key", "[Interface]\n# PrivateKey = a\n[Peer]\n", false, "", "",
       "", "", false},
      {"first of several lines",
       "[Interface]\nPrivateKey = one\nPrivateKey = two\n[Peer]\nendpoint = a:1\n[Peer]\nENDPOINT "
       "= b:2\n",
       true, "", "one", "a:1", "a", false},
      {"bracketed IPv6 endpoint comes back whole", "[Peer]\nEndpoint = [2001:db8::5]:51820\n",
       false, "", "", "[2001:db8::5]:51820", "[2001:db8::5]:51820", false},
      {"endpoint without a colon", "[Peer]\nEndpoint = onlyhost\n", false, "", "", "onlyhost",
       "onlyhost", false},
      {"endpoint with a leading colon", "[Peer]\nEndpoint = :51820\n", false, "", "", ":51820",
       ":51820", false},
      {"home endpoint host", "[Peer]\nEndpoint = HOME-abc.example:51820\n", false, "", "",
       "HOME-abc.example:51820", "HOME-abc.example", true},
      {"home address second on the first line",
       "[Interface]\nAddress = fd00::5/128, 10.99.77.5/32\n", false, "", "", "", "", true},
      {"home address only on a second Address line",
       "[Interface]\nAddress = 10.0.0.2/32\nAddress = 10.99.77.5/32\n", false, "", "", "", "",
       false},
      {"address key in any case", "[Interface]\naddress =10.99.77.9/32\n", false, "", "", "", "",
       true},
      // The value may start on the next line when the key line ends at "=".
      {"empty value runs into the next line", "[Interface]\nPrivateKey =\n[Peer]\n", true, "",
       "[Peer]", "", "", false},
      {"empty value at the end", "[Interface]\n[Peer]\nPrivateKey = \n", true, "", "", "", "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValid(c.text), c.valid);
    EXPECT_EQ(Label(c.text), c.label);
    EXPECT_EQ(PrivateKeyValue(c.text), c.key);
    EXPECT_EQ(EndpointHostPort(c.text), c.endpoint);
    EXPECT_EQ(EndpointHost(c.text), c.host);
    EXPECT_EQ(IsHome(c.text, ""), c.home);
    // A node id that is not empty makes the profile a home one whatever the text says, so this
    // holds for every row.
    EXPECT_TRUE(IsHome(c.text, "node-1"));
  }
}

TEST(ConfText, HeadLabelIsStoredWithoutControlCharacters) {
  // The length 33 is given explicitly because the literal holds a NUL, at which a plain C string
  // would end. NUL, ESC, BEL and the three-byte override vanish, which joins "ab", "c" and "d".
  EXPECT_EQ(Label(std::string("# Name = ab\0c\x1b\ad\xE2\x80\xAE!\n[Interface]\n", 33)), "abcd!");
}

TEST(ConfText, LabelStopsAtAnOverlongLine) {
  // The comment line is 2 + 65533 = 65535 bytes long, the longest that the head scan gets past.
  // With "\r\n" below, the CR counts too and makes it 65536, so the scan stops there and the later
  // Name comment is not reached.
  std::string text = "# " + std::string(65533, 'x') + "\n# Name = Reached\n";
  EXPECT_EQ(Label(text), "Reached");
  text = "# " + std::string(65533, 'x') + "\r\n# Name = Reached\n";
  EXPECT_EQ(Label(text), "");
}

TEST(ConfText, Labels) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The last row fixes the order of the steps: 20 + 10 + 25 characters lose the 10 BELs first, and
  // the remaining 45 are cut to 40. Cutting first would leave only 10 of the "b" characters.
  const std::vector<Case> normalize = {
      {std::string(45, 'a'), std::string(40, 'a')},
      {"   \t ", ""},
      {"  Office  ", "Office"},
      {std::string(39, 'a') + " b", std::string(39, 'a')},  // cut, then trimmed again
      {std::string(45, 'x') + "é", std::string(40, 'x')},
      {"\xff"
       "abc",
       "\xEF\xBF\xBD"
       "abc"},
      {"\xC2\xA0 Büro \xC2\xA0", "Büro"},
      // Control characters and bidirectional overrides go before the trim and the cut.
      {std::string("ab\0cd", 5), "abcd"},
      {"\x1b[31mRed\a", "[31mRed"},
      {"\x1b  Office \x7f", "Office"},
      {"\xE2\x80\xAEgpj.exe", "gpj.exe"},
      {"a\xE2\x81\xA6"
       "b\xE2\x81\xA9"
       "c\xC2\x85"
       "d\xE2\x80\xAA"
       "e",
       "abcde"},
      {std::string(20, 'a') + std::string(10, '\a') + std::string(25, 'b'),
       std::string(20, 'a') + std::string(20, 'b')},
  };
  for (const Case& c : normalize) EXPECT_EQ(NormalizeLabel(c.in), c.want) << printable(c.in);

  // Prefix and suffix match in any letter case, and only one suffix goes, so "berlin.quarn.conf"
  // keeps its ".quarn". A trailing slash is ignored and a run of separators gives one blank. Names
  // with nothing left yield an empty label, which is what sends ImportLabel on to its fallback.
  const std::vector<Case> files = {
      {"quarn_Home-Office_2.quarn", "Home Office 2"},
      {"/home/u/Downloads/vpn.CONF", "vpn"},
      {"berlin.quarn.conf", "berlin.quarn"},
      {"QUARN_de-fra.QUARN", "de fra"},
      {"dir/quarn_trip  to__paris.conf/", "trip to paris"},
      {"", ""},
      {".", ""},
      {"/", ""},
      {"///", ""},
      {".conf", ""},
      {"quarn_.quarn", ""},
  };
  for (const Case& c : files) EXPECT_EQ(LabelFromFileName(c.in), c.want) << c.in;

  // Counts the calls to show that the fallback runs only when both the name and the file name give
  // nothing.
  int calls = 0;
  auto fallback = [&] {
    ++calls;
    return std::string("Profile 3");
  };
  EXPECT_EQ(ImportLabel("  Mine ", "x.quarn", fallback), "Mine");
  EXPECT_EQ(ImportLabel(" ", "quarn_Work.quarn", fallback), "Work");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ImportLabel(" ", ".", fallback), "Profile 3");
  EXPECT_EQ(calls, 1);
  // An empty std::function has to be accepted as well; calling it unchecked would throw
  // std::bad_function_call.
  EXPECT_EQ(ImportLabel("", "", nullptr), "");
}

// The tunnel start script (wg-quick, and awg-quick after it) runs these lines as root.
struct HookCase {
  // May hold NUL bytes; such rows use the "s" literal suffix so that the text does not end at the
  // NUL.
  std::string line;
  bool hook;
};

// The rows spell out the matching rule: text from "#" on is cut before the key is compared, a NUL
// inside the key is ignored, and no "=" is needed. So "PostUp# = y" leaves "PostUp" and is a hook,
// while "Post#Up = z" leaves "Post" and is not. The table is built once and lives until the
// program ends, so the reference stays valid.
const std::vector<HookCase>& hookTable() {
  static const std::vector<HookCase> t = {
      {"PostUp = echo hi", true},
      {"  postdown = cmd", true},
      {"PREUP=x", true},
      {"PreDown\t=\tx", true},
      {"\vPostUp = x", true},
      {"PostUp\v= x", true},
      {"\fPreUp = x", true},
      {"PostUp\r\v = x\r", true},
      {"PostUp", true},
      {"postup # note", true},
      {"PostUp# = y", true},
      {"Post\0Up = n"s, true},
      {"\0PreDown = n"s, true},
      {"Post#Up = z", false},
      {"# PostUp = c", false},
      {"#PostUp = c", false},
      {"PostUps = x", false},
      {"PostUp2 = x", false},
      {"Post Up = x", false},
      {"Post-Up = x", false},
      {"xPreUp = x", false},
      {"Up = x", false},
      {"ListenPort = 1 # PostUp = x", false},
      {"FwMark = PostUp", false},
  };
  return t;
}

TEST(ConfText, ScriptHooks) {
  for (const HookCase& c : hookTable()) {
    std::string text = "[Interface]\nPrivateKey = a\n" + c.line + "\n[Peer]\nPublicKey = b\n";
    EXPECT_EQ(HasScriptHook(text), c.hook) << printable(c.line);
  }
  // Any section counts, and Unicode white space around the key (a UTF-8 locale's
  // [[:space:]]) is trimmed too.
  EXPECT_TRUE(HasScriptHook("[Peer]\nPostUp = x"));
  EXPECT_TRUE(HasScriptHook("PostUp = x"));
  // The bytes E2 80 83 are U+2003, an em space.
  EXPECT_TRUE(HasScriptHook("[Interface]\n\xE2\x80\x83PreUp = x\n"));
  // The long s (U+017F) folds to "s" in Unicode caseless matching, so this spelling counts as
  // PostUp.
  EXPECT_TRUE(HasScriptHook("[Interface]\npoſtup = x\n"));
  EXPECT_FALSE(HasScriptHook("[Interface]\nPrivateKey = a\n[Peer]\nEndpoint = a:1\n"));
  EXPECT_FALSE(HasScriptHook(""));
}

// Owns a fresh directory for one test and removes it with its contents when the test returns, also
// when GTEST_SKIP returns early.
class TempDir {
 public:
  TempDir() {
    // A writable array rather than a string constant, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/quarn-conftext-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The shell builtin "command -v" exits with 0 when the tool is found. The name is pasted into the
// command unquoted, so pass a plain word.
bool haveTool(const std::string& name) {
  return testkit::RunCommand({"sh", "-c", "command -v " + name}).exit_code == 0;
}

TEST(ConfText, ScriptHooksMatchWgQuick) {
  if (!haveTool("wg-quick")) GTEST_SKIP() << "wg-quick is not installed";
  TempDir dir;
  // wg-quick takes the interface name from the file name, which must end in ".conf" and have at
  // most 15 characters before that.
  const std::string file = dir.Path() + "/wgt0.conf";
  for (const HookCase& c : hookTable()) {
    {
      // The inner block closes the stream, so the whole text is on disk before wg-quick reads it.
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      f << "[Interface]\nPrivateKey = a\n" << c.line << "\n[Peer]\nPublicKey = b\n";
    }
    chmod(file.c_str(), 0600);
    // "strip" prints the configuration without the keys that only wg-quick understands, and runs
    // no hook. LC_ALL=C fixes what the script's [[:space:]] matches, whatever the locale of the
    // machine.
    testkit::CommandResult r = testkit::RunCommand({"wg-quick", "strip", file},
                                                   std::chrono::seconds(20), "", {"LC_ALL=C"});
    if (r.exit_code != 0) GTEST_SKIP() << "wg-quick strip failed: " << r.err;
    int kept = 0;
    for (std::string_view l : core::SplitLines(r.out)) {
      if (!l.empty()) ++kept;
    }
    // The file has four lines besides the tested one: two headers, PrivateKey and PublicKey. Four
    // lines left means that wg-quick took the tested line as its own, five that it passed it on.
    bool dropped = kept == 4;
    EXPECT_EQ(dropped, c.hook) << "wg-quick disagrees with the table on " << printable(c.line);
    EXPECT_EQ(HasScriptHook("[Interface]\n" + c.line + "\n"), dropped) << printable(c.line);
  }
}

// The line patterns, as the regular expressions they stand for (with "\s" as the ASCII
// set without VT), serve as the oracle for the scanners.
class Pattern {
 public:
  Pattern(const std::string& re, bool caseless) {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    // MULTILINE lets ^ and $ match at each line, and UTF makes caseless matching fold non-ASCII
    // letters such as the long s. With LF as the only newline, a CR is ordinary text that "." can
    // match.
    uint32_t opts = PCRE2_MULTILINE | PCRE2_UTF | (caseless ? PCRE2_CASELESS : 0);
    code_ =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re.c_str()), re.size(), opts, &err, &off, cc);
    // The compiled code does not depend on the context, so it can be freed here.
    pcre2_compile_context_free(cc);
    EXPECT_NE(code_, nullptr) << re;
  }
  ~Pattern() { pcre2_code_free(code_); }
  // Group 1 of every match, in order (the whole match when there is no group).
  std::vector<std::string> All(std::string_view s) const {
    std::vector<std::string> out;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    PCRE2_SIZE start = 0;
    while (start <= s.size()) {
      // The full text is passed with an offset, not a shortened view, so that ^ can look at the
      // byte before the start. In "Address = a\nAddress = b" the first match ends at 11, and the
      // next one begins at 12, behind the LF.
      int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), start, 0, md,
                           nullptr);
      // Negative covers both "no match" and errors. A subject that is not valid UTF-8 is such an
      // error and would look like an empty result, so callers must pass valid UTF-8.
      if (rc < 0) break;
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      // A result of 1 means that only the whole match was set, as with the patterns that have no
      // capturing group.
      size_t g = rc > 1 ? 1 : 0;
      out.emplace_back(s.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
      // An empty match would leave the start where it is and loop forever.
      if (ov[1] == ov[0]) break;
      start = ov[1];
    }
    pcre2_match_data_free(md);
    return out;
  }

 private:
  // Owned by this object and freed in the destructor; keep a Pattern as a local and do not copy
  // it.
  pcre2_code* code_ = nullptr;
};

// Needed because PCRE2's own \s also matches VT, which the scanners do not treat as white space
// around a key. Other escapes are copied as they are.
std::string sub(std::string re) {
  std::string out;
  for (size_t i = 0; i < re.size(); ++i) {
    if (re[i] == '\\' && i + 1 < re.size() && re[i + 1] == 's') {
      out += "[\\t\\n\\f\\r ]";
      ++i;
    } else {
      out.push_back(re[i]);
    }
  }
  return out;
}

// A capture can consist of white space alone: for the text "Address = " the group has to take one
// character, so it takes the blank. Trimmed, that is the empty value KeyValues reports, while
// "Address =" at the end of the text gives no match at all.
std::vector<std::string> trimmed(std::vector<std::string> v) {
  for (auto& s : v) s = std::string(core::TrimSpace(s));
  return v;
}

TEST(ConfText, ScannersAgreeWithThePatterns) {
  const Pattern address(sub(R"(^\s*Address\s*=\s*(.+?)\s*$)"), true);
  const Pattern endpoint(sub(R"(^\s*Endpoint\s*=\s*(.+?)\s*$)"), true);
  const Pattern key(sub(R"(^\s*PrivateKey\s*=\s*(.+?)\s*$)"), false);
  // Has no value part, because IsValid asks only for the key and its "=", even when nothing
  // follows.
  const Pattern key_present(sub(R"(^\s*PrivateKey\s*=)"), false);
  // Checked in one direction only: a bare "PostUp" is a hook in hookTable but does not match here,
  // as the pattern demands "=".
  const Pattern hook(sub(R"(^\s*(?:pre|post)(?:up|down)\s*=)"), true);

  // Each token is valid UTF-8 by itself, so any joined text is too, as the patterns require. "=",
  // blank and newline appear twice to be drawn more often.
  const std::vector<std::string> tokens = {
      "Address",    "address",    "ADDRESS",  "Addreſs",     "Endpoint", "endpoint",     "ENDPOINT",
      "PrivateKey", "privatekey", "PostUp",   "preDOWN",     "poſtup",   "\xE2\x84\xAA", "=",
      "=",          " ",          " ",        "\t",          "\n",       "\n",           "\r",
      "\f",         "\v",         "#",        "[Interface]", "[Peer]",   "10.99.77.1",   ",",
      "x",          "é",          "\xC2\xA0", "a:1",         "\r\n"};
  // The fixed seed gives the same generator output on each run, so a failure can be repeated.
  std::mt19937 rng(4);
  std::uniform_int_distribution<size_t> pick(0, tokens.size() - 1);
  std::uniform_int_distribution<int> len(1, 24);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int i = len(rng); i > 0; --i) text += tokens[pick(rng)];
    SCOPED_TRACE(printable(text));
    ASSERT_EQ(KeyValues(text, "Address"), trimmed(address.All(text)));
    ASSERT_EQ(KeyValues(text, "Endpoint"), trimmed(endpoint.All(text)));
    std::vector<std::string> keys = trimmed(key.All(text));
    ASSERT_EQ(PrivateKeyValue(text), keys.empty() ? "" : keys.front());
    ASSERT_EQ(IsValid(text), text.find("[Interface]") != std::string::npos &&
                                 text.find("[Peer]") != std::string::npos &&
                                 !key_present.All(text).empty());
    // The hook test is at least as strict as the pattern.
    if (!hook.All(text).empty()) {
      ASSERT_TRUE(HasScriptHook(text));
    }
  }
}

TEST(ConfText, LargeTextsStayLinear) {
  // Each text makes a scanner run far before it can decide, which turns quadratic if the run is
  // repeated from every position. The last one has 65526 blanks between "=" and its value.
  const std::vector<std::string> texts = {
      std::string(65536, '\n'),
      std::string(65536, ' '),
      [] {
        // Ends at 5958 repeats of 11 bytes. Each empty value takes the following line as its text,
        // so the keys pair up into 2979 values.
        std::string s;
        while (s.size() < 65536) s += "Endpoint =\n";
        return s;
      }(),
      [] {
        std::string s;
        while (s.size() < 65536) s += "PrivateKey\n \n";
        return s;
      }(),
      "Address =" + std::string(65526, ' ') + "x",
  };
  // This thread's CPU time, which a loaded machine does not stretch: the linear scans take
  // under a second even with sanitizers, a quadratic one takes minutes.
  auto cpu = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto start = cpu();
  for (const std::string& t : texts) {
    (void)IsValid(t);
    (void)Label(t);
    (void)PrivateKeyValue(t);
    (void)EndpointHost(t);
    (void)IsHome(t, "");
    (void)HasScriptHook(t);
    (void)KeyValues(t, "Endpoint");
    (void)LabelFromFileName(t);
  }
  EXPECT_LT(cpu() - start, std::chrono::seconds(10));
  // Runs after the time check, so that the cost of PCRE2 is not counted.
  const Pattern endpoint(sub(R"(^\s*Endpoint\s*=\s*(.+?)\s*$)"), true);
  EXPECT_EQ(KeyValues(texts[2], "Endpoint"), trimmed(endpoint.All(texts[2])));
}

TEST(ConfText, PublicKeyOfThePrivateKeyMatchesWgPubkey) {
  if (!haveTool("wg")) GTEST_SKIP() << "wg is not installed";
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    std::string raw(32, '\0');
    // The random bytes are not clamped for X25519, so both sides have to clamp them alike to
    // agree.
    for (char& c : raw) c = static_cast<char>(rd());
    std::string priv = core::Base64Encode(raw);
    // The extra blank and the CR must be trimmed off before the key is decoded.
    std::string text = "[Interface]\r\nPrivateKey =  " + priv + " \r\n[Peer]\r\nPublicKey = x\r\n";
    std::optional<std::string> pub = configsig::PublicKey(PrivateKeyValue(text));
    ASSERT_TRUE(pub.has_value());
    testkit::CommandResult r =
        testkit::RunCommand({"wg", "pubkey"}, std::chrono::seconds(10), priv + "\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(*pub, core::TrimSpace(r.out));
  }
}

}  // namespace
}  // namespace quarn::tunnels
