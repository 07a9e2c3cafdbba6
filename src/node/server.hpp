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

class NatState;
class RelayRunner;

struct Keypair {
  core::Secret PrivateKey;
  std::string PublicKey;
};

struct Server {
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
  size_t fullCount = 0;  // peers the client network had no room for, as last logged
  std::optional<api::HomeNodeFirewall> fw;
  std::string fwNote;
  std::optional<api::HomeNodeTools> tools;
  std::string lastErr;
  std::optional<std::chrono::system_clock::time_point> lastErrT;
  std::shared_ptr<RelayRunner> relay;
  std::string relayPub;
  std::shared_ptr<NatState> nat;
  std::function<std::optional<api::HomeNodeFirewall>(int64_t port)> ensureFW;
  std::function<std::optional<api::HomeNodeTools>(const std::string& quick)> versions;

  // Brings the interface into the wanted state for these peers.
  Status Apply(const std::vector<api::HomeNodeClientPeer>& peers, bool lan_access,
               const std::string& probe_key);
  // Writes the configuration file (0600) and runs the quick tool's "up".
  Status up_(const std::string& text);
  // Whether this configuration carries IPv6; prints the IPv6 note when it changes.
  bool wantIPv6(const std::vector<api::HomeNodeClientPeer>& peers);
  std::string render(const std::vector<api::HomeNodeClientPeer>& peers, bool lan_access, bool ipv6,
                     const std::string& probe_key) const;
  // Whether a tunnel is there that no "up" finished: the interface or the configuration
  // file while `up` is false (an "up" cut short by its time limit or a kill).
  bool halfBuilt() const;
  // Takes the interface down when this process brought it up or it is half built.
  void Down();
  // Takes down whatever is there: the configuration's interface and rules, a bare
  // interface, the configuration file.
  void DownForce();
  // Runs the configuration file's PostDown lines of this node's own forms.
  void removeRules();
  // The IPv6 cleanup and the running state cleared, after either.
  void downDone();
  void refreshFirewall();
  void noteErr(const Error& err);
  // The self-check of the running node (selfcheck.cpp).
  api::HomeNodeSelfCheck selfCheck(const api::Client& client, const std::string& public_ip);
};

std::unique_ptr<Server> newServer(const State& st);

// A fresh WireGuard key pair from the wg (or awg) tool.
Result<Keypair> generateKeypair();
// The first name found on PATH, else the first name.
std::string lookBin(const std::vector<std::string>& names);
// Runs a command with the node's output streams; a non-zero exit is an error.
Status runCmd(const std::vector<std::string>& argv);
// The peer's IPv4 tunnel address: the service's, else numbered by its sorted key. The
// service's address is taken only inside the client network (10.99.77.2 to .254) and
// only for the first peer that names it.
std::string peerAddress(const std::vector<api::HomeNodeClientPeer>& peers, std::string_view key);
// Why the service's address of this peer is not taken, "" when it is (or there is none).
std::string peerAddressRefusal(const std::vector<api::HomeNodeClientPeer>& peers,
                               std::string_view key);
// The peer's IPv6 tunnel address in canonical form, "" unless inside fd99:77::/64 and
// not the node's own.
std::string peerAddress6(const api::HomeNodeClientPeer& peer);
// The probe peer's key written in a configuration, "" when none.
std::string probeKeyFromConf(std::string_view text);
// Line feeds and carriage returns become blanks.
std::string sanitizeComment(std::string_view text);
// Every control character becomes a blank: service text for the terminal and the journal.
std::string printableText(std::string_view text);
// What the kernel takes as an interface name without quoting: letters, digits and
// "_.@-", at most 15.
bool plainIfaceName(std::string_view name);
// Whether the node's interface exists now.
bool interfaceExists();

std::vector<std::string> platformPostLines(bool lan_access, const std::string& client_net);
// The commands of a configuration's PostDown lines that have a form this node writes,
// with the interface named; any other line is left out.
std::vector<std::vector<std::string>> ownPostDownCommands(std::string_view conf);
std::vector<std::string> linuxIPv6PostLines();
std::vector<std::vector<std::string>> linuxIPv6CleanupCmds();
void platformIPv6Cleanup();
// The word after "dev" of the default route when it is a plain name, else "eth0".
std::string defaultWanIface();
// The IPv4 default gateway from /proc/net/route, "" when none.
std::string defaultGatewayIP();
// The parsers behind the two readers above.
std::string gatewayFromRoute(std::string_view proc_net_route);
std::string macFromArp(std::string_view proc_net_arp, std::string_view gateway);

struct IPv6Availability {
  bool available = false;
  std::string reason;
};
IPv6Availability ipv6Available();
// The default gateway's hardware address, "" when unknown.
std::string detectGatewayMac();

}  // namespace quarn::node
