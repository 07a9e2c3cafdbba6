/*
 * Runs the self-test and words its outcome for the user. selfTestNow finds the public address,
 * builds the check, reports it in a heartbeat, asks the service for its verdict and then reads the
 * tunnel's rules. describeSelfTest joins these: the service's answer leads, and localVerdict
 * decides from this computer's own findings when there is no answer or it settles nothing. A
 * failed request is logged and does not end the run, so the user gets a sentence either way.
 * waitListening stands apart and lets a caller hold off until the tunnel is ready for a test.
 */
#include "node/selftest.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "api/client.hpp"
#include "node/hooks.hpp"
#include "node/node.hpp"
#include "node/output.hpp"
#include "node/selfcheck.hpp"

namespace quarn::node {
namespace {

constexpr const char* kFirewallBlocks = "The firewall on this computer blocks the connection.";
constexpr const char* kBehindVpn =
    "This computer is connected to a VPN. Disconnect it so your Home can work.";

// BlockAll is looked at before Fixed, so with both set the user is asked to allow an exception
// instead of trying again.
std::string firewallText(const std::optional<api::HomeNodeSelfCheck>& check) {
  if (check && check->Firewall) {
    if (check->Firewall->BlockAll) {
      return "This computer blocks all incoming connections. Allow one exception in its "
             "firewall settings.";
    }
    if (check->Firewall->Fixed) {
      return "The firewall on this computer blocked the connection. We fixed it, try again.";
    }
  }
  return kFirewallBlocks;
}

// The check matters for firewall_blocked alone. A code not listed here gets the general sentence,
// so new codes from the service still produce a text.
std::string reasonText(const std::string& code,
                       const std::optional<api::HomeNodeSelfCheck>& check) {
  if (code == "cgnat") {
    return "Your home internet provider does not allow direct connections to your Home.";
  }
  if (code == "offline")
    return "Your Home is not reaching Quarn yet. Check the internet connection.";
  if (code == "revoked") return "This Home was removed from the account.";
  if (code == "double_nat") {
    return "There are two routers at home, and the connection stops between them.";
  }
  if (code == "port_closed") return "The router at home does not allow connections from outside.";
  if (code == "peer_pending") return "Getting your devices ready. This takes up to a minute.";
  if (code == "datacenter_ip") return "Your Home can only run on a home internet connection.";
  if (code == "box_behind_vpn") return kBehindVpn;
  if (code == "network_changed") {
    return "Your Home is paused because it moved to another network. Approve it in the Quarn "
           "app.";
  }
  if (code == "firewall_blocked") return firewallText(check);
  if (code == "subscription_inactive") return "Your Home subscription is not active.";
  return "We couldn't confirm that your Home is reachable. Contact support if this continues.";
}

// The order matters: a node that is not listening explains everything after it, and a closed
// firewall comes before a VPN or missing rules. The state stays empty for the caller to fill.
SelfTestVerdict localVerdict(const std::optional<api::HomeNodeSelfCheck>& check,
                             bool tunnel_rules) {
  if (!check) return {"unavailable", "", "", "Could not run the self-test."};
  if (!check->Listening) {
    return {"pending", "", "", "The Home service is not running yet. It starts within a minute."};
  }
  // A missing firewall check counts as allowed, so the later reasons can still be found.
  const bool allowed = !check->Firewall || check->Firewall->Allowed;
  if (allowed && check->BehindVPN) return {"blocked", "box_behind_vpn", "", kBehindVpn};
  // Listening alone carries nothing: devices need the tunnel's forwarding too.
  if (allowed && !tunnel_rules) {
    return {"pending", "", "",
            "The Home service is still setting up its tunnel. Check again in a minute."};
  }
  if (allowed) {
    // Even with everything in place here the outcome is "unavailable", because reachability from
    // outside was not tested.
    return {"unavailable", "", "",
            "This computer is ready. The outside check is not available yet."};
  }
  return {"blocked", "firewall_blocked", "", firewallText(check)};
}

}  // namespace

Result<api::HomeSelfTestResult> runSelfTest(const Context& ctx, const api::Client& client,
                                            const api::HomeNodeSelfCheck& check, const State& st) {
  auto result = client.HomeNodeSelfTest(ctx, st.NodeID, st.NodeSecret, check);
  // Not found means that the service offers no self-test. It becomes a fixed text that selfTestNow
  // recognizes and does not log as a failure.
  if (!result && api::IsNotFound(result.error())) {
    return Fail(Error(std::string(kSelfTestUnavailable)));
  }
  return result;
}

SelfTestVerdict selfTestNow(const Context& ctx, const api::Client& client, const State& st) {
  const std::string ip = detectPublicIP(ctx);
  api::HomeNodeSelfCheck check = currentSelfCheck(ip, st);
  if (std::string summary = fwSummary(check.Firewall); !summary.empty()) {
    fmt::print(stdout, "{}\n", summary);
    // Flushed so the line is visible while the requests below are still running.
    std::fflush(stdout);
  }
  api::HomeNodeHeartbeatRequest report;
  // Without a public address the endpoint and fingerprint are left out instead of being sent half
  // empty.
  if (!ip.empty()) {
    report.Endpoint = fmt::format("{}:{}", ip, st.ListenPort);
    report.Fingerprint = api::HomeNodeFingerprint{};
    report.Fingerprint->PublicIP = ip;
    report.Fingerprint->GatewayMac = check.GatewayMac;
  }
  report.SelfCheck = check;
  // A failed report does not stop the test: the same check goes along with the request that
  // follows.
  if (auto sent = client.HomeNodeHeartbeat(ctx, st.NodeID, st.NodeSecret, report); !sent) {
    err("self-test: report failed: {}\n", sent.error());
  }
  auto result = runSelfTest(ctx, client, check, st);
  std::optional<api::HomeSelfTestResult> got;
  if (result) {
    got = std::move(*result);
  } else if (result.error().Text() != kSelfTestUnavailable) {
    err("self-test: could not reach Quarn ({})\n", result.error());
  }
  SysProbe probes;
  return describeSelfTest(got, check, probes.tunnelRules());
}

SelfTestVerdict describeSelfTest(const std::optional<api::HomeSelfTestResult>& result,
                                 const std::optional<api::HomeNodeSelfCheck>& check,
                                 bool tunnel_rules) {
  if (!result) return localVerdict(check, tunnel_rules);
  std::string code;
  std::string state;
  if (result->Diagnosis) {
    code = result->Diagnosis->Code();
    state = result->Diagnosis->State;
  }
  const std::string& word = result->Result;
  // Comes before the word, since a relayed Home is ready even when the direct way is "blocked".
  if (state == "ready_relay") {
    return {"relay", code, state, "Your Home is ready. Connected through a Quarn server."};
  }
  if (word == "direct" || (word.empty() && state == "ready")) {
    return {"direct", code, state, "Your Home is ready. Direct connection."};
  }
  if (word == "blocked") {
    // "ok" or no code cannot explain a block, so the closed port is taken as the reason.
    std::string reason = code.empty() || code == "ok" ? "port_closed" : code;
    return {"blocked", reason, state, reasonText(reason, check)};
  }
  if (state == "checking") {
    return {"pending", code, state,
            "Still checking your Home. Run `sudo quarn node selftest` again in a minute."};
  }
  // Here the answer names no usable problem. Its code is dropped and the local findings decide:
  // "maybe" with "ready" and "double_nat" ends with an empty reason.
  if (state.empty() || state == "ready" || code.empty() || code == "ok") {
    SelfTestVerdict v = localVerdict(check, tunnel_rules);
    v.state = state;
    return v;
  }
  return {"blocked", code, state, reasonText(code, check)};
}

void printSelfTest(const api::Client& client, const State& st) {
  // The 45 seconds are shared by the address lookup, the heartbeat and the self-test, not granted
  // to each.
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(45));
  SelfTestVerdict v = selfTestNow(ctx, client, st);
  fmt::print(stdout, "Self-test: {}\n", v.text);
  std::fflush(stdout);
}

// A true result promises only that the interface listens; link and rules may still be missing if
// the limit ran out.
bool waitListening(std::chrono::seconds limit) {
  auto& clock = *GetHooks().clock;
  const auto deadline = clock.Monotonic() + limit;
  SysProbe probes;
  bool listening = false;
  for (;;) {
    // Once seen, listening is remembered, and later rounds ask just for the link and the rules.
    if (!listening) {
      auto dump = probes.wgDump();
      listening = dump && parseWgDump(*dump).listenPort > 0;
    }
    // The interface listens before its link is up and its rules are in: a self-test
    // right then would find the tunnel half set up.
    if (listening && probes.linkUp() && probes.tunnelRules()) return true;
    // Checked after the probes, so a limit of zero still gets one full look.
    if (clock.Monotonic() >= deadline) return listening;
    clock.Sleep(Context::Background(), std::chrono::seconds(1));
  }
}

}  // namespace quarn::node
