/*
 * Checks the pure path helpers on literal strings, and a real Client's home, box and release calls
 * against a FakeService whose home routes FakeHomes answers. The ApiHome fixture seeds an owned
 * home, n1, and a shared one, m7. Its tests call the client, then look at the decoded answer, at
 * what the fake now holds and at the request the service recorded. Replies set with Reply or
 * ReplyError give the answers that the seeded state would not. The release table builds its own
 * service for each case and compares both the outcome and the ordered list of calls.
 */
#include "api/home.hpp"

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api/context_test.hpp"
#include "api/hooks.hpp"
#include "core/hooks.hpp"
#include "core/json.hpp"
#include "fakes/service/home_routes.hpp"

namespace quarn::api {
namespace {

using fakes::FakeHomes;
using fakes::FakeService;

// A standard base64 key whose bytes need "+" and "/".
const std::string kKey = "+/+/" + std::string(39, 'A') + "=";
// URL-safe base64 of the same bytes: "+" becomes "-", "/" becomes "_" and the closing "=" goes, so
// 44 characters become 43.
const std::string kKeyID = "-_-_" + std::string(39, 'A');
// The release cases that use this key do not add it as a peer, so their lookup fails.
const std::string kOther = "BBBB" + std::string(39, 'A') + "=";

// Keeps the error and lets the value go, so calls with different result types fit in one list of
// Status.
template <class T>
Status Drop(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

TEST(HomeHelpers, PeerKeyID) {
  EXPECT_EQ(PeerKeyID(kKey), kKeyID);
  // Blanks, tabs and newlines around a key are trimmed before it is read as base64.
  EXPECT_EQ(PeerKeyID(" \t" + kKey + "\n"), kKeyID);
  // The fallback escapes the key untrimmed: the blanks at both ends come out as "%20".
  EXPECT_EQ(PeerKeyID(" not base64/key "), "%20not%20base64%2Fkey%20");
  // Padding is required, as keys are written; "+" may stand in a path segment.
  EXPECT_EQ(PeerKeyID(kKey.substr(0, 43)), "+%2F+%2F" + std::string(39, 'A'));
}

TEST(HomeHelpers, ValidPathID) {
  // "~", ":" and "@" need no escaping inside a path segment, so ids may hold them.
  for (const char* ok : {"n1", "6650f2a9c1d2e3f4a5b6c7d8", "home_1-a.b~c", "a:b@c"}) {
    EXPECT_TRUE(ValidPathID(ok)) << ok;
  }
  // The list holds std::string because one entry has a NUL inside; read as a plain C string,
  // "a\0b" would end after "a" and pass as valid. "a..b" shows that two dots are refused anywhere
  // in the id, not just as a whole segment.
  for (const std::string& bad :
       std::vector<std::string>{"", "a/b", "..", "a..b", "a b", "a\tb", std::string("a\0b", 3),
                                "a\x7f", "a?b", "a#b", "a%2Fb", "caf\xc3\xa9"}) {
    EXPECT_FALSE(ValidPathID(bad)) << bad;
  }
}

// The state lives in the fake service, not in a client, so each test gets its own fresh pair of
// homes.
class ApiHome : public ::testing::Test {
 protected:
  ApiHome() {
    svc_.AddAccount("ann@example.com", "tok-ann");
    // No role is given here; the tests expect such a home to be listed as "owner".
    homes_.AddHome({.node_id = "n1", .name = "Flat"});
    homes_.AddHome({.node_id = "m7", .name = "Parents", .role = "member"});
  }
  // A new client on each call, so one step cannot lean on what an earlier client object held.
  Client C() const { return New(svc_.BaseUrl(), "tok-ann"); }
  // The last recorded body for a path under the API base. "(none)" makes a request that was not
  // sent show up as a plain mismatch instead of a read through an empty result.
  std::string Body(const std::string& method, const std::string& path) const {
    auto r = svc_.Last(method, path);
    return r ? r->body : "(none)";
  }

  FakeService svc_;
  // Built on svc_, so it must stay declared after it: members are constructed in this order and
  // destroyed in reverse.
  FakeHomes homes_{svc_};
  // Fixes the device id, so that requests do not depend on the id stored by the session.
  Override<std::function<std::string()>> device_{hooks().device_id, [] { return "dev-9"; }};
};

TEST_F(ApiHome, JoinAHomeAndFollowItsDiagnosis) {
  auto avail = C().HomeAvailability(Ctx());
  ASSERT_TRUE(avail) << avail.error().Text();
  ASSERT_EQ(avail->size(), 2u);
  // m7 comes first although n1 was added first; the index [1] used after enrolment relies on this
  // order.
  EXPECT_EQ((*avail)[0], (HomeAvailability{"m7", "Parents", "member", "active", false}));
  EXPECT_EQ((*avail)[1], (HomeAvailability{"n1", "Flat", "owner", "active", false}));

  auto joined = C().EnrollHome(Ctx(), "n1", "desk");
  ASSERT_TRUE(joined) << joined.error().Text();
  // Bodies are compared as text, so the order of the keys is checked along with their values.
  EXPECT_EQ(Body("POST", "vpn/home-nodes/enroll"), R"({"nodeId":"n1","deviceName":"desk"})");
  EXPECT_TRUE(joined->Config.starts_with("[Interface]\nPrivateKey = "));
  EXPECT_EQ(joined->Address, "10.99.77.2/32");
  EXPECT_EQ(joined->NodeName, "Flat");
  EXPECT_TRUE((*C().HomeAvailability(Ctx()))[1].Enrolled);

  // EnrollHome is given no key and its result has no field for the public one, so the test asks
  // the fake which key it received.
  const std::string key = homes_.LastEnrolledKey();
  auto diag = C().HomeDiagnosis(Ctx(), key, false);
  ASSERT_TRUE(diag) << diag.error().Text();
  EXPECT_EQ(diag->NodeID, "n1");
  EXPECT_EQ(diag->Role, "owner");
  ASSERT_TRUE(diag->Diagnosis);
  // Right after enrolment the answer does hold a diagnosis object, but an empty one.
  EXPECT_TRUE(diag->Diagnosis->SaysNothing());
  // Requests() records the whole path with "/api/" and the query, while Last() takes the path
  // below the API base.
  const std::string path = "/api/vpn/home-nodes/by-peer/" + PeerKeyID(key) + "/diagnosis";
  EXPECT_EQ(svc_.Requests().back().path, path);
  ASSERT_TRUE(C().HomeDiagnosis(Ctx(), key, true));
  EXPECT_EQ(svc_.Requests().back().path, path + "?refresh=1");
  EXPECT_EQ(svc_.Requests().back().Header("Authorization"), "Bearer tok-ann");

  // "since" is text, so the number 7 fails the whole call; the other, well-formed fields are not
  // handed back without it.
  homes_.SetDiagnosis(key, {{"state", "attention"}, {"reasonCode", "cgnat"}, {"since", 7}});
  EXPECT_FALSE(C().HomeDiagnosis(Ctx(), key, false));  // a field of the wrong type
  homes_.SetDiagnosis(key, {{"state", "attention"}, {"reasonCode", "cgnat"}});
  // The endpoint is empty here, and the body then has no "endpoint" key; the second call passes
  // one and the key comes last.
  auto failed = C().HomeConnectFailed(Ctx(), key, "wifi", "", "0.3.23");
  ASSERT_TRUE(failed) << failed.error().Text();
  EXPECT_EQ(failed->Diagnosis->ReasonCode, "cgnat");
  const std::string by_peer = "vpn/home-nodes/by-peer/" + PeerKeyID(key);
  EXPECT_EQ(Body("POST", by_peer + "/connect-failed"),
            R"({"platform":"linux","network":"wifi","appVersion":"0.3.23"})");
  ASSERT_TRUE(C().HomeConnectFailed(Ctx(), key, "ethernet", "home-1.example.net:51820", "1.0"));
  EXPECT_EQ(Body("POST", by_peer + "/connect-failed"),
            R"({"platform":"linux","network":"ethernet","appVersion":"1.0",)"
            R"("endpoint":"home-1.example.net:51820"})");

  // With no applied endpoint the body is still an object, "{}", not an empty text.
  auto ep = C().HomeEndpoint(Ctx(), key, "");
  ASSERT_TRUE(ep) << ep.error().Text();
  EXPECT_EQ(Body("POST", by_peer + "/endpoint"), "{}");
  EXPECT_EQ(ep->NodeID, "n1");
  EXPECT_EQ(ep->Endpoint, "home-1.example.net:51820");
  EXPECT_EQ(ep->MTU, 1380);
  ASSERT_TRUE(C().HomeEndpoint(Ctx(), key, "203.0.113.4:51820"));
  EXPECT_EQ(Body("POST", by_peer + "/endpoint"), R"({"applied":"203.0.113.4:51820"})");

  // The node lost the device: the code tells it from a service without diagnosis.
  ASSERT_TRUE(C().RemoveHomePeer(Ctx(), "n1", key));
  EXPECT_EQ(Body("DELETE", "vpn/home-nodes/n1/peers"), R"({"publicKey":")" + key + "\"}");
  auto gone = C().HomeDiagnosis(Ctx(), key, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(NotFoundCode(gone.error()), "error.home_node.not_available");
  // This key was not enrolled at all, and the error then carries no code, unlike that of the
  // removed device above.
  auto unknown = C().HomeDiagnosis(Ctx(), kOther, false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(NotFoundCode(unknown.error()), "");
}

TEST_F(ApiHome, NodeChangesAndUnenrolment) {
  ASSERT_TRUE(C().ApproveHomeNetwork(Ctx(), "n1"));
  EXPECT_TRUE(homes_.Approved("n1"));
  // Approval is sent with no body at all, not with "{}".
  EXPECT_EQ(svc_.Last("POST", "vpn/home-nodes/n1/approve-network")->body, "");

  // The account is only a member of m7, so the service refuses with 403. The error text names the
  // method, the path and the status.
  auto member = C().RevokeHomeNode(Ctx(), "m7");
  ASSERT_FALSE(member);
  EXPECT_EQ(StatusOf(member.error()), 403);
  EXPECT_EQ(member.error().Text(), "api POST vpn/home-nodes/m7/revoke: 403");
  homes_.AddPeer("n1", kKey);
  ASSERT_TRUE(C().RevokeHomeNode(Ctx(), "n1"));
  EXPECT_TRUE(homes_.Revoked("n1"));
  // Revoking keeps the key known to the service: the lookup still succeeds, and the reason code is
  // what tells that the home is gone. ReleaseHomeDevice depends on this to stop after its lookup.
  EXPECT_EQ(C().HomePeerByKey(Ctx(), kKey), (HomePeerInfo{"n1", "owner", "revoked"}));

  homes_.AddPeer("m7", kOther);
  ASSERT_TRUE(C().UnenrollHome(Ctx(), "m7", kOther));
  EXPECT_EQ(Body("DELETE", "vpn/home-nodes/enroll"),
            R"({"nodeId":"m7","publicKey":")" + kOther + "\"}");
  EXPECT_FALSE(homes_.IsPeer("m7", kOther));
  // A second unenrolment is passed on as a 404; the client does not count "already gone" as
  // success.
  EXPECT_TRUE(IsNotFound(C().UnenrollHome(Ctx(), "m7", kOther).error()));

  EXPECT_TRUE(IsUnauthorized(New(svc_.BaseUrl(), "").ApproveHomeNetwork(Ctx(), "n1").error()));
}

TEST_F(ApiHome, IdsThatCannotStandInAPathAreRefusedBeforeSending) {
  // Starts from an empty log, so the last check of the test sees just the calls made here.
  svc_.ClearRequests();
  const Client c = C();
  std::vector<std::pair<const char*, Status>> calls;
  // Put into the path as it is and resolved, this id would give "vpn/me/account/approve-network",
  // a route outside the home nodes.
  calls.emplace_back("approve", c.ApproveHomeNetwork(Ctx(), "n1/../../me/account"));
  calls.emplace_back("revoke", c.RevokeHomeNode(Ctx(), "n1?x=1"));
  calls.emplace_back("peers", c.RemoveHomePeer(Ctx(), "..", kKey));
  calls.emplace_back("accept", c.AcceptHomeBox(Ctx(), "b 1"));
  calls.emplace_back("diagnosis", Drop(c.HomeDiagnosis(Ctx(), "..", false)));
  // A key of nothing but blanks is refused with the same error as a bad id.
  calls.emplace_back("by key", Drop(c.HomePeerByKey(Ctx(), "  ")));
  for (const auto& [name, st] : calls) {
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Is(kBadPathID)) << name << ": " << st.error().Text();
    // The refusal comes from the client itself, so there is no service error to find in it.
    EXPECT_EQ(Find(st.error()), nullptr) << name;
  }
  // The id is quoted in the message, so its newline appears as the two characters "\n" and the
  // text stays on one line.
  EXPECT_EQ(c.RevokeHomeNode(Ctx(), "n1\n").error().Text(),
            R"(api revoke: node id "n1\n" is not a service id)");
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(ApiHome, Boxes) {
  // Serial number and status are not set, so the values expected below are the fake's defaults.
  homes_.AddBox({.box_id = "b1",
                 .node_id = "",
                 .setup_state = "offer",
                 .pending_offer = {{"kind", "repair"}, {"at", "2026-03-01T10:00:00Z"}}});
  homes_.AddBox({.box_id = "b2", .node_id = "n1", .setup_state = "ready", .pending_offer = {}});
  auto boxes = C().MyHomeBoxes(Ctx());
  ASSERT_TRUE(boxes) << boxes.error().Text();
  ASSERT_EQ(boxes->size(), 2u);
  EXPECT_EQ((*boxes)[0], (HomeBox{"b1", "qb-00a1-7f3e", "online",
                                  HomeBoxOffer{"repair", "2026-03-01T10:00:00Z"}, "", "offer"}));
  // A box added with an empty offer must read back as having none, not as an offer with empty
  // fields.
  EXPECT_EQ((*boxes)[1], (HomeBox{"b2", "qb-00a1-7f3e", "online", std::nullopt, "n1", "ready"}));

  ASSERT_TRUE(C().AcceptHomeBox(Ctx(), "b1"));
  EXPECT_TRUE(homes_.Accepted("b1"));
  EXPECT_EQ(svc_.Last("POST", "vpn/home-boxes/b1/accept")->body, "");
  // Accepting moves the box from "offer" to "waiting_for_box"; the new state is seen by asking for
  // the list again.
  EXPECT_EQ((*C().MyHomeBoxes(Ctx()))[0].SetupState, "waiting_for_box");

  // An accept answered without a body did not say it was taken.
  svc_.Reply("POST", "vpn/home-boxes/b1/accept", 200, "");
  EXPECT_FALSE(C().AcceptHomeBox(Ctx(), "b1"));
  // Valid JSON with status 200 is not enough either: an array has no "success" to read.
  svc_.Reply("POST", "vpn/home-boxes/b1/accept", 200, "[]");
  EXPECT_FALSE(C().AcceptHomeBox(Ctx(), "b1"));
  svc_.Reply("POST", "vpn/home-boxes/b1/accept", 200, R"({"success":true})");
  EXPECT_TRUE(C().AcceptHomeBox(Ctx(), "b1"));
  // A 404 stays an error and is not turned into an empty list of boxes.
  svc_.ReplyError("GET", "vpn/home-boxes/mine", 404, "");
  EXPECT_TRUE(IsNotFound(C().MyHomeBoxes(Ctx()).error()));
}

// ReleaseHomeDevice against the client and the fake service: the calls it makes and
// what it concludes.
TEST_F(ApiHome, ReleaseHomeDevice) {
  using enum ReleaseOutcome;
  // One run of the release: setup changes the seeded homes, then profile_node and key are passed
  // to ReleaseHomeDevice.
  struct Case {
    const char* name;
    std::function<void(FakeService&, FakeHomes&)> setup;
    std::string profile_node;
    std::string key;
    ReleaseOutcome want;
    std::vector<std::string> calls;  // method and path under the API base
  } cases[] = {
      {"owner's peer is removed",
       [](FakeService&, FakeHomes& h) { h.AddPeer("n1", kKey); },
       "",
       kKey,
       ReleasePeerRemoved,
       {"GET by-peer", "DELETE vpn/home-nodes/n1/peers"}},
      {"no key, no request", [](FakeService&, FakeHomes&) {}, "n1", "", ReleaseNothing, {}},
      {"already removed",
       [](FakeService&, FakeHomes& h) {
         // A diagnosis of "device_removed" ends the release after the lookup, since there is no
         // peer left to delete; "revoked" in the next case does the same.
         h.AddPeer("n1", kKey, {{"state", "removed"}, {"reasonCode", "device_removed"}});
       },
       "n1",
       kKey,
       ReleaseNothing,
       {"GET by-peer"}},
      {"home revoked",
       [](FakeService&, FakeHomes& h) {
         h.AddPeer("n1", kKey, {{"state", "removed"}, {"reasonCode", "revoked"}});
       },
       "n1",
       kKey,
       ReleaseNothing,
       {"GET by-peer"}},
      {"member unenrols",
       [](FakeService&, FakeHomes& h) { h.AddPeer("m7", kKey); },
       "n1",
       kKey,
       ReleaseUnenrolled,
       {"GET by-peer", "DELETE vpn/home-nodes/enroll"}},
      {"answer's node wins over the profile's",
       [](FakeService&, FakeHomes& h) { h.AddPeer("n1", kKey); },
       "m7",
       kKey,
       ReleasePeerRemoved,
       {"GET by-peer", "DELETE vpn/home-nodes/n1/peers"}},
      {"unknown role, removal 403, then unenrolment",
       [](FakeService& s, FakeHomes& h) {
         h.AddPeer("m7", kKey);
         // The lookup fails, so the role is unknown and the node comes from the profile. Removal
         // as an owner is tried first; its 403 says the account does not own m7, and unenrolment
         // as a member then succeeds because the key is a peer there.
         s.ReplyError("GET", "vpn/home-nodes/by-peer/" + kKeyID + "/diagnosis", 500, "");
         s.ReplyError("DELETE", "vpn/home-nodes/m7/peers", 403, "error.home_node.not_owner");
       },
       "m7",
       kKey,
       ReleaseUnenrolled,
       {"GET by-peer", "DELETE vpn/home-nodes/m7/peers", "DELETE vpn/home-nodes/enroll"}},
      {"unknown role, removal 404, unenrolment fails",
       [](FakeService& s, FakeHomes&) {
         // With the role unknown a 404 also leads on to unenrolment. The fake does not know
         // kOther, so that fails too and the outcome is ReleaseFailed.
         s.ReplyError("DELETE", "vpn/home-nodes/n1/peers", 404, "error.home_node.peer_not_found");
       },
       "n1",
       kOther,
       ReleaseFailed,
       {"GET by-peer", "DELETE vpn/home-nodes/n1/peers", "DELETE vpn/home-nodes/enroll"}},
      {"unknown role, removal 500",
       [](FakeService& s, FakeHomes&) {
         // A 500 tells nothing about the role, so no unenrolment follows it.
         s.ReplyError("DELETE", "vpn/home-nodes/n1/peers", 500, "");
       },
       "n1",
       kOther,
       ReleaseFailed,
       {"GET by-peer", "DELETE vpn/home-nodes/n1/peers"}},
      {"owner, removal 404",
       [](FakeService& s, FakeHomes& h) {
         // Here the lookup did answer "owner", so a 404 on removal is final and unenrolment is not
         // tried, unlike in the unknown-role case.
         h.AddPeer("n1", kKey);
         s.ReplyError("DELETE", "vpn/home-nodes/n1/peers", 404, "");
       },
       "",
       kKey,
       ReleaseFailed,
       {"GET by-peer", "DELETE vpn/home-nodes/n1/peers"}},
      {"member, unenrolment refused",
       [](FakeService& s, FakeHomes& h) {
         // For a known member the refusal is final: the owner's removal call is not tried as a
         // second way.
         h.AddPeer("m7", kKey);
         s.ReplyError("DELETE", "vpn/home-nodes/enroll", 409, "");
       },
       "",
       kKey,
       ReleaseFailed,
       {"GET by-peer", "DELETE vpn/home-nodes/enroll"}},
      {"lookup fails, no node id",
       [](FakeService&, FakeHomes&) {},
       "",
       kOther,
       ReleaseNothing,
       {"GET by-peer"}},
      {"a node id that cannot stand in a path",
       [](FakeService&, FakeHomes&) {},
       "n1/x",
       kOther,
       ReleaseFailed,
       {"GET by-peer"}},
  };
  for (const auto& c : cases) {
    // A new service for each case, so canned replies and recorded requests do not reach the next
    // one.
    FakeService svc;
    svc.AddAccount("ann@example.com", "tok-ann");
    FakeHomes homes{svc};
    homes.AddHome({.node_id = "n1"});
    homes.AddHome({.node_id = "m7", .role = "member"});
    c.setup(svc, homes);
    const Client client = New(svc.BaseUrl(), "tok-ann");
    EXPECT_EQ(ReleaseHomeDevice(Ctx(), client, c.profile_node, c.key), c.want) << c.name;
    std::vector<std::string> calls;
    for (const auto& r : svc.Requests()) {
      std::string path = r.path.substr(std::string("/api/").size());
      // The lookup path holds the key's id, so it is shortened to one word that the table can
      // spell out.
      if (path.starts_with("vpn/home-nodes/by-peer/")) path = "by-peer";
      calls.push_back(r.method + " " + path);
    }
    // The whole list is compared, so an extra, missing or reordered request fails the case even
    // when the outcome is right.
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

}  // namespace
}  // namespace quarn::api
