#pragma once
// The self-test: the node reports a fresh self-check, asks the service to test its
// reachability from outside, and turns the answer (or, without one, its own findings)
// into a verdict with a sentence for the user. Runs on the caller's thread and blocks.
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

struct SelfTestVerdict {
  std::string outcome;
  std::string reason;
  std::string state;
  std::string text;
};

// A 404 gives no result and the error "self-test not available on this server".
Result<api::HomeSelfTestResult> runSelfTest(const Context& ctx, const api::Client& client,
                                            const api::HomeNodeSelfCheck& check, const State& st);
// Reports a fresh self-check in one heartbeat, then asks for the self-test.
SelfTestVerdict selfTestNow(const Context& ctx, const api::Client& client, const State& st);
// Without the service's word, `check` and `tunnel_rules` (the tunnel's forwarding rules
// are in place, SysProbe::tunnelRules) give the local verdict.
SelfTestVerdict describeSelfTest(const std::optional<api::HomeSelfTestResult>& result,
                                 const std::optional<api::HomeNodeSelfCheck>& check,
                                 bool tunnel_rules);
// Runs the self-test now (45 s) and prints its verdict.
void printSelfTest(const api::Client& client, const State& st);
// Whether the node's interface listens within `limit`; once it does, the wait goes on
// (within the same limit) until its link is up and its rules are in.
bool waitListening(std::chrono::seconds limit);

}  // namespace quarn::node
