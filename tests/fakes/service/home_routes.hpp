#pragma once
// The home and Box endpoints of the fake service: homes of the account with their device
// peers and diagnoses, and the account's Boxes. Attach one to a FakeService; every
// endpoint needs a signed-in account (401 otherwise). Per-test answers still go through
// FakeService::Reply and replace the model's answer for that endpoint.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fakes/service/fake_service.hpp"

namespace quarn::fakes {

// One home node of the account.
struct FakeHome {
  std::string node_id;
  std::string name = "Home";
  std::string role = "owner";  // the account's role: "owner" or "member"
  std::string status = "active";
  std::string endpoint = "home-1.example.net:51820";
  int mtu = 1380;
};

// One Box of the account.
struct FakeBox {
  std::string box_id;
  std::string serial_tail = "qb-00a1-7f3e";
  std::string status = "online";
  std::string node_id;
  std::string setup_state = "offer";
  core::Json pending_offer;  // {"kind":..,"at":..} or null
};

// The diagnosis of a peer in good health.
core::Json ReadyDiagnosis();

class FakeHomes {
 public:
  explicit FakeHomes(FakeService& svc);

  void AddHome(const FakeHome& home);
  // A device key the service knows as a peer of the node.
  void AddPeer(const std::string& node_id, const std::string& public_key,
               core::Json diagnosis = ReadyDiagnosis());
  void SetDiagnosis(const std::string& public_key, core::Json diagnosis);
  void AddBox(const FakeBox& box);

  bool IsPeer(const std::string& node_id, const std::string& public_key) const;
  // Whether the account joined the node (an enrolment added this device's key).
  bool Enrolled(const std::string& node_id) const;
  bool Approved(const std::string& node_id) const;
  bool Revoked(const std::string& node_id) const;
  bool Accepted(const std::string& box_id) const;
  // The key of the last enrolment's configuration.
  std::string LastEnrolledKey() const;

  struct State;

 private:
  FakeService& svc_;
  std::shared_ptr<State> state_;  // shared with the handlers
};

}  // namespace quarn::fakes
