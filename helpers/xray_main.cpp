// quarn-xray-helper up <address> <port> <public key> <short id or -> <server name>
//                      <fingerprint> <mtu> <dns,dns...> <0|1>   (the user id on stdin)
// quarn-xray-helper down
//
// The user id is the server's credential; every local user can read a command line,
// so it comes as one line on standard input, which pkexec passes through.
//
// "up" writes the Xray configuration, starts Xray as the transient unit "quarn-xray"
// (its TUN inbound makes the tunnel interface), gives the interface 172.19.0.1/30 and
// routes the profile's DNS servers through it; with the last word "1" the kill-switch
// block for the server (TCP) goes in first, so nothing leaves outside the tunnel even
// while Xray starts. A failed start stops what it began; the block stays. "down" stops
// the unit and removes the interface.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "core/context.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "killswitch/endpoint.hpp"
#include "killswitch/rules.hpp"
#include "xray/profile.hpp"

using namespace quarn;

namespace {

constexpr const char* kSelf = "quarn-xray-helper";
constexpr const char* kUnit = helpers::kXrayUnit;
constexpr const char* kStateDir = "/run/quarn-xray";
constexpr const char* kConfigPath = helpers::kXrayConfig;
constexpr const char* kTunnelNet = "172.19.0.1/30";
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
std::string xrayConfig(const xray::Profile& p) {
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
              {{"network", p.Network}, {"security", p.Security}, {"realitySettings", reality}}}}})},
  };
  return core::DumpJson(config, true);
}

// Stops the unit when it runs, removes the interface and the configuration; whether
// both are gone.
bool stopAll() {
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
  (void)core::RemoveIfExists(kConfigPath);
  return !helpers::TunnelExists() && !helpers::XrayUnitActive();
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

Status routeThroughTunnel(const xray::Profile& p) {
  const char* dev = helpers::kTunnelIface;
  if (auto s = helpers::Tool({"ip", "addr", "replace", kTunnelNet, "dev", dev}); !s) return s;
  if (auto s = helpers::Tool({"ip", "link", "set", "dev", dev, "mtu", std::to_string(p.MTU), "up"});
      !s) {
    return s;
  }
  for (const std::string& dns : p.DNS) {
    auto ip = core::IpAddr::Parse(dns);
    bool v4 = ip && (ip->Is4() || ip->Is4In6());
    std::string host = v4 ? ip->Unmap().String() + "/32" : dns + "/128";
    if (auto s = helpers::Tool({"ip", v4 ? "-4" : "-6", "route", "replace", host, "dev", dev});
        !s) {
      return s;
    }
  }
  return {};
}

int up(const UpWords& w) {
  const xray::Profile& p = w.profile;
  std::string xray_bin = core::LookPath("xray");
  if (xray_bin.empty() || core::LookPath("systemd-run").empty()) {
    helpers::Complain(kSelf, "xray or systemd-run is not installed");
    return helpers::kFailed;
  }
  if (helpers::TunnelExists()) {
    helpers::Complain(kSelf, "the tunnel interface is already there");
    return helpers::kFailed;
  }
  // A unit left by an earlier run would keep this one from starting.
  if (helpers::XrayUnitActive() && !stopAll()) {
    helpers::Complain(kSelf, "an earlier unit does not stop");
    return helpers::kFailed;
  }
  if (w.killSwitch) {
    killswitch::Endpoint server{*core::IpAddr::Parse(p.Address), static_cast<uint16_t>(p.Port),
                                true};
    if (auto loaded = helpers::LoadNft(killswitch::Rules({server})); !loaded) {
      helpers::Complain(kSelf, "kill switch: " + loaded.error().Text());
      return helpers::kFailed;
    }
  }
  auto wrote = core::EnsurePrivateDir(kStateDir);
  if (wrote) wrote = core::WriteExclusive(kConfigPath, xrayConfig(p), 0600);
  if (!wrote) {
    helpers::Complain(kSelf, wrote.error().Text());
    return helpers::kFailed;
  }
  Status started = helpers::Tool({"systemd-run", std::string("--unit=") + kUnit, "--collect",
                                  "--quiet", "--", xray_bin, "run", "-config", kConfigPath});
  if (started && !waitForInterface()) started = Failf("xray made no tunnel interface");
  if (started) started = routeThroughTunnel(p);
  if (!started) {
    helpers::Complain(kSelf, started.error().Text());
    (void)stopAll();
    return helpers::kFailed;
  }
  return helpers::kDone;
}

}  // namespace

int main(int argc, char** argv) {
  helpers::ResetEnvironment();
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() == 1 && words[0] == "down") {
    if (!stopAll()) {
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
