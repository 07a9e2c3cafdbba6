// The engine against a real WireGuard server in the harness's namespaces: the stand-in
// pkexec and awg-quick, wireguard-go, real nftables, dnsmasq and the echo server.
#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "e2e/engine_fixture.hpp"
#include "e2e/harness.hpp"
#include "kit/kit.hpp"
#include "vpn/helpers.hpp"
#include "vpn/hooks.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::e2e {
namespace {

bool ifaceExists(const std::string& name) { return core::Exists("/sys/class/net/" + name); }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TunnelE2E : public EngineE2E {
 protected:
  // A wait for a handshake: the keepalive of the profile starts one right away.
  static bool handshakeWithin(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto since = SecondsSinceHandshake("quarn");
      if (since && *since < 30) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string outside() const { return Get().outsideHost; }
  std::string inside() const { return Get().serverTunnel; }

  // What a kill-switch case finds at the installed helper path.
  enum class Helpers { None, Real, FailingOn };

  // Runs `body` in a child with a mount namespace of its own, where the harness's name
  // server answers for the machine (its resolv.conf and nsswitch.conf bound over /etc)
  // and /usr/libexec holds only the chosen helpers. The child's exit status (0 when
  // every check held); a child that outlives `limit` is killed (-1). What a failed
  // child leaves in the namespace is swept away.
  static int inOwnMounts(Helpers helpers, const std::function<int()>& body,
                         std::chrono::seconds limit = std::chrono::seconds(100)) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      const Harness& h = Get();
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(h.resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(h.nsswitchConf.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
        std::perror("child mounts");
        ::_exit(100);
      }
      if (helpers != Helpers::None && !placeHelpers(helpers)) {
        std::perror("child helpers");
        ::_exit(101);
      }
      int rc = body();
      std::fflush(nullptr);
      ::_exit(rc);
    }
    int status = 0;
    int rc = -1;
    auto end = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (status != -1 && WIFEXITED(status)) rc = WEXITSTATUS(status);
    if (rc != 0) {
      (void)e2e::Run({"awg-quick", "down", vpn::confFilePath()});
      (void)e2e::Run({"nft", "delete", "table", "inet", "quarn_killswitch"});
    }
    return rc;
  }

  static bool placeHelpers(Helpers helpers) {
    auto place = [](const std::string& to, const std::string& text) {
      return core::WriteFileMode(to, text, 0755) && ::chmod(to.c_str(), 0755) == 0 &&
             ::chown(to.c_str(), 0, 0) == 0;
    };
    auto copy = [&](const char* from, const std::string& to) {
      auto data = core::ReadFile(from);
      return data && place(to, *data);
    };
    if (::mount("tmpfs", "/usr/libexec", "tmpfs", 0, "mode=0755") != 0 ||
        ::mkdir("/usr/libexec/quarn", 0755) != 0 ||
        !copy(QUARN_HELPER_KILLSWITCH_OFF, vpn::KillSwitchOffHelperPath())) {
      return false;
    }
    if (helpers == Helpers::FailingOn) {
      // A helper that cannot put the block in place; the removal helper is the real one.
      return place(vpn::KillSwitchHelperPath(), "#!/bin/sh\nexit 1\n");
    }
    return copy(QUARN_HELPER_KILLSWITCH, vpn::KillSwitchHelperPath());
  }

  static bool libexecPresent() {
    struct stat st {};
    return ::stat("/usr/libexec", &st) == 0 && S_ISDIR(st.st_mode);
  }
};

// The IPv4 addresses the system resolver gives for `name`.
std::vector<std::string> lookUp4(const std::string& name) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

// The machine's own functions, but the pkexec stand-in refuses the commands `refused`
// picks, as a dismissed prompt does.
vpn::System refusingPrompts(std::function<bool(const vpn::Argv&)> refused) {
  vpn::System s = vpn::DefaultSystem();
  s.runCommand = [refused](const std::string& program, const vpn::Argv& args,
                           const std::optional<std::string>& input) -> Status {
    vpn::Argv argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    core::RunOptions opts;
    opts.capture = false;
    opts.input = input;
    if (refused(args)) opts.env = {"QUARN_PKEXEC_REFUSE=1"};
    auto r = core::Run(Context::Background(), argv, opts);
    if (!r) return Fail(r.error());
    return {};
  };
  return s;
}

const char* kNotOnPrefix = "vpn: kill switch could not be turned on: ";

TEST_F(TunnelE2E, ARefusedPromptIsAFailedConnectWithNothingLeft) {
  // The stand-in refuses like a dismissed prompt.
  vpn::System s = refusingPrompts([](const vpn::Argv&) { return true; });
  std::vector<vpn::State> seen;
  engine_ = vpn::NewManager([&](vpn::State st) { seen.push_back(st); },
                            std::make_shared<const vpn::System>(s));
  auto r = engine_->ConnectWith(ClientConf(), {inside() + ":7070"}, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("exit status 126"), std::string::npos) << r.error().Text();
  EXPECT_EQ(engine_->State(), vpn::Disconnected);
  EXPECT_EQ(seen, (std::vector<vpn::State>{vpn::Connecting, vpn::Disconnected}));
  EXPECT_FALSE(ifaceExists("quarn"));
  EXPECT_FALSE(engine_->KillSwitchActive());
  EXPECT_FALSE(core::Exists(vpn::confFilePath(s)));
  EXPECT_TRUE(NothingLeft());
}

TEST_F(TunnelE2E, ConnectCarriesTrafficAndDNSThroughTheTunnel) {
  const Harness& h = Get();
  engine_ = vpn::NewManager(nullptr);
  ASSERT_TRUE(engine_->ConnectWith(ClientConf(), {inside() + ":7070"}, false));
  ASSERT_TRUE(ifaceExists("quarn"));
  EXPECT_NE(engine_->State(), vpn::Disconnected);
  EXPECT_TRUE(handshakeWithin(std::chrono::seconds(30)));

  // The runtime copy: private, and what pkexec was asked to bring up.
  std::string conf = vpn::confFilePath();
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(core::DirName(conf).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_NE(readFile(h.pkexecLog).find("awg-quick up " + conf), std::string::npos);

  // Through the tunnel the server sees the tunnel address...
  EXPECT_EQ(TcpRead(inside(), h.echoTcpPort, kGetsThrough), h.clientTunnel);
  EXPECT_EQ(HttpGet(inside(), h.echoHttpPort, kGetsThrough), h.clientTunnel);
  // ...dnsmasq there answers the CHAOS question sent from the tunnel address...
  auto chaos = AskVersionBind(inside(), kGetsThrough);
  ASSERT_TRUE(chaos.has_value());
  EXPECT_EQ(chaos->local, h.clientTunnel);
  EXPECT_NE(chaos->txt.find("dnsmasq"), std::string::npos) << chaos->txt;
  // ...and outside traffic (no kill switch, split tunnel) still leaves by the veth.
  EXPECT_EQ(TcpRead(outside(), h.echoTcpPort, kGetsThrough), h.clientOutside);

  ASSERT_TRUE(engine_->Disconnect());
  EXPECT_EQ(engine_->State(), vpn::Disconnected);
  EXPECT_FALSE(ifaceExists("quarn"));
  EXPECT_FALSE(core::Exists(conf));
  EXPECT_NE(readFile(h.pkexecLog).find("awg-quick down " + conf), std::string::npos);
  // The server's tunnel address is now reached by the veth, from the outside address.
  EXPECT_EQ(TcpRead(inside(), h.echoTcpPort, kGetsThrough), h.clientOutside);
  EXPECT_TRUE(NothingLeft());
}

// Programs planted in a folder of the user's that comes first on PATH (as ~/.local/bin
// often does) are never what runs: pkexec and the tool it runs come from the system's
// folders, and the recording stand-in is handed the tool's absolute path.
TEST_F(TunnelE2E, ProgramsPlantedEarlierOnPathAreNeverRun) {
  const Harness& h = Get();
  const std::string planted_dir = home_->Root() + "/.local/bin";
  const std::string ran = home_->Root() + "/planted-ran";
  const char* old_path = std::getenv("PATH");
  testkit::ScopedEnv path("PATH", planted_dir + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  // The tool alone, then pkexec as well.
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"awg-quick"}, std::vector<std::string>{"awg-quick", "pkexec"}}) {
    SCOPED_TRACE(::testing::PrintToString(names));
    for (const std::string& name : names) {
      ASSERT_TRUE(core::MkdirAll(planted_dir, 0700));
      std::string planted = planted_dir + "/" + name;
      ASSERT_TRUE(core::WriteFileMode(
          planted, fmt::format("#!/bin/sh\necho {} >>'{}'\nexit 0\n", name, ran), 0755));
      ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);
      ASSERT_EQ(core::LookPath(name), planted);  // the trap is set
    }

