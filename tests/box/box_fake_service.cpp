// The service for the Box test, on the Box's own loopback: one account with an order
// awaiting a node, and heartbeat answers that give the paired node one client device.
// Prints its API base on the first line; GET <base>box/code gives the last sign-in code
// it "e-mailed". Runs until SIGTERM or SIGINT.
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <string>

#include "core/json.hpp"
#include "fakes/service/fake_service.hpp"
#include "fakes/service/order_routes.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: box-fake-service EMAIL CLIENT-PUBLIC-KEY CLIENT-ADDRESS\n", stderr);
    return 2;
  }
  const std::string email = argv[1];
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  quarn::fakes::FakeService svc;
  quarn::fakes::FakeOrders orders(svc);
  svc.AddAccount(email, "token-owner");
  orders.Add({.id = "order-1", .product_name = "Quarn Box"});
  quarn::core::Json data = quarn::core::Json::object();
  data["status"] = "active";
  data["lanAccessEnabled"] = false;
  data["nextHeartbeatSec"] = 5;
  data["clientPeers"] = quarn::core::Json::array();
  data["clientPeers"].push_back(
      {{"publicKey", argv[2]}, {"deviceName", "Phone"}, {"address", argv[3]}});
  svc.Handle("GET", "box/code", [&svc, email](const httplib::Request&, httplib::Response& res) {
    res.set_content(svc.SentCode(email), "text/plain");
  });
  std::printf("%s\n", svc.BaseUrl().c_str());
  std::fflush(stdout);
  // The registration (nodes numbered from 1; the Box pairs once) gives the node its
  // default answers: the device goes back in at every tick, long before the node's first
  // heartbeat after it.
  const timespec tick{0, 100'000'000};
  do {
    svc.SetHeartbeatData("node-1", data);
  } while (sigtimedwait(&set, nullptr, &tick) < 0);
  return 0;
}
