/*
 * Carries out the `quarn node` commands, from pairing and installing the boot service to status,
 * teardown and removal of the firewall exception. Main refuses non-root callers, loads the
 * settings, and hands the words after the command to the matching entry of kCommands, whose return
 * value becomes its own. Pairing writes a State to disk, and the later commands load that state to
 * learn the node's identity, keys and service address. System calls and child commands mostly go
 * through the replaceable GetHooks() table, and CommandContext() bounds how long the default hooks
 * let a child run. A stop signal travels from one sigwait thread through the shared StopWatch to
 * waiting loops and running children, which works only if the signals were blocked first.
 */
#include "node/node.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

#include "api/hooks.hpp"
#include "build_config.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/netaddr.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "node/firewall.hpp"
#include "node/heartbeat.hpp"
#include "node/hooks.hpp"
#include "node/output.hpp"
#include "node/selfcheck.hpp"
#include "node/selftest.hpp"
#include "node/server.hpp"
#include "node/setup.hpp"
#include "node/upnp.hpp"

namespace quarn::node {
namespace {

constexpr const char* kUnitName = "quarn-home-node.service";
// Applies when no CommandDeadline is open on the thread, or when the open one was given a context
// without a deadline.
constexpr std::chrono::seconds kCommandLimit{30};

std::mutex& echoMu() {
  static std::mutex mu;
  return mu;
}

std::string& echoURL() {
  static std::string url;  // guarded by echoMu()
  return url;
}

// Shared by the signal thread, which writes it once, and by any thread that waits. `sig` has to be
// stored before `done` is cancelled, because waiters read it as soon as `done` fires.
struct StopWatch {
  Context done = Context::Background().WithCancel();
  std::atomic<int> sig{0};
};

StopWatch& stops() {
  static StopWatch w;
  return w;
}

// Head of this thread's chain of open CommandDeadline scopes, linked through outer_. Being
// thread-local, a scope opened on one thread does not limit commands started on another.
thread_local const CommandDeadline* innermost = nullptr;

// A stop that came before the call returns its signal at once, since `done` stays cancelled. Later
// calls therefore keep reporting the same signal.
int waitSignal(std::chrono::nanoseconds d) {
  if (stops().done.WaitFor(d)) return stops().sig.load();
  return 0;
}

// With capture off the child's text goes straight to the terminal or journal, so only success or
// the error comes back.
Status runPassThrough(const std::vector<std::string>& argv) {
  core::RunOptions opts;
  opts.capture = false;
  auto r = core::Run(CommandContext(), argv, opts);
  if (!r) return Fail(r.error());
  return {};
}

Result<std::string> runOutput(const std::vector<std::string>& argv,
                              const std::optional<std::string>& input) {
  core::RunOptions opts;
  opts.input = input;
  auto r = core::Run(CommandContext(), argv, opts);
  if (!r) return Fail(r.error());
  return std::move(r->out);
}

// On a non-zero exit the captured text is taken out of the ExitError. Any other failure, such as a
// command that could not be started, carries no text and gives an empty output next to the error.
CombinedOutput runCombined(const std::vector<std::string>& argv) {
  auto r = core::Run(CommandContext(), argv);
  if (r) return {r->out + r->err, std::nullopt};
  const auto* exit = r.error().As<core::ExitError>();
  return {exit ? exit->out + exit->err : "", r.error()};
}

Result<std::string> hostName() {
  // The buffer starts as zeros and the call is told it is one byte shorter, so a name cut at 255
  // bytes still ends in a NUL.
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return Fail(Error("gethostname failed"));
  return std::string(buf.data());
}

Context deadline(std::chrono::seconds d) { return Context::Background().WithTimeout(d); }

std::string printable(std::string_view text) { return printableText(text); }

// `systemctl is-active` exits non-zero for a unit that is not running, which arrives here as an
// error and counts as false, as does a machine without systemctl. The text is trimmed because the
// answer ends in a newline.
bool unitActive() {
  if (GetHooks().look_path("systemctl").empty()) return false;
  auto state = GetHooks().run_output({"systemctl", "is-active", kUnitName}, std::nullopt);
  return state && core::TrimSpace(*state) == "active";
}

}  // namespace

// outer_ must take the old head before the body replaces it, so that the destructor can put it
// back. Scopes have to end in the reverse order of their creation, on the thread that made them,
// which plain local variables ensure.
CommandDeadline::CommandDeadline(const Context& ctx, bool after_stop)
    : ctx_(ctx), after_stop_(after_stop), outer_(innermost) {
  innermost = this;
}

CommandDeadline::~CommandDeadline() { innermost = outer_; }

// Only the deadline is taken from the scope's context; cancelling that context does not reach the
// child. With 5 s left in the scope a command gets 5 s, and a nested scope with a later deadline
// replaces that limit instead of being cut to it. An after_stop scope starts from the background
// context, because StopContext() is already cancelled during shutdown and would end each cleanup
// command at once.
Context CommandContext() {
  const CommandDeadline* scope = innermost;
  const Context base = scope && scope->after_stop_ ? Context::Background() : StopContext();
  std::optional<Context::Clock::time_point> end;
  if (scope) end = scope->ctx_.Deadline();
  if (!end) return base.WithTimeout(kCommandLimit);
  return base.WithDeadline(*end);
}

Context StopContext() { return stops().done; }

void WatchStopSignals() {
  // Never destroyed: the watch lasts until the process's end stops it.
  static auto* watch = new core::TaskOwner("stop signals");
  auto started = watch->Start([](const Context& ctx) {
    // A stop of the task wakes its wait with a signal sent to this thread alone.
    std::atomic<bool> stopping{false};
    const pthread_t self = pthread_self();
    // `stopping` is set before the signal is sent, so the thread sees it when sigwait returns. The
    // signal is blocked in this thread, so one sent before sigwait is entered stays pending and is
    // not lost.
    std::stop_callback wake(ctx.Token(), [&stopping, self] {
      stopping = true;
      pthread_kill(self, SIGTERM);
    });
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    // A non-zero result is an error and leaves no signal to act on, so the wait is simply
    // repeated.
    while (sigwait(&set, &sig) != 0) {
    }
    // This wake-up came from the task's own stop, not from a real request to end, so it must not
    // be published as a stop signal.
    if (stopping) return;
    // Stored ahead of the Cancel: a waiter released by `done` would otherwise read 0, which
    // waitSignal's callers take as the time having run out.
    stops().sig = sig;
    stops().done.Cancel();
  });
  if (!started) err("stop signals: {}\n", started.error());
}

std::string NodePaths::StateFile() const { return core::JoinPath(etc_dir, "home-node.json"); }
std::string NodePaths::RelayKeyFile() const {
  // Built from the state file's own folder, so the key follows the state if StateFile() ever
  // moves.
  return core::JoinPath(core::DirName(StateFile()), "home-relay.key");
}
std::string NodePaths::FirewallMarker() const {
  return core::JoinPath(etc_dir, "home-firewall.json");
}
std::string NodePaths::ServerConf() const { return core::JoinPath(run_dir, "quarnhome.conf"); }
std::string NodePaths::UnitFile() const { return core::JoinPath(unit_dir, kUnitName); }

NodePaths DefaultPaths() { return {build::kEtcDir, build::kRunDir, "/etc/systemd/system"}; }

// One table for the whole process, filled on the first call and returned by reference, so a
// swapped member is seen by every later caller. The initialisers must keep the order in which
// Hooks declares its members.
Hooks& GetHooks() {
  static Hooks hooks{
      .effective_uid = [] { return ::geteuid(); },
      .paths = DefaultPaths(),
      .run_cmd = runPassThrough,
      .run_output = runOutput,
      .look_path = [](const std::string& name) { return core::LookPath(name); },
      .host_name = hostName,
      .executable_path = [] { return core::ExecutablePath(); },
      .clock = core::SystemClockPtr(),
      .wait_stop_signal = waitSignal,
      .run_combined = runCombined,
      .read_system_file = [](const std::string& path) { return core::ReadFile(path); },
      .discover_router =
          [](const Context& ctx) {
            SsdpTarget target;
            // The gateway is looked up anew for each search, so a changed default route is picked
            // up.
            target.gateway = defaultGatewayIP();
            return discoverIGD(ctx, target);
          },
  };
  return hooks;
}

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

using CommandFn = int (*)(const config::Config&, const std::vector<std::string>&);

// Every command once: the dispatch and the usage text are both read off this table.
struct NodeCommand {
  // `word` is matched exactly by Main, and a hidden entry can still be run; it is only missing
  // from the usage text. The views point at string literals, so they stay valid for the whole run.
  std::string_view word;
  std::string_view args;  // its words after the command's, as the usage shows them
  std::string_view summary;
  CommandFn run;
  // Left out of the usage: for the package's removal, not for people.
  bool hidden = false;
};

const NodeCommand kCommands[] = {
    {"pair", "<PAIRING-CODE> [--api URL] [name]", "pair this machine with your order", cmdPair},
    {"enable", "<PAIRING-CODE> [--api URL] [name]", "pair + install as a boot service", cmdEnable},
    {"disable", "", "stop service, tear down, unpair",
     [](const config::Config&, const std::vector<std::string>&) { return cmdDisable(); }},
    {"run", "", "run the node (heartbeat + tunnel)",
     [](const config::Config& c, const std::vector<std::string>&) { return cmdRun(c); }},
    {"setup", "[--api URL] [--addr :80]", "serve the local pairing page (Quarn Box)", cmdSetup},
    {"status", "", "show pairing state and peer map",
     [](const config::Config& c, const std::vector<std::string>&) { return cmdStatus(c); }},
    {"selftest", "", "check that devices can reach this Home",
     [](const config::Config& c, const std::vector<std::string>&) { return cmdSelfTest(c); }},
    // What `disable` does to the host firewall alone: the package's removal takes the
    // node's opening away while the record of it is still there.
    {"close-port", "", "remove the host firewall exception the node added",
     [](const config::Config&, const std::vector<std::string>&) {
       removeLinuxFirewall();
       return 0;
     },
     true},
};

}  // namespace

