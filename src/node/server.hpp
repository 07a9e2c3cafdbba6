#pragma once
// The node's WireGuard server interface "quarnhome": its configuration from the client
// peers of a heartbeat answer, brought up and down with wg-quick (or awg-quick), and the
// node's key pair. Runs on the node's main thread; the record is owned by `run`.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/node.hpp"
#include "core/error.hpp"
#include "node/state.hpp"

namespace quarn::api {
class Client;
}

namespace quarn::node {

class natState;
class relayRunner;

struct Keypair {
  core::Secret PrivateKey;
  std::string PublicKey;
};

struct server {
  State st;
  bool up = false;
  std::string lastHash;
  std::string quickBin;
  std::string confPath_;
  bool v6Off = false;
  std::string v6Note;
  bool v6Active = false;
  std::string appliedHash;
  std::string probe;
  bool reportedUp = false;
  bool reportedProbe = false;
  std::string diagNote;
  std::optional<api::HomeNodeFirewall> fw;
  std::string fwNote;
  std::optional<api::HomeNodeTools> tools;
  std::string lastErr;
  std::optional<std::chrono::system_clock::time_point> lastErrT;
  std::shared_ptr<relayRunner> relay;
  std::string relayPub;
  std::shared_ptr<natState> nat;
  std::function<std::optional<api::HomeNodeFirewall>(int64_t port)> ensureFW;
  std::function<std::optional<api::HomeNodeTools>(const std::string& quick)> versions;

  // Brings the interface into the wanted state for these peers.
  Status Apply(const std::vector<api::HomeNodeClientPeer>& peers, bool lan_access,
               const std::string& probe_key);
  // Takes the interface down when this process brought it up.
  void Down();
  // Takes it down whenever the configuration file exists.
  void DownForce();
  void refreshFirewall();
  void noteErr(const Error& err);
  // The self-check of the running node (selfcheck.cpp).
  api::HomeNodeSelfCheck selfCheck(const api::Client& client, const std::string& public_ip);
};

std::unique_ptr<server> newServer(const State& st);

// A fresh WireGuard key pair from the wg (or awg) tool.
Result<Keypair> generateKeypair();
// The first name found on PATH, else the first name.
std::string lookBin(const std::vector<std::string>& names);
// Runs a command with the node's output streams; a non-zero exit is an error.
Status runCmd(const std::vector<std::string>& argv);
// The peer's IPv4 tunnel address: the service's, else numbered by its sorted key.
std::string peerAddress(const std::vector<api::HomeNodeClientPeer>& peers, std::string_view key);

struct IPv6Availability {
  bool available = false;
  std::string reason;
};
IPv6Availability ipv6Available();
// The default gateway's hardware address, "" when unknown.
std::string detectGatewayMac();

}  // namespace quarn::node
