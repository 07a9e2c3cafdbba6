/*
 * Runs the node's command line against the fixture's fakes: each case sets up files, service
 * answers or hooks, calls `Main` or a `cmd...` function under `capture`, and compares exit code
 * and printed text. State passes between commands through the files in the temporary home, so a
 * test reads them back, or edits them, to see what one command leaves for the next. The fake
 * service's request list and the fixture's `commands_` show what was sent or run, and the tests
 * lean on them being empty as much as on their contents. Tests that need a file owned by another
 * user, or a program accepted for boot, skip or stop early unless run as root. The last tests use
 * the real command runner, with real time and real signals.
 */
#include "node/node.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/error.hpp"
#include "api/hooks.hpp"
#include "core/files.hpp"
#include "core/hooks.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "fakes/service/fake_service.hpp"
#include "kit/http.hpp"
#include "kit/kit.hpp"
#include "node/fake_system_test.hpp"
#include "node/heartbeat.hpp"
#include "node/hooks.hpp"
#include "node/node_fixture_test.hpp"
#include "node/selfcheck.hpp"
#include "node/server.hpp"
#include "node/upnp.hpp"

namespace quarn::node {
namespace {

using namespace std::chrono_literals;
using testing::capture;
using testing::Captured;

// Compared whole with standard error, so the line must be the only thing a refused command prints.
constexpr const char* kRootText = "quarn node must run as root (sudo quarn node ...)\n";

// Pins the order of the checks in `Main`: first whether there is a word, then root, then whether
// the word is known. That is why `bogus` gives the root text with uid 1000 but the usage with uid
// 0.
TEST_F(Node, UsageAndRootCheck) {
  struct Case {
    std::vector<std::string> args;
    uid_t euid;
    int code;
    bool usage;  // else the root text
  };
  // Code 2 goes with the usage text and code 1 with the root text.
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
    // Takes the place of the fixture's uid hook, which answers 0, while this case runs.
    Override<Uid> uid(GetHooks().effective_uid, [euid = c.euid] { return euid; });
    Captured o = capture([&] { return Main(c.args); });
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.usage ? UsageText() : kRootText);
    EXPECT_EQ(o.out, "");
  }
  // Being refused comes before any work: across the seven cases no command was started.
  EXPECT_TRUE(commands_.empty());
}

// Guards the table shape of the help text: one title, then one line for each of the seven words,
// with the descriptions aligned.
TEST(NodeUsage, Layout) {
  const std::string text = UsageText();
  ASSERT_TRUE(text.ends_with("\n"));
  // The final newline is cut off first, so the count of eight does not hang on how the splitter
  // treats an empty last piece.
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
    // Indexes count from 0, so index 58 is the last blank and index 59 the first letter of the
    // description. The length check before this keeps both indexes inside the line.
    EXPECT_EQ(line[58], ' ');
    EXPECT_NE(line[59], ' ');
  }
  // The longest command fills indexes 0 to 57 exactly, which leaves the single blank at 58. A
  // longer one would push its description out of line.
  EXPECT_EQ(lines[2].substr(0, 58), "  sudo quarn node enable <PAIRING-CODE> [--api URL] [name]");
}

// The first word that is not part of an `--api` pair becomes the code, and the words after it are
// joined with one blank into the name. `--api` takes the next word as its value, before or after
// the code, and counts as an ordinary word when nothing follows it.
TEST(NodePairArgs, Table) {
  struct Case {
    std::vector<std::string> words;
    bool ok;
    std::string code, api, name;
  };
  // The code and the URL are trimmed, the name is not: ` two ` and `x` joined by one blank give `
  // two  x`, with two blanks in the middle. A URL without a code is no result at all.
  const Case cases[] = {
      {{}, false, "", "", ""},
      {{"--api"}, true, "--api", "", ""},  // the flag last is a word
      {{"CODE", "--api", " http://x/api ", "My", "Home", "PC"},
       true,
       "CODE",
       "http://x/api",
       "My Home PC"},
      {{"--api", "u", "CODE"}, true, "CODE", "u", ""},
      {{" C1 ", " two ", "x"}, true, "C1", "", " two  x"},  // the name is not trimmed
      {{"--api", "u"}, false, "", "", ""},
  };
  for (const Case& c : cases) {
    auto got = parsePairArgs(c.words);
    ASSERT_EQ(got.has_value(), c.ok);
    // A refused parse has no fields to compare.
    if (!got) continue;
    EXPECT_EQ(got->code, c.code);
    EXPECT_EQ(got->api, c.api);
    EXPECT_EQ(got->name, c.name);
  }
}

// Follows one pairing from the words to the service's record and the saved file, then pairs a
// second time over it.
TEST_F(Node, PairWritesTheStateFileWithItsModes) {
  svc_.AddPairingCode("CODE");
  // A folder and file left open by someone else are narrowed, not kept.
  ASSERT_TRUE(core::MkdirAll(root("etc/quarn"), 0755));
  // The old content is valid JSON but no usable state, so pairing must neither need it nor keep
  // it.
  ASSERT_TRUE(core::WriteFileMode(root("etc/quarn/home-node.json"), "{}", 0644));
  std::string base = svc_.BaseUrl();
  base.pop_back();  // stored as given, trimmed, without a slash added
  Captured o = capture([&] {
    // The blanks around the URL test the trimming, and the three last words must arrive as one
    // name.
    return cmdPair(settings_, {"CODE", "--api", " " + base + " ", "My", "Home", "PC"});
  });
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "Paired as home node node-1.\n"
            "Start serving with: sudo quarn node run\n"
            "After it starts, check reachability with: sudo quarn node selftest\n");
  auto node = svc_.Node("node-1");
  ASSERT_TRUE(node);
  // The service gets the public key only as the tool printed it, without the line break; the fake
  // tool's answer ends in one.
  EXPECT_EQ(node->public_key, kPub);
  EXPECT_EQ(node->hostname, "homebox");
  EXPECT_EQ(node->name, "My Home PC");

  const std::string path = root("etc/quarn/home-node.json");
  // The file is compared byte for byte: key order, two-space indent and no newline at the end. The
  // secret is the one the service made, the port is the default 51820, and the base has no slash
  // because none was given.
  EXPECT_EQ(core::ReadFileOrEmpty(path),
            "{\n"
            "  \"nodeId\": \"node-1\",\n"
            "  \"nodeSecret\": \"" +
                node->secret +
                "\",\n"
                "  \"privateKey\": \"" +
                kPriv +
                "\",\n"
                "  \"publicKey\": \"" +
                kPub +
                "\",\n"
                "  \"name\": \"My Home PC\",\n"
                "  \"listenPort\": 51820,\n"
                "  \"apiBaseUrl\": \"" +
                base +
                "\"\n"
                "}");
  // The file was 0644 and the folder 0755 before, so these modes show that pairing sets them on
  // what already exists and not just on what it creates.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(root("etc/quarn")), 0700u);
  // The private key went to the tool on stdin, never as an argument.
  for (const auto& argv : commands_) {
    // The fixture records the argument lists but not the input text, so a key found here could
    // only have come from an argument, where other users of the machine could read it in the
    // process list.
    for (const auto& a : argv) EXPECT_EQ(a.find(kPriv), std::string::npos);
  }

  // Pairing again replaces the state; without --api the settings' base is stored.
  svc_.AddPairingCode("NEXT");
  // No name is given this time, which lets the checks below tell a replaced state from a merged
  // one.
  ASSERT_EQ(capture([&] { return cmdPair(settings_, {"NEXT"}); }).code, 0);
  auto st = loadState();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->NodeID, "node-2");
  EXPECT_EQ(st->APIBaseURL, svc_.BaseUrl());
  // Empty although the first pairing stored `My Home PC`: nothing of the old identity is carried
  // over.
  EXPECT_EQ(st->Name, "");
  EXPECT_EQ(modeOf(path), 0600u);
}

