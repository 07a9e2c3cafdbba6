/*
 * Writes the Home node's requests as JSON, reads the service's answers into records, and defines
 * the Client calls that carry both. The writers add keys in a fixed order and leave out optional
 * fields that are empty, zero, false or unset, while the readers list their fields to ReadRecord.
 * Pairing and registration hand a dumped body to the client's common request helpers. The
 * heartbeat and the self-test check the node id first, then send the node secret in a header and
 * unpack the answer's envelope themselves.
 */
#include "api/node.hpp"

#include "api/client.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace quarn::api {

namespace {

// Used for request bodies and also for the self-test's "data", which is turned back into text.
std::string Dump(const core::Json& j) { return core::DumpJson(j, false); }

// The receiver cannot tell 0 from "not known" in a field written this way, so it suits only fields
// where 0 carries no news.
void PutIfNonZero(core::Json& j, std::string_view key, int64_t v) {
  if (v != 0) j[std::string(key)] = v;
}

// An unset optional writes no key, rather than null. A set one is written even if its own fields
// are all empty: default HomeNodeTools give "tools": {}.
template <class T>
void PutIfSet(core::Json& j, std::string_view key, const std::optional<T>& v) {
  if (v) j[std::string(key)] = ToJson(*v);
}

// Ends in a slash, so callers append the id or the action without one.
const std::string kNodes = "vpn/home-nodes/";

// The secret travels in this header only.
ExtraHeaders NodeHeaders(const core::Secret& secret) {
  return {{"x-node-secret", secret.Reveal()}};
}

}  // namespace

// Code, key and platform are written even when empty; only the two names may be missing.
core::Json ToJson(const HomeNodeRegisterRequest& r) {
  core::Json j = core::Json::object();
  j["pairingCode"] = r.PairingCode;
  j["publicKey"] = r.PublicKey;
  j["platform"] = r.Platform;
  core::PutIfNotEmpty(j, "hostname", r.Hostname);
  core::PutIfNotEmpty(j, "name", r.Name);
  return j;
}

// "enabled" and "allowed" are written even when false, so the service always gets a plain answer
// to both. The three flags written by PutIfTrue appear only when true, and a missing one has to be
// read as false.
core::Json ToJson(const HomeNodeFirewall& r) {
  core::Json j = core::Json::object();
  j["kind"] = r.Kind;
  j["enabled"] = r.Enabled;
  core::PutIfTrue(j, "blockAll", r.BlockAll);
  core::PutIfTrue(j, "stealth", r.Stealth);
  j["allowed"] = r.Allowed;
  core::PutIfTrue(j, "fixed", r.Fixed);
  core::PutIfNotEmpty(j, "error", r.Error);
  return j;
}

core::Json ToJson(const HomeNodeTools& r) {
  core::Json j = core::Json::object();
  core::PutIfNotEmpty(j, "quick", r.Quick);
  core::PutIfNotEmpty(j, "wg", r.Wg);
  core::PutIfNotEmpty(j, "wireguardGo", r.WireguardGo);
  return j;
}

core::Json ToJson(const HomeNodeIPv6& r) {
  core::Json j = core::Json::object();
  j["available"] = r.Available;
  j["active"] = r.Active;
  core::PutIfNotEmpty(j, "note", r.Note);
  return j;
}

// Zeros are written here, unlike probeLatestHandshake in the self-check, so a peer entry has the
// same three keys whatever its counters say.
core::Json ToJson(const HomeNodePeerStat& r) {
  core::Json j = core::Json::object();
  j["publicKey"] = r.PublicKey;
  j["latestHandshake"] = r.LatestHandshake;
  j["rxBytes"] = r.RxBytes;
  return j;
}

// A default record gives {"upnp": false, "upnpMapped": false}: these two are written in every
// case, the rest only when they hold something.
core::Json ToJson(const HomeNodeNAT& r) {
  core::Json j = core::Json::object();
  j["upnp"] = r.UPnP;
  core::PutIfNotEmpty(j, "externalIp", r.ExternalIP);
  core::PutIfTrue(j, "sharedAddressSpace", r.SharedAddressSpace);
  core::PutIfTrue(j, "privateWan", r.PrivateWAN);
  j["upnpMapped"] = r.UPnPMapped;
  PutIfNonZero(j, "mappedPort", r.MappedPort);
  core::PutIfNotEmpty(j, "error", r.Error);
  return j;
}

