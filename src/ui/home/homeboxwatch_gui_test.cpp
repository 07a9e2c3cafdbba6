// The Box card and its polling under Xvfb against the fake service, on a hand-moved clock:
// the card's states, acceptance, "Not now", the fast window, the automatic add of a ready
// home and answers that arrive too late.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "config/homeenroll.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "fakes/service/home_routes.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "i18n/translator.hpp"
#include "kit/http.hpp"
#include "session/store.hpp"
#include "ui/base/deps.hpp"
#include "ui/home/homeboxcard.hpp"
#include "ui/window/connect.hpp"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;
using testkit::runUntil;
using testkit::Shown;

constexpr const char* kList = "vpn/home-boxes/mine";

// One entry of the service's list. An empty time or node leaves its key out altogether, which
// gives a Box without a pending offer or without a home.
core::Json box(const std::string& id, const std::string& state, const std::string& at = "",
               const std::string& node = "", const std::string& tail = "ab-12cd") {
  core::Json j{{"boxId", id}, {"serialTail", tail}, {"status", "online"}, {"setupState", state}};
  if (!at.empty()) j["pendingOffer"] = {{"kind", "repair"}, {"at", at}};
  if (!node.empty()) j["nodeId"] = node;
  return j;
}

class HomeBoxCard : public testkit::GuiTest {
 protected:
  // The clock and the session are in place before a window exists, because the first poll at
  // launch reads both. Without a token the watch would not start.
  HomeBoxCard() {
    GetDeps().clock = clock_;
    Service().AddAccount("ana@example.org", "token-1");
    EXPECT_TRUE(sess_->Save("token-1", "ana@example.org"));
  }

  ConnectWindow& open(const core::Json& list) {
    // The answer has to be set before the launch, since the window asks for the list on its own as
    // it opens.
    Service().ReplyData("GET", kList, list);
    ConnectWindow& w = Launch(App(), config::Config{}, sess_);
    // EXPECT and not ASSERT: a fatal check needs a function that returns void, and this one
    // returns the window.
    EXPECT_TRUE(waitPolls(w, 1));
    return w;
  }
  // Waits until `n` Box list requests were answered in all.
  bool waitPolls(ConnectWindow& w, size_t n) {
    // The count alone is not enough, as it goes up when the service gets the request; inFlight
    // falls only once the answer is back on the GTK thread.
    return runUntil([&] {
      return Service().Count("GET", kList) >= n &&
             !ConnectWindowProbe{w}.homeBoxWatch().state().inFlight;
    });
  }
  // Moves the clock, runs the poll timer and waits for its answer.
  void tick(ConnectWindow& w, std::chrono::seconds by) {
    clock_->Advance(by);
    // Counted before the timer runs, so that exactly the request it causes is waited for.
    const size_t before = Service().Count("GET", kList);
    ConnectWindowProbe{w}.fireHomeBoxTimer();
    // A failure here leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(waitPolls(w, before + 1));
  }
  std::string T(const std::string& key) const { return en_.T(key); }

  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  fakes::FakeHomes homes_{Service()};
  i18n::Translator en_ = i18n::New("en");
};