// Three ways to fail, in the order pairing meets them from the outside in: no code, a code the
// service does not know, and no key tool on the machine.
TEST_F(Node, PairFailures) {
  Captured missing = capture([&] { return cmdPair(settings_, {}); });
  // A missing word is a usage error, so it ends with 2 where the failures below end with 1.
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "missing pairing code (generate one in the Quarn client under My VPN)\n");
  Captured refused = capture([&] { return cmdPair(settings_, {"WRONG"}); });
  EXPECT_EQ(refused.code, 1);
  // The error carries method, path and status, and not the code that was tried.
  EXPECT_EQ(refused.err, "pairing failed: api POST vpn/home-nodes/register: 404\n");
  EXPECT_FALSE(core::Exists(root("etc/quarn/home-node.json")));

  // An empty path is how the lookup says that a tool is not installed.
  Override<std::function<std::string(const std::string&)>> none(
      GetHooks().look_path, [](const std::string&) { return std::string(); });
  // `CODE` was never added to the service, yet the error is about the key pair and not a 404: the
  // keys are made before the service is asked, so a machine without the tool does not use up a
  // code.
  Captured nokey = capture([&] { return cmdPair(settings_, {"CODE"}); });
  EXPECT_EQ(nokey.code, 1);
  EXPECT_EQ(nokey.err, "pairing failed: keypair: wg/awg not found (install wireguard-tools)\n");
}

// The two flags are the expected answers without and with `test_nets`. They differ only for the
// two plain http addresses of the documentation ranges.
TEST(NodeServiceBase, HttpsOnlyLoopbackAside) {
  struct Case {
    const char* url;
    bool production, test;
  };
  const Case cases[] = {
      {"https://api.quarn.app/api/", true, true},
      {"HTTPS://api.quarn.app/api/", true, true},
      {"http://127.0.0.1:8080/api/", true, true},
      {"http://127.9.9.9/", true, true},
      {"http://[::1]:8080/", true, true},
      {"http://localhost:8080/", true, true},
      {"http://api.quarn.app/api/", false, false},
      {"http://127.0.0.1.example.com/", false, false},
      {"http://user@example.com@127.0.0.1/", false, false},
      {"http://[::ffff:127.0.0.1]/", true, true},
      {"http://10.0.0.1/", false, false},
      {"http://203.0.113.1:8080/api/", false, true},  // the test namespaces' service
      {"http://198.51.100.1/", false, true},
      {"ftp://api.quarn.app/", false, false},
      {"api.quarn.app/api/", false, false},
      {"", false, false},
      {"https://", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServiceBaseAllowed(c.url, false), c.production) << c.url;
    EXPECT_EQ(ServiceBaseAllowed(c.url, true), c.test) << c.url;
  }
}

// The address is checked twice in a node's life: when pairing names it, and again when a stored
// state is used. This covers both.
TEST_F(Node, PlainHttpToAnotherHostSendsNothing) {
  svc_.AddPairingCode("CODE");
  Captured pair = capture([&] {
    return cmdPair(settings_, {"CODE", "--api", "http://api.quarn.app/api/"});
  });
  EXPECT_EQ(pair.code, 1);
  // The error quotes the address as given, so the user can see which one was meant.
  EXPECT_EQ(pair.err,
            "pairing failed: service address \"http://api.quarn.app/api/\": the node speaks to "
            "the service over https only\n");
  EXPECT_FALSE(core::Exists(root("etc/quarn/home-node.json")));
  // The fake service names its first node `node-1`, so its absence shows that no registration got
  // through.
  EXPECT_FALSE(svc_.Node("node-1"));

  // A state from an older build that names plain http keeps its secret at home.
  ASSERT_EQ(capture([&] { return cmdPair(settings_, {"CODE"}); }).code, 0);
  // The same code has just worked, so the refused attempt had not spent it. The state is now
  // changed on disk the way a stored plain http address would look to the next command.
  auto st = loadState();
  ASSERT_TRUE(st);
  st->APIBaseURL = "http://api.quarn.app/api/";
  ASSERT_TRUE(saveState(*st));
  Captured status = capture([&] { return cmdStatus(settings_); });
  EXPECT_EQ(status.code, 1);
  EXPECT_NE(status.err.find("over https only"), std::string::npos) << status.err;
  // `selftest` sends the node's secret as well, so it has to stop at the same check as `status`.
  EXPECT_EQ(capture([&] { return cmdSelfTest(settings_); }).code, 1);
}