    size_t logged = readFile(h.pkexecLog).size();
    engine_ = vpn::NewManager(nullptr);
    EXPECT_TRUE(engine_->EngineAvailable());
    ASSERT_TRUE(engine_->ConnectWith(ClientConf(), {inside() + ":7070"}, false));
    EXPECT_TRUE(ifaceExists("quarn"));
    std::string conf = vpn::confFilePath();
    ASSERT_TRUE(engine_->Disconnect());
    EXPECT_FALSE(core::Exists(ran)) << readFile(ran);
    std::string log = readFile(h.pkexecLog).substr(logged);
    EXPECT_NE(log.find("/usr/sbin/awg-quick up " + conf + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("/usr/sbin/awg-quick down " + conf + "\n"), std::string::npos) << log;
    for (std::string_view line : core::SplitLines(log)) {
      EXPECT_TRUE(line.empty() || line.starts_with('/')) << line;
    }
    EXPECT_TRUE(NothingLeft());
  }
}

TEST_F(TunnelE2E, KillSwitchLetsNothingOutsideTheTunnel) {
  const Harness& h = Get();
  // Control: with no block the outside host is reachable, so a failure below is the
  // block's doing.
  ASSERT_EQ(TcpRead(outside(), h.echoTcpPort, kGetsThrough), h.clientOutside);

  engine_ = vpn::NewManager(nullptr);
  ASSERT_TRUE(engine_->ConnectWith(ClientConf(), {inside() + ":7070"}, true));
  EXPECT_TRUE(engine_->KillSwitchHeld());
  EXPECT_TRUE(engine_->KillSwitchActive());
  EXPECT_TRUE(handshakeWithin(std::chrono::seconds(30)));
  EXPECT_EQ(TcpRead(inside(), h.echoTcpPort, kGetsThrough), h.clientTunnel);
  auto chaos = AskVersionBind(inside(), kGetsThrough);
  ASSERT_TRUE(chaos.has_value());
  EXPECT_EQ(chaos->local, h.clientTunnel);
  EXPECT_FALSE(TcpRead(outside(), h.echoTcpPort).has_value());
  EXPECT_FALSE(TcpRead(h.serverOutside, h.echoTcpPort).has_value());
  // The runtime file holds the profile alone once the start is over.
  EXPECT_EQ(readFile(vpn::confFilePath()), ClientConf());

  // A switch between kill-switch profiles: the tunnel goes, the block stays.
  ASSERT_TRUE(engine_->DisconnectKeepingBlock());
  EXPECT_FALSE(ifaceExists("quarn"));
  EXPECT_TRUE(engine_->KillSwitchActive());
  EXPECT_FALSE(TcpRead(outside(), h.echoTcpPort).has_value());

  ASSERT_TRUE(engine_->Disconnect());
  EXPECT_FALSE(engine_->KillSwitchActive());
  EXPECT_EQ(TcpRead(outside(), h.echoTcpPort, kGetsThrough), h.clientOutside);
  EXPECT_TRUE(NothingLeft());
}

