/*
 * Drives the home node calls through a real client against a fake service, then checks both sides:
 * the request the fake recorded and the result or error the client decoded. The fixture builds a
 * fresh fake with one known node for each test, so revoking that node or setting a reply does not
 * leak into the next test. The record tests skip the service and compare encoder and decoder
 * results directly.
 */
#include "api/node.hpp"

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api/context_test.hpp"
#include "api/hooks.hpp"
#include "core/hooks.hpp"
#include "core/json.hpp"
#include "fakes/service/fake_service.hpp"

namespace quarn::api {
namespace {

using fakes::FakeService;

// Whole texts are compared, so key order and left-out keys matter as much as the values.
std::string Text(const core::Json& j) { return core::DumpJson(j, false); }

class ApiNode : public ::testing::Test {
 protected:
  // Calls that present this id with this secret are accepted; the tests below vary one or the
  // other to be refused.
  ApiNode() { svc_.AddNode("node-7", "s3cret-7"); }
  // The second argument is empty because node calls identify themselves by the node secret. The
  // order and pairing-code calls further down pass "tok" there instead.
  Client C() const { return New(svc_.BaseUrl(), ""); }
  FakeService svc_;
  // Gives an empty device id during the test, so what is sent does not vary with the host.
  Override<std::function<std::string()>> device_{hooks().device_id, [] { return ""; }};
};

TEST_F(ApiNode, HeartbeatCarriesOnlyTheSecretHeader) {
  auto r = C().HomeNodeHeartbeat(Ctx(), "node-7", core::Secret("s3cret-7"), {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, "active");
  auto rec = svc_.Last("POST", "vpn/home-nodes/node-7/heartbeat");
  // The record is dereferenced below, so the test has to stop here if no such request arrived.
  ASSERT_TRUE(rec);
  // A default request has no optional key to write, and the body is then an empty object, not
  // empty text.
  EXPECT_EQ(rec->body, "{}");
  // A missing header would slip through the loop unnoticed. The flag turns true only when
  // X-Node-Secret was seen with the exact secret.
  bool named = false;
  for (const auto& [k, v] : rec->headers) {
    EXPECT_NE(k, "Authorization");
    if (k == "X-Node-Secret") named = v == "s3cret-7";
  }
  EXPECT_TRUE(named);
}

// A wrong secret must read as unauthorized and a revoked node as forbidden, so a caller can tell
// the two apart without parsing the message.
TEST_F(ApiNode, RevocationIsTheStatusNotTheText) {
  auto wrong = C().HomeNodeHeartbeat(Ctx(), "node-7", core::Secret("guess"), {});
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(IsForbidden(wrong.error()));
  EXPECT_TRUE(IsUnauthorized(wrong.error()));

  svc_.RevokeNode("node-7");
  auto refused = C().HomeNodeHeartbeat(Ctx(), "node-7", core::Secret("s3cret-7"), {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsForbidden(refused.error()));
  // The text is built from the method, the path and the status, and does not contain the secret.
  EXPECT_EQ(refused.error().Text(), "api POST vpn/home-nodes/node-7/heartbeat: 403");
  auto test = C().HomeNodeSelfTest(Ctx(), "node-7", core::Secret("s3cret-7"), std::nullopt);
  ASSERT_FALSE(test);
  EXPECT_TRUE(IsForbidden(test.error()));
}

TEST_F(ApiNode, NodeIdsThatWouldChangeThePathAreRefused) {
  // Covers separators, dot runs, white space, control characters, query and fragment marks and a
  // percent escape. The bytes c2 85 are U+0085 in UTF-8, a control character outside ASCII.
  const char* bad[] = {"",     "a/b",   "..",        "a..b", "a b", "a\tb",
                       "a\nb", "a\x7f", "a\xc2\x85", "a?b",  "a#b", "a%2Fb"};
  for (const char* id : bad) {
    auto r = C().HomeNodeHeartbeat(Ctx(), id, core::Secret("s3cret-7"), {});
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().Text().starts_with("api: invalid node id")) << r.error().Text();
    EXPECT_FALSE(C().HomeNodeSelfTest(Ctx(), id, core::Secret("x"), std::nullopt)) << id;
  }
  // The refusal has to happen before anything is sent; one recorded request would mean a bad id
  // had reached a URL.
  EXPECT_TRUE(svc_.Requests().empty());
  EXPECT_TRUE(CheckNodeID("6650a1f0c2e4b7d9e3a1b2c4"));
  // A single dot inside an id stays legal. Only the double dot in the list above is refused, so
  // the check cannot ban dots outright.
  EXPECT_TRUE(CheckNodeID("node-7.home_1"));
}

TEST_F(ApiNode, RegisterSendsTheRecordAndKeepsTheSecret) {
  svc_.AddPairingCode("PAIR-1");
  HomeNodeRegisterRequest req;
  req.PairingCode = "PAIR-1";
  req.PublicKey = "pub=";
  req.Platform = "linux";
  auto r = C().RegisterHomeNode(Ctx(), req);
  ASSERT_TRUE(r) << r.error().Text();
  auto node = svc_.Node(r->NodeID);
  ASSERT_TRUE(node);
  // The test cannot know the secret beforehand, so the copy held by the fake is the reference.
  EXPECT_EQ(r->NodeSecret.Reveal(), node->secret);
  EXPECT_EQ(r->Status, "pending");
  // Hostname and Name are still empty here, so their keys are absent; once set below, they follow
  // platform.
  EXPECT_EQ(svc_.Last("POST", "vpn/home-nodes/register")->body,
            R"({"pairingCode":"PAIR-1","publicKey":"pub=","platform":"linux"})");
  req.Hostname = "box";
  req.Name = "My Home";
  EXPECT_EQ(Text(ToJson(req)),
            R"({"pairingCode":"PAIR-1","publicKey":"pub=","platform":"linux","hostname":"box",)"
            R"("name":"My Home"})");
  // The code is spent.
  auto again = C().RegisterHomeNode(Ctx(), req);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsNotFound(again.error()));
}

TEST_F(ApiNode, HeartbeatAnswerIsRead) {
  svc_.SetHeartbeatData("node-7", core::Json::parse(R"({
    "status":"active","lanAccessEnabled":true,
    "clientPeers":[{"publicKey":"k1","deviceName":"Phone","address":"10.99.77.5"},
                   {"publicKey":"k2","deviceName":"Laptop","address6":"fd99:77::9"}],
    "probePeer":{"publicKey":"pp"},"nextHeartbeatSec":5,"wantSelfTest":true,"peersHash":"h",
    "diagnosis":{"state":"degraded","reason":"udp_blocked"},
    "reach":{"mode":"relay","port":51820,"relays":[{"id":"r1","host":"203.0.113.1",
             "boxPort":7000,"x25519Pub":"x"}],"ticket":" t ","ticketExp":"later"}})"));
  auto r = C().HomeNodeHeartbeat(Ctx(), "node-7", core::Secret("s3cret-7"), {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->LanAccessEnabled);
  ASSERT_EQ(r->ClientPeers.size(), 2u);
  // The second peer came without "address", so that field stays empty while "address6" is filled.
  EXPECT_EQ(r->ClientPeers[1], (HomeNodeClientPeer{"k2", "Laptop", "", "fd99:77::9"}));
  EXPECT_EQ(r->ProbePeer->PublicKey, "pp");
  EXPECT_EQ(r->NextHeartbeatSec, 5);
  EXPECT_TRUE(r->WantSelfTest);
  // The answer holds both state "degraded" and reason "udp_blocked"; Code() gives the reason.
  EXPECT_EQ(r->Diagnosis->Code(), "udp_blocked");
  ASSERT_EQ(r->Reach->Relays.size(), 1u);
  EXPECT_EQ(r->Reach->Relays[0].BoxPort, 7000);
  // The ticket must come through untouched, including the spaces around it.
  EXPECT_EQ(r->Reach->Ticket, " t ");

  // A fraction in a whole-number field refuses the entire answer; it is not cut down to 1.
  svc_.SetHeartbeatData("node-7", core::Json::parse(R"({"nextHeartbeatSec":1.5})"));
  EXPECT_FALSE(C().HomeNodeHeartbeat(Ctx(), "node-7", core::Secret("s3cret-7"), {}));
}

TEST(ApiNodeRecords, OptionalKeysAreLeftOut) {
  HomeNodeSelfCheck bare;
  // The time and the three flags are written even at their defaults, so a bare check still has
  // four keys.
  EXPECT_EQ(Text(ToJson(bare)),
            R"({"at":"","listening":false,"behindVpn":false,"probePeerInstalled":false})");
  HomeNodeSelfCheck full = bare;
  full.At = "2026-12-15T10:00:00Z";
  full.ListenPort = 51820;
  full.Firewall = HomeNodeFirewall{};
  full.Firewall->Kind = "none";
  full.Firewall->Allowed = true;
  full.IPv6 = HomeNodeIPv6{};
  // Setting the optional decides whether the key appears, not what is inside it: an empty record
  // is written as "tools":{}.
  full.Tools = HomeNodeTools{};
  full.Peers = {{"k", 0, 0}};
  full.ClockSkewSec = 0;  // known and zero: still written
  full.NAT = HomeNodeNAT{};
  full.Relay = HomeNodeRelayStatus{};
  EXPECT_EQ(
      Text(ToJson(full)),
      R"({"at":"2026-12-15T10:00:00Z","listening":false,"listenPort":51820,)"
      R"("firewall":{"kind":"none","enabled":false,"allowed":true},"behindVpn":false,)"
      R"("ipv6":{"available":false,"active":false},"tools":{},)"
      R"("peers":[{"publicKey":"k","latestHandshake":0,"rxBytes":0}],)"
      R"("probePeerInstalled":false,"clockSkewSec":0,"nat":{"upnp":false,"upnpMapped":false},)"
      R"("relay":{"registered":false}})");
  EXPECT_EQ(Text(SelfTestBody(std::nullopt)), "{}");
  HomeNodeHeartbeatRequest hb;
  hb.Fingerprint = HomeNodeFingerprint{};
  hb.RelayKey = "rk";
  EXPECT_EQ(Text(ToJson(hb)), R"({"fingerprint":{},"relayKey":"rk"})");
}

TEST(ApiNodeRecords, DecodeSelfTest) {
  struct Case {
    const char* raw;
    const char* result;  // nullptr: an error
    const char* state;
    const char* code;
  };
  // The inputs are bare answers without the envelope. A state or reason at the top level ends up
  // in Diagnosis too: {"state":"offline"} gives State "offline" and an empty code.
  const Case cases[] = {
      {R"({"result":"reachable","probeEnabled":true})", "reachable", "", ""},
      {R"({"result":"","diagnosis":{"state":"ok"}})", "", "ok", ""},
      {R"({"state":"offline"})", "", "offline", ""},
      {R"({"reason":"no_heartbeat"})", "", "", "no_heartbeat"},
      {"{}", nullptr, "", ""},
      {"", nullptr, "", ""},
      {R"({"result":7})", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = decodeSelfTest(c.raw);
    // A null result means an error and differs from "". The second case has an empty result but
    // still succeeds, because it carries a diagnosis.
    if (c.result == nullptr) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Result, c.result);
    EXPECT_EQ(r->Diagnosis ? r->Diagnosis->State : "", c.state);
    EXPECT_EQ(r->Diagnosis ? r->Diagnosis->Code() : "", c.code);
  }
  EXPECT_EQ(decodeSelfTest("{}").error().Text(), "self-test: empty answer");
}

TEST_F(ApiNode, SelfTestAndOrders) {
  HomeNodeSelfCheck check;
  check.At = "t";
  auto r = C().HomeNodeSelfTest(Ctx(), "node-7", core::Secret("s3cret-7"), check);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Result, "ok");
  EXPECT_EQ(svc_.Last("POST", "vpn/home-nodes/node-7/self-test")->body,
            R"({"selfCheck":{"at":"t","listening":false,"behindVpn":false,)"
            R"("probePeerInstalled":false}})");
  // Success without data has to be an error, or the caller would take an empty result for a real
  // answer.
  svc_.Reply("POST", "vpn/home-nodes/node-7/self-test", 200, R"({"success":true})");
  auto no_data = C().HomeNodeSelfTest(Ctx(), "node-7", core::Secret("s3cret-7"), std::nullopt);
  ASSERT_FALSE(no_data);
  // Nesting far past what any walk of the value could take is refused as it is read.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  // The first body nests directly under data, the second under a known key and with text after the
  // end. Both must report the depth, not a wrong type or the trailing text.
  for (const std::string& body : {R"({"success":true,"data":)" + deep + "}",
                                  R"({"success":true,"data":{"result":)" + deep + "}} trailing"}) {
    svc_.Reply("POST", "vpn/home-nodes/node-7/self-test", 200, body);
    auto too_deep = C().HomeNodeSelfTest(Ctx(), "node-7", core::Secret("s3cret-7"), std::nullopt);
    ASSERT_FALSE(too_deep);
    EXPECT_TRUE(too_deep.error().Is(core::kJsonTooDeep)) << too_deep.error().Text();
  }
  svc_.Reply("POST", "vpn/home-nodes/node-7/self-test", 404, "{}");
  auto missing = C().HomeNodeSelfTest(Ctx(), "node-7", core::Secret("s3cret-7"), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));

