// quarn-xray-helper up <address> <port> <public key> <short id or -> <server name>
//                      <fingerprint> <mtu> <dns,dns...> <0|1>   (the user id on stdin)
// quarn-xray-helper down
//
// The user id is the server's credential; every local user can read a command line,
// so it comes as one line on standard input, which pkexec passes through.
//
// "up" makes a tunnel of all traffic. It refuses, before anything else, when the tunnel
// interface is already there. With the last word "1" the kill-switch block for the
// server (TCP) goes in next, so nothing leaves outside the tunnel even while Xray
// starts, and a failure of any later step leaves it in force. What a session whose Xray
// died left behind is taken away; the routing table and mark are the first free ones. Then it
// writes the Xray configuration, starts Xray as the transient unit "quarn-xray" (its TUN inbound
// makes the tunnel interface), gives the interface 172.19.0.1/30 and routes every IPv4
// packet through it; IPv6 goes through it too when the profile names an IPv6 DNS server
// (the service's sign that the server carries IPv6), and is refused otherwise. Xray's
// own connection to the server carries a socket mark that keeps it outside. The
// profile's DNS servers become the system's name servers through resolvconf. A failed
// start undoes what it did, in reverse; "down" takes all of it away, and nothing that is
// not of its own making.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "core/context.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "killswitch/endpoint.hpp"
#include "killswitch/rules.hpp"
#include "xray/profile.hpp"
#include "xray/program.hpp"

using namespace quarn;

