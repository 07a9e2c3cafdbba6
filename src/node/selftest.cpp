#include "node/selftest.hpp"

#include "api/client.hpp"

namespace quarn::node {

Result<api::HomeSelfTestResult> runSelfTest(const Context& ctx, const api::Client& client,
                                            const api::HomeNodeSelfCheck& check, const State& st) {
  auto result = client.HomeNodeSelfTest(ctx, st.NodeID, st.NodeSecret, check);
  if (!result && api::IsNotFound(result.error())) {
    return Fail(Error(std::string(kSelfTestUnavailable)));
  }
  return result;
}

selfTestVerdict describeSelfTest(const std::optional<api::HomeSelfTestResult>&,
                                 const std::optional<api::HomeNodeSelfCheck>&) {
  return {};
}

void printSelfTest(const api::Client&, const State&) {}

bool waitListening(std::chrono::seconds) { return false; }

}  // namespace quarn::node