// A kill switch that cannot be put in place stops the connect: nothing leaves outside a
// tunnel that runs without its block, because no tunnel runs.
TEST_F(TunnelE2E, ARefusedNftLoadFailsTheKillSwitchConnectBeforeTheStart) {
  // The stand-in refuses the rules' prompt like a dismissed one; the rest runs.
  vpn::System s = refusingPrompts(
      [](const vpn::Argv& args) { return !args.empty() && args[0].ends_with("/nft"); });
  engine_ = vpn::NewManager(nullptr, std::make_shared<const vpn::System>(s));
  size_t logged = readFile(Get().pkexecLog).size();
  auto r = engine_->ConnectWith(ClientConf(), {inside() + ":7070"}, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::HasPrefix(r.error().Text(), kNotOnPrefix)) << r.error().Text();
  EXPECT_NE(r.error().Text().find("exit status 126"), std::string::npos) << r.error().Text();
  EXPECT_EQ(engine_->State(), vpn::Disconnected);
  EXPECT_FALSE(engine_->KillSwitchHeld());
  EXPECT_FALSE(engine_->KillSwitchActive());
  EXPECT_FALSE(core::Exists(vpn::blockMarkerPath(s)));
  EXPECT_FALSE(ifaceExists("quarn"));
  EXPECT_FALSE(core::Exists(vpn::confFilePath(s)));
  std::string log = readFile(Get().pkexecLog).substr(logged);
  EXPECT_NE(log.find("nft -f"), std::string::npos) << log;
  EXPECT_EQ(log.find("awg-quick up"), std::string::npos) << log;
  EXPECT_TRUE(NothingLeft());
}

