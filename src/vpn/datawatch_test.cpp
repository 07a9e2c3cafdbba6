// The data watch: its counter record, the fetch against a loopback server, and the
// engine reporting a stuck session.
#include "vpn/datawatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kit/http.hpp"
#include "kit/sandbox.hpp"
#include "vpn/fake_machine.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::vpn {
namespace {

using namespace std::chrono_literals;

// One step of a record's life: a reading (observe) or a probe result (probed).
struct Step {
  int at;  // seconds after arming
  uint64_t rx, tx;
  int probe;    // -1: observe; 0/1: probed with that answer
  bool want_a;  // observe: probeNow; probed: becameStuck
  bool want_b;  // cleared
};

// Runs one record through the steps in order, so each step meets the state the earlier ones left.
// Time comes from the steps, nothing sleeps, and a mismatch is logged with its index from 0 while
// the run goes on.
void play(const char* name, const std::vector<Step>& steps, bool stuck_at_end) {
  // Lies 1000 h past the clock's zero, so a time field still at its default is far from every time
  // in the run.
  TimePoint t0 = TimePoint{} + 1000h;
  NoTrafficWatch w;
  w.arm(t0);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    TimePoint t = t0 + std::chrono::seconds(s.at);
    bool a = false, b = false;
    if (s.probe < 0) {
      auto r = w.observe(s.rx, s.tx, t);
      a = r.probeNow;
      b = r.cleared;
    } else {
      auto r = w.probed(s.probe == 1, s.rx, s.tx, t);
      a = r.becameStuck;
      b = r.cleared;
    }
    EXPECT_EQ(a, s.want_a) << name << " step " << i;
    EXPECT_EQ(b, s.want_b) << name << " step " << i;
  }
  EXPECT_EQ(w.stuck, stuck_at_end) << name;
}

TEST(NoTrafficWatch, Timelines) {
  // Each reading is 65536 bytes (64 KiB) above the one before and 2 s later, so no stretch of the
  // timeline looks silent.
  play("64 KiB within 3 s, and data keeps coming: never probed",
       {{0, 0, 0, -1, false, false},
        {2, 65536, 100, -1, false, false},
        {4, 131072, 100, -1, false, false},
        {6, 196608, 200, -1, false, false}},
       false);
  // After the failure at 3 s the reading at 5 s asks for nothing, the one at 7 s does. Once stuck,
  // the wait grows to 30 s from the failure at 7 s: 36 s is too early, 37 s is due. That third
  // failure reports no change, as the record is stuck already.
  play("idle: probe at 3 s, again 4 s after a failure, then stuck",
       {{0, 0, 0, -1, false, false},
        {2, 0, 0, -1, false, false},
        {3, 0, 0, -1, true, false},
        {3, 0, 0, 0, false, false},
        {5, 0, 0, -1, false, false},
        {7, 0, 0, -1, true, false},
        {7, 0, 0, 0, true, false},
        {9, 0, 0, -1, false, false},
        {36, 0, 0, -1, false, false},
        {37, 0, 0, -1, true, false},
        {37, 0, 0, 0, false, false}},
       true);
  play("stuck, then an answer clears it",
       {{3, 0, 0, 0, false, false}, {7, 0, 0, 0, true, false}, {40, 0, 0, 1, false, true}}, false);
  // The reading alone clears it, with no probe: 70000 bytes came since the failure at 7 s, more
  // than the 65536 needed.
  play("stuck, then 64 KiB arrive",
       {{3, 0, 0, 0, false, false}, {7, 0, 0, 0, true, false}, {9, 70000, 0, -1, false, true}},
       false);
  // The answer at 0 s stands first in this and the next two timelines. Without it, the early probe
  // of the idle timeline could be due and hide what the window decides.
  play("20 s window: 2000 sent, 500 received asks for a probe",
       {{0, 0, 0, 1, false, false}, {20, 500, 2000, -1, true, false}}, false);
  // Nothing at all was received here, so the amount sent is what holds the probe back: 2000 was
  // enough above, 1499 is not.
  play("20 s window: 1499 sent does not",
       {{0, 0, 0, 1, false, false}, {20, 0, 1499, -1, false, false}}, false);
  // Sends the same 2000 bytes as the probing case; only the received side differs, 3000 against
  // 500.
  play("20 s window: more received than sent does not",
       {{0, 0, 0, 1, false, false}, {20, 3000, 2000, -1, false, false}}, false);
  // By the failure at 7 s, 70000 bytes have come since the one at 3 s, so it counts as a first
  // failure again. The one at 11 s sees 70000 - 70000 = 0 new bytes and is the second in a row.
  play("64 KiB between failures start the count again",
       {{3, 0, 0, 0, false, false}, {7, 70000, 0, 0, false, false}, {11, 70000, 0, 0, true, false}},
       true);
}

TEST(HTTPAnswer, AnyResponseCountsAndErrorsDoNot) {
  testkit::FakeHttpServer srv;
  srv.Reply("GET", "/404", 404, "no");
  srv.Reply("GET", "/500", 500, "bad");
  srv.Reply("GET", "/big", 200, std::string(1 << 20, 'x'), "text/plain");
  srv.Handle("GET", "/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/404");
  });
  Context ctx = Context::Background();
  std::string base = srv.BaseUrl();
  EXPECT_TRUE(httpAnswers(ctx, base + "/404"));
  EXPECT_TRUE(httpAnswers(ctx, base + "/500"));
  EXPECT_TRUE(httpAnswers(ctx, base + "/big"));
  // The redirect ends at a 404, which is an answer like any other.
  EXPECT_TRUE(httpAnswers(ctx, base + "/moved"));
  EXPECT_EQ(srv.Count("GET", "/404"), 2u);  // the redirect was followed
  // The last request is the one made by following the redirect, so the header has to be sent on
  // that hop too.
  EXPECT_EQ(srv.Requests().back().Header("Cache-Control"), "no-cache");
  // An empty list has nobody to answer, so the result is false.
  EXPECT_FALSE(anyHTTPAnswer(ctx, {}));
  // A closed port, and then one good address among bad ones.
  EXPECT_FALSE(httpAnswers(ctx, "http://127.0.0.1:1/"));
  EXPECT_TRUE(anyHTTPAnswer(ctx, {"http://127.0.0.1:1/", base + "/404"}));
}