// Reads the state file directly for each text, then shows what three commands make of an
// incomplete one.
TEST_F(Node, StateFileReading) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: loads
    int64_t port;
  };
  // A `listenPort` of 0 means the default, 51820, and 65535 is the highest value taken; -1 and
  // 99999 are errors that name the number rather than being replaced. An empty `nodeSecret` counts
  // the same as a missing key. The last text breaks inside the secret with a raw control byte,
  // which JSON does not allow in a string.
  const Case cases[] = {
      {R"({"nodeId":"n","nodeSecret":"s","privateKey":"k","listenPort":0})", nullptr, 51820},
      {R"({"nodeId":"n","nodeSecret":"s","privateKey":"k","listenPort":51999})", nullptr, 51999},
      {R"({"nodeId":"n","nodeSecret":"s","privateKey":"k","listenPort":65535})", nullptr, 65535},
      {R"({"nodeId":"n","nodeSecret":"s","privateKey":"k","listenPort":99999})",
       "state file: listenPort 99999 is not a port (1-65535)", 0},
      {R"({"nodeId":"n","nodeSecret":"s","privateKey":"k","listenPort":-1})",
       "state file: listenPort -1 is not a port (1-65535)", 0},
      {R"({"nodeId":"n","nodeSecret":"","privateKey":"k"})", "state file incomplete", 0},
      {R"({"nodeId":"n","nodeSecret":"s"})", "state file incomplete", 0},
      // Broken inside the secret: the error must not quote it.
      {"{\"nodeId\":\"n\",\"nodeSecret\":\"sec\x01ret\"}", "state file: invalid JSON", 0},
  };
  const std::string path = root("etc/quarn/home-node.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Runs again for each case, and changes nothing when the folder is already there.
    ASSERT_TRUE(core::MkdirAll(root("etc/quarn"), 0700));
    ASSERT_TRUE(core::WriteFileMode(path, c.text, 0600));
    auto st = loadState();
    if (c.error == nullptr) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(st->ListenPort, c.port);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }
  // The loop ended on broken JSON; the commands below need a file that parses but lacks its
  // secret.
  ASSERT_TRUE(
      core::WriteFileMode(path, R"({"nodeId":"n","nodeSecret":"","privateKey":"k"})", 0600));
  Captured run = capture([&] { return cmdRun(settings_); });
  EXPECT_EQ(run.code, 1);
  // `run` adds the reason and the command to use, on standard error, since it cannot go on without
  // a pairing.
  EXPECT_EQ(run.err, "not paired yet (state file incomplete). Run: sudo quarn node pair <CODE>\n");
  Captured status = capture([&] { return cmdStatus(settings_); });
  EXPECT_EQ(status.code, 1);
  // For `status`, being unpaired is an answer, so it goes to standard output, but the exit code
  // still says 1.
  EXPECT_EQ(status.out, "not paired\n");
  EXPECT_EQ(capture([&] { return cmdSelfTest(settings_); }).out, "not paired\n");
}

// The node's folder or a file in it as another user, or a link, could have left it.
TEST_F(Node, CommandsRefuseWhatRootDoesNotOwnAndSendNothing) {
  // `chown` to another user works only as root, so the cases could not be built otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user take root to make";
  // Just some uid that is not root's; `chown` takes a number with no account behind it.
  constexpr uid_t kOther = 4242;
  const std::string dir = root("etc/quarn");
  const std::string state = dir + "/home-node.json";
  const std::string key = dir + "/home-relay.key";
  // `{0}` is used twice, so the one path fills both halves of the advice. The file advice below
  // works the same way.
  const std::string folderFix = fmt::format(" (fix: chown root:root {0} && chmod 700 {0})", dir);
  auto fileFix = [](const std::string& path) {
    return fmt::format(
        " (fix: rm {0} and pair again, or chown root:root {0} && chmod 600 {0} if you made it)",
        path);
  };
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string said;
    // For the relay key cases `status` and `selftest` are left out, because they would not meet
    // the spoiled file.
    bool runOnly = false;  // only `run` reads the relay key
    std::function<void()> after = [] {};
  };
  const std::string linkFix = " and pair again, or put root's own file there)";
  const Case cases[] = {
      {"folder of another user",
       [&] {
         // Owner and mode are both wrong here, and the expected text names the owner: ownership is
         // checked before the mode.
         ASSERT_EQ(::chown(dir.c_str(), kOther, kOther), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
       },
       "unsafe " + dir + ": owned by uid 4242, not root" + folderFix},
      {"folder others can write", [&] { ASSERT_EQ(::chmod(dir.c_str(), 0777), 0); },
       "unsafe " + dir + ": mode 0777 lets group or others write in it" + folderFix},
      {"folder a link",
       [&] {
         // The folder behind the link is still root's own with its good mode, so the link itself
         // must be the reason for refusing. Judging only the target would let this case through.
         ASSERT_EQ(::rename(dir.c_str(), root("elsewhere").c_str()), 0);
         ASSERT_EQ(::symlink(root("elsewhere").c_str(), dir.c_str()), 0);
       },
       "unsafe " + dir + ": a symbolic link (fix: rm " + dir + " && mkdir -m 700 " + dir +
           ", then pair again)"},
      {"state of another user", [&] { ASSERT_EQ(::chown(state.c_str(), kOther, kOther), 0); },
       "unsafe " + state + ": owned by uid 4242, not root" + fileFix(state)},
      {"state a link",
       [&] {
         // As with the folder, the target is a sound state file and only the way to it is wrong.
         ASSERT_EQ(::rename(state.c_str(), root("elsewhere.json").c_str()), 0);
         ASSERT_EQ(::symlink(root("elsewhere.json").c_str(), state.c_str()), 0);
       },
       "unsafe " + state + ": a symbolic link (fix: rm " + state +
           " and pair again, or put root's own file there)"},
      {"state a second name of another file",
       [&] {
         // Moving the file away and linking it back leaves one file with two names, so its link
         // count is 2. Owner, type and content are all in order.
         ASSERT_EQ(::rename(state.c_str(), root("elsewhere.json").c_str()), 0);
         // Loosened on purpose: two names share one mode, so a command that narrowed the state to
         // 0600 before looking at the link count would change the other name as well.
         ASSERT_EQ(::chmod(root("elsewhere.json").c_str(), 0644), 0);
         ASSERT_EQ(::link(root("elsewhere.json").c_str(), state.c_str()), 0);
       },
       "unsafe " + state + ": 2 names (a hard link) (fix: rm " + state + linkFix, false,
       [&] {
         EXPECT_EQ(modeOf(root("elsewhere.json")), 0644u) << "the other name's mode changed";
       }},
      {"relay key a second name",
       [&] {
         // A well-formed key, 32 bytes in base64, so that the refusal can only come from the
         // second name and not from the content.
         ASSERT_TRUE(core::WriteFileMode(root("elsewhere.json"),
                                         core::Base64Encode(std::string(32, 'k')), 0600));
         // `pairedState` writes no relay key, so the name is free for the link.
         ASSERT_EQ(::link(root("elsewhere.json").c_str(), key.c_str()), 0);
       },
       "relay key: unsafe " + key + ": 2 names (a hard link) (fix: rm " + key + linkFix, true},
      {"relay key of another user",
       [&] {
         // Written by root with mode 0600 and then given away, which leaves the owner as the only
         // thing wrong.
         ASSERT_TRUE(core::WriteFileMode(key, core::Base64Encode(std::string(32, 'k')), 0600));
         ASSERT_EQ(::chown(key.c_str(), kOther, kOther), 0);
       },
       "relay key: unsafe " + key + ": owned by uid 4242, not root" + fileFix(key), true},
  };
  // A run that got past the checks would end after its first beat.
  term_after_ = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from nothing: a link or a changed owner left by the case before would spoil this one,
    // and the renames need their target names free.
    std::filesystem::remove_all(root("etc"));
    std::filesystem::remove_all(root("elsewhere"));
    std::filesystem::remove_all(root("elsewhere.json"));
    // Must come before `spoil`, which changes the files written here.
    pairedState();
    c.spoil();
    // Cleared after the set-up, so that what is counted below comes from the commands alone.
    svc_.ClearRequests();
    commands_.clear();
    Captured run = capture([&] { return cmdRun(settings_); });
    // A run that passed the checks would stop by the faked signal and return 0, as the last part
    // of this test shows, so 1 tells the two apart.
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, c.said + "\n");
    if (!c.runOnly) {
      // Both functions have the same signature, so they can share one loop. They must give the
      // same words as `run` and print nothing on standard output.
      for (auto cmd : {cmdStatus, cmdSelfTest}) {
        Captured o = capture([&] { return cmd(settings_); });
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.err, c.said + "\n");
        EXPECT_EQ(o.out, "");
      }
    }
    EXPECT_TRUE(svc_.Requests().empty());
    // Not even a leftover tunnel was touched.
    EXPECT_TRUE(commands_.empty());
    // Runs after the commands, since it looks at what they may have changed.
    c.after();
  }

  // Root's own state with a looser mode is narrowed, said, and served.
  std::filesystem::remove_all(root("etc"));
  // The folder link case may have left this behind; the paired state below starts clean.
  std::filesystem::remove_all(root("elsewhere"));
  pairedState();
  // A mode that lets others read is put right, in contrast to a mode on the folder that lets
  // others write, which is refused above.
  ASSERT_EQ(::chmod(state.c_str(), 0644), 0);
  svc_.ClearRequests();
  // `term_after_` is still 1, so the first wait reports SIGTERM and the run ends in the normal
  // way.
  Captured run = capture([&] { return cmdRun(settings_); });
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.err.find(state + ": mode 0644 narrowed to 0600\n"), std::string::npos) << run.err;
  EXPECT_EQ(modeOf(state), 0600u);
  // One beat went out before that first wait, so the state was really used after it was narrowed.
  EXPECT_EQ(svc_.Count("POST", "vpn/home-nodes/node-7/heartbeat"), 1u);
}