TEST_F(HomeBoxCard, AnOfferIsAcceptedFollowedAndAddedWhenReady) {
  fakes::FakeBox fb;
  fb.box_id = "box-1";
  homes_.AddBox(fb);
  fakes::FakeHome lake;
  lake.node_id = "node-1";
  lake.name = "Lake house";
  homes_.AddHome(lake);
  ConnectWindow& w = open(core::Json::array({box("box-1", "offer", "t1")}));
  ConnectWindowProbe p{w};

  ASSERT_TRUE(Shown(*p.homeBoxWatch().card()));
  // The serial tail ab-12cd is shown as 12CD between the isolate marks U+2068 and U+2069, which
  // keep its direction apart from the text around it.
  EXPECT_EQ(p.homeBoxWatch().card()->tail().get_text().raw(), "Box ending in \u206812CD\u2069");
  EXPECT_TRUE(Shown(p.homeBoxWatch().card()->body()));
  EXPECT_TRUE(Shown(p.homeBoxWatch().card()->accept()));
  EXPECT_TRUE(Shown(p.homeBoxWatch().card()->later()));
  EXPECT_FALSE(p.homeBoxWatch().card()->error().get_visible());
  EXPECT_FALSE(p.homeBoxWatch().card()->adding().get_visible());
  EXPECT_FALSE(p.homeBoxWatch().card()->late().get_visible());
  EXPECT_EQ(p.homeBoxWatch().state().timerAfter, 10s);
  testkit::Screenshot(w, "home-box-card");

  // Set before the press, because a successful acceptance asks for the list again at once.
  Service().ReplyData("GET", kList, core::Json::array({box("box-1", "waiting_for_box")}));
  testkit::Click(&p.homeBoxWatch().card()->accept());
  ASSERT_TRUE(runUntil([&] { return homes_.Accepted("box-1"); }));
  // No tick is needed for this second request: the acceptance's answer restarts the watch.
  ASSERT_TRUE(waitPolls(w, 2));
  EXPECT_TRUE(Shown(p.homeBoxWatch().card()->adding()));
  EXPECT_FALSE(p.homeBoxWatch().card()->accept().get_visible());
  EXPECT_FALSE(p.homeBoxWatch().card()->body().get_visible());
  testkit::Screenshot(w, "home-box-adding");

  // Two minutes on and still not online: the not-online text, and slower polling.
  tick(w, 121s);
  EXPECT_TRUE(Shown(p.homeBoxWatch().card()->late()));
  EXPECT_FALSE(p.homeBoxWatch().card()->adding().get_visible());
  // 121 seconds is still inside the 300-second phase that the acceptance opened, so it is the late
  // Box that slows the polling here.
  EXPECT_EQ(p.homeBoxWatch().state().timerAfter, 60s);

  Service().ReplyData("GET", kList, core::Json::array({box("box-1", "ready", "", "node-1")}));
  tick(w, 60s);
  // The list answer only starts the enrolment, a second request, so the stored home has to be
  // waited for separately.
  ASSERT_TRUE(runUntil([&] { return p.store().HasHome("node-1"); }));
  EXPECT_FALSE(p.homeBoxWatch().card()->get_visible());
  // The new home is named by the service and selected while nothing runs.
  auto added = p.store().List().back();
  EXPECT_EQ(added.Label, "Lake house");
  EXPECT_EQ(p.selectedID(), added.ID);
  EXPECT_EQ(added.HomeAccount, "ana@example.org");
  EXPECT_TRUE(Shown(*p.homeBoxWatch().readyNotice()));
  EXPECT_EQ(config::LoadHomeEnroll().AutoAdded, std::vector<std::string>{"node-1"});
  // The fast window after a Box turned ready.
  EXPECT_EQ(p.homeBoxWatch().state().timerAfter, 10s);
  testkit::Screenshot(w, "home-box-ready");
  testkit::PressGesture(*p.homeBoxWatch().readyNotice());
  EXPECT_FALSE(p.homeBoxWatch().readyNotice()->get_visible());
}

