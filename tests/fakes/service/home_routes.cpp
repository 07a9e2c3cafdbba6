/*
 * Keeps an in-memory model of homes, peers and Boxes and answers HTTP requests from it. The
 * constructor installs the endpoints with no id in their path; adding a home, key or Box later
 * installs its own. Handlers share one State with the test-facing methods and look entries up
 * again on each request, so a change made by a test or another request shows in the next answer.
 * One non-recursive mutex guards that State, which decides where each lock begins and ends.
 */
#include "fakes/service/home_routes.hpp"

#include <map>
#include <mutex>
#include <set>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace quarn::fakes {

namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// Sends the code as the error text too, so a test can match either one.
void Refuse(Res& res, int status, const std::string& code) { SendError(res, status, code, code); }

void Done(Res& res) { SendJson(res, 200, core::Json{{"success", true}}); }

// The key as it stands in by-peer paths.
std::string KeyID(const std::string& key) {
  // Standard Base64 may hold '/' and '+', which do not fit a path segment, so the bytes are
  // encoded again in the URL alphabet without padding: "+/+/" becomes "-_-_". A key that does not
  // decode is used as it stands.
  auto bytes = core::Base64Decode(core::TrimSpace(key));
  return bytes ? core::Base64UrlEncode(*bytes, false) : key;
}

}  // namespace

struct FakeHomes::State {
  struct Peer {
    std::string node_id;
    core::Json diagnosis;
  };
  mutable std::mutex mu;  // guards everything below
  std::map<std::string, FakeHome> homes;
  std::map<std::string, Peer> peers;  // by public key
  // Keys whose by-peer endpoints are installed. Nothing is taken out when a peer is deleted,
  // because the endpoints stay too.
  std::set<std::string> served_keys;
  std::vector<FakeBox> boxes;
  // Records of what happened, read by the test through the query methods. Entries are only added,
  // so deleting a peer does not undo "enrolled".
  std::set<std::string> enrolled, approved, revoked, accepted;
  std::string last_key;
  // Last number of the next enrolled device's address; the first device gets 2, the second 3.
  int next_host = 2;

  // The diagnosis answer of a known key; nothing for a key the service lost.
  std::optional<core::Json> AnswerFor(const std::string& key) const {
    // The caller must already hold mu; locking it again here would deadlock.
    auto it = peers.find(key);
    if (it == peers.end()) return std::nullopt;
    auto home = homes.find(it->second.node_id);
    // A peer may belong to a node that was not added as a home; its role is then empty.
    return core::Json{{"nodeId", it->second.node_id},
                      {"role", home == homes.end() ? "" : home->second.role},
                      {"diagnosis", it->second.diagnosis}};
  }
};

namespace {

// The by-peer endpoints of one key; they stay once served, so a key the service lost
// gets "not available".
void ServeKey(const std::shared_ptr<FakeHomes::State>& st, FakeService* service,
              const std::string& public_key) {
  {
    std::scoped_lock lock(st->mu);
    // A key added a second time keeps its first handlers. They find the peer by key on each
    // request, so they serve the new entry as well.
    if (!st->served_keys.insert(public_key).second) return;
  }
  const std::string base = "vpn/home-nodes/by-peer/" + KeyID(public_key);
  // Serves both the diagnosis and the connect-failed report, so a client that reports a failure
  // gets the current diagnosis back. The raw key is captured because peers is indexed by it, not
  // by the form used in the path.
  auto diagnosis_answer = [st, service, public_key](const Req& req, Res& res) {
    if (service->AccountOf(req, res).empty()) return;
    std::scoped_lock lock(st->mu);
    auto answer = st->AnswerFor(public_key);
    if (!answer) {
      Refuse(res, 404, "error.home_node.not_available");
      return;
    }
    SendData(res, *answer);
  };
  service->Handle("GET", base + "/diagnosis", diagnosis_answer);
  service->Handle("POST", base + "/connect-failed", diagnosis_answer);
  service->Handle("POST", base + "/endpoint", [st, service, public_key](const Req& req, Res& res) {
    if (service->AccountOf(req, res).empty()) return;
    std::scoped_lock lock(st->mu);
    auto peer = st->peers.find(public_key);
    if (peer == st->peers.end()) {
      Refuse(res, 404, "error.home_node.not_available");
      return;
    }
    // Unlike the diagnosis, this needs the home itself: at() throws if the peer's node was never
    // added with AddHome.
    const FakeHome& home = st->homes.at(peer->second.node_id);
    SendData(res,
             core::Json{{"nodeId", home.node_id}, {"endpoint", home.endpoint}, {"mtu", home.mtu}});
  });
}

}  // namespace

core::Json ReadyDiagnosis() { return core::Json{{"state", "ready"}, {"reasonCode", "ok"}}; }