std::string UsageText() {
  std::string text = "Quarn Home node commands:\n";
  for (const NodeCommand& c : kCommands) {
    if (c.hidden) continue;
    const std::string line =
        c.args.empty() ? std::string(c.word) : fmt::format("{} {}", c.word, c.args);
    // The column is 41 wide because the longest entry, `enable <PAIRING-CODE> [--api URL] [name]`,
    // has 40 characters and so keeps one space before its summary. A longer entry would run into
    // its summary unless the width grows too.
    text += fmt::format("  sudo quarn node {:<41}{}\n", line, c.summary);
  }
  return text;
}

void usage() { err("{}", UsageText()); }

// Closing the descriptor drops the flock with it. A negative fd_ means nothing was opened, so
// there is nothing to close.
RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller must keep the returned RunLock alive for as long as it serves, since its end releases
// the lock. The node.lock file itself stays behind and means nothing: the kernel drops the lock
// when a process dies, so a crash does not block the next run.
Result<RunLock> lockRunDir() {
  const std::string dir = GetHooks().paths.run_dir;
  if (auto made = privateFolder(dir); !made) return Wrapf("lock " + dir, made.error());
  const std::string path = core::JoinPath(dir, "node.lock");
  // O_CLOEXEC keeps child commands from inheriting the descriptor and holding the lock after the
  // node has gone. O_NOFOLLOW makes the open fail if node.lock is a symbolic link. Wrapping the
  // descriptor at once means the error returns below close it.
  RunLock held(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (held.fd_ < 0) return Failf("lock {}: {}", path, std::strerror(errno));
  // LOCK_NB makes a second run fail right away instead of waiting for the first. EWOULDBLOCK alone
  // means another holder; other errors are reported as they are.
  if (::flock(held.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Fail(
          Error("another quarn node run is already serving this machine; stop it "
                "first (sudo systemctl stop quarn-home-node)"));
    }
    return Failf("lock {}: {}", path, std::strerror(errno));
  }
  return held;
}

// Returns 2 for a missing or unknown command and 1 for a caller who is not root; otherwise the
// command's own result. The signal setup, the device id hook and the echo URL have to be in place
// before the command runs, because it may start threads and requests that depend on them.
int Main(const std::vector<std::string>& args) {
  if (args.empty()) {
    usage();
    return 2;
  }
  if (GetHooks().effective_uid() != 0) {
    err("quarn node must run as root (sudo quarn node ...)\n");
    return 1;
  }
  const std::string& word = args.front();
  // The heartbeat loop waits for these signals; every thread started later inherits
  // the mask.
  if (word == "run") {
    // Only `run` blocks the signals; for the other commands Ctrl-C keeps its ordinary effect. The
    // block must precede the watch, as sigwait needs the signals blocked in its thread.
    BlockStopSignals();
    WatchStopSignals();
  }
  core::HttpGlobalInit();
  // Root's own id in the node's folder: the boot service sets no HOME, and the session's
  // id would then live in /tmp, where any local user can make it first.
  api::hooks().device_id = nodeDeviceID;
  const config::Config settings = config::Load();
  SetEchoURL(settings.PublicIPEchoURL);
  const std::vector<std::string> words(args.begin() + 1, args.end());
  for (const NodeCommand& c : kCommands) {
    if (word == c.word) return c.run(settings, words);
  }
  usage();
  return 2;
}

std::optional<PairArgs> parsePairArgs(const std::vector<std::string>& words) {
  PairArgs a;
  std::vector<std::string> rest;
  for (size_t i = 0; i < words.size(); ++i) {
    // The second test makes sure a word follows, so the `++i` below stays inside the list.
    if (words[i] == "--api" && i + 1 < words.size()) {
      a.api = std::string(core::TrimSpace(words[++i]));
      continue;
    }
    rest.push_back(words[i]);
  }
  if (rest.empty()) return std::nullopt;
  a.code = std::string(core::TrimSpace(rest[0]));
  for (size_t i = 1; i < rest.size(); ++i) {
    if (i > 1) a.name += ' ';
    a.name += rest[i];
  }
  return a;
}

// Accepts https to any host, and plain http only to this machine itself, or to the documentation
// networks when `test_nets` is set. Whatever cannot be parsed is refused.
bool ServiceBaseAllowed(std::string_view url, bool test_nets) {
  // c_str() below would end at an embedded NUL, so only the front part of the address would be
  // checked while the whole string was accepted.
  if (url.find('\0') != std::string_view::npos) return false;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  // With no flags libcurl does not guess a scheme, so an address such as `example.com` fails here
  // instead of being taken as http.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return false;
  }
  // Copies the part into a std::string and frees libcurl's buffer. A part that is absent comes
  // back as "", which the host and scheme tests below then refuse.
  auto part = [&](CURLUPart which) {
    char* out = nullptr;
    if (curl_url_get(u.get(), which, &out, 0) != CURLUE_OK) return std::string();
    std::string s(out);
    curl_free(out);
    return s;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  std::string host = part(CURLUPART_HOST);
  if (host.empty()) return false;
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  if (host == "localhost") return true;
  // libcurl keeps the brackets around an IPv6 host, but the address parser needs them gone:
  // `[::1]` becomes `::1`.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto ip = core::IpAddr::Parse(host);
  // Over http a name other than `localhost` stops here, because it is not a literal address and
  // could resolve to anywhere.
  if (!ip) return false;
  if (ip->IsLoopback()) return true;
  const core::IpAddr a = ip->Unmap();
  return test_nets && a.Is4() &&
         (a.InPrefix({192, 0, 2}, 24) || a.InPrefix({198, 51, 100}, 24) ||
          a.InPrefix({203, 0, 113}, 24));
}

Status CheckServiceBase(std::string_view url) {
#ifdef QUARN_TESTING
  constexpr bool kTestNets = true;
#else
  constexpr bool kTestNets = false;
#endif
  if (ServiceBaseAllowed(url, kTestNets)) return {};
  return Failf("service address {}: the node speaks to the service over https only",
               core::Quote(url));
}

namespace {
// The address saved at pairing wins over the configured one, so the node keeps to the service that
// knows it. The result refers into one of the two arguments, so it must not outlive them.
const std::string& serviceBase(const State& st, const config::Config& settings) {
  return st.APIBaseURL.empty() ? settings.APIBaseURL : st.APIBaseURL;
}
}  // namespace

// True means refused, with the reason already printed; callers just return their failure code.
bool refusedBase(const State& st, const config::Config& settings) {
  auto ok = CheckServiceBase(serviceBase(st, settings));
  if (!ok) err("{}\n", ok.error());
  return !ok;
}

// Does not check the address itself. cmdSelfTest and cmdStatus call refusedBase first, and
// cmdEnable comes here after pairWithCode has checked the address it saved.
api::Client newClient(const State& st, const config::Config& settings) {
  return api::New(serviceBase(st, settings), "");
}

// Registers a fresh key pair with the service and saves the resulting identity. Everything that
// can fail locally comes before the registration, so a bad address, an unwritable state or failed
// key generation leaves the code unused. Only the public key is sent; the private one goes into
// the saved state alone.
Result<State> pairWithCode(const config::Config& settings, const std::string& code,
                           const std::string& api_url, const std::string& name) {
  const std::string base = api_url.empty() ? settings.APIBaseURL : api_url;
  if (auto ok = CheckServiceBase(base); !ok) return Fail(ok.error());
  // A code is spent by the registration: a state that could not be saved would leave the
  // service a node that exists nowhere.
  if (auto ok = checkStateWritable(); !ok) return Wrapf("save state", ok.error());
  auto keys = generateKeypair();
  if (!keys) return Wrapf("keypair", keys.error());
  auto host = GetHooks().host_name();
  api::HomeNodeRegisterRequest req;
  req.PairingCode = code;
  req.PublicKey = keys->PublicKey;
  req.Platform = build::kPlatform;
  // The host name is only informative here: failing to read it sends an empty one instead of
  // stopping the pairing.
  req.Hostname = host ? *host : "";
  req.Name = name;
  auto reg = api::New(base, "").RegisterHomeNode(deadline(std::chrono::seconds(30)), req);
  if (!reg) return Fail(reg.error());
  // An answer without an id or a secret is rejected before saving, so it cannot replace an
  // existing pairing with one that could not identify itself.
  if (reg->NodeID.empty()) return Fail(Error("the service's answer has no node id"));
  if (reg->NodeSecret.Reveal().empty()) {
    return Fail(Error("the service's answer has no node secret"));
  }
  State st;
  st.NodeID = reg->NodeID;
  st.NodeSecret = reg->NodeSecret;
  st.PrivateKey = keys->PrivateKey;
  st.PublicKey = keys->PublicKey;
  st.Name = name;
  st.ListenPort = kDefaultListenPort;
  // The address actually used is saved, so a one-time `--api` value also serves the later
  // commands.
  st.APIBaseURL = base;
  if (auto saved = saveState(st); !saved) return Wrapf("save state", saved.error());
  return st;
}

namespace {

// Pairs and prints the result; `hint` adds the next steps of a bare pairing.
int pairAndReport(const config::Config& settings, const std::vector<std::string>& words,
                  bool hint) {
  auto args = parsePairArgs(words);
  if (!args) {
    err("missing pairing code (generate one in the Quarn client under My VPN)\n");
    return 2;
  }
  // A boot service already running still holds the old identity.
  const bool running = unitActive();
  auto st = pairWithCode(settings, args->code, args->api, args->name);
  if (!st) {
    err("pairing failed: {}\n", printable(st.error().Text()));
    return 1;
  }
  out("Paired as home node {}.\n", printable(st->NodeID));
  if (running) {
    // The new state is already saved at this point, so a failed restart returns 1 without undoing
    // the pairing.
    if (auto restarted = runCmd({"systemctl", "restart", kUnitName}); !restarted) {
      err("restart the node service: {}\n", restarted.error());
      return 1;
    }
    out("The running node service restarted with the new pairing.\n");
  } else if (hint) {
    out("Start serving with: sudo quarn node run\n");
  }
  if (hint) out("After it starts, check reachability with: sudo quarn node selftest\n");
  return 0;
}

}  // namespace

int cmdPair(const config::Config& settings, const std::vector<std::string>& words) {
  return pairAndReport(settings, words, true);
}

int cmdEnable(const config::Config& settings, const std::vector<std::string>& words) {
  // The program the service will run is checked before a pairing code is spent on it.
  auto exe = GetHooks().executable_path();
  if (!exe) {
    err("resolve executable: {}\n", exe.error());
    return 1;
  }
  // Lets pairAndReport print the missing-code message and return 2 before the executable's owner
  // and mode are examined. No code is spent on this path.
  if (!parsePairArgs(words)) return pairAndReport(settings, words, false);
  if (auto safe = checkServiceExecutable(*exe); !safe) {
    err("install service: {}\n", safe.error());
    return 1;
  }
  if (int rc = pairAndReport(settings, words, false); rc != 0) return rc;
  // The fixed port, whatever the state says: a new pairing always starts on it.
  std::string summary = fwSummary(ensureFirewall(kDefaultListenPort));
  if (!summary.empty()) out("{}\n", summary);
  // The unit goes in only after pairing and the firewall step, because enabling it also starts the
  // node, which needs the saved state.
  if (auto installed = installService(*exe); !installed) {
    err("install service: {}\n", installed.error());
    return 1;
  }
  out("Quarn Home node enabled (runs at boot).\n");
  auto st = loadState();
  if (!st) return 0;
  // By now the service is installed, so a slow start is no failure: after 25 s the self-test is
  // left to the user and the command still returns 0.
  if (!waitListening(std::chrono::seconds(25))) {
    out("Self-test: the Home service is still starting. Run `sudo quarn node selftest` in a "
        "minute.\n");
    return 0;
  }
  printSelfTest(newClient(*st, settings), *st);
  return 0;
}

int cmdSelfTest(const config::Config& settings) {
  auto st = loadState();
  if (!st) {
    if (saidUnsafe(st.error())) return 1;
    out("not paired\n");
    return 1;
  }
  if (refusedBase(*st, settings)) return 1;
  printSelfTest(newClient(*st, settings), *st);
  return 0;
}

// The service is stopped first so that it does not run on while its tunnel and files are taken
// away. The state is loaded before it is deleted, since the server teardown is built from it; if
// it cannot be loaded that step is skipped and the rest goes on.
int cmdDisable() {
  uninstallService();
  if (auto st = loadState()) newServer(*st)->DownForce();
  removeLinuxFirewall();
  // A pairing left behind is not "disabled": its secret would stay and the next run use it.
  const Status unpaired = core::RemoveIfExists(GetHooks().paths.StateFile());
  // A set-aside pairing or a relay key left behind pairs nothing.
  (void)core::RemoveIfExists(RevokedStateFile());
  (void)core::RemoveIfExists(GetHooks().paths.RelayKeyFile());
  if (!unpaired) {
    err("unpair: {}\n", unpaired.error());
    return 1;
  }
  out("Quarn Home node disabled.\n");
  return 0;
}

int cmdStatus(const config::Config& settings) {
  auto st = loadState();
  if (!st) {
    if (saidUnsafe(st.error())) return 1;
    out("not paired\n");
    return 1;
  }
  // The local facts are printed before the service is contacted, so they appear even when its
  // address is refused or it does not answer.
  out("node id:    {}\n", st->NodeID);
  out("public key: {}\n", st->PublicKey);
  out("listen:     udp/{}\n", st->ListenPort);
  if (refusedBase(*st, settings)) return 1;
  auto r =
      newClient(*st, settings)
          .HomeNodeHeartbeat(deadline(std::chrono::seconds(15)), st->NodeID, st->NodeSecret, {});
  if (!r) {
    out("status:     unreachable ({})\n", r.error());
    return 1;
  }
  out("status:     {} (LAN access: {})\n", printable(r->Status), r->LanAccessEnabled);
  for (const auto& p : r->ClientPeers) {
    // The address is worked out from the whole peer list, not from the peer alone. An empty result
    // is shown as a full network.
    const std::string addr = peerAddress(r->ClientPeers, p.PublicKey);
    out("peer:       {}  {}  → {}\n", printable(p.DeviceName), printable(p.PublicKey),
        addr.empty() ? "no address (the network is full)" : addr);
  }
  return 0;
}

void SetEchoURL(std::string url) {
  std::scoped_lock lock(echoMu());
  echoURL() = std::move(url);
}

// Returns "" for any failure, from no configured URL to a status other than 200, so callers have
// one case to handle. The URL is copied inside a small block so the mutex is not held during a
// request that may take 10 s.
std::string detectPublicIP(const Context& ctx) {
  core::HttpRequest req;
  {
    std::scoped_lock lock(echoMu());
    req.url = echoURL();
  }
  if (req.url.empty()) return "";
  core::HttpClientOptions opts;
  opts.timeout = std::chrono::seconds(10);
  core::BodyRead read;
  // An address text is at most 45 characters, so 64 bytes leave room for surrounding white space
  // while keeping a wrong page from being read in full.
  read.limit = [](long) -> std::optional<size_t> { return 64; };
  auto resp = core::HttpClient(opts).Do(ctx, req, read);
  if (!resp || resp->status != 200) return "";
  std::string ip(core::TrimSpace(resp->body));
  if (ip.size() < 7 || ip.size() > 45) return "";
  return ip;
}

Status checkServiceExecutable(const std::string& executable) {
  // systemd would split, quote or expand these in ExecStart.
  for (char c : executable) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and count as a control
    // character; the cast keeps it at 195, so non-ASCII paths pass.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '%' || c == '$') {
      return Failf("executable {}: the path cannot go into a service unit",
                   core::Quote(executable));
    }
  }
  struct stat st {};
  // stat follows symbolic links, so the owner and mode tested are those of the file that would
  // really run.
  if (::stat(executable.c_str(), &st) != 0) {
    return Failf("executable {}: cannot read its owner and mode", executable);
  }
  if (st.st_uid != 0) {
    return Failf(
        "executable {} is owned by uid {}, not root: a boot service must run a file "
        "only root can change",
        executable, st.st_uid);
  }
  // 022 picks the write bits of group and others: 0755 gives 0 and passes, while 0775 gives 020
  // and is refused. The message masks with 07777 to leave out the file type bits.
  if ((st.st_mode & 022) != 0) {
    return Failf(
        "executable {} has mode {:04o}: a boot service must run a file group and "
        "others cannot change",
        executable, st.st_mode & 07777);
  }
  return {};
}

// The order matters: systemd learns of the new unit file only through daemon-reload, and `enable
// --now` then both links it for boot and starts it. The first failing step ends the sequence and
// its error is returned.
Status installService(const std::string& executable) {
  if (auto safe = checkServiceExecutable(executable); !safe) return safe;
  const std::string unit = GetHooks().paths.UnitFile();
  if (auto w = core::AtomicReplace(unit, UnitText(executable), 0644); !w) return w;
  if (auto r = runCmd({"systemctl", "daemon-reload"}); !r) return r;
  return runCmd({"systemctl", "enable", "--now", kUnitName});
}

// `disable` runs while the unit file still exists, since systemd needs it to find the boot links
// to remove. The reload comes after the deletion so that systemd forgets the unit.
void uninstallService() {
  // Best effort: the unit may never have been installed, and the file goes either way.
  (void)runCmd({"systemctl", "disable", "--now", kUnitName});
  // A unit file left behind is disabled already and starts nothing at boot.
  (void)core::RemoveIfExists(GetHooks().paths.UnitFile());
  // Only tells systemd the unit is gone; nothing depends on it.
  (void)runCmd({"systemctl", "daemon-reload"});
}

}  // namespace quarn::node