// A Box that turns ready while another profile's start still waits (here on the in-use
// check) is listed and named on the status line; the card stays on the profile that
// starts, and the start goes on with it.
TEST_F(HomeBoxCard, AHomeReadyBesideAWaitingStartLeavesTheSelection) {
  fakes::FakeHome lake;
  lake.node_id = "node-1";
  lake.name = "Lake house";
  homes_.AddHome(lake);
  const tunnels::SavedTunnel office = testkit::ImportedProfile("imp:1", "Office", "a.example.net");
  SaveProfiles({office});
  testkit::Latch check;
  // Holds the start at its in-use check until the latch opens.
  testkit::HoldInUseCheck(Service(), check);
  ConnectWindow& w = open(core::Json::array({box("box-1", "waiting_for_box")}));
  ConnectWindowProbe p{w};
  ASSERT_EQ(p.selectedID(), office.ID);
  testkit::Click(p.connect());
  // The start must really be waiting before the Box turns ready, or the test would miss the
  // overlap it is about.
  ASSERT_TRUE(runUntil([&] { return check.Arrived() == 1; }));

  Service().ReplyData("GET", kList, core::Json::array({box("box-1", "ready", "", "node-1")}));
  tick(w, 60s);
  ASSERT_TRUE(runUntil([&] { return p.store().HasHome("node-1"); }));
  // The checks below are about things that must not change, so work still queued gets its turn
  // first.
  testkit::drainMainLoop();
  EXPECT_EQ(p.selectedID(), office.ID);
  EXPECT_EQ(p.store().LastSelected(), office.ID);
  EXPECT_EQ(p.serverCard()->label().get_text().raw(), "Office");
  EXPECT_NE(p.status()->get_text().raw().find("Lake house"), std::string::npos)
      << p.status()->get_text().raw();
  // Lets the held start go on; it must connect with the office profile's text, not with that of
  // the home that arrived meanwhile.
  check.Open();
  std::shared_ptr<testkit::FakeEngine> engine = Engines().back();
  ASSERT_TRUE(runUntil([&] { return engine->ConnectCalls().size() == 1; }));
  EXPECT_EQ(engine->ConnectCalls().back().conf, office.Conf);
}

TEST_F(HomeBoxCard, AFailedAcceptanceShowsTheErrorUntilTheOfferIsGone) {
  // Only the acceptance fails. The list keeps its offer, so the card stays up with the error on
  // it.
  Service().ReplyError("POST", "vpn/home-boxes/box-1/accept", 500, "error.internal");
  ConnectWindow& w = open(core::Json::array({box("box-1", "offer", "t1")}));
  ConnectWindowProbe p{w};
  testkit::Click(&p.homeBoxWatch().card()->accept());
  // Read straight after the press, before the failure is handled.
  EXPECT_FALSE(p.homeBoxWatch().card()->accept().get_sensitive());
  ASSERT_TRUE(runUntil([&] { return p.homeBoxWatch().card()->error().get_visible(); }));
  // The redraw after the failure frees the button, so the user can try again.
  EXPECT_TRUE(p.homeBoxWatch().card()->accept().get_sensitive());
  EXPECT_EQ(p.homeBoxWatch().state().failedID, "box-1");

  // Another Box first in the list: the error goes.
  Service().ReplyData(
      "GET", kList, core::Json::array({box("box-2", "offer", "t9"), box("box-1", "offer", "t1")}));
  tick(w, 10s);
  EXPECT_TRUE(p.homeBoxWatch().state().failedID.empty());
  EXPECT_EQ(p.homeBoxWatch().state().cardBoxID, "box-2");
  EXPECT_FALSE(p.homeBoxWatch().card()->error().get_visible());
}