// A pairing code is used up by registering, so the place for the state has to be checked before
// the service is asked.
TEST_F(Node, PairSpendsNoCodeWhereTheStateCannotBeSaved) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user takes root to make";
  // Added once for the whole test: if one of the cases spent it, the pairing at the end would
  // fail.
  svc_.AddPairingCode("CODE");
  const std::string dir = root("etc/quarn");
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string said;
  };
  const Case cases[] = {
      {"folder of another user",
       [&] {
         ASSERT_TRUE(core::MkdirAll(dir, 0700));
         ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
       },
       "unsafe " + dir + ": owned by uid 4242, not root"},
      {"folder others can write",
       [&] {
         ASSERT_TRUE(core::MkdirAll(dir, 0700));
         // 0775 is enough to refuse: the group may write even though others may not.
         ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
       },
       "unsafe " + dir + ": mode 0775 lets group or others write in it"},
      {"folder a link",
       [&] {
         ASSERT_TRUE(core::MkdirAll(root("elsewhere"), 0700));
         // The parent has to exist before the link can be made in it. The folder behind the link
         // is a good one, as before.
         ASSERT_TRUE(core::MkdirAll(root("etc"), 0755));
         ASSERT_EQ(::symlink(root("elsewhere").c_str(), dir.c_str()), 0);
       },
       "unsafe " + dir + ": a symbolic link"},
      {"a file in the folder's place",
       [&] {
         ASSERT_TRUE(core::MkdirAll(root("etc"), 0755));
         // A plain file stands where the folder should be, so creating the folder fails and the
         // message names that step.
         ASSERT_TRUE(core::WriteFileMode(dir, "", 0600));
       },
       "mkdir " + dir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works for the link and the plain file as well: removing the tree deletes a link without
    // following it.
    std::filesystem::remove_all(root("etc"));
    c.spoil();
    Captured o = capture([&] { return cmdPair(settings_, {"CODE"}); });
    EXPECT_EQ(o.code, 1);
    // Compared only up to the reason, because advice or a system error text may follow it.
    EXPECT_TRUE(o.err.starts_with("pairing failed: save state: " + c.said)) << o.err;
    // Neither count is reset between cases, so this and the key check below cover the cases before
    // as well.
    EXPECT_EQ(svc_.Count("POST", "vpn/home-nodes/register"), 0u);
    // Not even a key pair was made for it.
    for (const auto& argv : commands_) EXPECT_NE(argv.at(1), "genkey");
  }
  // The code is still good once the folder is.
  std::filesystem::remove_all(root("etc"));
  EXPECT_EQ(capture([&] { return cmdPair(settings_, {"CODE"}); }).code, 0);
  EXPECT_TRUE(loadState());
}

