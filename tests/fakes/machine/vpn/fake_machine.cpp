/*
 * Backs every question and command of a `System` with fields of one model, guarded by one mutex.
 * MakeSystem builds callbacks that capture the machine, so a setter called later changes what an
 * already made System answers. A command goes through run, which records it, asks the failure
 * rules with the mutex released and, if none fails it, locks again and lets applyLocked change the
 * model. The getters return copies taken under the same mutex, so a test can look while engine
 * tasks are still running.
 */
#include "vpn/fake_machine.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "killswitch/rules.hpp"
#include "vpn/helpers.hpp"

namespace quarn::vpn {
namespace {

// Compares whole words: {"pkexec", "awg"} does not match a line starting {"pkexec", "awg-quick"}.
// The size check has to come first, as std::equal reads as many words from `line` as `prefix`
// holds. An empty prefix matches every line.
bool startsWith(const Argv& line, const Argv& prefix) {
  return line.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), line.begin());
}

// The number goes in twice, as text for a reader and as the ExitError payload for code that tells
// statuses apart.
Status exitStatus(const std::string& /*program*/, int status) {
  return Fail(Error::WithPayload(fmt::format("exit status {}", status), core::kExitStatus,
                                 core::ExitError{status, "", ""}));
}

// A start's kill-switch hook lines, each as the helper line it runs and whether a
// failure of it is ignored.
struct HookRun {
  Argv line;
  bool ignoreFailure;
};

// Reads the start's file text and keeps the lines that begin with the hook prefix. The prefix is
// cut off and the helper's path put in its place: prefix + "on a b || true" gives {helper, "on",
// "a", "b"} with ignoreFailure set. That is the form in which failure rules see the line.
std::vector<HookRun> hookRuns(std::string_view text) {
  std::vector<HookRun> out;
  std::string prefix = killswitch::HookPrefix();
  for (std::string_view l : core::SplitLines(text)) {
    std::string_view t = core::TrimSpace(l);
    if (!core::HasPrefix(t, prefix)) continue;
    HookRun run{{KillSwitchHelperPath()}, false};
    for (std::string_view w : core::Fields(t.substr(prefix.size()))) {
      // Reading stops here, so whatever follows "||" counts as ignoring the failure, not only
      // "true".
      if (w == "||") {
        run.ignoreFailure = true;
        break;
      }
      run.line.emplace_back(w);
    }
    out.push_back(std::move(run));
  }
  return out;
}

// `args` leaves out the program, so the three words are awg-quick, up and the file, which makes
// args[2] the path run reads.
bool isStart(const std::string& program, const Argv& args) {
  return program == "pkexec" && args.size() == 3 && args[0] == "awg-quick" && args[1] == "up";
}

}  // namespace

// The root is only stored; no folder is created. The two paths are built from it without the lock,
// since it does not change after this.
FakeMachine::FakeMachine(std::string root) : root_(std::move(root)) {}

std::string FakeMachine::RuntimeDir() const { return root_ + "/run/quarn"; }

std::string FakeMachine::MarkerPath() const { return root_ + "/config/quarn/killswitch-active"; }