// A final response whose body is cut short or stalls still answered; a redirect that
// leads nowhere did not.
TEST(HTTPAnswer, AFinalResponseCountsHoweverItsBodyEnds) {
  testkit::FakeHttpServer srv;
  testkit::Gate gate;
  srv.Handle("GET", "/cut", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    // Announces 100000 bytes and delivers 10, so the client has the status and headers but can
    // never complete the body.
    res.set_content_provider(100000, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("0123456789", 10);
      return false;  // the connection closes with the body unfinished
    });
  });
  srv.Handle("GET", "/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(100000, "text/plain", [&](size_t, size_t, httplib::DataSink& sink) {
      sink.write("0123456789", 10);
      gate.Wait(60s);  // past the fetch's own 6 s: only the probe's time can end it sooner
      return false;
    });
  });
  srv.Handle("GET", "/nowhere", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://127.0.0.1:1/");
  });
  std::string base = srv.BaseUrl();
  EXPECT_TRUE(httpAnswers(Context::Background(), base + "/cut"));
  // The 302 did arrive, but only the response at the end of the redirects counts, and that port is
  // closed.
  EXPECT_FALSE(httpAnswers(Context::Background(), base + "/nowhere"));
  // The probe's time runs out while the body stalls, long before the fetch's own 6 s.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(httpAnswers(Context::Background().WithTimeout(500ms), base + "/stall"));
  // The bound sits between the 500 ms of the context and the 6 s of the fetch, so it tells which
  // of the two ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Lets the stalled handler return now and not after its 60 s wait.
  gate.Open();
}

TEST(HTTPAnswer, ACancelEndsASlowFetchAtOnce) {
  testkit::FakeHttpServer srv;
  testkit::Gate gate;
  // Set on the server's thread and read on the cancelling one, hence atomic.
  std::atomic<bool> arrived{false};
  srv.Handle("GET", "/slow", [&](const httplib::Request&, httplib::Response& res) {
    arrived = true;
    gate.Wait(60s);  // past the fetch's own 6 s: only the cancel can end it sooner
    res.status = 200;
  });
  Context ctx = Context::Background().WithCancel();
  // The fetch blocks the test's own thread, so the cancel needs another. It waits for the handler
  // to be entered, so that a fetch under way is cut off and not one that has yet to start.
  std::thread cancel([&] {
    (void)testkit::Eventually([&] { return arrived.load(); }, 30s);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // No status was sent before the cancel, so unlike the stalled body above this is no answer.
  EXPECT_FALSE(httpAnswers(ctx, srv.BaseUrl() + "/slow"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  cancel.join();
}

TEST(DataWatchEngine, AConnectedTunnelWithoutDataIsStuckUntilDataComesBack) {
  testkit::Sandbox box;
  FakeMachine& fm = box.Machine();
  // Both byte counters are set to 0 once and not raised later, which leaves the fetch result as
  // the thing that changes the verdict.
  fm.SetCounters({0, 0, true});
  std::atomic<bool> http{false};
  // Stands in for the real fetch. The flag is atomic because the test flips it while the engine
  // runs.
  fm.SetHTTPAnswer([&](const Context&, const std::vector<std::string>&) { return http.load(); });
  auto m = NewManager([](State) {}, std::make_shared<const System>(fm.MakeSystem()));
  std::mutex mu;
  std::vector<bool> seen;
  m->SetNoTrafficCallback([&](bool on) {
    std::scoped_lock lock(mu);
    seen.push_back(on);
  });
  // A list that is not empty switches the watch on; the fake answer ignores the address itself.
  m->SetDataProbe({"http://192.0.2.1/"});
  ASSERT_TRUE(m->ConnectWith(
      "[Interface]\nPrivateKey = cGmtT9Skw2sgUJNouAJbmwI7UOMvEUazYd4yRWYcc3N=\n"
      "Address = 192.0.2.2/32\n[Peer]\nPublicKey = cGxhY2Vob2xkZXIgcHVibGljIGtleSBmb3IgdGVzdHM=\n"
      "Endpoint = 198.51.100.1:51820\nAllowedIPs = 0.0.0.0/0\n",
      {"203.0.113.5:443"}, false));
  // Polls for up to 10 s and evaluates the condition once more at the end, so one that turns true
  // right at the deadline still passes.
  auto until = [](auto f) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!f() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return f();
  };
  ASSERT_TRUE(until([&] { return m->NoTraffic(); }));
  // From here the fetches succeed, which must clear the stuck state without a reconnect.
  http = true;
  ASSERT_TRUE(until([&] { return !m->NoTraffic(); }));
  (void)m->Disconnect();
  m->WaitForMonitorTasksForTest();
  EXPECT_FALSE(m->NoTraffic());
  std::scoped_lock lock(mu);
  // An assert and not an expect, because the two lines below index into the vector.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], true);
  EXPECT_EQ(seen[1], false);
}

}  // namespace
}  // namespace quarn::vpn