TEST_F(Node, ServiceUnit) {
  // The full text is compared, so a changed setting has to be changed here too.
  // `RestartPreventExitStatus=3` must stay equal to `kRevokedExit`: with `Restart=always`, a
  // revoked node would otherwise come back every 5 s. `ProtectSystem=strict` makes the file system
  // read-only for the service, so a new folder the node writes to must be added to
  // `ReadWritePaths`; a leading minus there marks a path that may be missing.
  EXPECT_EQ(UnitText("/usr/bin/quarn"),
            "[Unit]\n"
            "Description=Quarn Home node\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=/usr/bin/quarn node run\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "RestartPreventExitStatus=3\n"
            // The node first, so its tunnel goes down before wireguard-go is ended.
            "KillMode=mixed\n"
            "UMask=0077\n"
            "ConfigurationDirectory=quarn\n"
            "ConfigurationDirectoryMode=0700\n"
            "RuntimeDirectory=quarn wireguard\n"
            "RuntimeDirectoryMode=0700\n"
            "RuntimeDirectoryPreserve=yes\n"
            "ProtectSystem=strict\n"
            "ReadWritePaths=/etc/quarn /run/quarn /run/wireguard -/run/xtables.lock -/etc/ufw\n"
            "ProtectHome=yes\n"
            "PrivateTmp=yes\n"
            "NoNewPrivileges=yes\n"
            "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW\n"
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
            "RestrictNamespaces=yes\n"
            "RestrictRealtime=yes\n"
            "RestrictSUIDSGID=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectClock=yes\n"
            "LockPersonality=yes\n"
            "SystemCallArchitectures=native\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // The unit's folder is made first and the program lives in the temporary home, so nothing of the
  // real system is touched.
  ASSERT_TRUE(core::MkdirAll(root("etc/systemd/system"), 0755));
  const std::string exe = home_.Write("bin/quarn", "#!/bin/sh\n");
  ::chmod(exe.c_str(), 0755);
  // Goes on to either outcome: only a file owned by root is accepted, and the file has the owner
  // of whoever runs the tests.
  auto installed = installService(exe);
  if (::geteuid() != 0) {
    // Not root here: the file is ours, not root's, so it is refused like any other.
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().Text().find("not root"), std::string::npos);
    GTEST_SKIP() << "the accepted case needs a root-owned file";
  }
  ASSERT_TRUE(installed) << installed.error().Text();
  const std::string unit = root("etc/systemd/system/quarn-home-node.service");
  EXPECT_EQ(core::ReadFileOrEmpty(unit), UnitText(exe));
  // Readable by everyone, unlike the state file: the unit holds a path and settings but no secret.
  EXPECT_EQ(modeOf(unit), 0644u);
  // The order counts: systemd has to read the new unit before it can enable it. `--now` starts it
  // as well, so no separate start command is expected.
  EXPECT_EQ(commands_, (std::vector<std::vector<std::string>>{
                           {"systemctl", "daemon-reload"},
                           {"systemctl", "enable", "--now", "quarn-home-node.service"}}));
}

// The boot service runs the program as root, so whoever can write the file could choose what root
// runs. Each refusal must leave no unit and run no command.
TEST_F(Node, BootServiceRefusesAFileOthersCanChange) {
  const std::string exe = home_.Write("bin/quarn", "#!/bin/sh\n");
  // The blank is in the folder name. `ExecStart` splits its line at blanks, so this path would be
  // cut after `my`.
  const std::string spaced = home_.Write("my bin/quarn", "#!/bin/sh\n");
  ::chmod(exe.c_str(), 0775);
  auto writable = installService(exe);
  ASSERT_FALSE(writable);
  // Without root the file has the wrong owner as well, so only root can count on getting the mode
  // as the reason.
  if (::geteuid() == 0) {
    EXPECT_EQ(writable.error().Text(),
              "executable " + exe +
                  " has mode 0775: a boot service must run a file group and others cannot change");
  }
  ::chmod(exe.c_str(), 0757);
  // 0757 is the other half of the rule: here others may write and the group may not.
  EXPECT_FALSE(installService(exe));
  auto blank = installService(spaced);
  ASSERT_FALSE(blank);
  // Holds without root too, where the owner is also wrong, so the path is judged before the owner.
  EXPECT_NE(blank.error().Text().find("cannot go into a service unit"), std::string::npos);
  EXPECT_FALSE(core::Exists(root("etc/systemd/system/quarn-home-node.service")));
  EXPECT_TRUE(commands_.empty());
}

// Unpairing can be repeated: with no state file at all it still removes the unit and ends with 0.
TEST_F(Node, DisableRemovesEverythingEvenWhenNeverPaired) {
  ASSERT_TRUE(core::MkdirAll(root("etc/systemd/system"), 0755));
  home_.Write("etc/systemd/system/quarn-home-node.service", "[Unit]\n");
  Captured never = capture([] { return cmdDisable(); });
  EXPECT_EQ(never.code, 0);
  EXPECT_EQ(never.out, "Quarn Home node disabled.\n");
  EXPECT_FALSE(core::Exists(root("etc/systemd/system/quarn-home-node.service")));
  // The list is exact. The service is stopped before systemd reads its units again, and with no
  // firewall record and no tunnel file there is no `iptables` or `wg-quick` call.
  EXPECT_EQ(commands_, (std::vector<std::vector<std::string>>{
                           {"systemctl", "disable", "--now", "quarn-home-node.service"},
                           {"systemctl", "daemon-reload"}}));

  // Now with a pairing, so that the files which hold secrets are there to be removed.
  pairedState();
  home_.Write("etc/quarn/home-relay.key", "key\n");
  // The record a revocation set aside is a separate file and has to go too, although the current
  // pairing is another one.
  home_.Write("etc/quarn/home-node.json.revoked", "{}");  // an older, revoked pairing
  EXPECT_EQ(capture([] { return cmdDisable(); }).code, 0);
  EXPECT_FALSE(core::Exists(root("etc/quarn/home-node.json")));
  EXPECT_FALSE(core::Exists(root("etc/quarn/home-node.json.revoked")));
  EXPECT_FALSE(core::Exists(root("etc/quarn/home-relay.key")));
}

// If the state stays, the node is still paired, so the command must not claim that it was
// disabled.
TEST_F(Node, DisableFailsWhileThePairingStays) {
  // A state file that cannot be removed: a folder with something in it.
  home_.Write("etc/quarn/home-node.json/kept", "x");
  // The state's name is a folder that is not empty, which a plain remove refuses even for root.
  Captured kept = capture([] { return cmdDisable(); });
  EXPECT_EQ(kept.code, 1);
  EXPECT_EQ(kept.out, "");
  EXPECT_EQ(kept.err,
            "unpair: remove " + root("etc/quarn/home-node.json") + ": directory not empty\n");
}