// The callbacks hold `this`. Where a test may supply an answer, the function and the flags it
// falls back on are copied under the lock, and the function is called after unlocking: `mu_` is
// not recursive, so a supplied function that used a setter or getter would otherwise deadlock.
System FakeMachine::MakeSystem() {
  System s;
  s.sleepCtx = [this](const Context& ctx, Duration d) { return clock_.Sleep(ctx, d); };
  s.routeKey = [this] {
    std::scoped_lock lock(mu_);
    return route_key_;
  };
  s.hasNetwork = [this] {
    std::scoped_lock lock(mu_);
    return !outside_iface_.empty();
  };
  // Makes one presence check per helper. The helper is captured by value, but its flag is read at
  // each call, so SetHelper also works after MakeSystem.
  auto helper = [this](Helper h) {
    return [this, h] {
      std::scoped_lock lock(mu_);
      return helpers_[static_cast<int>(h)];
    };
  };
  s.killSwitchHelperPresent = helper(Helper::KillSwitch);
  s.killSwitchOffHelperPresent = helper(Helper::KillSwitchOff);
  s.bootID = [this] {
    std::scoped_lock lock(mu_);
    return boot_id_;
  };
  s.anyHTTPAnswer = [this](const Context& ctx, const std::vector<std::string>& urls) {
    std::unique_lock lock(mu_);
    auto f = http_answer_;
    bool up = iface_;
    lock.unlock();
    return f ? f(ctx, urls) : up && !urls.empty();
  };
  s.outsideIface = [this] {
    std::scoped_lock lock(mu_);
    return outside_iface_;
  };
  s.standbyHelperPresent = helper(Helper::Standby);
  s.engineOnPath = [this] {
    std::scoped_lock lock(mu_);
    return engine_on_path_;
  };
  s.tcpReach = [this](const Context& ctx, const std::vector<std::string>& targets) {
    std::unique_lock lock(mu_);
    auto f = tcp_reach_;
    bool up = iface_;
    lock.unlock();
    if (f) return f(ctx, targets);
    if (up && !targets.empty()) return Reach{true, targets.front()};
    return Reach{};
  };
  s.systemProgram = [this](const std::string& name) {
    std::scoped_lock lock(mu_);
    // An empty string stands for a program that is not found; names other than awg-quick come back
    // unchanged.
    return name == "awg-quick" && !engine_on_path_ ? std::string() : name;
  };
  s.runCommand = [this](const std::string& program, const Argv& args,
                        const std::optional<std::string>& input) {
    return run(program, args, input);
  };
  s.interfaceExists = [this] {
    std::scoped_lock lock(mu_);
    return iface_;
  };
  s.tunnelDownHelperPresent = helper(Helper::TunnelDown);
  s.probeTunnelDNS = [this](const Context& ctx, const std::vector<std::string>& targets,
                            const std::string& local) {
    std::unique_lock lock(mu_);
    auto f = dns_probe_;
    bool up = iface_;
    bool fails = probe_fails_without_iface_;
    lock.unlock();
    if (f) return f(ctx, targets, local);
    if (up) return ProbeAnswered;
    return fails ? ProbeFailed : ProbeUnknown;
  };
  s.handshakeAge = [this]() -> std::optional<Duration> {
    std::unique_lock lock(mu_);
    auto f = handshake_age_;
    lock.unlock();
    return f ? f() : std::nullopt;
  };
  s.nudgeTunnel = [this](const std::string& target) {
    std::scoped_lock lock(mu_);
    nudges_.push_back(target);
  };
  s.tunnelCounters = [this] {
    std::scoped_lock lock(mu_);
    return counters_;
  };
  s.now = [this] { return clock_.Monotonic(); };
  s.xrayHelperPresent = helper(Helper::Xray);
  s.xrayHelperTools = [this]() -> Status {
    std::scoped_lock lock(mu_);
    if (!xray_tools_) return Failf("xray: resolvconf is not installed");
    return {};
  };
  s.xrayProgram = [] { return Result<std::string>("/usr/local/bin/xray"); };
  s.xrayUnitActive = [this] {
    std::scoped_lock lock(mu_);
    return xray_unit_;
  };
  s.xrayDNSReach = [this](const Context& ctx, const std::vector<std::string>& servers) {
    std::unique_lock lock(mu_);
    auto f = xray_dns_;
    bool up = xray_unit_;
    lock.unlock();
    if (f) return f(ctx, servers);
    if (up && !servers.empty()) return Reach{true, servers.front() + ":53"};
    return Reach{};
  };
  s.runtimeDir = [this] { return RuntimeDir(); };
  s.blockMarkerPath = [this] { return MarkerPath(); };
  s.arpTable = [this] {
    std::scoped_lock lock(mu_);
    return arp_;
  };
  s.blockTablePresent = [this]() -> std::optional<bool> {
    std::scoped_lock lock(mu_);
    // Comes before the look at the blocks, so "cannot tell" wins even while a block is in force.
    if (!block_queryable_) return std::nullopt;
    return !block_.empty() || xray_block_;
  };
  return s;
}