namespace {

constexpr const char* kSelf = "quarn-xray-helper";
constexpr const char* kUnit = helpers::kXrayUnit;
constexpr const char* kStateDir = "/run/quarn-xray";
constexpr const char* kConfigPath = helpers::kXrayConfig;
constexpr const char* kTunnelNet = "172.19.0.1/30";
constexpr const char* kTunnelNet6 = "fd00:172:19::1/126";
constexpr auto kInterfaceWait = std::chrono::seconds(10);
// More than any user id line; a longer input is refused.
constexpr size_t kMaxInput = 256;

// The up words read back: the profile and the kill-switch flag.
struct UpWords {
  xray::Profile profile;
  bool killSwitch = false;
};

std::optional<int64_t> decimal(std::string_view w) {
  if (w.empty() || w.size() > 6) return std::nullopt;
  int64_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Standard input up to its end; none when it cannot be read or is too long.
std::optional<std::string> readInput() {
  std::string in;
  char buf[kMaxInput + 1];
  while (in.size() <= kMaxInput) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return in;
    in.append(buf, static_cast<size_t>(n));
  }
  return std::nullopt;
}

// Only what the client sends for a checked profile is taken: each word must be what
// `Args` gives for the profile they describe, and the input what `HelperInput` gives.
std::optional<UpWords> readUpWords(const std::vector<std::string>& words,
                                   const std::string& input) {
  if (words.size() != 10 || words[0] != "up") return std::nullopt;
  if (words[9] != "0" && words[9] != "1") return std::nullopt;
  auto port = decimal(words[2]);
  auto mtu = decimal(words[7]);
  if (!port || !mtu || input.empty() || input.back() != '\n') return std::nullopt;
  xray::Profile p;
  p.Address = words[1];
  p.Port = *port;
  p.UUID = input.substr(0, input.size() - 1);
  p.PublicKey = words[3];
  p.ShortID = words[4] == "-" ? "" : words[4];
  p.ServerName = words[5];
  p.Fingerprint = words[6];
  p.MTU = *mtu;
  for (size_t start = 0;;) {
    size_t comma = words[8].find(',', start);
    p.DNS.push_back(words[8].substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  auto checked = p.Normalize();
  if (!checked) return std::nullopt;
  bool ks = words[9] == "1";
  if (xray::Args(ks, *checked) != words || xray::HelperInput(*checked) != input) {
    return std::nullopt;
  }
  return UpWords{*checked, ks};
}

// Xray's configuration: a TUN inbound named like the tunnel, one VLESS outbound.
std::string xrayConfig(const xray::Profile& p, unsigned mark) {
  core::Json user = {{"id", p.UUID}, {"encryption", "none"}, {"flow", p.Flow}};
  core::Json reality = {{"serverName", p.ServerName},
                        {"fingerprint", p.Fingerprint},
                        {"publicKey", p.PublicKey},
                        {"shortId", p.ShortID}};
  core::Json config = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       core::Json::array({{{"tag", "tunnel"},
                           {"protocol", "tun"},
                           {"settings", {{"name", helpers::kTunnelIface}, {"MTU", p.MTU}}}}})},
      {"outbounds",
       core::Json::array(
           {{{"tag", "server"},
             {"protocol", "vless"},
             {"settings",
              {{"vnext", core::Json::array({{{"address", p.Address},
                                             {"port", p.Port},
                                             {"users", core::Json::array({user})}}})}}},
             {"streamSettings",
              {{"network", p.Network},
               {"security", p.Security},
               {"realitySettings", reality},
               {"sockopt", {{"mark", mark}}}}}}})},
  };
  return core::DumpJson(config, true);
}

std::string resolvconfName() {
  return helpers::ResolvconfName(core::ReadFileOrEmpty(helpers::kInterfaceOrder));
}

// Xray makes the interface once it runs; false when the unit ends first or it takes
// too long.
bool waitForInterface() {
  auto end = std::chrono::steady_clock::now() + kInterfaceWait;
  while (std::chrono::steady_clock::now() < end) {
    if (helpers::TunnelExists()) return true;
    if (!helpers::XrayUnitActive()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return helpers::TunnelExists();
}

// The session carries IPv6 when the profile names an IPv6 DNS server: it can only be
// reached through the tunnel.
bool carriesIPv6(const xray::Profile& p) {
  for (const std::string& dns : p.DNS) {
    auto ip = core::IpAddr::Parse(dns);
    if (ip && !ip->Is4() && !ip->Is4In6()) return true;
  }
  return false;
}

std::string nameservers(const xray::Profile& p) {
  std::string out;
  for (const std::string& dns : p.DNS) {
    auto ip = core::IpAddr::Parse(dns);
    if (ip) out += "nameserver " + ip->Unmap().String() + "\n";
  }
  return out;
}

// Restores the conntrack mark of the marked connection on its replies (for the
// reverse-path filter, with src_valid_mark), and drops packets for the tunnel's own
// addresses that come in by another interface.
std::string connmarkScript(bool v6, unsigned mark) {
  std::string s = fmt::format("table inet {0}\ndelete table inet {0}\ntable inet {0} {{\n",
                              helpers::kXrayNftTable);
  s += "\tchain preraw {\n\t\ttype filter hook prerouting priority -300; policy accept;\n";
  s += fmt::format("\t\tiifname != \"{}\" ip daddr 172.19.0.1 fib saddr type != local drop\n",
                   helpers::kTunnelIface);
  if (v6) {
    s +=
        fmt::format("\t\tiifname != \"{}\" ip6 daddr fd00:172:19::1 fib saddr type != local drop\n",
                    helpers::kTunnelIface);
  }
  s += "\t}\n";
  s += "\tchain premangle {\n\t\ttype filter hook prerouting priority -150; policy accept;\n";
  s += fmt::format("\t\tmeta l4proto tcp ct mark {} meta mark set ct mark\n\t}}\n", mark);
  s += "\tchain postmangle {\n\t\ttype filter hook postrouting priority -150; policy accept;\n";
  s += fmt::format("\t\tmeta l4proto tcp meta mark {} ct mark set meta mark\n\t}}\n}}\n", mark);
  return s;
}

// One start: what it works from, and what its steps added for their undoing.
struct Start {
  const xray::Profile* profile = nullptr;
  std::string program;  // xray
  unsigned table = 0;   // and the mark
  bool v6 = false;      // the tunnel carries IPv6
  bool wroteConfig = false;
  bool validMarkOn = false;                      // src_valid_mark turned on by this start
  std::vector<std::vector<std::string>> routes;  // the rules and routes added, as deleted
  std::string resolvconf;                        // the name the name servers went under
};

Status writeConfig(Start& s) {
  auto wrote = core::EnsurePrivateDir(kStateDir);
  if (wrote) wrote = core::WriteExclusive(kConfigPath, xrayConfig(*s.profile, s.table), 0600);
  s.wroteConfig = wrote.has_value();
  return wrote;
}

void unwriteConfig(const Start& s) {
  if (s.wroteConfig) (void)core::RemoveIfExists(kConfigPath);
}

void removeConfig() { (void)core::RemoveIfExists(kConfigPath); }

Status startUnit(Start& s) {
  Status started = helpers::Tool({"systemd-run", std::string("--unit=") + kUnit, "--collect",
                                  "--quiet", "--", s.program, "run", "-config", kConfigPath});
  if (started && !waitForInterface()) started = Failf("xray made no tunnel interface");
  return started;
}

// Stops the unit when it runs and removes the interface when it is there.
void stopUnit() {
  if (helpers::XrayUnitActive()) {
    if (auto stopped = helpers::Tool({"systemctl", "stop", kUnit}); !stopped) {
      helpers::Complain(kSelf, stopped.error().Text());
    }
  }
  if (helpers::TunnelExists()) {
    if (auto deleted = helpers::Tool({"ip", "link", "del", "dev", helpers::kTunnelIface});
        !deleted) {
      helpers::Complain(kSelf, deleted.error().Text());
    }
  }
}

// The interface's addresses and its MTU go with it.
Status addressInterface(Start& s) {
  const char* dev = helpers::kTunnelIface;
  if (auto done = helpers::Tool({"ip", "addr", "replace", kTunnelNet, "dev", dev}); !done) {
    return done;
  }
  if (s.v6) {
    if (auto done =
            helpers::Tool({"ip", "-6", "addr", "replace", kTunnelNet6, "dev", dev, "nodad"});
        !done) {
      return done;
    }
  }
  return helpers::Tool(
      {"ip", "link", "set", "dev", dev, "mtu", std::to_string(s.profile->MTU), "up"});
}

Status markReplies(Start& s) {
  if (auto loaded = helpers::LoadNft(connmarkScript(s.v6, s.table)); !loaded) return loaded;
  if (core::TrimSpace(core::ReadFileOrEmpty(helpers::kSrcValidMark)) != "0") return {};
  if (auto on = core::WriteFileMode(helpers::kSrcValidMark, "1\n", 0644); !on) return on;
  s.validMarkOn = true;
  return core::WriteFileMode(helpers::kXraySrcValidMarkFlag, "1\n", 0600);
}

void unmarkReplies(const Start& s) {
  if (s.validMarkOn) {
    (void)core::WriteFileMode(helpers::kSrcValidMark, "0\n", 0644);
    (void)core::RemoveIfExists(helpers::kXraySrcValidMarkFlag);
  }
  helpers::Quietly({"nft", "delete", "table", "inet", helpers::kXrayNftTable});
}

// Routes everything through the interface. The tunnel rule goes in first: a start cut
// short leaves it, and by it the way down finds the table and the rest.
Status routeAll(Start& s) {
  const std::string t = std::to_string(s.table);
  std::vector<const char*> families{"-4"};
  if (helpers::HaveIPv6()) families.push_back("-6");
  auto add = [&](std::vector<std::string> argv) -> Status {
    std::vector<std::string> del = argv;
    *std::find(del.begin(), del.end(), std::string("add")) = "del";
    if (auto added = helpers::Tool(argv); !added) return added;
    s.routes.push_back(std::move(del));
    return {};
  };
  for (const char* family : families) {
    const std::string prio_tunnel = std::to_string(helpers::kXrayRuleTunnel);
    const std::string prio_main = std::to_string(helpers::kXrayRuleMain);
    if (auto done = add(
            {"ip", family, "rule", "add", "not", "fwmark", t, "table", t, "priority", prio_tunnel});
        !done) {
      return done;
    }
    if (auto done = add({"ip", family, "rule", "add", "table", "main", "suppress_prefixlength", "0",
                         "priority", prio_main});
        !done) {
      return done;
    }
    std::vector<std::string> route{"ip", family, "route", "add"};
    if (std::string_view(family) == "-4" || s.v6) {
      route.insert(route.end(), {"default", "dev", helpers::kTunnelIface});
    } else {
      route.insert(route.end(), {"unreachable", "default"});  // refused, never sent outside
    }
    route.insert(route.end(), {"table", t});
    if (auto done = add(route); !done) return done;
  }
  return {};
}

void unrouteAll(const Start& s) {
  for (auto it = s.routes.rbegin(); it != s.routes.rend(); ++it) helpers::Quietly(*it);
}

Status nameServers(Start& s) {
  s.resolvconf = resolvconfName();
  return helpers::Tool({"resolvconf", "-a", s.resolvconf, "-m", "0", "-x"},
                       nameservers(*s.profile));
}

void unnameServers(const Start& s) { helpers::Quietly({"resolvconf", "-d", s.resolvconf, "-f"}); }

void removeNameServers() {
  if (core::LookPath("resolvconf").empty()) return;
  core::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto r = core::RunAny(Context::Background(), {"resolvconf", "-d", resolvconfName(), "-f"}, opts);
  if (!r || r->exit_code != 0) helpers::Complain(kSelf, "resolvconf: the name servers stay");
}

// One step of "up", in the order it takes them. `add` does it and records in the start
// what it added; `undo`, run in reverse for every step a failed start began, takes away
// only that; `remove`, for "down" (and for what a session whose Xray ended without one
// left), takes away what any start's step left, found on the system. The interface's
// addresses need neither: they go with it.
struct Step {
  Status (*add)(Start&);
  void (*undo)(const Start&);
  void (*remove)();
};

void undoUnit(const Start& /*s*/) { stopUnit(); }

const Step kSteps[] = {
    {writeConfig, unwriteConfig, removeConfig},
    {startUnit, undoUnit, stopUnit},
    {addressInterface, nullptr, nullptr},
    {markReplies, unmarkReplies, helpers::RemoveXrayConnmark},
    {routeAll, unrouteAll, helpers::RemoveXrayRules},
    {nameServers, unnameServers, removeNameServers},
};

// Every step's removal, in the reverse order of the start; whether the unit and the
// interface are gone.
bool downAll() {
  for (auto it = std::rbegin(kSteps); it != std::rend(kSteps); ++it) {
    if (it->remove) it->remove();
  }
  return !helpers::TunnelExists() && !helpers::XrayUnitActive();
}

int up(const UpWords& w) {
  const xray::Profile& p = w.profile;
  // A running tunnel is left as it is: its server stays the one the block lets out.
  if (helpers::TunnelExists()) {
    helpers::Complain(kSelf, "the tunnel interface is already there");
    return xray::kHelperTunnelRunning;
  }
  // The block comes before any step that can fail: a failed start under the kill switch
  // leaves it in force, as the engine's marker says.
  if (w.killSwitch) {
    killswitch::Endpoint server{*core::IpAddr::Parse(p.Address), static_cast<uint16_t>(p.Port),
                                true};
    if (auto loaded = helpers::LoadNft(killswitch::Rules({server})); !loaded) {
      helpers::Complain(kSelf, "kill switch: " + loaded.error().Text());
      return xray::kHelperBlockNotLoaded;
    }
  }
  auto failed = [](const std::string& text) {
    helpers::Complain(kSelf, text);
    return helpers::kFailed;
  };
  auto xray_bin = xray::FindProgram();
  if (!xray_bin) return failed(xray_bin.error().Text());
  if (auto tools = xray::HelperTools(core::LookPath); !tools) {
    return failed(tools.error().Text());
  }
  // What a session whose Xray ended without a "down" left (a unit, its rules and the
  // refusal, the name servers) goes first, or this start would find it in its way.
  if (!downAll()) return failed("an earlier unit does not stop");
  auto table = helpers::FreeTable(helpers::kXrayFirstTable);
  if (!table) {
    return failed(fmt::format("no free routing table from {}", helpers::kXrayFirstTable));
  }
  Start start;
  start.profile = &p;
  start.program = *xray_bin;
  start.table = *table;
  start.v6 = carriesIPv6(p) && helpers::HaveIPv6();
  helpers::Undo undo;
  for (const Step& step : kSteps) {
    if (step.undo) undo.Push([&start, &step] { step.undo(start); });
    if (auto done = step.add(start); !done) {
      helpers::Complain(kSelf, done.error().Text());
      undo.Run();
      return helpers::kFailed;
    }
  }
  return helpers::kDone;
}

}  // namespace

// The engine reads this status as a start that did nothing.
static_assert(helpers::kBadArgs == xray::kHelperWordsRefused);

int main(int argc, char** argv) {
  helpers::ResetEnvironment();
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() == 1 && words[0] == "down") {
    if (!downAll()) {
      helpers::Complain(kSelf, "the unit or the tunnel interface is still there");
      return helpers::kFailed;
    }
    return helpers::kDone;
  }
  std::optional<std::string> input;
  if (!words.empty() && words[0] == "up") input = readInput();
  auto checked = input ? readUpWords(words, *input) : std::nullopt;
  if (!checked) {
    helpers::Complain(kSelf,
                      "usage: up <address> <port> <public key> <short id|-> <server name> "
                      "<fingerprint> <mtu> <dns,...> <0|1>, the user id on stdin | down");
    return helpers::kBadArgs;
  }
  return up(*checked);
}