TEST_F(Node, DetectPublicIP) {
  testkit::FakeHttpServer echo;
  // Replaces the empty address set by the fixture, whose destructor clears it again after the
  // test.
  SetEchoURL(echo.BaseUrl() + "/");
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {200, " 203.0.113.7\n", "203.0.113.7"},
      {200, "1.2.3", ""},               // five bytes
      {200, "not-ip!", "not-ip!"},      // seven bytes: taken as it stands
      {200, std::string(46, '1'), ""},  // too long
      {200, std::string(45, 'f'), std::string(45, 'f')},
      {500, "203.0.113.7", ""},
  };
  for (const Case& c : cases) {
    echo.Reply("GET", "/", c.status, c.body, "text/plain");
    // A failure of any kind gives an empty string and no error; the 500 answer does so although
    // its body looks like an address.
    EXPECT_EQ(detectPublicIP(Context::Background().WithTimeout(5s)), c.want) << c.body;
  }
  // Nothing is expected to listen on port 1, so this stands for a service that cannot be reached.
  SetEchoURL("http://127.0.0.1:1/");
  EXPECT_EQ(detectPublicIP(Context::Background().WithTimeout(5s)), "");
}

// One heartbeat feeds the whole report: first with a normal answer, then after a revocation.
TEST_F(Node, StatusPrintsThePeerLines) {
  pairedState();
  svc_.SetHeartbeatData("node-7", core::Json::parse(R"({"status":"active","lanAccessEnabled":true,
      "clientPeers":[{"publicKey":"kb","deviceName":"Phone"},
                     {"publicKey":"ka","deviceName":"Laptop","address":"10.99.77.9"},
                     {"publicKey":"kc","deviceName":"Tablet"}]})"));
  Captured o = capture([&] { return cmdStatus(settings_); });
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, std::string("node id:    node-7\n") + "public key: " + kPub +
                       "\n"
                       "listen:     udp/51820\n"
                       "status:     active (LAN access: true)\n"
                       "peer:       Phone  kb  → 10.99.77.3\n"
                       "peer:       Laptop  ka  → 10.99.77.9\n"
                       "peer:       Tablet  kc  → 10.99.77.4\n");
  // The empty object shows that `status` only asks: it reports no endpoint and no self-check.
  EXPECT_EQ(svc_.Last("POST", "vpn/home-nodes/node-7/heartbeat")->body, "{}");

  // From here on the service answers this node with 403.
  svc_.RevokeNode("node-7");
  Captured down = capture([&] { return cmdStatus(settings_); });
  EXPECT_EQ(down.code, 1);
  // The reason is part of the report on standard output, and the exit code carries the failure for
  // scripts.
  EXPECT_NE(down.out.find("status:     unreachable (api POST vpn/home-nodes/node-7/heartbeat: "
                          "403)\n"),
            std::string::npos);
  // The request that failed carried the secret, so the printed error must not repeat it.
  EXPECT_EQ(down.out.find("s3cret"), std::string::npos);
}

// The id must outlive a single command: it is made on first use, kept in a file and read from
// there afterwards.
TEST_F(Node, TheNodesDeviceIdLivesInItsFolder) {
  pairedState();
  const std::string path = root("etc/quarn/device-id");
  auto sent = [&] {
    // Goes through `Main` because the fixture's id hook answers an empty string. The fake service
    // is still reached, since the paired state names its address.
    EXPECT_EQ(capture([] { return Main({"status"}); }).code, 0);
    return svc_.Last("POST", "vpn/home-nodes/node-7/heartbeat")->Header("X-Device-Id");
  };
  const std::string id = sent();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(core::ReadFileOrEmpty(path), id + "\n");
  EXPECT_EQ(modeOf(path), 0600u);
  // The second command sends the same id, so it was read from the file and not made anew.
  EXPECT_EQ(sent(), id);
  // What is not an id of ours is replaced, never sent.
  ASSERT_TRUE(core::WriteFileMode(path, "evil\r\nX-Other: 1", 0600));
  // Sent as it stands, the line break in the file would end the header and begin another one named
  // `X-Other`. The content has to be checked before it is used.
  const std::string fresh = sent();
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_NE(fresh, id);
  EXPECT_EQ(core::ReadFileOrEmpty(path), fresh + "\n");
}

// The verdict comes from the service when it has one, and from the node's own checks when it has
// none or cannot be reached. The three parts take a 404, a diagnosis and two failures.
TEST_F(Node, SelfTestPrintsTheVerdict) {
  pairedState();
  // The interface does not listen here (no dump): the local verdict, after the report.
  svc_.Reply("POST", "vpn/home-nodes/node-7/self-test", 404, R"({"code":"not_found"})");
  // Ends with 0 although the verdict is bad: the test itself was carried out.
  Captured none = capture([&] { return cmdSelfTest(settings_); });
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out,
            "firewall: none off, exception ok\n"
            "Self-test: The Home service is not running yet. It starts within a minute.\n");
  EXPECT_EQ(none.err, "");  // a 404 means the service has no self-test: silent
  // The report goes out as a heartbeat before the self-test is asked for, so the two requests are
  // looked at separately.
  auto report = core::ParseJson(svc_.Last("POST", "vpn/home-nodes/node-7/heartbeat")->body);
  ASSERT_TRUE(report);
  std::vector<std::string> keys;
  // Gathers the names to show that nothing but `selfCheck` was sent; an extra key would make the
  // comparison fail.
  for (const auto& [k, v] : report->items()) keys.push_back(k);
  EXPECT_EQ(keys, std::vector<std::string>{"selfCheck"});  // no address: no endpoint
  EXPECT_EQ((*report)["selfCheck"]["firewall"]["kind"], "none");
  auto asked = core::ParseJson(svc_.Last("POST", "vpn/home-nodes/node-7/self-test")->body);
  ASSERT_TRUE(asked);
  // The self-test request carries the node's own findings too, here that its interface does not
  // listen.
  EXPECT_EQ((*asked)["selfCheck"]["listening"], false);

  svc_.ReplyData("POST", "vpn/home-nodes/node-7/self-test",
                 core::Json::parse(R"({"result":"blocked","diagnosis":{"state":"degraded",
                     "reasonCode":"cgnat"}})"));
  // The interface still does not listen, but the diagnosis `cgnat` decides the sentence, so the
  // service's reason goes before the local one.
  EXPECT_EQ(capture([&] { return cmdSelfTest(settings_); }).out,
            "firewall: none off, exception ok\n"
            "Self-test: Your home internet provider does not allow direct connections to your "
            "Home.\n");

  // A failed report must not stop the test: both errors are printed, in the order of the requests,
  // and the local verdict closes the output as in the first part.
  svc_.Reply("POST", "vpn/home-nodes/node-7/heartbeat", 500, "{}");
  svc_.Reply("POST", "vpn/home-nodes/node-7/self-test", 502, "{}");
  Captured down = capture([&] { return cmdSelfTest(settings_); });
  EXPECT_EQ(down.err,
            "self-test: report failed: api POST vpn/home-nodes/node-7/heartbeat: 500\n"
            "self-test: could not reach Quarn (api POST vpn/home-nodes/node-7/self-test: 502)\n");
  EXPECT_TRUE(
      down.out.ends_with("Self-test: The Home service is not running yet. It starts "
                         "within a minute.\n"));
}