// Each handler captures its own shared pointer to the state, so the model lives on while the
// service holds the handlers, even after this object is gone. The service is captured as a plain
// pointer.
FakeHomes::FakeHomes(FakeService& svc) : svc_(svc), state_(std::make_shared<State>()) {
  auto st = state_;
  FakeService* service = &svc_;
  svc_.Handle("GET", "vpn/home-nodes/availability", [st, service](const Req& req, Res& res) {
    if (service->AccountOf(req, res).empty()) return;
    core::Json list = core::Json::array();
    std::scoped_lock lock(st->mu);
    // The map gives the homes in order of node id. Revoked homes stay in the list and are told
    // apart by their status.
    for (const auto& [id, h] : st->homes) {
      list.push_back(core::Json{{"nodeId", id},
                                {"name", h.name},
                                {"role", h.role},
                                {"status", h.status},
                                {"enrolled", st->enrolled.contains(id)}});
    }
    SendData(res, list);
  });
  svc_.Handle("POST", "vpn/home-nodes/enroll", [st, service](const Req& req, Res& res) {
    if (service->AccountOf(req, res).empty()) return;
    const std::string node = Str(BodyJson(req), "nodeId");
    // The service makes the key pair itself: the private key goes out only in the configuration,
    // and the public key, in standard Base64, becomes the peer's index.
    std::string priv = core::X25519GeneratePrivate();
    std::string pub = core::Base64Encode(*core::X25519PublicFromPrivate(priv));
    core::Json answer;
    {
      std::scoped_lock lock(st->mu);
      auto it = st->homes.find(node);
      // A revoked home is refused just like an unknown one. The check comes before next_host is
      // raised, so a refused enrolment uses up no address.
      if (it == st->homes.end() || it->second.status != "active") {
        Refuse(res, 404, "error.home_node.not_found");
        return;
      }
      const std::string address = "10.99.77." + std::to_string(st->next_host++) + "/32";
      const std::string conf =
          "[Interface]\nPrivateKey = " + core::Base64Encode(priv) + "\nAddress = " + address +
          "\n\n[Peer]\nPublicKey = " + core::Base64Encode(std::string(32, 'N')) +
          "\nAllowedIPs = 10.99.77.0/24\nEndpoint = " + it->second.endpoint +
          "\nPersistentKeepalive = 25\n";
      st->peers[pub] = {node, ReadyDiagnosis()};
      st->enrolled.insert(node);
      st->last_key = pub;
      // Built under the lock because it reads the home through the iterator.
      answer = core::Json{{"config", conf}, {"address", address}, {"nodeName", it->second.name}};
    }
    // ServeKey takes mu itself, so the block above must have ended. It runs before the answer is
    // sent, so the by-peer endpoints exist by the time the client learns its key.
    ServeKey(st, service, pub);
    SendData(res, answer);
  });
  svc_.Handle("DELETE", "vpn/home-nodes/enroll", [st, service](const Req& req, Res& res) {
    if (service->AccountOf(req, res).empty()) return;
    core::Json body = BodyJson(req);
    std::scoped_lock lock(st->mu);
    auto it = st->peers.find(Str(body, "publicKey"));
    // Key and node must both match; a key enrolled with another home gets the same 404 as an
    // unknown key.
    if (it == st->peers.end() || it->second.node_id != Str(body, "nodeId")) {
      Refuse(res, 404, "error.home_node.not_enrolled");
      return;
    }
    // Only the peer goes. Its by-peer endpoints remain and answer 404 from now on, while
    // Enrolled() still reports true.
    st->peers.erase(it);
    Done(res);
  });
  svc_.Handle("GET", "vpn/home-boxes/mine", [st, service](const Req& req, Res& res) {
    if (service->AccountOf(req, res).empty()) return;
    core::Json list = core::Json::array();
    std::scoped_lock lock(st->mu);
    for (const auto& b : st->boxes) {
      core::Json j{{"boxId", b.box_id},
                   {"serialTail", b.serial_tail},
                   {"status", b.status},
                   {"setupState", b.setup_state}};
      // Offer and node id are left out when unset, rather than sent as null or an empty string.
      if (!b.pending_offer.is_null()) j["pendingOffer"] = b.pending_offer;
      if (!b.node_id.empty()) j["nodeId"] = b.node_id;
      list.push_back(std::move(j));
    }
    SendData(res, list);
  });
}