core::Json ToJson(const HomeNodeRelayStatus& r) {
  core::Json j = core::Json::object();
  j["registered"] = r.Registered;
  core::PutIfNotEmpty(j, "relayId", r.RelayID);
  core::PutIfNotEmpty(j, "since", r.Since);
  return j;
}

// The order of these statements is the order of the keys in the text, so a new field belongs at
// its place in the wire format and not simply at the end.
core::Json ToJson(const HomeNodeSelfCheck& r) {
  core::Json j = core::Json::object();
  j["at"] = r.At;
  core::PutIfNotEmpty(j, "version", r.Version);
  core::PutIfNotEmpty(j, "platform", r.Platform);
  j["listening"] = r.Listening;
  PutIfNonZero(j, "listenPort", r.ListenPort);
  PutIfSet(j, "firewall", r.Firewall);
  core::PutIfNotEmpty(j, "defaultRouteVia", r.DefaultRouteVia);
  j["behindVpn"] = r.BehindVPN;
  core::PutIfNotEmpty(j, "lanIp", r.LanIP);
  core::PutIfNotEmpty(j, "gatewayIp", r.GatewayIP);
  core::PutIfNotEmpty(j, "gatewayMac", r.GatewayMac);
  core::PutIfNotEmpty(j, "publicIp", r.PublicIP);
  PutIfSet(j, "ipv6", r.IPv6);
  PutIfSet(j, "tools", r.Tools);
  // Without peers the key is left out; an empty array is not sent.
  if (!r.Peers.empty()) {
    core::Json peers = core::Json::array();
    for (const auto& p : r.Peers) peers.push_back(ToJson(p));
    j["peers"] = std::move(peers);
  }
  core::PutIfNotEmpty(j, "appliedPeersHash", r.AppliedPeersHash);
  j["probePeerInstalled"] = r.ProbePeerInstalled;
  PutIfNonZero(j, "probeLatestHandshake", r.ProbeLatestHandshake);
  // This tests whether a value is there, not whether it is nonzero: a measured skew of 0 goes out
  // as 0. PutIfNonZero would drop it and make it look unknown.
  if (r.ClockSkewSec) j["clockSkewSec"] = *r.ClockSkewSec;
  core::PutIfNotEmpty(j, "lastError", r.LastError);
  core::PutIfNotEmpty(j, "lastErrorAt", r.LastErrorAt);
  PutIfSet(j, "nat", r.NAT);
  PutIfSet(j, "relay", r.Relay);
  return j;
}

core::Json ToJson(const HomeNodeFingerprint& r) {
  core::Json j = core::Json::object();
  core::PutIfNotEmpty(j, "publicIp", r.PublicIP);
  core::PutIfNotEmpty(j, "gatewayMac", r.GatewayMac);
  core::PutIfNotEmpty(j, "ssid", r.SSID);
  core::PutIfNotEmpty(j, "countryCode", r.CountryCode);
  return j;
}

// The appliedPeersHash here and the one inside selfCheck come from separate fields; nothing in
// this function makes them agree, so the caller has to fill both alike. A request with nothing set
// becomes {}.
core::Json ToJson(const HomeNodeHeartbeatRequest& r) {
  core::Json j = core::Json::object();
  core::PutIfNotEmpty(j, "endpoint", r.Endpoint);
  PutIfSet(j, "fingerprint", r.Fingerprint);
  PutIfSet(j, "selfCheck", r.SelfCheck);
  core::PutIfNotEmpty(j, "appliedPeersHash", r.AppliedPeersHash);
  core::PutIfNotEmpty(j, "relayKey", r.RelayKey);
  return j;
}

core::Json SelfTestBody(const std::optional<HomeNodeSelfCheck>& check) {
  core::Json j = core::Json::object();
  PutIfSet(j, "selfCheck", check);
  return j;
}

// Reads the object found under "productSnapshot" in an order.
Status Decode(const core::Json& j, MyOrder::Product& out) {
  return ReadRecord(j, "MyOrder.productSnapshot",
                    [&](core::FieldReader& r) { r("name", out.Name); });
}

