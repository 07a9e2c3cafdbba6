// The Home node's endpoints of the fake service: registration with a pairing code, and
// per node a heartbeat and a self-test that check the node's secret.
#include <set>
#include <thread>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "fakes/service/fake_service.hpp"

namespace quarn::fakes {

// State behind the node endpoints. The test-facing setters change an entry here and the handlers
// from ServeNode read it on each request, so a setting takes effect with the next request.
struct FakeService::NodeModel {
  std::mutex mu;  // guards everything below
  // Codes not yet used; a registration removes the one it presents.
  std::set<std::string> codes;
  struct Entry {
    FakeNode node;
    core::Json heartbeat;
    bool revoked = false;
    int held = 0;  // heartbeats still to hold
    std::chrono::milliseconds hold{0};
    // While set, heartbeats get a plain HTML 403 instead of the service's JSON error.
    bool proxied = false;
  };
  std::map<std::string, Entry> nodes;
  core::Json self_test;  // null: the default answer
  // Number of the next registered node, giving "node-1", "node-2" and so on. AddNode does not
  // raise it, so a test's own ids should not take that form.
  int next = 1;
};

namespace {

core::Json DefaultHeartbeat() {
  core::Json d = core::Json::object();
  d["status"] = "active";
  d["lanAccessEnabled"] = false;
  d["clientPeers"] = core::Json::array();
  return d;
}

}  // namespace

void FakeService::AddPairingCode(const std::string& code) {
  std::scoped_lock lock(nodes_->mu);
  nodes_->codes.insert(code);
}

// Adds a node as if it had registered, with a secret the test knows. Adding an id again resets its
// heartbeat data, revocation, holds and proxy flag.
void FakeService::AddNode(const std::string& id, const std::string& secret) {
  {
    std::scoped_lock lock(nodes_->mu);
    FakeNode node;
    node.id = id;
    node.secret = secret;
    nodes_->nodes[id] = {node, DefaultHeartbeat()};
  }
  // The entry must exist before the routes do, because the handlers look the node up by id.
  ServeNode(id);
}

// Returns a copy, so the caller can read it without the lock; nullopt for an unknown id.
std::optional<FakeService::FakeNode> FakeService::Node(const std::string& id) const {
  std::scoped_lock lock(nodes_->mu);
  auto it = nodes_->nodes.find(id);
  if (it == nodes_->nodes.end()) return std::nullopt;
  return it->second.node;
}

void FakeService::SetHeartbeatData(const std::string& id, const core::Json& data) {
  std::scoped_lock lock(nodes_->mu);
  // An unknown id gets an entry here but no endpoints; those come only from AddNode or a
  // registration, which then replace the entry. So add the node first.
  nodes_->nodes[id].heartbeat = data;
}

void FakeService::RevokeNode(const std::string& id) {
  std::scoped_lock lock(nodes_->mu);
  nodes_->nodes[id].revoked = true;
}

// Delays the next `count` heartbeats. With a count of 2 and a delay of 300 ms, two heartbeats wait
// 300 ms each and the third is answered at once. A new call replaces whatever was left of the old
// one.
void FakeService::HoldHeartbeats(const std::string& id, std::chrono::milliseconds delay,
                                 int count) {
  std::scoped_lock lock(nodes_->mu);
  auto& entry = nodes_->nodes[id];
  entry.held = count;
  entry.hold = delay;
}

void FakeService::RefuseLikeAProxy(const std::string& id, bool on) {
  std::scoped_lock lock(nodes_->mu);
  nodes_->nodes[id].proxied = on;
}

// A null value brings back the default answer. The data is shared by all nodes.
void FakeService::SetSelfTestData(const core::Json& data) {
  std::scoped_lock lock(nodes_->mu);
  nodes_->self_test = data;
}

// Creates the model, so it must run before any other node method, as they all dereference nodes_.
void FakeService::InstallNodeRoutes() {
  nodes_ = std::make_shared<NodeModel>();
  Handle("POST", "vpn/home-nodes/register",
         [this](const httplib::Request& req, httplib::Response& res) {
           // With exceptions off, a body that is not JSON gives a discarded value instead of
           // throwing.
           core::Json body = core::Json::parse(req.body, nullptr, false);
           std::string id;
           // 16 random bytes give a secret of 32 hex digits.
           std::string secret = core::HexEncode(core::RandomBytes(16));
           {
             std::scoped_lock lock(nodes_->mu);
             // Checking and using up the code is one step under the lock, so two requests with the
             // same code cannot both register.
             if (nodes_->codes.erase(Str(body, "pairingCode")) == 0) {
               SendError(res, 404, "error.home_node.pairing_code_invalid",
                         "error.home_node.pairing_code_invalid");
               return;
             }
             id = "node-" + std::to_string(nodes_->next++);
             nodes_->nodes[id] = {FakeNode{.id = id,
                                           .secret = secret,
                                           .public_key = Str(body, "publicKey"),
                                           .hostname = Str(body, "hostname"),
                                           .name = Str(body, "name")},
                                  DefaultHeartbeat()};
           }
           // Installs the node's endpoints before the answer goes out, so its first heartbeat
           // finds them.
           ServeNode(id);
           core::Json data = core::Json::object();
           data["nodeId"] = id;
           data["nodeSecret"] = secret;
           data["status"] = "pending";
           SendData(res, data);
         });
}

void FakeService::ServeNode(const std::string& id) {
  // Checks the secret; the answer's data, or nullopt when the request was refused.
  auto admitted = [nodes = nodes_, id](const httplib::Request& req,
                                       httplib::Response& res) -> std::optional<core::Json> {
    std::scoped_lock lock(nodes->mu);
    const auto& entry = nodes->nodes[id];
    // The secret is checked before the revocation: a wrong secret gets 401 even on a revoked node,
    // and only the node itself sees the 403.
    if (!core::ConstantTimeEqual(req.get_header_value("X-Node-Secret"), entry.node.secret)) {
      SendError(res, 401, "error.home_node.bad_secret", "error.home_node.bad_secret");
      return std::nullopt;
    }
    if (entry.revoked) {
      SendError(res, 403, "error.home_node.revoked", "error.home_node.revoked");
      return std::nullopt;
    }
    return entry.heartbeat;
  };
  const std::string base = "vpn/home-nodes/" + id;
  Handle("POST", base + "/heartbeat",
         [admitted, nodes = nodes_, id](const httplib::Request& req, httplib::Response& res) {
           std::chrono::milliseconds hold{0};
           {
             std::scoped_lock lock(nodes->mu);
             auto& entry = nodes->nodes[id];
             // Comes before the secret check, as a proxy in front of the service would answer, and
             // uses up no hold.
             if (entry.proxied) {
               res.status = 403;
               res.set_content("<html><body><h1>403 Forbidden</h1></body></html>\n", "text/html");
               return;
             }
             if (entry.held > 0) {
               --entry.held;
               hold = entry.hold;
             }
           }
           // Sleeps without the lock, so other requests and the setters go on meanwhile. The node
           // is checked only afterwards, so a revocation or new data set during the wait shows in
           // this answer.
           if (hold.count() > 0) std::this_thread::sleep_for(hold);
           if (auto data = admitted(req, res)) SendData(res, *data);
         });
  Handle("POST", base + "/self-test",
         [admitted, nodes = nodes_](const httplib::Request& req, httplib::Response& res) {
           // Only the check matters here; the heartbeat data it returns is dropped.
           if (!admitted(req, res)) return;
           {
             std::scoped_lock lock(nodes->mu);
             if (!nodes->self_test.is_null()) {
               SendData(res, nodes->self_test);
               return;
             }
           }
           core::Json data = core::Json::object();
           data["result"] = "ok";
           data["probeEnabled"] = true;
           SendData(res, data);
         });
}

}  // namespace quarn::fakes