// Stores a copy of the home, replacing one with the same id, and installs the endpoints that act
// on it. The handlers keep only the id and read role and status from the model.
void FakeHomes::AddHome(const FakeHome& home) {
  {
    std::scoped_lock lock(state_->mu);
    state_->homes[home.node_id] = home;
  }
  auto st = state_;
  FakeService* service = &svc_;
  const std::string base = "vpn/home-nodes/" + home.node_id;
  // Only the owner may change the node.
  auto owner_only = [st, service, id = home.node_id](const Req& req, Res& res) {
    // On false the refusal is already written to the response, so the caller just returns. The
    // lock ends with this check, which lets the caller take mu again for its own change.
    if (service->AccountOf(req, res).empty()) return false;
    std::scoped_lock lock(st->mu);
    if (st->homes.at(id).role != "owner") {
      Refuse(res, 403, "error.home_node.not_owner");
      return false;
    }
    return true;
  };
  svc_.Handle("POST", base + "/approve-network",
              [st, owner_only, id = home.node_id](const Req& req, Res& res) {
                if (!owner_only(req, res)) return;
                std::scoped_lock lock(st->mu);
                st->approved.insert(id);
                Done(res);
              });
  svc_.Handle("POST", base + "/revoke",
              [st, owner_only, id = home.node_id](const Req& req, Res& res) {
                if (!owner_only(req, res)) return;
                std::scoped_lock lock(st->mu);
                st->revoked.insert(id);
                // Later enrolments fail because they require the status "active".
                st->homes.at(id).status = "revoked";
                // The peers are kept with a changed diagnosis, so their devices learn that access
                // was revoked instead of getting a 404.
                for (auto& [key, peer] : st->peers) {
                  if (peer.node_id == id)
                    peer.diagnosis = {{"state", "removed"}, {"reasonCode", "revoked"}};
                }
                Done(res);
              });
  svc_.Handle("DELETE", base + "/peers",
              [st, owner_only, id = home.node_id](const Req& req, Res& res) {
                if (!owner_only(req, res)) return;
                std::scoped_lock lock(st->mu);
                auto it = st->peers.find(Str(BodyJson(req), "publicKey"));
                // The owner can remove only peers of this node; a key that belongs to another node
                // counts as not found.
                if (it == st->peers.end() || it->second.node_id != id) {
                  Refuse(res, 404, "error.home_node.peer_not_found");
                  return;
                }
                st->peers.erase(it);
                Done(res);
              });
}

// Puts a key in the model without an enrolment: Enrolled() and LastEnrolledKey() do not change.
// Adding the key again moves it to the given node and replaces its diagnosis.
void FakeHomes::AddPeer(const std::string& node_id, const std::string& public_key,
                        core::Json diagnosis) {
  {
    std::scoped_lock lock(state_->mu);
    state_->peers[public_key] = {node_id, std::move(diagnosis)};
  }
  // Called after the lock is released, since ServeKey locks the same mutex.
  ServeKey(state_, &svc_, public_key);
}

void FakeHomes::SetDiagnosis(const std::string& public_key, core::Json diagnosis) {
  std::scoped_lock lock(state_->mu);
  // The key must be a current peer; at() throws std::out_of_range for an unknown or deleted one.
  state_->peers.at(public_key).diagnosis = std::move(diagnosis);
}

void FakeHomes::AddBox(const FakeBox& box) {
  {
    std::scoped_lock lock(state_->mu);
    state_->boxes.push_back(box);
  }
  auto st = state_;
  FakeService* service = &svc_;
  svc_.Handle("POST", "vpn/home-boxes/" + box.box_id + "/accept",
              [st, service, id = box.box_id](const Req& req, Res& res) {
                if (service->AccountOf(req, res).empty()) return;
                std::scoped_lock lock(st->mu);
                // Changes the stored Box, not a copy, so the next list shows the new set-up state
                // and no pending offer.
                for (auto& b : st->boxes) {
                  if (b.box_id != id) continue;
                  st->accepted.insert(id);
                  b.setup_state = "waiting_for_box";
                  b.pending_offer = nullptr;
                  SendData(res, core::Json{{"boxId", id}, {"setupState", b.setup_state}});
                  return;
                }
                Refuse(res, 404, "error.home_box.not_found");
              });
}

// True only while the key is a peer of this very node; it turns false once either delete endpoint
// removes the key.
bool FakeHomes::IsPeer(const std::string& node_id, const std::string& public_key) const {
  std::scoped_lock lock(state_->mu);
  auto it = state_->peers.find(public_key);
  return it != state_->peers.end() && it->second.node_id == node_id;
}

bool FakeHomes::Enrolled(const std::string& node_id) const {
  std::scoped_lock lock(state_->mu);
  return state_->enrolled.contains(node_id);
}

bool FakeHomes::Approved(const std::string& node_id) const {
  std::scoped_lock lock(state_->mu);
  return state_->approved.contains(node_id);
}

bool FakeHomes::Revoked(const std::string& node_id) const {
  std::scoped_lock lock(state_->mu);
  return state_->revoked.contains(node_id);
}

bool FakeHomes::Accepted(const std::string& box_id) const {
  std::scoped_lock lock(state_->mu);
  return state_->accepted.contains(box_id);
}

// Empty before the first enrolment. Deleting the peer does not clear it.
std::string FakeHomes::LastEnrolledKey() const {
  std::scoped_lock lock(state_->mu);
  return state_->last_key;
}

}  // namespace quarn::fakes