Status Decode(const core::Json& j, MyOrder& out) {
  return ReadRecord(j, "MyOrder", [&](core::FieldReader& r) {
    r("_id", out.ID)("status", out.Status)("productSnapshot", out.ProductSnapshot);
  });
}

Status Decode(const core::Json& j, HomePairingCode& out) {
  return ReadRecord(j, "HomePairingCode",
                    [&](core::FieldReader& r) { r("code", out.Code)("expiresAt", out.ExpiresAt); });
}

// The secret is read into a plain string and then moved into core::Secret. The move happens even
// when reading failed, so out.NodeSecret is overwritten either way and counts only if the returned
// status is good.
Status Decode(const core::Json& j, HomeNodeRegisterResult& out) {
  std::string secret;
  auto st = ReadRecord(j, "HomeNodeRegisterResult", [&](core::FieldReader& r) {
    r("nodeId", out.NodeID)("nodeSecret", secret)("status", out.Status);
  });
  out.NodeSecret = core::Secret(std::move(secret));
  return st;
}

Status Decode(const core::Json& j, HomeNodeClientPeer& out) {
  return ReadRecord(j, "HomeNodeClientPeer", [&](core::FieldReader& r) {
    r("publicKey", out.PublicKey)("deviceName", out.DeviceName)("address", out.Address)(
        "address6", out.Address6);
  });
}

Status Decode(const core::Json& j, HomeNodeProbePeer& out) {
  return ReadRecord(j, "HomeNodeProbePeer",
                    [&](core::FieldReader& r) { r("publicKey", out.PublicKey); });
}

Status Decode(const core::Json& j, HomeProbeState& out) {
  return ReadRecord(j, "HomeProbeState", [&](core::FieldReader& r) {
    r("at", out.At)("ok", out.OK)("kind", out.Kind)("rttMs", out.RttMs)("path", out.Path);
  });
}

// Both "reasonCode" and "reason" are kept as they came; the choice between them is left to Code().
Status Decode(const core::Json& j, HomeDiagnosis& out) {
  return ReadRecord(j, "HomeDiagnosis", [&](core::FieldReader& r) {
    r("state", out.State)("reasonCode", out.ReasonCode)("reason", out.Reason)(
        "actionId", out.ActionID)("since", out.Since)("lastProbe", out.LastProbe);
  });
}

Status Decode(const core::Json& j, HomeNodeRelay& out) {
  return ReadRecord(j, "HomeNodeRelay", [&](core::FieldReader& r) {
    r("id", out.ID)("host", out.Host)("boxPort", out.BoxPort)("x25519Pub", out.X25519Pub);
  });
}

Status Decode(const core::Json& j, HomeNodeReach& out) {
  return ReadRecord(j, "HomeNodeReach", [&](core::FieldReader& r) {
    r("mode", out.Mode)("port", out.Port)("relays", out.Relays)("ticket", out.Ticket)(
        "ticketExp", out.TicketExp);
  });
}

// The nested peers, probe peer, diagnosis and reach are read by their own Decode overloads above,
// so a change to one of those also changes what a heartbeat accepts.
Status Decode(const core::Json& j, HomeNodeHeartbeatResult& out) {
  return ReadRecord(j, "HomeNodeHeartbeatResult", [&](core::FieldReader& r) {
    r("status", out.Status)("lanAccessEnabled", out.LanAccessEnabled)(
        "clientPeers", out.ClientPeers)("probePeer", out.ProbePeer)(
        "nextHeartbeatSec", out.NextHeartbeatSec)("wantSelfTest", out.WantSelfTest)(
        "peersHash", out.PeersHash)("diagnosis", out.Diagnosis)("reach", out.Reach);
  });
}

Status Decode(const core::Json& j, HomeSelfTestResult& out) {
  return ReadRecord(j, "HomeSelfTestResult", [&](core::FieldReader& r) {
    r("result", out.Result)("probeEnabled", out.ProbeEnabled)("probe", out.Probe)("diagnosis",
                                                                                  out.Diagnosis);
  });
}

