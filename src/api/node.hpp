#pragma once
// Wire records of the Home node's side of the service: pairing, registration, the
// heartbeat with its self-check, and the self-test. The Client methods that send them
// are declared in client.hpp. Request records are written in their fixed key order with
// the omit-when-empty rules of each field; answers are read with the strict reader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/decode.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace quarn::api {

// --- Pairing (the set-up page, with the owner's token) ---

struct MyOrder {
  struct Product {
    std::string Name;
  };
  std::string ID;  // "_id"
  std::string Status;
  std::optional<Product> ProductSnapshot;
};

struct HomePairingCode {
  std::string Code;
  std::string ExpiresAt;  // as the service wrote it
};

// --- Registration ---

struct HomeNodeRegisterRequest {
  std::string PairingCode;
  std::string PublicKey;
  std::string Platform;  // "linux"
  std::string Hostname;  // left out when empty
  std::string Name;      // left out when empty
};

struct HomeNodeRegisterResult {
  std::string NodeID;
  core::Secret NodeSecret;
  std::string Status;
};

// --- The self-check and its parts ---

struct HomeNodeFirewall {
  std::string Kind;  // "ufw", "firewalld", "iptables", "nft" or "none"
  bool Enabled = false;
  bool BlockAll = false;  // optional
  bool Stealth = false;   // optional
  bool Allowed = false;
  bool Fixed = false;  // optional
  std::string Error;   // optional
  bool operator==(const HomeNodeFirewall&) const = default;
};

struct HomeNodeTools {
  std::string Quick;        // optional
  std::string Wg;           // optional
  std::string WireguardGo;  // optional
  bool operator==(const HomeNodeTools&) const = default;
};

struct HomeNodeIPv6 {
  bool Available = false;
  bool Active = false;
  std::string Note;  // optional
  bool operator==(const HomeNodeIPv6&) const = default;
};

struct HomeNodePeerStat {
  std::string PublicKey;
  int64_t LatestHandshake = 0;
  int64_t RxBytes = 0;
  bool operator==(const HomeNodePeerStat&) const = default;
};

struct HomeNodeNAT {
  bool UPnP = false;
  std::string ExternalIP;           // optional
  bool SharedAddressSpace = false;  // optional
  bool PrivateWAN = false;          // optional
  bool UPnPMapped = false;
  int64_t MappedPort = 0;  // optional
  std::string Error;       // optional
  bool operator==(const HomeNodeNAT&) const = default;
};

struct HomeNodeRelayStatus {
  bool Registered = false;
  std::string RelayID;  // optional
  std::string Since;    // optional
  bool operator==(const HomeNodeRelayStatus&) const = default;
};

struct HomeNodeSelfCheck {
  std::string At;
  std::string Version;   // optional
  std::string Platform;  // optional
  bool Listening = false;
  int64_t ListenPort = 0;  // optional
  std::optional<HomeNodeFirewall> Firewall;
  std::string DefaultRouteVia;  // optional
  bool BehindVPN = false;
  std::string LanIP;       // optional
  std::string GatewayIP;   // optional
  std::string GatewayMac;  // optional
  std::string PublicIP;    // optional
  std::optional<HomeNodeIPv6> IPv6;
  std::optional<HomeNodeTools> Tools;
  std::vector<HomeNodePeerStat> Peers;  // optional
  std::string AppliedPeersHash;         // optional
  bool ProbePeerInstalled = false;
  int64_t ProbeLatestHandshake = 0;     // optional
  std::optional<int64_t> ClockSkewSec;  // absent when unknown; written even when 0
  std::string LastError;                // optional
  std::string LastErrorAt;              // optional
  std::optional<HomeNodeNAT> NAT;
  std::optional<HomeNodeRelayStatus> Relay;
  bool operator==(const HomeNodeSelfCheck&) const = default;
};

// --- Heartbeat ---

struct HomeNodeFingerprint {
  std::string PublicIP;     // optional
  std::string GatewayMac;   // optional
  std::string SSID;         // optional; never filled on Linux
  std::string CountryCode;  // optional; never filled on Linux
};