// What a run leaves on the system is undone from the files it left, so each file must be read
// before it is deleted.
TEST_F(Node, DisableRemovesTheFirewallExceptionAndTheTunnel) {
  pairedState();
  ASSERT_TRUE(core::MkdirAll(root("run/quarn"), 0700));
  const std::string conf = root("run/quarn/quarnhome.conf");
  ASSERT_TRUE(core::WriteFileMode(conf, "[Interface]\n", 0600));
  // The interface `h0` is not the node's usual `quarnhome`, so a command that names it can only
  // have taken it from this record.
  home_.Write("etc/quarn/home-firewall.json", R"({"kind":"iptables","port":51820,"iface":"h0"})");
  EXPECT_EQ(capture([] { return cmdDisable(); }).code, 0);
  EXPECT_FALSE(core::Exists(conf));
  EXPECT_FALSE(core::Exists(root("etc/quarn/home-firewall.json")));
  // Looks for single commands, since the `systemctl` calls of unpairing are in the same list.
  auto has = [&](const std::vector<std::string>& argv) {
    return std::find(commands_.begin(), commands_.end(), argv) != commands_.end();
  };
  EXPECT_TRUE(has({"wg-quick", "down", conf}));
  // Deleting an `iptables` rule needs the same match it was added with, so interface, protocol and
  // port must equal the record.
  EXPECT_TRUE(has(
      {"iptables", "-D", "INPUT", "-i", "h0", "-p", "udp", "--dport", "51820", "-j", "ACCEPT"}));
}

// The package's removal runs this: the exception goes, and nothing else of the node.
TEST_F(Node, ClosePortRemovesOnlyTheFirewallException) {
  // The pairing is here to show, further down, that this command leaves it alone.
  pairedState();
  ASSERT_TRUE(core::WriteFileMode(root("etc/quarn/home-firewall.json"),
                                  R"({"kind":"iptables","port":51820,"iface":"h0"})", 0600));
  // Silent on both outputs and 0 at the end, so it can run inside a package script.
  Captured closed = capture([] { return Main({"close-port"}); });
  EXPECT_EQ(closed.code, 0);
  EXPECT_EQ(closed.out, "");
  EXPECT_EQ(closed.err, "");
  EXPECT_FALSE(core::Exists(root("etc/quarn/home-firewall.json")));
  EXPECT_TRUE(core::Exists(root("etc/quarn/home-node.json")));
  // One command and no more: the service is not stopped and the tunnel is not taken down.
  EXPECT_EQ(commands_,
            (std::vector<std::vector<std::string>>{{"iptables", "-D", "INPUT", "-i", "h0", "-p",
                                                    "udp", "--dport", "51820", "-j", "ACCEPT"}}));
  // The word works but is left out of the help, which is why the layout test counts seven words.
  EXPECT_EQ(UsageText().find("close-port"), std::string::npos);
}

// Covers what pairing does with the service's answer: refuse it when it lacks an id or a secret,
// clean it for the terminal, and bring a running service onto it.
TEST_F(Node, PairRefusesAnAnswerWithoutIdentityAndRestartsARunningService) {
  const struct {
    const char* answer;
    const char* err;
  } cases[] = {
      {R"({"nodeSecret":"s"})", "pairing failed: the service's answer has no node id\n"},
      {R"({"nodeId":"n-1"})", "pairing failed: the service's answer has no node secret\n"},
  };
  for (const auto& c : cases) {
    svc_.ReplyData("POST", "vpn/home-nodes/register", core::Json::parse(c.answer));
    Captured o = capture([&] { return cmdPair(settings_, {"CODE"}); });
    EXPECT_EQ(o.code, 1) << c.answer;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    // Without both values the node could not identify itself later, so nothing is stored.
    EXPECT_FALSE(core::Exists(root("etc/quarn/home-node.json")));
  }

  // The boot service runs: it is restarted onto the new identity, and told so.
  svc_.ReplyData("POST", "vpn/home-nodes/register",
                 core::Json::parse(R"({"nodeId":"node-\u001b[2J5","nodeSecret":"s5"})"));
  Override<std::function<Result<std::string>(const std::vector<std::string>&,
                                             const std::optional<std::string>&)>>
      active(GetHooks().run_output,
             [this](const std::vector<std::string>& argv,
                    const std::optional<std::string>& input) -> Result<std::string> {
               commands_.push_back(argv);
               // `at(1)` is the word after the program name, here of `systemctl is-active`. The
               // fixture's hook fails for it, which reads as a service that does not run.
               if (argv.at(1) == "is-active") return std::string("active\n");
               if (argv.at(1) == "genkey") return std::string(kPriv) + "\n";
               // This hook replaces the fixture's, so the key tools need their answers here too.
               // The input is compared with the key without a line break, so the break that
               // `genkey` prints must be cut before the key is passed on.
               if (argv.at(1) == "pubkey" && input == kPriv) return std::string(kPub) + "\n";
               return Fail(Error("unexpected"));
             });
  Captured o = capture([&] { return cmdPair(settings_, {"CODE"}); });
  ASSERT_EQ(o.code, 0) << o.err;
  // The service's text reaches the terminal without its control characters.
  EXPECT_EQ(o.out,
            "Paired as home node node- [2J5.\n"
            "The running node service restarted with the new pairing.\n"
            "After it starts, check reachability with: sudo quarn node selftest\n");
  // The restart comes last, after the key commands: a service restarted before the new state was
  // saved would come up with the old identity.
  EXPECT_EQ(commands_.back(),
            (std::vector<std::string>{"systemctl", "restart", "quarn-home-node.service"}));
}

// `enable` pairs and installs in one go. A program that the boot service would refuse has to be
// found first, or the code would be gone with nothing installed.
TEST_F(Node, EnableChecksTheProgramBeforeSpendingTheCode) {
  svc_.AddPairingCode("CODE");
  const std::string exe = home_.Write("bin/quarn", "#!/bin/sh\n");
  ::chmod(exe.c_str(), 0777);
  // Points the command at the file in the temporary home instead of the test program itself.
  Override<std::function<Result<std::string>()>> where(
      GetHooks().executable_path, [exe]() -> Result<std::string> { return exe; });
  Captured o = capture([&] { return cmdEnable(settings_, {"CODE"}); });
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("install service: executable " + exe)) << o.err;
  // Not a single registration was tried, so the same code can be used once the program's mode is
  // put right.
  EXPECT_EQ(svc_.Count("POST", "vpn/home-nodes/register"), 0u);
  EXPECT_FALSE(core::Exists(root("etc/quarn/home-node.json")));
}