TEST_F(HomeBoxCard, ALanguageSwitchRebuildsTheCardInTheStateItWasIn) {
  // The failure gives the card a state that is kept in the watch's record and not in its widgets,
  // which is what has to survive the rebuild.
  Service().ReplyError("POST", "vpn/home-boxes/box-1/accept", 500, "error.internal");
  ConnectWindow& w = open(core::Json::array({box("box-1", "offer", "t1")}));
  ConnectWindowProbe p{w};
  testkit::Click(&p.homeBoxWatch().card()->accept());
  ASSERT_TRUE(runUntil([&] { return p.homeBoxWatch().card()->error().get_visible(); }));

  w.applyLanguage("fr");
  const i18n::Translator fr = i18n::New("fr");
  // Fetched after the switch, since the rebuild replaces the card the watch points to.
  auto& card = *p.homeBoxWatch().card();
  ASSERT_TRUE(Shown(card));
  EXPECT_EQ(card.tail().get_text().raw(),
            fillPlaceholder(fr.T("home.box.tail"), "\u206812CD\u2069"));
  EXPECT_EQ(card.error().get_text().raw(), fr.T("home.box.failed"));
  EXPECT_TRUE(Shown(card.error()));
  EXPECT_TRUE(Shown(card.body()));
  EXPECT_EQ(card.accept().get_label().raw(), fr.T("home.box.offer.accept"));
  // The new card starts out with a free button, and the redraw from the record does not make it
  // wait.
  EXPECT_TRUE(card.accept().get_sensitive());
  EXPECT_FALSE(card.adding().get_visible());

  // The rebuilt card's presses still reach the watch.
  testkit::Click(&card.later());
  EXPECT_FALSE(card.get_visible());
  EXPECT_EQ(config::LoadHomeEnroll().DismissedOffers.at("box-1"), "t1");
}

TEST_F(HomeBoxCard, NotNowHoldsUntilTheOfferTimeChangesAndOldDismissalsArePruned) {
  // A stale dismissal of a Box the service no longer lists.
  config::HomeEnrollState{}.SetDismissedOffers({{"gone", "t0"}});
  ConnectWindow& w = open(core::Json::array({box("box-1", "offer", "t1")}));
  ConnectWindowProbe p{w};
  EXPECT_EQ(config::LoadHomeEnroll().DismissedOffers.count("gone"), 0u);

  testkit::Click(&p.homeBoxWatch().card()->later());
  EXPECT_FALSE(p.homeBoxWatch().card()->get_visible());
  EXPECT_EQ(config::LoadHomeEnroll().DismissedOffers.at("box-1"), "t1");
  // Only a dismissed offer is left: nothing to watch, no timer.
  EXPECT_FALSE(homeBoxNextPoll(p.homeBoxWatch().state(), config::LoadHomeEnroll().DismissedOffers,
                               clock_->Monotonic())
                   .has_value());

  // With no timer left there is nothing for tick to fire, so the watch is started by hand, which
  // asks at once.
  ConnectWindowProbe{w}.homeBoxWatch().startHomeBoxWatch();
  ASSERT_TRUE(waitPolls(w, 2));
  // The service still reports t1, the time that was dismissed, so the offer stays hidden.
  EXPECT_FALSE(p.homeBoxWatch().card()->get_visible());
  EXPECT_FALSE(p.homeBoxWatch().pollPending());

  // The same Box with a new offer time: t2 does not match the stored t1, so the card comes back.
  Service().ReplyData("GET", kList, core::Json::array({box("box-1", "offer", "t2")}));
  ConnectWindowProbe{w}.homeBoxWatch().startHomeBoxWatch();
  ASSERT_TRUE(waitPolls(w, 3));
  EXPECT_TRUE(Shown(*p.homeBoxWatch().card()));
  // The dismissal of t1 no longer fits an offer in the list and is pruned as well.
  EXPECT_TRUE(config::LoadHomeEnroll().DismissedOffers.empty());
}

TEST_F(HomeBoxCard, PollingSpeedFollowsTheFastPhaseAndTheFastWindow) {
  auto home = testkit::ImportedProfile("h1", "Home");
  // The home is already on the device, so the ready Box below changes the polling speed without
  // starting an enrolment.
  home.HomeNodeID = "node-1";
  SaveProfiles({home});
  ConnectWindow& w = open(core::Json::array({box("box-1", "waiting_for_box")}));
  ConnectWindowProbe p{w};
  EXPECT_EQ(p.homeBoxWatch().state().timerAfter, 10s);
  tick(w, 301s);  // past the fast phase
  EXPECT_EQ(p.homeBoxWatch().state().timerAfter, 60s);

  // Set up and ready (its home already on the device): a 90-s fast window.
  Service().ReplyData("GET", kList, core::Json::array({box("box-1", "ready", "", "node-1")}));
  // Now 361 seconds after opening, so the 90-second window runs until 451.
  tick(w, 60s);
  EXPECT_EQ(p.homeBoxWatch().state().timerAfter, 10s);
  // At 441 seconds the window is still open.
  tick(w, 80s);
  EXPECT_EQ(p.homeBoxWatch().state().timerAfter, 10s);
  // At 452 seconds it has closed, and a ready Box alone does not keep the watch going.
  tick(w, 11s);  // the window is over and nothing is left to watch
  EXPECT_FALSE(p.homeBoxWatch().pollPending());
  // homesOnDevice kept node-1 out of the homes to add throughout.
  EXPECT_EQ(Service().Count("POST", "vpn/home-nodes/enroll"), 0u);
}

