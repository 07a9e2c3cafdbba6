#pragma once
// The self-test: the service tests the node's reachability from outside. Only the call
// itself is built yet; there is no verdict text and nothing waits for the interface.
#include <chrono>
#include <optional>
#include <string>

#include "api/node.hpp"
#include "core/context.hpp"
#include "node/state.hpp"

namespace quarn::api {
class Client;
}

namespace quarn::node {

inline constexpr std::string_view kSelfTestUnavailable = "self-test not available on this server";

struct selfTestVerdict {
  std::string outcome;
  std::string reason;
  std::string state;
  std::string text;
};

// A 404 gives no result and the error "self-test not available on this server".
Result<api::HomeSelfTestResult> runSelfTest(const Context& ctx, const api::Client& client,
                                            const api::HomeNodeSelfCheck& check, const State& st);
selfTestVerdict describeSelfTest(const std::optional<api::HomeSelfTestResult>& result,
                                 const std::optional<api::HomeNodeSelfCheck>& check);
// Runs the self-test now and prints its verdict.
void printSelfTest(const api::Client& client, const State& st);
// Whether the node's interface listens within `limit`.
bool waitListening(std::chrono::seconds limit);

}  // namespace quarn::node
