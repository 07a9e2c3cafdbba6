/*
 * Implements the client's calls for home nodes and home boxes, together with the decoders of their
 * records. A call first turns its ids or key into a checked path, then sends the request and
 * either decodes the answer or keeps only its status. An id or key that fails the check ends the
 * call with kBadPathID before anything is sent. ReleaseHomeDevice sits on top of these calls and
 * picks between removing a peer and ending an enrolment.
 */
#include "api/home.hpp"

#include <fmt/format.h>

#include "api/client.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace quarn::api {

namespace {

std::string Dump(const core::Json& j) { return core::DumpJson(j, false); }

// A call whose answer counts only by its status.
template <class T>
Status StatusOnly(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// The payload of an answer that is decoded and dropped: any JSON value.
struct AnyValue {};
Status Decode(const core::Json&, AnyValue&) { return {}; }

// The peer lookup reads only the reason of the diagnosis.
struct ReasonOnly {
  std::string ReasonCode;
};
struct PeerLookup {
  std::string NodeID;
  std::string Role;
  // Optional because the answer may come without a diagnosis; HomePeerByKey then reports an empty
  // reason.
  std::optional<ReasonOnly> Diagnosis;
};

Status Decode(const core::Json& j, ReasonOnly& out) {
  return ReadRecord(j, "HomeDiagnosis",
                    [&](core::FieldReader& r) { r("reasonCode", out.ReasonCode); });
}

Status Decode(const core::Json& j, PeerLookup& out) {
  return ReadRecord(j, "HomePeerLookup", [&](core::FieldReader& r) {
    r("nodeId", out.NodeID)("role", out.Role)("diagnosis", out.Diagnosis);
  });
}

// "vpn/home-nodes/by-peer/" + key id + "/" + what. A key id that is empty or a dot
// segment would name another endpoint, so it is refused.
Result<std::string> ByPeerPath(std::string_view public_key, std::string_view what) {
  // The check looks at the converted id, since that is the text that ends up in the path.
  std::string id = PeerKeyID(public_key);
  if (id.empty() || id == "." || id == "..") {
    return Fail(quarn::Error(
        fmt::format("api {}: public key {} is not a key", what, core::Quote(public_key)),
        kBadPathID));
  }
  return "vpn/home-nodes/by-peer/" + id + "/" + std::string(what);
}

// The id as it is, after ValidPathID.
Result<std::string> CheckedID(std::string_view what, std::string_view kind, std::string_view id) {
  if (!ValidPathID(id)) {
    return Fail(quarn::Error(
        fmt::format("api {}: {} {} is not a service id", what, kind, core::Quote(id)), kBadPathID));
  }
  return std::string(id);
}

}  // namespace

// ---- Records ----

Status Decode(const core::Json& j, HomeAvailability& out) {
  return ReadRecord(j, "HomeAvailability", [&](core::FieldReader& r) {
    r("nodeId", out.NodeID)("name", out.Name)("role", out.Role)("status", out.Status)("enrolled",
                                                                                      out.Enrolled);
  });
}

Status Decode(const core::Json& j, HomeEnrollResult& out) {
  return ReadRecord(j, "HomeEnrollResult", [&](core::FieldReader& r) {
    r("config", out.Config)("address", out.Address)("nodeName", out.NodeName);
  });
}

Status Decode(const core::Json& j, HomeBoxOffer& out) {
  return ReadRecord(j, "HomeBoxOffer",
                    [&](core::FieldReader& r) { r("kind", out.Kind)("at", out.At); });
}

Status Decode(const core::Json& j, HomeBox& out) {
  return ReadRecord(j, "HomeBox", [&](core::FieldReader& r) {
    r("boxId", out.BoxID)("serialTail", out.SerialTail)("status", out.Status)(
        "pendingOffer", out.PendingOffer)("nodeId", out.NodeID)("setupState", out.SetupState);
  });
}

Status Decode(const core::Json& j, HomeEndpointResult& out) {
  return ReadRecord(j, "HomeEndpointResult", [&](core::FieldReader& r) {
    r("nodeId", out.NodeID)("endpoint", out.Endpoint)("mtu", out.MTU);
  });
}

// ---- Pure helpers ----

std::string PeerKeyID(std::string_view public_key) {
  // Standard Base64 may contain "/", which would split the path, so the key is decoded and written
  // again in the URL alphabet without padding: "+/+/" becomes "-_-_". Text that does not decode is
  // escaped as it stands.
  if (auto bytes = core::Base64Decode(core::TrimSpace(public_key))) {
    return core::Base64UrlEncode(*bytes, false);
  }
  return core::PathEscape(public_key);
}

bool ValidPathID(std::string_view id) {
  // Two dots are refused anywhere in the id, so "a..b" fails as well as "..".
  if (id.empty() || id.find("..") != std::string_view::npos) return false;
  // Unsigned, so that bytes from 0x80 up compare as large values; as negative ones they would be
  // taken for controls.
  for (unsigned char c : id) {
    if (c <= 0x20 || c >= 0x7f) return false;  // blanks, controls, non-ASCII
    // Each of these would change the meaning of the path: a new segment, a query, a fragment or an
    // escape sequence. Some callers insert the id without escaping it and depend on this.
    if (c == '/' || c == '?' || c == '#' || c == '%') return false;
  }
  return true;
}

// Asks the service what it knows about the key, then takes one of two ways. A "member" goes
// straight to UnenrollHome. With any other role, or none known, RemoveHomePeer is tried first.
// Without a key, without a node, or when the service says the device is already gone, there is
// nothing to release.
ReleaseOutcome ReleaseHomeDevice(const Context& ctx, const HomeDeviceAPI& api,
                                 std::string_view node_id, std::string_view public_key) {
  using enum ReleaseOutcome;
  if (public_key.empty()) return ReleaseNothing;
  std::string node(node_id);
  std::string role;
  // A failed lookup does not end the release: the caller's node id stays in use and the role stays
  // empty, meaning unknown.
  if (auto peer = api.HomePeerByKey(ctx, public_key); peer && !peer->NodeID.empty()) {
    if (peer->ReasonCode == "device_removed" || peer->ReasonCode == "revoked") {
      return ReleaseNothing;
    }
    // The node the service names for this key takes precedence over the one the caller passed.
    node = peer->NodeID;
    role = peer->Role;
  }
  if (node.empty()) return ReleaseNothing;
  if (role != "member") {
    auto removed = api.RemoveHomePeer(ctx, node, public_key);
    if (removed) return ReleasePeerRemoved;
    // Stays 0 when the failure carries no service status, for instance a lost connection; that
    // ends in ReleaseFailed below. With an unknown role, 404 or 403 leads on to UnenrollHome,
    // while 500 does not. With a known role other than "member", every failure is final.
    const int status = Find(removed.error()) ? Find(removed.error())->Status : 0;
    // Only when the service does not know the key as an owner's peer may it be a
    // member's enrolment.
    if (!role.empty() || (status != 404 && status != 403)) return ReleaseFailed;
  }
  return api.UnenrollHome(ctx, node, public_key) ? ReleaseUnenrolled : ReleaseFailed;
}

// ---- Endpoints ----

Result<std::vector<HomeAvailability>> Client::HomeAvailability(const Context& ctx) const {
  // The record needs the api:: prefix, because inside the class the plain name means this method.
  return doData<std::vector<api::HomeAvailability>>(ctx, "GET", "vpn/home-nodes/availability",
                                                    std::nullopt);
}

Result<HomeEnrollResult> Client::EnrollHome(const Context& ctx, std::string_view node_id,
                                            std::string_view device_name) const {
  core::Json body = {{"nodeId", node_id}, {"deviceName", device_name}};
  return doData<HomeEnrollResult>(ctx, "POST", "vpn/home-nodes/enroll", Dump(body));
}

Result<std::vector<HomeBox>> Client::MyHomeBoxes(const Context& ctx) const {
  return doData<std::vector<HomeBox>>(ctx, "GET", "vpn/home-boxes/mine", std::nullopt);
}

Status Client::AcceptHomeBox(const Context& ctx, std::string_view box_id) const {
  auto id = CheckedID("accept", "box id", box_id);
  if (!id) return Fail(id.error());
  return StatusOnly(doData<AnyValue>(
      ctx, "POST", "vpn/home-boxes/" + core::PathEscape(*id) + "/accept", std::nullopt));
}

Result<homestatus::Result> Client::HomeDiagnosis(const Context& ctx, std::string_view public_key,
                                                 bool refresh) const {
  auto path = ByPeerPath(public_key, "diagnosis");
  if (!path) return Fail(path.error());
  // Added after the path is built, so the question mark is not escaped along with the key.
  if (refresh) *path += "?refresh=1";
  return doData<homestatus::Result>(ctx, "GET", *path, std::nullopt);
}

Result<homestatus::Result> Client::HomeConnectFailed(const Context& ctx,
                                                     std::string_view public_key,
                                                     std::string_view network,
                                                     std::string_view endpoint,
                                                     std::string_view app_version) const {
  auto path = ByPeerPath(public_key, "connect-failed");
  if (!path) return Fail(path.error());
  core::Json body = {{"platform", "linux"}, {"network", network}, {"appVersion", app_version}};
  // An unknown endpoint is left out of the body, not sent as an empty string.
  if (!endpoint.empty()) body["endpoint"] = endpoint;
  return doData<homestatus::Result>(ctx, "POST", *path, Dump(body));
}

Result<HomeEndpointResult> Client::HomeEndpoint(const Context& ctx, std::string_view public_key,
                                                std::string_view applied) const {
  auto path = ByPeerPath(public_key, "endpoint");
  if (!path) return Fail(path.error());
  // Made an object explicitly: a default Json is null, so without an applied endpoint the body
  // would be "null" in place of "{}".
  core::Json body = core::Json::object();
  if (!applied.empty()) body["applied"] = applied;
  return doData<HomeEndpointResult>(ctx, "POST", *path, Dump(body));
}

Status Client::ApproveHomeNetwork(const Context& ctx, std::string_view node_id) const {
  auto id = CheckedID("approve-network", "node id", node_id);
  if (!id) return Fail(id.error());
  // The id goes in unescaped; CheckedID has already refused the characters that could alter the
  // path.
  return StatusOnly(
      doRequest(ctx, "POST", "vpn/home-nodes/" + *id + "/approve-network", std::nullopt));
}

Status Client::RevokeHomeNode(const Context& ctx, std::string_view node_id) const {
  auto id = CheckedID("revoke", "node id", node_id);
  if (!id) return Fail(id.error());
  return StatusOnly(doRequest(ctx, "POST", "vpn/home-nodes/" + *id + "/revoke", std::nullopt));
}

Status Client::RemoveHomePeer(const Context& ctx, std::string_view node_id,
                              std::string_view public_key) const {
  auto id = CheckedID("remove peer", "node id", node_id);
  if (!id) return Fail(id.error());
  // The key travels in the body exactly as given; only the by-peer paths use the converted form.
  core::Json body = {{"publicKey", public_key}};
  auto r =
      doRequest(ctx, "DELETE", "vpn/home-nodes/" + core::PathEscape(*id) + "/peers", Dump(body));
  if (!r) return Fail(r.error());
  return {};
}

Status Client::UnenrollHome(const Context& ctx, std::string_view node_id,
                            std::string_view public_key) const {
  // Both values go into the body, so neither needs the path check the other calls make.
  core::Json body = {{"nodeId", node_id}, {"publicKey", public_key}};
  return StatusOnly(doRequest(ctx, "DELETE", "vpn/home-nodes/enroll", Dump(body)));
}

Result<HomePeerInfo> Client::HomePeerByKey(const Context& ctx, std::string_view public_key) const {
  // Uses the same endpoint as HomeDiagnosis, without asking for a refresh, and decodes just the
  // node, the role and the reason.
  auto path = ByPeerPath(public_key, "diagnosis");
  if (!path) return Fail(path.error());
  auto r = doData<PeerLookup>(ctx, "GET", *path, std::nullopt);
  if (!r) return Fail(r.error());
  // An empty reason is what ReleaseHomeDevice takes as a device not yet removed or revoked.
  return HomePeerInfo{r->NodeID, r->Role, r->Diagnosis ? r->Diagnosis->ReasonCode : ""};
}

}  // namespace quarn::api