TEST_F(HomeBoxCard, ReadyHomesTheUserDecidedOnAreNotAddedAndAFailedAddWaits) {
  // Declined, removed and enrolled are three separate records, and each one alone has to keep its
  // node from being added.
  config::HomeEnrollState{}.MarkDeclined("node-d");
  config::HomeEnrollState{}.MarkRemoved("node-r");
  config::HomeEnrollState{}.MarkEnrolled("node-e");
  // node-x is not a home of the account: its enrolment fails.
  core::LogCapture log;
  ConnectWindow& w =
      open(core::Json::array({box("b1", "ready", "", "node-d"), box("b2", "ready", "", "node-r"),
                              box("b3", "ready", "", "node-e"), box("b4", "ready", "", "node-x")}));
  ConnectWindowProbe p{w};
  // The log line is the sign that the failed answer was handled; a failed automatic add shows
  // nothing on the card.
  ASSERT_TRUE(runUntil([&] { return log.Contains("automatic add of a ready box failed"); }));
  auto enrolls = Service().RequestsTo("POST", "vpn/home-nodes/enroll");
  // Four Boxes are ready, but only the one without a stored decision leads to a request.
  ASSERT_EQ(enrolls.size(), 1u);
  EXPECT_NE(enrolls[0].body.find("node-x"), std::string::npos);

  // Ten seconds after the failure the list names node-x again, yet the attempt is still held back.
  tick(w, 10s);
  testkit::drainMainLoop();
  EXPECT_EQ(Service().Count("POST", "vpn/home-nodes/enroll"), 1u);
  // Together 310 seconds after the failure, which is past the hold, so the next list answer tries
  // again.
  clock_->Advance(300s);
  ConnectWindowProbe{w}.homeBoxWatch().startHomeBoxWatch();
  ASSERT_TRUE(runUntil([&] { return Service().Count("POST", "vpn/home-nodes/enroll") == 2; }));
  EXPECT_TRUE(p.store().List().empty());
}

// A ready home whose text the profile store refuses (a script hook, which awg-quick
// would run as root) is reported, not marked joined, and tried again on a later poll.
TEST_F(HomeBoxCard, ARefusedHomeTextIsNotMarkedJoinedAndIsOfferedAgain) {
  core::LogCapture log;
  Service().Handle(
      "POST", "vpn/home-nodes/enroll", [](const httplib::Request&, httplib::Response& res) {
        // The service itself reports success. The refusal comes from the profile store, on the
        // PostUp line, so this covers the path after a good answer.
        testkit::FixedAnswer(
            200,
            R"({"success":true,"data":{"config":"[Interface]\nPostUp = id\n","nodeName":"X"}})",
            "application/json")(httplib::Request{}, res);
      });
  ConnectWindow& w = open(core::Json::array({box("b1", "ready", "", "node-1")}));
  ConnectWindowProbe p{w};
  ASSERT_TRUE(runUntil([&] { return log.Contains("automatic add of a ready box failed"); }));
  EXPECT_TRUE(p.store().List().empty());
  // Marking comes after the store has accepted the text. Were it done earlier, the home would
  // count as joined and not be tried again.
  EXPECT_TRUE(config::LoadHomeEnroll().Enrolled.empty());
  EXPECT_TRUE(config::LoadHomeEnroll().AutoAdded.empty());
  EXPECT_FALSE(p.homeBoxWatch().readyNotice()->get_visible());
  // Moves past the hold on a failed attempt; the new start then asks for the list, which still
  // names the home.
  clock_->Advance(300s);
  ConnectWindowProbe{w}.homeBoxWatch().startHomeBoxWatch();
  ASSERT_TRUE(runUntil([&] { return Service().Count("POST", "vpn/home-nodes/enroll") == 2; }));
}

