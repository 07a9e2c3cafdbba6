#pragma once
// The account's orders and the pairing codes issued for them, for the Box set-up page:
// GET vpn/orders/my (a bare array) and POST vpn/home-nodes/pairing-code, both for a
// signed-in account only. An issued code registers a node once (FakeService's node
// routes).
#include <memory>
#include <string>
#include <vector>

#include "fakes/service/fake_service.hpp"

namespace quarn::fakes {

struct FakeOrder {
  std::string id;
  std::string status = "awaiting_node_pairing";
  // The product snapshot's name; no snapshot at all without `has_snapshot`.
  std::string product_name = "Quarn Home";
  bool has_snapshot = true;
};

class FakeOrders {
 public:
  explicit FakeOrders(FakeService& svc);
  // An order of every account.
  void Add(const FakeOrder& order);
  // The order ids pairing codes were issued for, in turn.
  std::vector<std::string> Issued() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quarn::fakes