// hasNetwork looks at the outside interface alone. A test that goes offline has to empty both
// values, or the machine has no route key but still reports a network.
void FakeMachine::SetNetwork(std::string route_key, std::string outside_iface) {
  std::scoped_lock lock(mu_);
  route_key_ = std::move(route_key);
  outside_iface_ = std::move(outside_iface);
}

void FakeMachine::SetArp(std::string arp) {
  std::scoped_lock lock(mu_);
  arp_ = std::move(arp);
}

void FakeMachine::SetBootID(std::string id) {
  std::scoped_lock lock(mu_);
  boot_id_ = std::move(id);
}

void FakeMachine::SetHelper(Helper h, bool installed) {
  std::scoped_lock lock(mu_);
  // The enumerator is the index into `helpers_`, whose size is a literal 5. A new Helper needs
  // that array enlarged too.
  helpers_[static_cast<int>(h)] = installed;
}

void FakeMachine::SetEngineOnPath(bool on) {
  std::scoped_lock lock(mu_);
  engine_on_path_ = on;
}

void FakeMachine::SetXrayHelperTools(bool on) {
  std::scoped_lock lock(mu_);
  xray_tools_ = on;
}

void FakeMachine::SetInterface(bool up) {
  std::scoped_lock lock(mu_);
  iface_ = up;
}

void FakeMachine::SetCounters(Counters c) {
  std::scoped_lock lock(mu_);
  counters_ = c;
}

void FakeMachine::SetXrayUpFailsAfterBlock(std::function<bool()> when) {
  std::scoped_lock lock(mu_);
  xray_fails_after_block_ = std::move(when);
}

void FakeMachine::SetBlockQueryable(bool on) {
  std::scoped_lock lock(mu_);
  block_queryable_ = on;
}

void FakeMachine::SetProbeFailsWithoutInterface(bool on) {
  std::scoped_lock lock(mu_);
  probe_fails_without_iface_ = on;
}

void FakeMachine::SetHandshakeAge(std::function<std::optional<Duration>()> f) {
  std::scoped_lock lock(mu_);
  handshake_age_ = std::move(f);
}

std::vector<std::string> FakeMachine::Nudges() const {
  std::scoped_lock lock(mu_);
  return nudges_;
}

void FakeMachine::SetTcpReach(
    std::function<Reach(const Context&, const std::vector<std::string>&)> f) {
  std::scoped_lock lock(mu_);
  tcp_reach_ = std::move(f);
}

void FakeMachine::SetHTTPAnswer(
    std::function<bool(const Context&, const std::vector<std::string>&)> f) {
  std::scoped_lock lock(mu_);
  http_answer_ = std::move(f);
}

void FakeMachine::SetDNSProbe(
    std::function<ProbeResult(const Context&, const std::vector<std::string>&, const std::string&)>
        f) {
  std::scoped_lock lock(mu_);
  dns_probe_ = std::move(f);
}

void FakeMachine::SetXrayDNSReach(
    std::function<Reach(const Context&, const std::vector<std::string>&)> f) {
  std::scoped_lock lock(mu_);
  xray_dns_ = std::move(f);
}

void FakeMachine::FailWhen(FailRule rule) {
  std::scoped_lock lock(mu_);
  fail_rules_.push_back(std::move(rule));
}

// run copies the rule list for each command, so the count sits behind a shared pointer that all
// copies of the rule use; it is atomic because rules run without the lock. With nth 2, the first
// match makes n 1 and passes, the second fails and the third passes again. Hook lines of a start
// count as well, but a line already failed by an earlier rule does not reach this one.
void FakeMachine::Fail(Argv prefix, int status, int nth) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  FailWhen([prefix = std::move(prefix), status, nth, seen](const Argv& line) -> std::optional<int> {
    if (!startsWith(line, prefix)) return std::nullopt;
    int n = ++*seen;
    if (nth > 0 && n != nth) return std::nullopt;
    return status;
  });
}

// A command that has already copied the rules still finishes with the old ones.
void FakeMachine::ClearFailures() {
  std::scoped_lock lock(mu_);
  fail_rules_.clear();
}

std::vector<Argv> FakeMachine::Commands() const {
  std::scoped_lock lock(mu_);
  return commands_;
}