TEST_F(HomeBoxCard, AnswersAfterSignOutAreDropped) {
  fakes::FakeHome h;
  h.node_id = "node-1";
  homes_.AddHome(h);
  auto gate = std::make_shared<testkit::Gate>();
  core::LogCapture log;
  Service().Handle(
      "POST", "vpn/home-nodes/enroll", [gate](const httplib::Request&, httplib::Response& res) {
        // Keeps the answer back until the gate opens, with a limit so that a failing test does not
        // hang the service thread.
        gate->Wait(10s);
        testkit::FixedAnswer(200,
                             R"({"success":true,"data":{"config":"[Interface]\n","nodeName":"X"}})",
                             "application/json")(httplib::Request{}, res);
      });
  ConnectWindow& w = open(core::Json::array({box("b1", "ready", "", "node-1")}));
  ConnectWindowProbe p{w};
  // The request must have reached the service before the sign-out, so that its answer is the late
  // one.
  ASSERT_TRUE(runUntil([&] { return Service().Count("POST", "vpn/home-nodes/enroll") == 1; }));
  // The token is now empty and no longer matches the one the round was started with.
  ASSERT_TRUE(sess_->Clear());
  gate->Open();
  // Shows that the answer did arrive and was turned away, so the empty list below is not merely an
  // answer still on its way.
  ASSERT_TRUE(runUntil([&] { return log.Contains("automatic add answer dropped"); }));
  EXPECT_TRUE(p.store().List().empty());

  // A Box list that answers after the sign-out changes nothing either.
  ASSERT_TRUE(sess_->Save("token-1", "ana@example.org"));
  auto held = std::make_shared<testkit::Gate>();
  Service().Handle("GET", kList, [held](const httplib::Request&, httplib::Response& res) {
    held->Wait(10s);
    testkit::FixedAnswer(
        200,
        core::Json{{"success", true}, {"data", core::Json::array({box("b2", "offer", "t1")})}}
            .dump(),
        "application/json")(httplib::Request{}, res);
  });
  const size_t before = Service().Count("GET", kList);
  ConnectWindowProbe{w}.homeBoxWatch().startHomeBoxWatch();
  // This start moves the generation on and then stops at inFlight. It would normally earn a
  // follow-up request when the first answer arrives.
  ConnectWindowProbe{w}
      .homeBoxWatch()
      .startHomeBoxWatch();  // while in flight: no second request yet
  ASSERT_TRUE(runUntil([&] { return Service().Count("GET", kList) == before + 1; }));
  ASSERT_TRUE(sess_->Clear());
  held->Open();
  ASSERT_TRUE(runUntil([&] { return !p.homeBoxWatch().state().inFlight; }));
  // The answer is handled by now; anything it might have queued gets a chance to run before the
  // checks.
  testkit::drainMainLoop();
  EXPECT_FALSE(p.homeBoxWatch().card()->get_visible());
  EXPECT_FALSE(p.homeBoxWatch().pollPending());
  EXPECT_EQ(Service().Count("GET", kList), before + 1);  // signed out: no second round
}

