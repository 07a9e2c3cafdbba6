#pragma once
// Scripted answers of the Xray profile endpoint, one status per request.
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fakes/service/fake_service.hpp"

namespace quarn::fakes {

// The n-th request to the server's "xray-config" gets the n-th status (the last one
// repeats): 200 answers `profile` (the profile's keys) with its protocol, any other status
// an error body. A request without the account's token gets 401.
void ScriptXray(FakeService& svc, const std::string& vpn_user_id, std::vector<int> statuses,
                core::Json profile);

}  // namespace quarn::fakes