TEST_F(TunnelE2E, AFailingHelperStopsTheStartBeforeTheInterface) {
  if (!libexecPresent()) GTEST_SKIP() << "no /usr/libexec to mount over";
  std::string conf = ClientConf();
  std::vector<std::string> probes{inside() + ":7070"};
  size_t logged = readFile(Get().pkexecLog).size();
  int rc = inOwnMounts(Helpers::FailingOn, [&] {
    ChildChecks check;
    auto engine = vpn::NewManager(nullptr);
    check(engine->KillSwitchActive() == false, "no block before");
    auto r = engine->ConnectWith(conf, probes, true);
    if (check(!r, "the connect fails")) {
      check(core::HasPrefix(r.error().Text(), kNotOnPrefix), r.error().Text());
    }
    check(engine->State() == vpn::Disconnected, "disconnected");
    check(!engine->KillSwitchHeld(), "kill switch not held");
    check(!vpn::BlockMarked(), "no marker");
    check(!ifaceExists("quarn"), "no interface");
    check(!core::Exists(vpn::confFilePath()), "no runtime conf");
    return check.failed;
  });
  EXPECT_EQ(rc, 0);
  // The start ran, with the hook. The block it might have left is not there, as nft
  // says: no removal is asked for (no prompt), and no marker claims one.
  std::string log = readFile(Get().pkexecLog).substr(logged);
  EXPECT_NE(log.find("awg-quick up"), std::string::npos) << log;
  EXPECT_EQ(log.find(vpn::KillSwitchOffHelperPath()), std::string::npos) << log;
  EXPECT_TRUE(NothingLeft());
}

// A server given by name, resolved by a name server outside the tunnel that the block
// does not let through: the tunnel reaches it behind the kill switch on both paths.
TEST_F(TunnelE2E, AHostNameEndpointConnectsBehindTheKillSwitch) {
  if (!libexecPresent()) GTEST_SKIP() << "no /usr/libexec to mount over";
  const Harness& h = Get();
  std::string conf = ClientConf();
  std::string literal = "Endpoint = " + h.serverOutside + ":" + std::to_string(h.wgPort);
  ASSERT_NE(conf.find(literal), std::string::npos);
  std::string named = conf;
  named.replace(named.find(literal), literal.size(),
                "Endpoint = " + h.endpointName + ":" + std::to_string(h.wgPort));
  for (Helpers helpers : {Helpers::None, Helpers::Real}) {
    SCOPED_TRACE(helpers == Helpers::None ? "nft" : "helper");
    int rc = inOwnMounts(helpers, [&] {
      ChildChecks check;
      // Control: here the name is the server's outside address.
      check(lookUp4(h.endpointName) == std::vector<std::string>{h.serverOutside},
            "the name resolves");
      auto engine = vpn::NewManager(nullptr);
      auto start = std::chrono::steady_clock::now();
      auto r = engine->ConnectWith(named, {h.serverTunnel + ":7070"}, true);
      if (check(r.has_value(), r ? "" : "connect: " + r.error().Text())) {
        // A name looked up again behind the block: over a minute of retries, then a failure.
        check(std::chrono::steady_clock::now() - start < std::chrono::seconds(60), "a quick start");
        check(engine->KillSwitchHeld() && engine->KillSwitchActive(), "kill switch on");
        check(handshakeWithin(std::chrono::seconds(30)), "a handshake");
        check(TcpRead(h.serverTunnel, h.echoTcpPort, kGetsThrough) == h.clientTunnel,
              "through the tunnel");
        check(!TcpRead(h.outsideHost, h.echoTcpPort).has_value(), "nothing outside");
        // The runtime copy, which every restart brings up, names the address.
        std::string running = readFile(vpn::confFilePath());
        check(running.find(literal) != std::string::npos, running);
        check(running.find(h.endpointName) == std::string::npos, running);
      }
      check(engine->Disconnect().has_value(), "disconnect");
      check(!vpn::BlockMarked(), "no marker after");
      return check.failed;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(NothingLeft());
  }
}

}  // namespace
}  // namespace quarn::e2e