TEST_F(HomeBoxCard, ANotFoundListStopsPollingUntilReset) {
  Service().ReplyError("GET", kList, 404, "not_found");
  // Launched directly, because open would put a list in place of the 404.
  ConnectWindow& w = Launch(App(), config::Config{}, sess_);
  ConnectWindowProbe p{w};
  ASSERT_TRUE(waitPolls(w, 1));
  EXPECT_TRUE(p.homeBoxWatch().state().unsupported);
  EXPECT_FALSE(p.homeBoxWatch().pollPending());
  // Returns at once while unsupported is set, so the count must stay at one.
  ConnectWindowProbe{w}.homeBoxWatch().startHomeBoxWatch();
  testkit::drainMainLoop();
  EXPECT_EQ(Service().Count("GET", kList), 1u);

  // Clears the flag along with the rest of the record; the start that follows may ask again.
  ConnectWindowProbe{w}.homeBoxWatch().resetHomeBoxes();
  Service().ReplyData("GET", kList, core::Json::array());
  ConnectWindowProbe{w}.homeBoxWatch().startHomeBoxWatch();
  ASSERT_TRUE(waitPolls(w, 2));
  EXPECT_FALSE(p.homeBoxWatch().state().unsupported);
}

TEST_F(HomeBoxCard, AHiddenWindowDoesNotPollAndARestartGetsItsOwnAnswer) {
  ConnectWindow& w = open(core::Json::array({box("b1", "waiting_for_box")}));
  ConnectWindowProbe p{w};
  w.set_visible(false);
  // Hiding the window has to drop the pending poll, not just let it run out.
  EXPECT_FALSE(p.homeBoxWatch().pollPending());
  // homeBoxSeen is false for a hidden window, so this start must send nothing.
  ConnectWindowProbe{w}.homeBoxWatch().startHomeBoxWatch();
  testkit::drainMainLoop();
  EXPECT_EQ(Service().Count("GET", kList), 1u);

  w.set_visible(true);
  auto held = std::make_shared<testkit::Gate>();
  Service().Handle("GET", kList, [held](const httplib::Request&, httplib::Response& res) {
    held->Wait(10s);
    testkit::FixedAnswer(200, R"({"success":true,"data":[]})", "application/json")(
        httplib::Request{}, res);
  });
  ConnectWindowProbe{w}.homeBoxWatch().startHomeBoxWatch();
  // Waits for the request to arrive, so that the restart below surely falls while it is out.
  ASSERT_TRUE(runUntil([&] { return Service().Count("GET", kList) == 2; }));
  ConnectWindowProbe{w}.homeBoxWatch().startHomeBoxWatch();  // restarted while the request is out
  held->Open();
  // The second answer belongs to the earlier generation and its empty list sets no timer, so the
  // watch asks a third time for the restart.
  ASSERT_TRUE(waitPolls(w, 3));
  testkit::drainMainLoop();
  // The third request carries the current generation, so its answer leads to no fourth.
  EXPECT_EQ(Service().Count("GET", kList), 3u);
}

TEST_F(HomeBoxCard, NotNowPutsOffTheOfferTheCardShows) {
  ConnectWindow& w =
      open(core::Json::array({box("b1", "offer", "t1"), box("b2", "offer", "t2", "", "x-99zz")}));
  ConnectWindowProbe p{w};
  // Puts off b1, the offer on the card. The redraw then moves on to b2 without a new poll.
  testkit::Click(&p.homeBoxWatch().card()->later());
  ASSERT_TRUE(Shown(*p.homeBoxWatch().card()));
  EXPECT_EQ(p.homeBoxWatch().state().cardBoxID, "b2");
  // The same button now means b2, because the redraw changed cardBoxID.
  testkit::Click(&p.homeBoxWatch().card()->later());
  EXPECT_FALSE(p.homeBoxWatch().card()->get_visible());
  // Each Box is stored with its own offer time, and the second dismissal leaves the first in
  // place.
  EXPECT_EQ(config::LoadHomeEnroll().DismissedOffers,
            (std::map<std::string, std::string>{{"b1", "t1"}, {"b2", "t2"}}));
}

}  // namespace
}  // namespace quarn::ui
