/*
 * Plays back a list of statuses, moving one step on with each signed-in request.
 */
#include "fakes/service/xray_routes.hpp"

#include <atomic>
#include <memory>

namespace quarn::fakes {

void ScriptXray(FakeService& svc, const std::string& vpn_user_id, std::vector<int> statuses,
                core::Json profile) {
  // An empty list means success each time; it also keeps size() - 1 below from wrapping.
  if (statuses.empty()) statuses.push_back(200);
  // Shared, so copies of the handler count together.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  svc.Handle("GET", "vpn/users/" + vpn_user_id + "/xray-config",
             [&svc, statuses = std::move(statuses), profile = std::move(profile), next](
                 const httplib::Request& req, httplib::Response& res) {
               // A 401 uses up no status.
               if (svc.AccountOf(req, res).empty()) return;
               const size_t n = next->fetch_add(1);
               // With {503, 200} the requests get 503, 200, 200 and so on.
               const int status = statuses[std::min(n, statuses.size() - 1)];
               if (status != 200) {
                 SendError(res, status, "xray_" + std::to_string(status), "scripted");
                 return;
               }
               core::Json data = profile;
               data["protocol"] = "vless";
               data["uri"] = "vless://" + Str(profile, "uuid") + "@" + Str(profile, "address");
               SendData(res, data);
             });
}

}  // namespace quarn::fakes