// A node that has not come up yet is no failure: pairing and installing both worked, so the exit
// code is 0 and the user is told to test later.
TEST_F(Node, EnableSaysWhenTheServiceIsStillStarting) {
  if (::geteuid() != 0) GTEST_SKIP() << "the boot service takes only a root-owned program";
  svc_.AddPairingCode("CODE");
  ASSERT_TRUE(core::MkdirAll(root("etc/systemd/system"), 0755));
  const std::string exe = home_.Write("bin/quarn", "#!/bin/sh\n");
  ::chmod(exe.c_str(), 0755);
  Override<std::function<Result<std::string>()>> where(
      GetHooks().executable_path, [exe]() -> Result<std::string> { return exe; });
  // `wg show` never answers: the interface does not listen within the 25 s.
  Captured o = capture([&] { return cmdEnable(settings_, {"CODE"}); });
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("Paired as home node node-1.\n")) << o.out;
  EXPECT_TRUE(o.out.ends_with(
      "Quarn Home node enabled (runs at boot).\n"
      "Self-test: the Home service is still starting. Run `sudo quarn node selftest` in a "
      "minute.\n"))
      << o.out;
  // The waiting is done on the manual clock, which records each sleep, so the 25 s pass without
  // real time. A smaller count would mean that it gave up early.
  EXPECT_GE(clock_->Sleeps().size(), 25u);
  // Asking the service to test a node that does not listen could only give a bad verdict, so the
  // question is not sent.
  EXPECT_EQ(svc_.Count("POST", "vpn/home-nodes/node-1/self-test"), 0u);
}

// Has no fixture, so the hooks are the real ones and `sleep` really runs.
TEST(NodeCommands, EndWithTheirCallersDeadline) {
  // The real runner with a command that would hang: it ends with the caller's deadline.
  const auto start = std::chrono::steady_clock::now();
  {
    const CommandDeadline limit(Context::Background().WithTimeout(300ms));
    // The scope sets the limit for commands started on its behalf without being passed to them;
    // `CommandContext` is where the runners find it.
    EXPECT_LE(*CommandContext().Remaining(), 300ms);
    // The three runners share one limit of 300 ms, which is not started anew for each, so the
    // second and third find it nearly or fully used up.
    auto r = GetHooks().run_output({"sleep", "30"}, std::nullopt);
    EXPECT_FALSE(r);
    EXPECT_FALSE(GetHooks().run_cmd({"sleep", "30"}));
    EXPECT_TRUE(GetHooks().run_combined({"sleep", "30"}).error);
  }
  // Wide enough for a slow machine, yet far below the 30 s that one `sleep` would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Without a scope, a command has 30 s; nested scopes take the innermost.
  EXPECT_LE(*CommandContext().Remaining(), 30s);
  // Together with the check before it this puts the default between 25 s and 30 s, with 5 s to
  // spare for a slow start.
  EXPECT_GT(*CommandContext().Remaining(), 25s);
  const CommandDeadline outer(Context::Background().WithTimeout(20s));
  {
    const CommandDeadline inner(Context::Background().WithTimeout(2s));
    EXPECT_LE(*CommandContext().Remaining(), 2s);
  }
  // The inner scope has ended and the outer 20 s apply again. Had the inner limit stayed, at most
  // 2 s would be left.
  EXPECT_GT(*CommandContext().Remaining(), 2s);
}

// Whether a process whose parent is this one runs now.
bool hasChild() {
  const std::string me = std::to_string(::getpid());
  // With the error code the iterator does not throw when `/proc` cannot be opened; the loop is
  // then empty and the answer is false.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto stat = core::ReadFile((entry.path() / "stat").string());
    // Passes over entries that are not processes and processes that ended since the folder was
    // listed.
    if (!stat) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const size_t close = stat->rfind(')');
    // Searching from the end matters: for `812 (a) b) S 800` the first closing parenthesis would
    // cut inside the name.
    if (close == std::string::npos) continue;
    const auto fields = core::Fields(std::string_view(*stat).substr(close + 1));
    // After the name, field 0 is the state and field 1 the parent: ` S 800 ...` gives `S` and
    // `800`. The size check covers a text that was cut short.
    if (fields.size() > 1 && fields[1] == me) return true;
  }
  return false;
}

// A stop signal has to end a command that hangs, still reach the node's own wait, and leave room
// for the clean-up commands.
TEST(NodeCommandsDeathTest, AStopSignalEndsAHungCommand) {
  // In this style the child process starts the test program afresh instead of going on from a
  // fork, which suits a test that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a child process because it changes the signal mask and ends the process. The signals
  // are blocked before the thread is started, since a thread inherits the mask and an unblocked
  // SIGTERM would simply kill the process. The deadline is 60 s and the `sleep` takes 30 s, so an
  // end within 10 s can only come from the signal. The second deadline passes `true` so that its
  // command runs although the stop was already signalled. Exit code 0 needs the four results
  // together.
  EXPECT_EXIT(
      {
        BlockStopSignals();
        WatchStopSignals();
        // The signal comes once the command runs.
        std::thread([] {
          (void)testkit::Eventually(hasChild, 30s);
          ::kill(::getpid(), SIGTERM);
        }).detach();
        const auto start = std::chrono::steady_clock::now();
        const CommandDeadline limit(Context::Background().WithTimeout(60s));
        auto r = GetHooks().run_output({"sleep", "30"}, std::nullopt);
        const bool quick = std::chrono::steady_clock::now() - start < 10s;
        // The signal is the stop wait's answer too, and the shutdown's commands still run.
        const bool told = GetHooks().wait_stop_signal(60s) == SIGTERM;
        const CommandDeadline shutdown(Context::Background().WithTimeout(5s), true);
        const bool after = GetHooks().run_output({"true"}, std::nullopt).has_value();
        std::_Exit(!r && quick && told && after ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarn::node
