#pragma once
// The desktop's records of the home endpoints, the interface the release of a home
// device works through, and the pure helpers beside them. The endpoint methods are
// methods of Client (client.hpp, defined in home.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json_fwd.hpp"

namespace quarn::api {

// A home the account may join.
struct HomeAvailability {
  std::string NodeID;
  std::string Name;
  std::string Role;    // "owner" for the account's own node, "member" for a shared one
  std::string Status;  // "active" is the joinable one
  bool Enrolled = false;
  bool operator==(const HomeAvailability&) const = default;
};

struct HomeEnrollResult {
  std::string Config;    // this device's WireGuard configuration for the home
  std::string Address;   // its tunnel address there
  std::string NodeName;  // may be empty
};

struct HomeBoxOffer {
  std::string Kind;  // "repair", "reset" or another word
  std::string At;    // as the service wrote it; "" when absent
  bool operator==(const HomeBoxOffer&) const = default;
};

// "ready", "offer", "waiting_for_box" or another word.
using HomeBoxSetupState = std::string;

struct HomeBox {
  std::string BoxID;
  std::string SerialTail;  // the end of the serial number, for display
  std::string Status;
  std::optional<HomeBoxOffer> PendingOffer;
  std::string NodeID;  // the home node the Box runs, once it has one
  HomeBoxSetupState SetupState;
  bool operator==(const HomeBox&) const = default;
};

struct HomeEndpointResult {
  std::string NodeID;
  std::string Endpoint;  // host and port to use now
  int64_t MTU = 0;
};

// What the diagnosis answer says of a device key (not JSON).
struct HomePeerInfo {
  std::string NodeID;
  std::string Role;
  std::string ReasonCode;  // "" when the answer has no diagnosis
  bool operator==(const HomePeerInfo&) const = default;
};

Status Decode(const core::Json& j, HomeAvailability& out);
Status Decode(const core::Json& j, HomeEnrollResult& out);
Status Decode(const core::Json& j, HomeBoxOffer& out);
Status Decode(const core::Json& j, HomeBox& out);
Status Decode(const core::Json& j, HomeEndpointResult& out);

// The calls ReleaseHomeDevice makes; Client implements it. Each blocks until its answer.
class HomeDeviceAPI {
 public:
  virtual ~HomeDeviceAPI() = default;
  virtual Result<HomePeerInfo> HomePeerByKey(const Context& ctx,
                                             std::string_view public_key) const = 0;
  virtual Status RemoveHomePeer(const Context& ctx, std::string_view node_id,
                                std::string_view public_key) const = 0;
  virtual Status UnenrollHome(const Context& ctx, std::string_view node_id,
                              std::string_view public_key) const = 0;
};

enum class ReleaseOutcome : int {
  ReleaseNothing = 0,      // nothing to release, or already gone
  ReleasePeerRemoved = 1,  // the key left the node's peers
  ReleaseUnenrolled = 2,   // the device was unenrolled as a member
  ReleaseFailed = 3,       // refused, or the service was not reached
};

// The path form of a device's public key: the key (trimmed) as unpadded URL-safe base64
// when it is standard base64, else the key as it is, escaped as one path segment.
std::string PeerKeyID(std::string_view public_key);

// Whether an id from the service can stand in a request path as it is: printable ASCII
// without "/", "?", "#", "%" or "..", not empty. Checked before any id goes into a path.
bool ValidPathID(std::string_view id);

// Takes this device off a home when its home profile is removed; `node_id` is the one
// the profile remembers (may be empty). Makes its calls one after the other on the
// calling task and never fails: every outcome is sorted into ReleaseOutcome.
ReleaseOutcome ReleaseHomeDevice(const Context& ctx, const HomeDeviceAPI& api,
                                 std::string_view node_id, std::string_view public_key);

}  // namespace quarn::api