// Tries two shapes on the same text. {"result":"ok"} is returned from the first read.
// {"state":"attention"} leaves both Result and Diagnosis empty there, so the text is read again as
// a bare diagnosis and wrapped in a result that has only that.
Result<HomeSelfTestResult> decodeSelfTest(std::string_view raw) {
  auto result = core::DecodeText<HomeSelfTestResult>(raw, core::JsonText::kWhole);
  // Text that cannot be read as the first shape ends here with that error; the second shape is not
  // tried.
  if (!result) return Fail(result.error());
  if (!result->Result.empty() || result->Diagnosis) return result;
  // Some services answer with the diagnosis alone.
  auto bare = core::DecodeText<HomeDiagnosis>(raw, core::JsonText::kWhole);
  // Without the check for a state or a code, an object that has neither, such as {}, would pass as
  // a diagnosis that says nothing. An error from this second read is dropped in favour of "empty
  // answer".
  if (bare && (!bare->State.empty() || !bare->Code().empty())) {
    HomeSelfTestResult only;
    only.Diagnosis = std::move(*bare);
    return only;
  }
  return Fail(quarn::Error("self-test: empty answer"));
}

// The error carries kBadPathID, so callers can tell a refused id from a failed request, and the id
// is quoted to keep odd bytes readable in the message.
Status CheckNodeID(std::string_view id) {
  if (!ValidPathID(id))
    return Fail(quarn::Error("api: invalid node id " + core::Quote(id), kBadPathID));
  return {};
}

// The answer is read straight into a list of orders, and std::nullopt means that no body is sent.
Result<std::vector<MyOrder>> Client::MyOrders(const Context& ctx) const {
  return doDecode<std::vector<MyOrder>>(ctx, "GET", "vpn/orders/my", std::nullopt);
}

Result<HomePairingCode> Client::CreateHomePairingCode(const Context& ctx,
                                                      std::string_view order_id) const {
  // The single inner pair makes this an object, {"orderId": ...}, and not an array.
  core::Json body = {{"orderId", order_id}};
  return doData<HomePairingCode>(ctx, "POST", kNodes + "pairing-code", Dump(body));
}

Result<HomeNodeRegisterResult> Client::RegisterHomeNode(const Context& ctx,
                                                        const HomeNodeRegisterRequest& req) const {
  return doData<HomeNodeRegisterResult>(ctx, "POST", kNodes + "register", Dump(ToJson(req)));
}

Result<HomeNodeHeartbeatResult> Client::HomeNodeHeartbeat(
    const Context& ctx, std::string_view node_id, const core::Secret& node_secret,
    const HomeNodeHeartbeatRequest& req) const {
  // Must come before the path is built, because the id goes into it unescaped; a refused id means
  // that no request is sent. For "n1" the path is "vpn/home-nodes/n1/heartbeat".
  if (auto ok = CheckNodeID(node_id); !ok) return Fail(ok.error());
  const std::string path = kNodes + std::string(node_id) + "/heartbeat";
  auto text = doWithHeaders(ctx, "POST", path, NodeHeaders(node_secret), Dump(ToJson(req)), true);
  if (!text) return Fail(text.error());
  // This call needs its own headers and gets the answer as text, so the envelope is decoded here
  // and its Data moved out to the caller.
  auto env = DecodeBody<ApiResponse<HomeNodeHeartbeatResult>>(*text);
  if (!env) return Fail(env.error());
  return std::move(env->Data);
}

Result<HomeSelfTestResult> Client::HomeNodeSelfTest(
    const Context& ctx, std::string_view node_id, const core::Secret& node_secret,
    const std::optional<HomeNodeSelfCheck>& check) const {
  if (auto ok = CheckNodeID(node_id); !ok) return Fail(ok.error());
  const std::string path = kNodes + std::string(node_id) + "/self-test";
  auto text =
      doWithHeaders(ctx, "POST", path, NodeHeaders(node_secret), Dump(SelfTestBody(check)), true);
  if (!text) return Fail(text.error());
  // The envelope is parsed as loose JSON and not as an ApiResponse, because "data" may have either
  // of the two shapes that decodeSelfTest knows.
  auto env = core::ParseFirstJson(*text);
  if (!env) return Fail(env.error());
  // The lookup of "data" by key needs an object; an array or a bare value is reported as a type
  // error instead.
  if (!env->is_object()) return Fail(DecodeTypeError(*env, "object"));
  auto data = env->find("data");
  // Without "data" the decoder meets the end of its input.
  std::string raw = data == env->end() ? std::string() : Dump(*data);
  return decodeSelfTest(raw);
}

}  // namespace quarn::api
