#include "node/server.hpp"

#include <algorithm>

#include "core/files.hpp"
#include "core/text.hpp"
#include "node/firewall.hpp"
#include "node/hooks.hpp"

namespace quarn::node {

std::unique_ptr<server> newServer(const State& st) {
  auto s = std::make_unique<server>();
  s->st = st;
  s->quickBin = lookBin({"wg-quick", "awg-quick"});
  s->confPath_ = GetHooks().paths.ServerConf();
  s->ensureFW = ensureFirewall;
  s->versions = toolVersions;
  return s;
}

// The interface itself is not served yet: nothing is brought up, so there is nothing to
// take down.
Status server::Apply(const std::vector<api::HomeNodeClientPeer>&, bool, const std::string&) {
  return {};
}

void server::Down() {}

void server::DownForce() {}

void server::refreshFirewall() {}

void server::noteErr(const Error& err) {
  lastErr = err.Text();
  lastErrT = GetHooks().clock->Now();
}

std::string lookBin(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (!GetHooks().look_path(name).empty()) return name;
  }
  return names.empty() ? std::string() : names.front();
}

Status runCmd(const std::vector<std::string>& argv) { return GetHooks().run_cmd(argv); }

Result<Keypair> generateKeypair() {
  std::string tool = lookBin({"wg", "awg"});
  if (GetHooks().look_path(tool).empty()) {
    return Fail(Error("wg/awg not found (install wireguard-tools)"));
  }
  auto priv = GetHooks().run_output({tool, "genkey"}, std::nullopt);
  if (!priv) return Fail(priv.error());
  core::Secret key{std::string(core::TrimSpace(*priv))};
  core::WipeString(*priv);
  // The private key goes to the tool on its standard input, never on its command line.
  auto pub = GetHooks().run_output({tool, "pubkey"}, key.Reveal());
  if (!pub) return Fail(pub.error());
  return Keypair{std::move(key), std::string(core::TrimSpace(*pub))};
}

std::string peerAddress(const std::vector<api::HomeNodeClientPeer>& peers, std::string_view key) {
  std::vector<std::string> keys;
  for (const auto& p : peers) {
    if (p.PublicKey == key && !p.Address.empty()) return p.Address;
    keys.push_back(p.PublicKey);
  }
  std::sort(keys.begin(), keys.end());
  auto it = std::find(keys.begin(), keys.end(), key);
  if (it == keys.end()) return "10.99.77.254";
  return "10.99.77." + std::to_string(it - keys.begin() + 2);
}

IPv6Availability ipv6Available() {
  for (const char* name : {"all", "default"}) {
    auto text = core::ReadFile(std::string("/proc/sys/net/ipv6/conf/") + name + "/disable_ipv6");
    if (!text) return {false, "IPv6 not available in this kernel"};
    if (core::TrimSpace(*text) != "0") {
      return {false, std::string("net.ipv6.conf.") + name + ".disable_ipv6=1"};
    }
  }
  return {true, ""};
}

std::string detectGatewayMac() { return ""; }

}  // namespace quarn::node
