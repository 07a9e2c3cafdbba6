// Every state file is rewritten by a child that is killed with SIGKILL at a random moment;
// the store's own reader must then find the record from before or one written since, never
// a torn, empty or missing file, nor lose a rewrite it reported finished. 100 kills a
// file here; QUARN_TORN_KILLS=2000 by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/autostart.hpp"
#include "config/devmode.hpp"
#include "config/environment.hpp"
#include "config/language.hpp"
#include "config/mfapending.hpp"
#include "config/settings.hpp"
#include "config/userfile.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "kit/kit.hpp"
#include "node/firewall.hpp"
#include "node/hooks.hpp"
#include "node/state.hpp"
#include "passkey/offered.hpp"
#include "session/deviceid.hpp"
#include "session/store.hpp"
#include "tunnels/store.hpp"

namespace quarn {
namespace {

int Kills() {
  const char* v = std::getenv("QUARN_TORN_KILLS");
  int n = v == nullptr ? 0 : std::atoi(v);
  return n > 0 ? n : 100;
}

// The number after `prefix` when `text` is exactly prefix + digits.
std::optional<long> VersionOf(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return std::nullopt;
  text.remove_prefix(prefix.size());
  long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// prefix + k; appended, not with operator+ (g++ 12 -O3 warns of that one falsely).
std::string Tagged(const char* prefix, long k) {
  std::string s = prefix;
  s += std::to_string(k);
  return s;
}

// One store: how a writer rewrites it as version k, and what its reader finds (nullopt:
// nothing whole).
struct Row {
  const char* name;
  std::function<void(long k)> write;
  std::function<std::optional<long>()> read;
  // Made in the child before its loop (a store object opened once).
  std::function<void()> open = [] {};
  // A choice written again and again rather than a version: its reader gives 0 while the
  // choice holds.
  bool versioned = true;
  // The files whose killed replaces the store sweeps when it opens (its reader opens it);
  // every store sweeps at its next write.
  std::vector<std::string> sweptAtOpen = {};
};

// The names of killed replaces of `path` still in its folder.
std::vector<std::string> Leftovers(const std::string& path) {
  std::vector<std::string> out;
  const std::string prefix = "." + core::BaseName(path) + ".tmp-";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(core::DirName(path), ec)) {
    std::string name = e.path().filename();
    if (name.starts_with(prefix) || name.starts_with(".tmp-")) out.push_back(name);
  }
  return out;
}

// A child that writes version `from`, from+1, ... and reports each finished rewrite with
// one byte on a pipe, so the kills follow what it has done, not a guess at its pace.
class Writer {
 public:
  Writer(const Row& row, long from) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    if (pid_ == 0) {
      ::close(fds[0]);
      // Never back into the test runner: the child ends only by the kill or here.
      try {
        row.open();
        for (long k = from;; ++k) {
          row.write(k);
          const char done = 'w';
          if (::write(fds[1], &done, 1) != 1) break;
        }
      } catch (...) {
      }
      ::_exit(3);
    }
    ::close(fds[1]);
    reports_ = fds[0];
  }
  ~Writer() {
    if (pid_ > 0) Kill();
    if (reports_ >= 0) ::close(reports_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool Started() const { return pid_ > 0 && reports_ >= 0; }
  // Blocks until the child has finished `n` rewrites in all; false when it ended first or
  // stayed silent for a minute.
  bool WaitFor(int n) {
    while (finished_ < n) {
      pollfd p{reports_, POLLIN, 0};
      if (::poll(&p, 1, 60'000) != 1) return false;
      char buf[64];
      ssize_t got = ::read(reports_, buf, std::min<size_t>(sizeof buf, size_t(n - finished_)));
      if (got <= 0) return false;
      auto now = std::chrono::steady_clock::now();
      if (finished_ > 0) each_ = (now - last_) / got;
      last_ = now;
      finished_ += int(got);
    }
    return true;
  }
  // The time of one rewrite as this child last took it (none seen yet: zero).
  std::chrono::steady_clock::duration Each() const { return each_; }
  // SIGKILL; true when the kill ended it (not its own exit).
  bool Kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return got > 0 && WIFSIGNALED(status);
  }

 private:
  pid_t pid_ = -1;
  int reports_ = -1;
  int finished_ = 0;
  std::chrono::steady_clock::time_point last_;
  std::chrono::steady_clock::duration each_{};
};

void Torture(const Row& row, const std::vector<std::string>& files) {
  auto version = [&](long k) { return row.versioned ? k : 0L; };
  row.open();
  row.write(0);
  std::optional<long> before = row.read();
  ASSERT_EQ(before, 0L) << row.name << ": the first write reads back";
  // Each kill waits for 0-7 finished rewrites, then lands at a random point of the next
  // one (or of the child's start): its time is the child's own last one, so a slow disk
  // or a loaded machine moves the kill with the work.
  auto t0 = std::chrono::steady_clock::now();
  for (long k = 1; k <= 4; ++k) row.write(k);
  auto each = (std::chrono::steady_clock::now() - t0) / 4;
  before = row.read();
  ASSERT_EQ(before, version(4)) << row.name << ": the fourth write reads back";
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> rewrites(0, 7);
  std::uniform_real_distribution<double> within(0.0, 1.0);
  const int kills = Kills();
  int advanced = 0;
  for (int i = 0; i < kills; ++i) {
    const int done = rewrites(rng);
    Writer child(row, *before + 1);
    ASSERT_TRUE(child.Started()) << row.name;
    ASSERT_TRUE(child.WaitFor(done)) << row.name << ": the writer stopped before rewrite " << done;
    if (child.Each() > std::chrono::steady_clock::duration::zero()) each = child.Each();
    std::this_thread::sleep_for(
        std::chrono::duration_cast<std::chrono::microseconds>(each * within(rng)));
    ASSERT_TRUE(child.Kill()) << row.name << ": the writer ended by itself";
    std::optional<long> after = row.read();
    ASSERT_TRUE(after.has_value()) << row.name << ": torn, empty or missing after kill " << i;
    for (const std::string& f : row.sweptAtOpen) {
      ASSERT_EQ(Leftovers(f), std::vector<std::string>{}) << row.name << ": after kill " << i;
    }
    if (!row.versioned) continue;
    // Every rewrite the child reported is there, or a later one.
    ASSERT_GE(*after, *before + done) << row.name << ": a finished rewrite was lost at kill " << i;
    if (*after > *before) ++advanced;
    before = after;
  }
  // The kills must have hit a running loop, not only children that had not started.
  if (row.versioned) {
    EXPECT_GT(advanced, kills / 4) << row.name;
  }
  // The next write sweeps what the last killed writer left.
  row.write(*before + 1);
  for (const std::string& f : files) {
    EXPECT_EQ(Leftovers(f), std::vector<std::string>{}) << row.name << ": after the next write";
  }
}

// The small choices, each rewritten with the same value: a kill must never bring back
// the default (the system's language, production, locked, offered again, no autostart).
std::vector<Row> ChoiceRows(bool autostart) {
  auto holds = [](bool ok) { return ok ? std::optional<long>(0) : std::nullopt; };
  auto address = [](long k) { return Tagged("user", k) + "@example.com"; };
  // The newest address found so far: the reader looks for it and for later ones.
  auto newest = std::make_shared<long>(0);
  std::vector<Row> rows = {
      {"language",
       [](long) { (void)config::LanguageStore(config::LanguagePath()).SetCurrent("he"); },
       [=] { return holds(config::LanguageStore(config::LanguagePath()).Current() == "he"); },
       [] {}, false},
      {"environment",
       [](long) { (void)config::EnvironmentStore(config::EnvironmentPath()).SetCurrent("qa"); },
       [=] { return holds(config::EnvironmentStore(config::EnvironmentPath()).Current() == "qa"); },
       [] {}, false},
      // The unlock's own write: the mode writes its marker only while it is locked.
      {"developer-mode",
       [](long) { (void)config::WriteUserFile(config::DeveloperModePath(), "1", 0600); },
       [=] {
         return holds(config::NewDeveloperMode(config::DeveloperModePath(), false).IsUnlocked());
       },
       [] {}, false},
      {"passkey-offered",
       [=](long k) {
         const passkey::Offered offered = passkey::OpenOffered();
         (void)offered.Mark("base@example.com");
         (void)offered.Mark(address(k));
       },
       [=]() -> std::optional<long> {
         const passkey::Offered offered = passkey::OpenOffered();
         if (!offered.Was("base@example.com") || !offered.Was(address(*newest)))
           return std::nullopt;
         while (offered.Was(address(*newest + 1))) ++*newest;
         return *newest;
       }},
  };
  if (autostart) {
    rows.push_back({"quarn.desktop", [](long) { (void)config::SetAutostart(true); },
                    [=] { return holds(config::AutostartEnabled()); }, [] {}, false});
  }
  return rows;
}

std::vector<std::string> ChoiceFiles() {
  std::vector<std::string> files = {config::LanguagePath(), config::EnvironmentPath(),
                                    config::DeveloperModePath(), passkey::offeredPath()};
  if (auto autostart = config::AutostartPath()) files.push_back(*autostart);
  return files;
}

// The session's files and the device id beside them.
std::vector<std::string> SessionFiles() {
  const std::string session = session::SessionPath();
  return {session, session + "-email", session + "-had-subscription", session::DeviceIDPath()};
}

class TornWrites : public ::testing::Test {
 protected:
  testkit::TempHome home_;
};

TEST_F(TornWrites, UserFilesHoldUnderKill) {
  const std::string tunnels = core::JoinPath(home_.ConfigDir(), "quarn/tunnels.json");
  std::shared_ptr<tunnels::Store> store;
  auto openStore = [&] { store = tunnels::Store::OpenAt(tunnels); };
  openStore();
  ASSERT_TRUE(
      store->AddHome("home-1", "Home", "[Interface]\nAddress = 10.0.0.2/32\n", "node-0", "env", "")
          .second);

  const std::vector<Row> rows = {
      {"settings.json",
       [](long k) {
         config::Settings s;
         s.KillSwitch[Tagged("p", k)] = true;
         (void)s.Save();
       },
       []() -> std::optional<long> {
         auto s = config::LoadSettings();
         if (s.KillSwitch.size() != 1) return std::nullopt;
         return VersionOf(s.KillSwitch.begin()->first, "p");
       }},
      {"tunnels.json",
       [&](long k) { (void)store->SetHomeNodeID("home-1", Tagged("node-", k)); },
       [&]() -> std::optional<long> {
         auto t = tunnels::Store::OpenAt(tunnels)->Get("home-1");
         if (!t) return std::nullopt;
         return VersionOf(t->HomeNodeID, "node-");
       },
       openStore,
       true,
       {tunnels}},
      {"tunnels-pending.json",
       [&](long k) { (void)store->SavePending("card-1", Tagged("text-", k)); },
       [&]() -> std::optional<long> {
         auto text = tunnels::Store::OpenAt(tunnels)->Pending("card-1");
         if (!text) return std::nullopt;
         return VersionOf(*text, "text-");
       },
       openStore},
      {"last.txt", [&](long k) { store->SetLastSelected(Tagged("id-", k)); },
       [&]() { return VersionOf(tunnels::Store::OpenAt(tunnels)->LastSelected(), "id-"); },
       openStore},
      {"session",
       [](long k) {
         auto s = session::Open();
         (void)s.Save(Tagged("tok-", k), Tagged("user", k) + "@example.com");
       },
       []() -> std::optional<long> {
         auto s = session::Open();
         auto token = VersionOf(s.Token(), "tok-");
         // The e-mail is written after the token: a kill between leaves an older one.
         std::string email = s.Email();
         if (!token || !email.ends_with("@example.com")) return std::nullopt;
         auto mail = VersionOf(email.substr(0, email.size() - 12), "user");
         if (!mail || *mail > *token) return std::nullopt;
         return token;
       },
       [] {}, true, SessionFiles()},
      {"mfa-pending.json",
       [](long k) {
         // Never emptied, so the file always exists: "base" stays, one id comes and goes.
         (void)config::SetPendingSessionEnd("base", true);
         const std::string id = Tagged("p", k);
         (void)config::SetPendingSessionEnd(id, true);
         for (const std::string& old : config::PendingSessionEnds()) {
           if (old != "base" && old != id) (void)config::SetPendingSessionEnd(old, false);
         }
       },
       []() -> std::optional<long> {
         auto ids = config::PendingSessionEnds();
         if (ids.empty() || ids.front() != "base") return std::nullopt;
         // Between two versions the old ids and the new one stand side by side.
         long newest = -1;
         for (size_t i = 1; i < ids.size(); ++i) {
           auto v = VersionOf(ids[i], "p");
           if (!v) return std::nullopt;
           newest = std::max(newest, *v);
         }
         return newest < 0 ? std::optional<long>(0) : std::optional<long>(newest);
       }},
  };
  const std::string dir = core::JoinPath(home_.ConfigDir(), "quarn");
  std::vector<std::string> files = SessionFiles();
  for (const char* name :
       {"settings.json", "tunnels.json", "tunnels-pending.json", "last.txt", "mfa-pending.json"}) {
    files.push_back(core::JoinPath(dir, name));
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Torture(row, files);
    if (HasFatalFailure()) return;
  }
}

TEST_F(TornWrites, ChoicesHoldUnderKill) {
  for (const Row& row : ChoiceRows(true)) {
    SCOPED_TRACE(row.name);
    Torture(row, ChoiceFiles());
    if (HasFatalFailure()) return;
  }
}

// Without a configuration folder the choices sit in TMPDIR (launch at login is not kept).
TEST_F(TornWrites, ChoicesInTempFolderHoldUnderKill) {
  testkit::ScopedEnv env;
  env.Set("XDG_CONFIG_HOME", nullptr);
  env.Set("HOME", nullptr);
  ASSERT_EQ(config::LanguagePath(), core::JoinPath(home_.TmpDir(), "quarn-language.txt"));
  for (const Row& row : ChoiceRows(false)) {
    SCOPED_TRACE(row.name);
    Torture(row, ChoiceFiles());
    if (HasFatalFailure()) return;
  }
}

// The session without a configuration folder: its files sit in TMPDIR.
TEST_F(TornWrites, SessionInTempFolderHoldsUnderKill) {
  testkit::ScopedEnv env;
  env.Set("XDG_CONFIG_HOME", nullptr);
  env.Set("HOME", nullptr);
  ASSERT_EQ(session::SessionPath(), core::JoinPath(home_.TmpDir(), "quarn-session"));
  Torture(
      {"quarn-session", [](long k) { (void)session::Open().Save(Tagged("tok-", k), ""); },
       []() { return VersionOf(session::Open().Token(), "tok-"); }, [] {}, true, SessionFiles()},
      SessionFiles());
}

TEST_F(TornWrites, NodeFilesHoldUnderKill) {
  node::Hooks& h = node::GetHooks();
  const node::NodePaths saved = h.paths;
  h.paths = node::NodePaths{home_.Root() + "/etc/quarn", home_.Root() + "/run/quarn",
                            home_.Root() + "/etc/systemd/system"};
  const std::vector<Row> rows = {
      {"home-node.json",
       [](long k) {
         node::State st;
         st.NodeID = "node-1";
         st.NodeSecret = core::Secret("node-secret");
         st.PrivateKey = core::Secret("private-key");
         st.Name = Tagged("box-", k);
         (void)node::saveState(st);
       },
       []() -> std::optional<long> {
         auto st = node::loadState();
         if (!st) return std::nullopt;
         return VersionOf(st->Name, "box-");
       }},
      {"home-firewall.json", [](long k) { (void)node::saveMarker("ufw", 1000 + k, "", "", ""); },
       []() -> std::optional<long> {
         auto m = node::loadMarker();
         if (!m || m->Kind != "ufw") return std::nullopt;
         return m->Port - 1000;
       }},
  };
  const std::vector<std::string> files = {h.paths.StateFile(), h.paths.FirewallMarker()};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Torture(row, files);
    if (HasFatalFailure()) break;
  }
  h.paths = saved;
}

}  // namespace
}  // namespace quarn
