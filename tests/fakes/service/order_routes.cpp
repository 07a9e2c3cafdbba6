/*
 * Lists the orders a test added and issues pairing codes against them. The orders live in a State
 * shared with the handlers, while each new code is handed to the service's node model, where a
 * registration can use it. The order's status plays no part in whether a code is issued.
 */
#include "fakes/service/order_routes.hpp"

#include <mutex>

namespace quarn::fakes {

struct FakeOrders::State {
  mutable std::mutex mu;  // guards everything below
  std::vector<FakeOrder> orders;
  std::vector<std::string> issued;
};

FakeOrders::FakeOrders(FakeService& svc) : state_(std::make_shared<State>()) {
  FakeService* service = &svc;
  svc.Handle("GET", "vpn/orders/my",
             [st = state_, service](const httplib::Request& req, httplib::Response& res) {
               if (service->AccountOf(req, res).empty()) return;
               core::Json list = core::Json::array();
               std::scoped_lock lock(st->mu);
               for (const auto& o : st->orders) {
                 core::Json j{{"_id", o.id}, {"status", o.status}};
                 // Without a snapshot the key is missing altogether, not null.
                 if (o.has_snapshot) j["productSnapshot"] = {{"name", o.product_name}};
                 list.push_back(std::move(j));
               }
               SendJson(res, 200, list);
             });
  svc.Handle("POST", "vpn/home-nodes/pairing-code",
             [st = state_, service](const httplib::Request& req, httplib::Response& res) {
               if (service->AccountOf(req, res).empty()) return;
               const std::string id = Str(BodyJson(req), "orderId");
               std::string code;
               {
                 std::scoped_lock lock(st->mu);
                 bool known = false;
                 for (const auto& o : st->orders) known = known || o.id == id;
                 if (!known) {
                   SendError(res, 404, "error.order.not_found", "No such order");
                   return;
                 }
                 // Recorded before the code is made, so the list's new size numbers it: the first
                 // code is "PAIR-1". Asking twice for one order gives two codes and two records.
                 st->issued.push_back(id);
                 code = "PAIR-" + std::to_string(st->issued.size());
               }
               // Runs after this lock is released, since the node model has a mutex of its own.
               service->AddPairingCode(code);
               SendData(res, core::Json{{"code", code}, {"expiresAt", "2030-01-01T00:00:00Z"}});
             });
}

void FakeOrders::Add(const FakeOrder& order) {
  std::scoped_lock lock(state_->mu);
  state_->orders.push_back(order);
}

std::vector<std::string> FakeOrders::Issued() const {
  std::scoped_lock lock(state_->mu);
  return state_->issued;
}

}  // namespace quarn::fakes