  svc_.Reply("GET", "vpn/orders/my", 200,
             R"([{"_id":"o1","status":"awaiting_node_pairing","productSnapshot":{"name":"Home"}},)"
             R"({"_id":"o2","status":"active"}])");
  auto orders = New(svc_.BaseUrl(), "tok").MyOrders(Ctx());
  ASSERT_TRUE(orders) << orders.error().Text();
  ASSERT_EQ(orders->size(), 2u);
  EXPECT_EQ((*orders)[0].ProductSnapshot->Name, "Home");
  EXPECT_FALSE((*orders)[1].ProductSnapshot);
  // Orders arrive as a bare array, so the same list inside an envelope is refused.
  svc_.Reply("GET", "vpn/orders/my", 200, R"({"success":true,"data":[]})");
  EXPECT_FALSE(New(svc_.BaseUrl(), "tok").MyOrders(Ctx()));

  svc_.ReplyData("POST", "vpn/home-nodes/pairing-code",
                 core::Json{{"code", "PAIR-9"}, {"expiresAt", "soon"}});
  auto code = New(svc_.BaseUrl(), "tok").CreateHomePairingCode(Ctx(), "o1");
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(code->Code, "PAIR-9");
  EXPECT_EQ(svc_.Last("POST", "vpn/home-nodes/pairing-code")->body, R"({"orderId":"o1"})");
}

}  // namespace
}  // namespace quarn::api