std::vector<std::optional<std::string>> FakeMachine::Inputs() const {
  std::scoped_lock lock(mu_);
  return inputs_;
}

size_t FakeMachine::Count(const Argv& prefix) const {
  std::scoped_lock lock(mu_);
  return static_cast<size_t>(std::count_if(commands_.begin(), commands_.end(),
                                           [&](const Argv& l) { return startsWith(l, prefix); }));
}

// Both lists are emptied together so that an index keeps naming the same command in each. The kept
// files and scripts stay.
void FakeMachine::ClearCommands() {
  std::scoped_lock lock(mu_);
  commands_.clear();
  inputs_.clear();
}

bool FakeMachine::InterfaceUp() const {
  std::scoped_lock lock(mu_);
  return iface_;
}

std::string FakeMachine::BlockScript() const {
  std::scoped_lock lock(mu_);
  return block_;
}

// Speaks of `block_` only; a block put in by the Xray helper shows in XrayBlock, while
// blockTablePresent covers both.
bool FakeMachine::BlockInForce() const {
  std::scoped_lock lock(mu_);
  return !block_.empty();
}

bool FakeMachine::XrayBlock() const {
  std::scoped_lock lock(mu_);
  return xray_block_;
}

bool FakeMachine::XrayUnitActive() const {
  std::scoped_lock lock(mu_);
  return xray_unit_;
}

std::vector<std::string> FakeMachine::StandbyAddrs() const {
  std::scoped_lock lock(mu_);
  return standby_;
}

int FakeMachine::Rebinds() const {
  std::scoped_lock lock(mu_);
  return rebinds_;
}

std::vector<std::string> FakeMachine::SeenConfs() const {
  std::scoped_lock lock(mu_);
  return seen_confs_;
}

std::vector<std::string> FakeMachine::SeenScripts() const {
  std::scoped_lock lock(mu_);
  return seen_scripts_;
}

Status FakeMachine::run(const std::string& program, const Argv& args,
                        const std::optional<std::string>& input) {
  Argv line{program};
  line.insert(line.end(), args.begin(), args.end());
  std::unique_lock lock(mu_);
  // Recorded before the rules are asked, so a command that fails is still in Commands.
  commands_.push_back(line);
  inputs_.push_back(input);
  auto rules = fail_rules_;
  lock.unlock();
  // Rules run unlocked: they may read the machine.
  for (const FailRule& rule : rules) {
    // The first rule to give a status decides, and the model is left untouched.
    if (auto status = rule(line)) return exitStatus(program, *status);
  }
  if (program != "pkexec") return {};
  // The start's hook lines meet the rules too, as the helper lines they run.
  std::vector<std::optional<int>> hook_fails;
  // The hook lines are judged here, before the lock is taken again, because applyLocked runs with
  // it held and rules may need it.
  if (isStart(program, args)) {
    for (const HookRun& h : hookRuns(core::ReadFileOrEmpty(args[2]))) {
      std::optional<int> failed;
      for (const FailRule& rule : rules) {
        // The assignment is intended: the loop ends at the first status, and `failed` is empty if
        // no rule gives one. An entry is added either way, so position i here stays hook i in
        // applyLocked.
        if ((failed = rule(h.line))) break;
      }
      hook_fails.push_back(failed);
    }
  }
  lock.lock();
  int status = applyLocked(args, hook_fails);
  if (status != 0) return exitStatus(program, status);
  return {};
}

// Needs `mu_` held. The status 2 exits come before `block_` is assigned, so bad words leave an
// earlier block in force. Turning it on does not touch `xray_block_`, while "off" clears both.
int FakeMachine::killSwitchLocked(const Argv& args) {
  if (args.size() == 1 && args[0] == "off") {
    block_.clear();
    xray_block_ = false;
    return 0;
  }
  if (args.empty() || args[0] != "on") return 2;
  auto endpoints = killswitch::ParseArgs(Argv(args.begin() + 1, args.end()));
  if (!endpoints) return 2;
  block_ = killswitch::Rules(*endpoints);
  return 0;
}