struct HomeNodeHeartbeatRequest {
  std::string Endpoint;  // optional, "address:port"
  std::optional<HomeNodeFingerprint> Fingerprint;
  std::optional<HomeNodeSelfCheck> SelfCheck;
  std::string AppliedPeersHash;  // optional
  std::string RelayKey;          // optional
};

struct HomeNodeClientPeer {
  std::string PublicKey;
  std::string DeviceName;
  std::string Address;   // optional: the IPv4 tunnel address the service chose
  std::string Address6;  // optional
  bool operator==(const HomeNodeClientPeer&) const = default;
};

struct HomeNodeProbePeer {
  std::string PublicKey;
};

struct HomeProbeState {
  std::string At;
  bool OK = false;
  std::string Kind;
  int64_t RttMs = 0;
  std::string Path;
};

struct HomeDiagnosis {
  std::string State;
  std::string ReasonCode;
  std::string Reason;  // older answers
  std::string ActionID;
  std::string Since;
  std::optional<HomeProbeState> LastProbe;
  // ReasonCode when set, else Reason.
  const std::string& Code() const { return ReasonCode.empty() ? Reason : ReasonCode; }
};

struct HomeNodeRelay {
  std::string ID;
  std::string Host;
  int64_t BoxPort = 0;
  std::string X25519Pub;
};

struct HomeNodeReach {
  std::string Mode;  // "relay" turns relay mode on
  int64_t Port = 0;
  std::vector<HomeNodeRelay> Relays;
  std::string Ticket;
  std::string TicketExp;
};

struct HomeNodeHeartbeatResult {
  std::string Status;  // "revoked" ends the node
  bool LanAccessEnabled = false;
  std::vector<HomeNodeClientPeer> ClientPeers;
  std::optional<HomeNodeProbePeer> ProbePeer;
  int64_t NextHeartbeatSec = 0;
  bool WantSelfTest = false;
  std::string PeersHash;
  std::optional<HomeDiagnosis> Diagnosis;
  std::optional<HomeNodeReach> Reach;
};

// --- Self-test ---

struct HomeSelfTestResult {
  std::string Result;
  bool ProbeEnabled = false;
  std::optional<HomeProbeState> Probe;
  std::optional<HomeDiagnosis> Diagnosis;
};

core::Json ToJson(const HomeNodeRegisterRequest& r);
core::Json ToJson(const HomeNodeFirewall& r);
core::Json ToJson(const HomeNodeTools& r);
core::Json ToJson(const HomeNodeIPv6& r);
core::Json ToJson(const HomeNodePeerStat& r);
core::Json ToJson(const HomeNodeNAT& r);
core::Json ToJson(const HomeNodeRelayStatus& r);
core::Json ToJson(const HomeNodeSelfCheck& r);
core::Json ToJson(const HomeNodeFingerprint& r);
core::Json ToJson(const HomeNodeHeartbeatRequest& r);
// {"selfCheck": ...}, or {} without one.
core::Json SelfTestBody(const std::optional<HomeNodeSelfCheck>& check);

Status Decode(const core::Json& j, MyOrder& out);
Status Decode(const core::Json& j, HomePairingCode& out);
Status Decode(const core::Json& j, HomeNodeRegisterResult& out);
Status Decode(const core::Json& j, HomeNodeClientPeer& out);
Status Decode(const core::Json& j, HomeNodeProbePeer& out);
Status Decode(const core::Json& j, HomeProbeState& out);
Status Decode(const core::Json& j, HomeDiagnosis& out);
Status Decode(const core::Json& j, HomeNodeRelay& out);
Status Decode(const core::Json& j, HomeNodeReach& out);
Status Decode(const core::Json& j, HomeNodeHeartbeatResult& out);
Status Decode(const core::Json& j, HomeSelfTestResult& out);

// The self-test's payload (the envelope's "data" as raw JSON text, "" when absent): the
// result, else a bare diagnosis, else "self-test: empty answer".
Result<HomeSelfTestResult> decodeSelfTest(std::string_view raw);

// Node ids go into request paths as they are: one that is empty, holds "..", a blank, a
// control byte, a non-ASCII byte, "/", "?", "#" or "%" is refused with "api: invalid node
// id".
Status CheckNodeID(std::string_view id);

}  // namespace quarn::api