// Needs `mu_` held. `words` is the line after "pkexec": {"awg-quick", "up", file} gives the
// program awg-quick and the args {"up", file}. The result is an exit status, with 0 for success.
int FakeMachine::applyLocked(const Argv& words, const std::vector<std::optional<int>>& hook_fails) {
  if (words.empty()) return 127;
  const std::string& prog = words[0];
  Argv args(words.begin() + 1, words.end());
  if (prog == "awg-quick" && args.size() == 2) {
    if (args[0] == "down") {
      iface_ = false;
      return 0;
    }
    if (args[0] != "up") return 1;
    auto text = core::ReadFile(args[1]);
    if (!text) return 1;
    // Kept before the hooks run, so a start that a hook stops still shows in SeenConfs.
    seen_confs_.push_back(*text);
    // The start runs the hooks as root before the interface comes up; one that fails
    // stops it, unless its line ignores the failure.
    std::vector<HookRun> hooks = hookRuns(*text);
    for (size_t i = 0; i < hooks.size(); ++i) {
      int status = 127;  // no helper: the shell finds no such command
      // A rule's verdict goes before the helper's own result, and the helper then has no effect.
      // The bound matters because the file was read separately for the verdicts and may have held
      // fewer hooks then.
      if (i < hook_fails.size() && hook_fails[i]) {
        status = *hook_fails[i];
      } else if (helpers_[static_cast<int>(Helper::KillSwitch)]) {
        // Drops the helper's path, so {helper, "on", "a"} is passed on as {"on", "a"}.
        status = killSwitchLocked(Argv(hooks[i].line.begin() + 1, hooks[i].line.end()));
      }
      // Nothing is rolled back: if the first hook set a block and the second fails, the start
      // returns 1 with that block still in force and `iface_` as it was.
      if (status != 0 && !hooks[i].ignoreFailure) return 1;
    }
    iface_ = true;
    return 0;
  }
  if (prog == "nft" && args.size() == 2 && args[0] == "-f") {
    auto text = core::ReadFile(args[1]);
    if (!text) return 1;
    seen_scripts_.push_back(*text);
    // Only the exact removal text counts as lifting the block. It is stored as "", the value that
    // the getters read as no block.
    block_ = *text == killswitch::RemoveRules() ? "" : *text;
    if (block_.empty()) xray_block_ = false;
    return 0;
  }
  if (prog == KillSwitchHelperPath()) return killSwitchLocked(args);
  if (prog == KillSwitchOffHelperPath()) {
    if (!args.empty()) return 2;
    block_.clear();
    xray_block_ = false;
    return 0;
  }
  if (prog == StandbyHelperPath()) {
    if (args.empty()) return 2;
    if (args[0] == "on" && args.size() > 1) {
      // Replaces the list: "on a b" and then "on c" leaves only c. An "on" without addresses falls
      // through to status 2.
      standby_.assign(args.begin() + 1, args.end());
    } else if (args[0] == "off" && args.size() == 1) {
      standby_.clear();
    } else if (args[0] == "rebind" && args.size() == 1) {
      ++rebinds_;
    } else {
      return 2;
    }
    return 0;
  }
  // Leaves both blocks alone, so traffic stays blocked after the tunnel is gone.
  if (prog == TunnelDownHelperPath()) {
    iface_ = false;
    xray_unit_ = false;
    standby_.clear();
    return 0;
  }
  if (prog == XrayHelperPath()) {
    if (!args.empty() && args[0] == "up") {
      // Called with `mu_` held, so this function must not use the machine's own methods, or it
      // deadlocks.
      if (xray_fails_after_block_ && xray_fails_after_block_()) {
        // The helper loads its block before any step that can fail, and keeps it.
        if (args.back() == "1") xray_block_ = true;
        return 1;
      }
      iface_ = true;
      xray_unit_ = true;
      // `args` has at least the word "up" here, so back() is valid. Another last word does not
      // clear a block recorded earlier.
      if (args.back() == "1") xray_block_ = true;
      return 0;
    }
    if (args.size() == 1 && args[0] == "down") {
      iface_ = false;
      xray_unit_ = false;
      return 0;
    }
    return 2;
  }
  return 0;
}

}  // namespace quarn::vpn
