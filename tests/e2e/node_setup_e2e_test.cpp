// The Box set-up page end to end: the real `quarn node setup` as root on the home
// computer, serving ":80" there, and Debian's headless chromium on the router driven
// through chromedriver over WebDriver, against the fake service. A screenshot of every
// step goes into the build folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "e2e/node/node_harness.hpp"
#include "fakes/service/fake_service.hpp"
#include "fakes/service/order_routes.hpp"
#include "kit/http.hpp"
#include "kit/kit.hpp"

// Drives the set-up page from the router's side, once through a real browser and otherwise over
// plain sockets or an HTTP client, and checks what the caller sees as well as what stays behind in
// files, service calls and memory. Each test gets a fake service from its fixture, starts `node
// setup` as a child process, and waits for its ":80" line before connecting. The tests share one
// state folder and one port, so the fixtures empty the node's folders first and each test sees its
// page process end. Extra addresses on the router's interface `r0` let one machine play several
// callers.
extern char** environ;

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake service is built on this address, and the node is told of it through `svc_.BaseUrl()`.
constexpr const char* kWan = "203.0.113.1";
constexpr const char* kPage = "http://192.168.77.2/";
constexpr const char* kEmail = "owner@example.com";
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kDriver = "/usr/bin/chromedriver";
// The fixed key under which WebDriver returns an element reference. Find reads the id from it, and
// the later element commands put that id in their path.
constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";

// Node config, saved state, logs and browser profiles live under this one folder, so a file left
// by one test is visible to the next unless a fixture removes it.
std::string At(const std::string& rel) { return nodenet::TheNet().state + "/" + rel; }

// Binds to port 0 so the kernel picks a free port, reads the number back, and closes the socket so
// chromedriver can bind it itself. Returns 0 if either call fails.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// chromedriver on the router's loopback, and one headless chromium session through it.
class Browser {
 public:
  // Failures do not throw: a driver that does not start or a refused session just leaves
  // `session_` empty. Check Ready() before sending any command.
  Browser(const std::string& lang, const std::string& profile) : port_(FreeLoopbackPort()) {
    fs::create_directories(profile);
    const std::string log = At("chromedriver-" + lang + ".log");
    std::vector<std::string> argv{kDriver, "--port=" + std::to_string(port_), "--log-path=" + log};
    // posix_spawn wants a null-terminated array of char pointers. These point into the strings of
    // `argv`, so `argv` must stay unchanged until the spawn is done.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // After a failed spawn the value of `pid_` cannot be relied on, so it goes back to -1 and the
    // destructor signals nothing.
    if (posix_spawn(&pid_, kDriver, &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    http_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // Some commands answer only when their work is done, such as starting chromium or loading a
    // page, so the read limit is generous.
    http_->set_read_timeout(60s);
    // Any HTTP answer counts, whatever its status: it shows the driver is listening. After 20 s
    // without one the constructor gives up with no session.
    if (!testkit::Eventually([&] { return static_cast<bool>(http_->Get("/status")); }, 20s)) {
      return;
    }
    // The test runs as root, where chromium refuses to start with its sandbox on. The proxy and
    // background traffic are off so that the browser talks straight to the page. The profile
    // folder is per language, so the runs share no cookies or cache.
    core::Json args_list = core::Json::array(
        {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
         "--user-data-dir=" + profile, "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-first-run", "--no-proxy-server",
         "--window-size=480,860", "--lang=" + lang});
    // The language is set twice: `--lang` for the browser itself and `intl.accept_languages` for
    // what it tells web pages. `binary` pins the chromium that the test checked for.
    core::Json caps{{"capabilities",
                     {{"alwaysMatch",
                       {{"browserName", "chrome"},
                        {"goog:chromeOptions",
                         {{"binary", kChromium},
                          {"args", args_list},
                          {"prefs", {{"intl.accept_languages", lang}}}}}}}}}};
    core::Json made = Call("POST", "/session", caps);
    // A refused session also has a "value", but one holding an error and no `sessionId`.
    if (made.contains("sessionId")) session_ = made["sessionId"];
  }
  // The session goes first, while the driver still runs to close chromium. Then the driver is
  // stopped and waited for, so no zombie or busy port is left.
  ~Browser() {
    if (!session_.empty()) Call("DELETE", "/session/" + session_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return !session_.empty(); }

  // The "value" of the answer to one WebDriver command.
  core::Json Call(const std::string& method, const std::string& path,
                  const core::Json& body = core::Json::object()) {
    // Gives null when there is no answer, no JSON or no "value". The HTTP status is not looked at,
    // so a failed command comes back as an object describing the error; callers tell success by
    // the type they expect.
    httplib::Result r = method == "GET" ? http_->Get(path.c_str())
                        : method == "DELETE"
                            ? http_->Delete(path.c_str())
                            : http_->Post(path.c_str(), body.dump(), "application/json");
    if (!r) return core::Json();
    auto j = core::ParseJson(r->body);
    if (!j || !j->contains("value")) return core::Json();
    return (*j)["value"];
  }
  core::Json Do(const std::string& method, const std::string& rel,
                const core::Json& body = core::Json::object()) {
    return Call(method, "/session/" + session_ + rel, body);
  }

  void Open(const std::string& url) { Do("POST", "/url", {{"url", url}}); }
  // Looks once, without waiting, and gives "" if nothing matches. Wait with Until for elements
  // that appear later.
  std::string Find(const std::string& css) {
    core::Json e = Do("POST", "/element", {{"using", "css selector"}, {"value", css}});
    return e.is_object() && e.contains(kElement) ? e[kElement].get<std::string>() : "";
  }
  // WebDriver appends typed text to what the field holds. `clear` empties it first, which a second
  // try needs: otherwise the right code would land behind the "999999" already there.
  void Type(const std::string& css, const std::string& text, bool clear = false) {
    const std::string id = Find(css);
    if (clear) Do("POST", "/element/" + id + "/clear");
    Do("POST", "/element/" + id + "/value", {{"text", text}});
  }
  void Click(const std::string& css) { Do("POST", "/element/" + Find(css) + "/click"); }
  // The script runs as a function body, so it needs its own `return` to give a value; the result
  // comes back as JSON.
  core::Json Eval(const std::string& script) {
    return Do("POST", "/execute/sync", {{"script", script}, {"args", core::Json::array()}});
  }
  // `condition` is a JavaScript expression, not a statement. The `!!` turns it into a boolean, so
  // an attribute value such as "direct" counts as true and a missing one as false. A script that
  // throws, say on an element not there yet, yields an error object and counts as "not yet".
  bool Until(const std::string& condition, std::chrono::milliseconds limit = 30s) {
    return testkit::Eventually(
        [&] {
          core::Json v = Eval("return !!(" + condition + ");");
          return v.is_boolean() && v.get<bool>();
        },
        limit);
  }
  // Reads textContent, so hidden elements are read too. A missing element gives "", the same as an
  // empty one. The selector is placed inside single quotes and must not contain any.
  std::string Text(const std::string& css) {
    core::Json v =
        Eval("var e = document.querySelector('" + css + "'); return e ? e.textContent : null;");
    return v.is_string() ? v.get<std::string>() : "";
  }
  // Best effort: a screenshot that cannot be taken, decoded or written does not fail the test.
  void Shot(const std::string& path) {
    core::Json png = Do("GET", "/screenshot");
    if (!png.is_string()) return;
    if (auto bytes = core::Base64Decode(png.get<std::string>())) {
      (void)core::WriteFileMode(path, *bytes, 0644);
    }
  }

 private:
  int port_;
  pid_t pid_ = -1;
  std::unique_ptr<httplib::Client> http_;
  std::string session_;
};

// One language's run of the browser test. The suite at the end fills it by position, so the order
// of the fields matters.
struct Walk {
  std::string lang;
  std::string name;  // typed into the name field, "" to keep the preset
  // Expected page texts, compared exactly: `#msg` once the code is sent, `#status` after a direct
  // self-test, and the heading of the last step.
  std::string sent, stDirect, doneTitle;
  // The expected text direction of the document, "ltr" or "rtl".
  std::string dir;
};

// A fresh node folder, the service with the owner's account and one order to pair, and
// the Box's unit.
class PairingE2E : public ::testing::Test {
 protected:
  // Removes what the folders hold but keeps the folders. A saved node from an earlier test would
  // otherwise be there when set-up starts.
  PairingE2E() : svc_(kWan), orders_(svc_) {
    for (const char* dir : {"etc-quarn", "run-quarn", "units"}) {
      // With an error code, a folder that does not exist gives an empty walk instead of an
      // exception.
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(At(dir), ec)) fs::remove_all(e.path(), ec);
    }
    (void)core::RemoveIfExists(At("systemctl.log"));
    core::Json config{{"apiBaseUrl", svc_.BaseUrl()}};
    EXPECT_TRUE(core::WriteFileMode(At("quarn.config.json"), config.dump(), 0644));
    // The Box carries its unit before set-up; the stand-in systemctl runs it.
    const std::string exe = fs::canonical(testkit::QuarnBinary()).string();
    // ExecStart needs the full path, because the unit is not started from this test's working
    // directory or search path.
    EXPECT_TRUE(core::WriteFileMode(At("units/quarn-home-node.service"),
                                    "[Service]\nExecStart=" + exe + " node run\n", 0644));
    svc_.AddAccount(kEmail, "token-owner");
    // order-1 is already active, so the page should offer just order-2. The browser test reads the
    // list to prove it.
    orders_.Add({.id = "order-1", .status = "active"});
    orders_.Add({.id = "order-2", .product_name = "Quarn Home"});
    // What the service will report for the self-test; it is the source of the "direct" outcome the
    // tests later expect.
    svc_.SetSelfTestData(core::Json::parse(R"({"result":"direct","diagnosis":{"state":"ready"}})"));
  }
  ~PairingE2E() override {
    if (auto pid = core::ReadFileOrEmpty(At("unit.pid")); !pid.empty()) {
      ::kill(std::atoi(pid.c_str()), SIGTERM);
      testkit::Eventually([&] { return ::kill(std::atoi(pid.c_str()), 0) != 0; }, 10s);
      (void)core::RemoveIfExists(At("unit.pid"));
    }
    // Takes the tunnel interface out of the home namespace so that the next test starts without
    // it. The result is ignored, since a test that stopped early may not have created it.
    testkit::RunCommand(nodenet::OnHome({"ip", "link", "del", "quarnhome"}), 10s);
  }

  // Must stay above `orders_`, which is built on it: members are constructed in the order they are
  // declared.
  fakes::FakeService svc_;
  fakes::FakeOrders orders_;
};

class SetupE2E : public PairingE2E, public ::testing::WithParamInterface<Walk> {
 protected:
  // One folder per language, so the runs do not overwrite each other's pictures.
  std::string Shots() const {
    const std::string dir = std::string(QUARN_SETUP_SHOTS) + "/" + GetParam().lang;
    fs::create_directories(dir);
    return dir;
  }
};

// Follows the page's own order of steps: e-mail, code, order, done. Each step waits for its
// section to lose `hidden` before touching it, and prints the page's message if that does not
// happen.
TEST_P(SetupE2E, BrowserSignsInPicksTheOrderAndPairs) {
  if (!fs::exists(kChromium) || !fs::exists(kDriver)) {
    GTEST_SKIP() << "chromium and chromium-driver are not installed";
  }
  const Walk& w = GetParam();
  nodenet::NodeProcess node({"setup", "--api", svc_.BaseUrl()}, "setup-" + w.lang);
  ASSERT_TRUE(node.Started());
  // A started process is not yet a listening one. The line on its output is the signal that
  // connecting makes sense.
  ASSERT_TRUE(testkit::Eventually(
      [&] { return node.Out().find("Quarn Box setup page on :80") != std::string::npos; }, 20s))
      << node.Err();

  Browser b(w.lang, At("chrome-" + w.lang));
  ASSERT_TRUE(b.Ready()) << core::ReadFileOrEmpty(At("chromedriver-" + w.lang + ".log"));
  const std::string shots = Shots();
  b.Open(kPage);
  // The element is tested before its `hidden`, as the first checks may run while the page is still
  // loading.
  ASSERT_TRUE(
      b.Until("document.getElementById('step-email') && "
              "!document.getElementById('step-email').hidden"));
  EXPECT_EQ(b.Eval("return document.documentElement.dir;"), w.dir);
  EXPECT_EQ(b.Eval("return document.documentElement.lang;"), w.lang);
  b.Shot(shots + "/1-email.png");

  // E-mail: the code goes out in the page's language.
  b.Type("#email", kEmail);
  b.Click("#send");
  ASSERT_TRUE(b.Until("!document.getElementById('step-otp').hidden")) << b.Text("#msg");
  EXPECT_EQ(b.Text("#msg"), w.sent);
  // The page's language has to reach the service as well, since the service writes the e-mail.
  EXPECT_EQ((*core::ParseJson(svc_.Last("POST", "auth/register")->body))["language"], w.lang);
  b.Shot(shots + "/2-code.png");

  // A wrong code first, then the one the service sent.
  b.Type("#otp", "999999");
  b.Click("#verify");
  // The wrong code must show an error and must not open the pairing step, which the next line
  // checks.
  ASSERT_TRUE(b.Until("document.getElementById('msg').className.indexOf('error') >= 0"));
  EXPECT_TRUE(b.Eval("return document.getElementById('step-pair').hidden;").get<bool>());
  b.Type("#otp", svc_.SentCode(kEmail), true);
  b.Click("#verify");
  ASSERT_TRUE(b.Until("!document.getElementById('step-pair').hidden")) << b.Text("#msg");
  // Joins all options as "value=text". Comparing the whole string proves both that order-2 is
  // there and that order-1 is not.
  EXPECT_EQ(b.Eval("return Array.prototype.map.call(document.querySelectorAll('#order option'),"
                   " function (o) { return o.value + '=' + o.textContent; }).join(',');"),
            "order-2=Quarn Home");
  // The field comes with a preset name, so it is cleared before typing. With an empty `name` it
  // stays, and "Quarn Box" is expected in the saved state.
  if (!w.name.empty()) b.Type("#name", w.name, true);
  b.Shot(shots + "/3-pair.png");

  // Pairing, then the self-test through the node the unit runs.
  b.Click("#activate");
  ASSERT_TRUE(b.Until("!document.getElementById('step-done').hidden", 60s)) << b.Text("#msg");
  EXPECT_EQ(b.Text("#step-done h2"), w.doneTitle);
  // The outcome attribute marks the end of the self-test. Comparing the text earlier could catch a
  // progress message instead.
  ASSERT_TRUE(b.Until("document.getElementById('status').getAttribute('data-outcome')", 90s))
      << b.Text("#status");
  EXPECT_EQ(b.Text("#status"), w.stDirect);
  EXPECT_EQ(b.Eval("return document.getElementById('status').className;"), "status success");
  b.Shot(shots + "/4-done.png");

  // No signal is sent: the command has to end by itself once the browser has its result. The
  // result is empty if it is still running after 30 s.
  auto rc = node.Wait(30s);
  ASSERT_TRUE(rc) << "the set-up page did not stop";
  EXPECT_EQ(*rc, 0) << node.Err();
  EXPECT_TRUE(node.Out().ends_with("setup complete — node service started\n")) << node.Out();
  auto state = core::ParseJson(core::ReadFileOrEmpty(At("etc-quarn/home-node.json")));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["nodeId"], "node-1");
  EXPECT_EQ((*state)["name"], w.name.empty() ? "Quarn Box" : w.name);
  // The secret on the Box must be the one the service holds, or the node could not prove who it is
  // later.
  EXPECT_EQ((*state)["nodeSecret"], svc_.Node("node-1")->secret);
  // Compares the full list, so a second issue for the same order would fail as well.
  EXPECT_EQ(orders_.Issued(), std::vector<std::string>{"order-2"});
  const std::string calls = core::ReadFileOrEmpty(At("systemctl.log"));
  // Enabled too, so the Box serves again after a reboot.
  EXPECT_NE(calls.find("enable --now quarn-home-node.service\n"), std::string::npos) << calls;
  // The page is gone with the command.
  EXPECT_FALSE(static_cast<bool>(httplib::Client("192.168.77.2", 80).Get("/")));
}

// One exchange by hand with the page: the head, then up to `body` bytes as fast as the page
// takes them (`chunked`: in chunks, without a length); the answer's status, 0 for none.
int Exchange(const std::string& head, size_t body = 0, bool chunked = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, "192.168.77.2", &to.sin_addr);
  // Bounds both directions: a page that stops reading or never answers makes the call fail after
  // 20 s instead of hanging the test.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return 0;
  }
  // The page may close while data is still going out. MSG_NOSIGNAL turns that into a failed send,
  // where SIGPIPE would kill the test. A partial send counts as failed too.
  bool sending = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == ssize_t(head.size());
  const std::string block(65536, 'x');
  // Chunk sizes are written in hex: 65536 bytes give "10000", a line end, the bytes and another
  // line end.
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", block.size(), block);
  // Counts body bytes without the chunk framing, so 64 MiB takes 1024 rounds. No closing zero
  // chunk is sent: a chunked body never ends, and the page must answer without waiting for it. A
  // failed send stops the sending only; an early refusal can still be read below.
  for (size_t sent = 0; sending && sent < body; sent += block.size()) {
    const std::string& piece = chunked ? chunk : block;
    sending = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) == ssize_t(piece.size());
  }
  std::string got;
  char buf[4096];
  // Reads until the page closes, an error or the timeout; whatever arrived by then is still used.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The status starts after the 9 characters of "HTTP/1.1 ", and atoi stops at the space behind
  // it: "HTTP/1.1 403 Forbidden" gives 403.
  return got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : 0;
}

// The peak resident size in KiB of the quarn process in the home namespace, 0 if none.
long PeakRssKiB() {
  // Namespaces have their own network but share `/proc` here, so the pids listed for the home
  // namespace can be read directly. Other programs in it are passed over by name.
  testkit::CommandResult pids =
      testkit::RunCommand({"ip", "netns", "pids", nodenet::TheNet().home}, 10s);
  for (auto word : core::Fields(pids.out)) {
    const std::string dir = "/proc/" + std::string(word);
    if (core::TrimSpace(core::ReadFileOrEmpty(dir + "/comm")) != "quarn") continue;
    for (auto line : core::SplitLines(core::ReadFileOrEmpty(dir + "/status"))) {
      // VmHWM is the kernel's high-water mark, so a short spike still shows after the memory is
      // released. atol skips the blanks after the colon and stops before "kB".
      if (line.starts_with("VmHWM:")) return std::atol(std::string(line.substr(6)).c_str());
    }
  }
  return 0;
}

class SetupGuardE2E : public ::testing::Test {
 protected:
  // Like the pairing fixture but without orders or a unit, as these tests stop short of pairing.
  SetupGuardE2E() : svc_(kWan) {
    for (const char* dir : {"etc-quarn", "run-quarn"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(At(dir), ec)) fs::remove_all(e.path(), ec);
    }
    core::Json config{{"apiBaseUrl", svc_.BaseUrl()}};
    EXPECT_TRUE(core::WriteFileMode(At("quarn.config.json"), config.dump(), 0644));
    svc_.AddAccount(kEmail, "token-owner");
  }
  fakes::FakeService svc_;
};

TEST_F(SetupGuardE2E, ForeignPagesAndHugeRequestsAreRefusedWithoutGrowingTheNode) {
  nodenet::NodeProcess node({"setup", "--api", svc_.BaseUrl()}, "setup-guard");
  ASSERT_TRUE(node.Started());
  ASSERT_TRUE(testkit::Eventually(
      [&] { return node.Out().find("Quarn Box setup page on :80") != std::string::npos; }, 20s))
      << node.Err();
  // Taken before the first request. The value can only grow from here, so one reading at the end
  // covers all the requests between.
  const long before = PeakRssKiB();
  ASSERT_GT(before, 0);
  const std::string box = "Host: 192.168.77.2\r\n";

  // DNS rebinding: a foreign name now pointing at the Box.
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n"), 403);
  // A cross-site form post: text/plain from another origin.
  const std::string otp = R"({"email":"owner@example.com"})";
  // The Host is the Box's own here, so the refusal has to come from the origin or the content
  // type. Browsers send text/plain posts to other sites without asking first, which is why the
  // page must check.
  EXPECT_EQ(Exchange(fmt::format("POST /api/otp HTTP/1.1\r\n{}Origin: http://attacker.example\r\n"
                                 "Content-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}",
                                 box, otp.size(), otp)),
            403);
  // The request named the owner's real address, so had it passed, the service would have counted a
  // registration.
  EXPECT_EQ(svc_.Count("POST", "auth/register"), 0u);
  // 64 MiB to a route, and a body without length to no route.
  EXPECT_EQ(Exchange("POST /api/otp HTTP/1.1\r\n" + box +
                         "Content-Type: application/json\r\nContent-Length: 67108864\r\n\r\n",
                     64u << 20),
            413);
  // No Content-Length announces the size here, so the page can learn it only by reading.
  EXPECT_EQ(Exchange("POST /upload HTTP/1.1\r\n" + box +
                         "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                     64u << 20, true),
            404);
  // A second Host, even after the Box's own.
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n" + box + "Host: attacker.example\r\n\r\n"), 400);
  // The page itself still answers its own address.
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n" + box + "\r\n"), 200);
  // Nothing of those bodies was held: the peak stays where it was (the review saw 535 MB).
  const long after = PeakRssKiB();
  // The two bodies offer up to 128 MiB together. Holding even one of them whole would go far past
  // the 4 MiB allowed.
  EXPECT_LT(after - before, 4 * 1024) << "peak RSS " << after << " KiB, " << before << " at start";
  std::printf("set-up page peak RSS: %ld KiB at start, %ld KiB after the refusals\n", before,
              after);
  // Nobody has paired, so the page would go on waiting; it is stopped by signal.
  node.Signal(SIGTERM);
  (void)node.Wait(10s);
}

TEST_F(SetupGuardE2E, SlowConnectionsFromOneHostLockNobodyElseOut) {
  // A second host on the home network, beside the router's own address.
  constexpr const char* kSlowHost = "192.168.77.3";
  // `replace` also succeeds when the address is already there, where `add` would fail.
  testkit::CommandResult added =
      testkit::RunCommand({"ip", "addr", "replace", std::string(kSlowHost) + "/24", "dev", "r0"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  nodenet::NodeProcess node({"setup", "--api", svc_.BaseUrl()}, "setup-slow");
  ASSERT_TRUE(node.Started());
  ASSERT_TRUE(testkit::Eventually(
      [&] { return node.Out().find("Quarn Box setup page on :80") != std::string::npos; }, 20s))
      << node.Err();

  // 40 connections from that host, every other one trickling its header block and the
  // rest a body, one byte a second each.
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, kSlowHost, &from.sin_addr);
    ::inet_pton(AF_INET, "192.168.77.2", &to.sin_addr);
    to.sin_port = htons(80);
    // Binding the source address makes the page see these as coming from the second host. The port
    // stays 0, so the kernel picks one for each.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    // Even connections stop inside a header value, which the trickled bytes just make longer. Odd
    // ones send full headers and one of 4096 body bytes; at a byte a second the rest would take
    // over an hour, so only a deadline can end them.
    const std::string head = i % 2 == 0
                                 ? "GET / HTTP/1.1\r\nHost: 192.168.77.2\r\nX-Slow: "
                                 : "POST /api/otp HTTP/1.1\r\nHost: 192.168.77.2\r\nContent-Type: "
                                   "application/json\r\nContent-Length: 4096\r\n\r\n{";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    slow.push_back(fd);
  }
  // Reads `slow` by reference, so the list must not change while it runs. MSG_DONTWAIT keeps one
  // full socket from delaying the others, and failed sends to closed connections are ignored. If
  // an assertion leaves the test early, the jthread stops and joins before `slow` goes away.
  std::jthread trickler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (int fd : slow) (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(1s);
    }
  });

  // The page takes connections in turn: all 40 were seen before this one from the router.
  ASSERT_EQ(Exchange("GET / HTTP/1.1\r\nHost: 192.168.77.2\r\n\r\n"), 200);

  // The slow host's newest few connections are cut while it still trickles, its bodies too
  // (by a deadline of their own, not a gap between bytes); the older ones gave way at once.
  std::vector<std::string> got(slow.size());
  // Shares its index with `slow` and `got`, so connection i keeps its place in all three.
  std::vector<bool> open(slow.size(), true);
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::count(open.begin(), open.end(), true) > 0 && std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> p;
    for (size_t i = 0; i < slow.size(); ++i) {
      // Closed connections are left out, because poll would report them as ready each time and the
      // loop would spin.
      if (open[i]) p.push_back({slow[i], POLLIN, 0});
    }
    // On a timeout or an interrupted poll, go round again; the loop condition checks the 60 s
    // limit.
    if (::poll(p.data(), p.size(), 1000) <= 0) continue;
    for (const pollfd& e : p) {
      if (e.revents == 0) continue;
      // `p` holds just the open connections, so its positions differ from those in `slow`; the
      // descriptor leads back to the right index.
      const size_t i =
          static_cast<size_t>(std::find(slow.begin(), slow.end(), e.fd) - slow.begin());
      char buf[4096];
      ssize_t n = ::recv(e.fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        got[i].append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // An end of stream or a reset both mean the page let go. "Nothing to read yet" and an
        // interrupted call do not.
        open[i] = false;
      }
    }
  }
  // Must come before the sockets are closed: a later send could otherwise reach a new socket that
  // was given the same number.
  trickler.request_stop();
  trickler.join();
  for (size_t i = 0; i < slow.size(); ++i) {
    ::close(slow[i]);
    EXPECT_FALSE(open[i]) << "connection " << i << " still held after 60 s";
    // Of 40 connections, 34 to 39 must get a 408 and 0 to 33 must be closed without a byte. The
    // last six hold three of each kind, so both the header and the body deadline are tested.
    if (i >= slow.size() - 6) {
      EXPECT_TRUE(got[i].starts_with("HTTP/1.1 408 ")) << i << ": " << got[i].substr(0, 40);
    } else {
      EXPECT_EQ(got[i], "") << i;
    }
  }
  // The unfinished posts must not have reached the service.
  EXPECT_EQ(svc_.Count("POST", "auth/register"), 0u);
  node.Signal(SIGTERM);
  (void)node.Wait(10s);
}

// A limit kept per address would let this host have six times its share. The owner has the same
// prefix, so shutting out the whole prefix would fail the test as well.
TEST_F(SetupGuardE2E, OneHostWithManyAddressesOfItsPrefixLocksNobodyOut) {
  // The Box and a LAN host on one IPv6 /64: the host takes six addresses of it, the owner
  // is on the same prefix.
  const std::string home = nodenet::TheNet().home;
  const std::vector<std::string> hostAddrs = {"fd00:77::11", "fd00:77::12", "fd00:77::13",
                                              "fd00:77::14", "fd00:77::15", "fd00:77::16"};
  const std::string owner = "fd00:77::99";
  // `nodad` skips duplicate address detection; until that finishes, a new IPv6 address cannot be
  // bound.
  testkit::CommandResult box = testkit::RunCommand(
      {"ip", "-n", home, "addr", "replace", "fd00:77::2/64", "dev", "h0", "nodad"});
  // Only this first address may skip the test. Once it is set, IPv6 works, and the later ones must
  // succeed.
  if (box.exit_code != 0) GTEST_SKIP() << "no IPv6 in the test's namespaces: " << box.err;
  for (const std::string& a : hostAddrs) {
    testkit::CommandResult added =
        testkit::RunCommand({"ip", "addr", "replace", a + "/64", "dev", "r0", "nodad"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
  }
  ASSERT_EQ(
      testkit::RunCommand({"ip", "addr", "replace", owner + "/64", "dev", "r0", "nodad"}).exit_code,
      0);
  nodenet::NodeProcess node({"setup", "--api", svc_.BaseUrl()}, "setup-prefix");
  ASSERT_TRUE(node.Started());
  ASSERT_TRUE(testkit::Eventually(
      [&] { return node.Out().find("Quarn Box setup page on :80") != std::string::npos; }, 20s))
      << node.Err();

  // Connects from the given address and returns a socket the caller must close, or -1 after
  // closing it here.
  auto dial = [](const std::string& from) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in6 src{}, to{};
    src.sin6_family = to.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, from.c_str(), &src.sin6_addr);
    ::inet_pton(AF_INET6, "fd00:77::2", &to.sin6_addr);
    to.sin6_port = htons(80);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  // Takes over the socket: it reads until the page closes or the 20 s limit passes, then closes
  // it.
  auto status = [](int fd) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : 0;
  };
  // Six unfinished header blocks from each of the host's addresses: more than the page's
  // tasks from one caller.
  std::vector<int> slow;
  // Six addresses with six connections each make 36, all held open until the owner has been
  // answered.
  for (const std::string& a : hostAddrs) {
    for (int i = 0; i < 6; ++i) {
      int fd = dial(a);
      ASSERT_GE(fd, 0) << a;
      // The 16 bytes are the request line with its line end. The blank line that ends the headers
      // is missing, so the request stays unfinished.
      ASSERT_EQ(::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
      slow.push_back(fd);
    }
  }
  // An IPv6 address stands in brackets in a Host header, and the page has to accept that form as
  // its own.
  const std::string get = "GET / HTTP/1.1\r\nHost: [fd00:77::2]\r\n\r\n";
  int fd = dial(owner);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
  EXPECT_EQ(status(fd), 200);
  // The router's IPv4 address too.
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nHost: 192.168.77.2\r\n\r\n"), 200);
  // Closed only after both answers are in; otherwise the owner would be served on an idle page.
  for (int s : slow) ::close(s);
  node.Signal(SIGTERM);
  (void)node.Wait(10s);
  // Takes the extra addresses off again, so that later tests do not find them on the router's
  // interface.
  for (const std::string& a : hostAddrs) {
    (void)testkit::RunCommand({"ip", "addr", "del", a + "/64", "dev", "r0"});
  }
  (void)testkit::RunCommand({"ip", "addr", "del", owner + "/64", "dev", "r0"});
}

// Hosts on the home network that ask for the self-test as soon as the Box is paired,
// with or without them: the owner who paired still gets the answer.
class SelfTestOwnerE2E : public PairingE2E, public ::testing::WithParamInterface<bool> {};

// Runs twice, alone as a control and with the other host's requests, so a failure in just the
// second run points to the competing callers.
TEST_P(SelfTestOwnerE2E, TheOwnerGetsTheSelfTestAnswer) {
  const bool attacked = GetParam();
  // One LAN host with six addresses beside the router's own, which the owner uses.
  const std::vector<std::string> aliases = {"192.168.77.11", "192.168.77.12", "192.168.77.13",
                                            "192.168.77.14", "192.168.77.15", "192.168.77.16"};
  // Added in both runs, so that they differ in the load alone.
  for (const std::string& a : aliases) {
    testkit::CommandResult added =
        testkit::RunCommand({"ip", "addr", "replace", a + "/24", "dev", "r0"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
  }
  nodenet::NodeProcess node({"setup", "--api", svc_.BaseUrl()},
                            attacked ? "setup-selftest-held" : "setup-selftest");
  ASSERT_TRUE(node.Started());
  ASSERT_TRUE(testkit::Eventually(
      [&] { return node.Out().find("Quarn Box setup page on :80") != std::string::npos; }, 20s))
      << node.Err();

  httplib::Client owner("192.168.77.2", 80);
  // The self-test answer comes only when the node is up and has a result, so the owner waits
  // longer than for other calls.
  owner.set_read_timeout(120s);
  auto post = [&](const char* path, const core::Json& body) {
    return owner.Post(path, body.dump(), "application/json");
  };
  auto sent = post("/api/otp", {{"email", kEmail}});
  ASSERT_TRUE(sent && sent->status == 200) << (sent ? sent->body : "no answer");
  auto verified = post("/api/verify", {{"email", kEmail}, {"otp", svc_.SentCode(kEmail)}});
  ASSERT_TRUE(verified && verified->status == 200) << (verified ? verified->body : "no answer");
  // Proof of the sign-in, which the pairing request has to carry.
  const std::string session = (*core::ParseJson(verified->body))["session"];

  // From the pairing on, each address keeps six connections asking for the self-test,
  // and opens a new one for each that ends.
  std::atomic<int> theirAnswers{0};
  // Counts each connection that got its request out, redials included. The thread writes the
  // counters while the test reads them, hence atomic.
  std::atomic<int> dialed{0};
  std::atomic<int> cut{0};  // their connections the page closed without an answer
  // Declared after the addresses and counters its thread uses. If an assertion returns early, it
  // is destroyed first, and so stops and joins while they still exist.
  std::jthread holders;
  auto hold = [&](std::stop_token stop) {
    std::vector<std::pair<int, size_t>> open;  // socket, alias
    auto dial = [&](size_t alias) {
      // Non-blocking, so that a full page cannot hang the thread in connect: the poll below waits
      // at most 2 s for the connection. If it failed, the send fails and the socket is closed.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in from{}, to{};
      from.sin_family = to.sin_family = AF_INET;
      ::inet_pton(AF_INET, aliases[alias].c_str(), &from.sin_addr);
      ::inet_pton(AF_INET, "192.168.77.2", &to.sin_addr);
      to.sin_port = htons(80);
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from));
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      pollfd p{fd, POLLOUT, 0};
      const std::string req = "GET /api/selftest HTTP/1.1\r\nHost: 192.168.77.2\r\n\r\n";
      if (::poll(&p, 1, 2000) == 1 && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0) {
        open.emplace_back(fd, alias);
        ++dialed;
      } else {
        ::close(fd);
      }
    };
    for (size_t a = 0; a < aliases.size(); ++a) {
      for (int i = 0; i < 6; ++i) dial(a);
    }
    while (!stop.stop_requested()) {
      std::vector<pollfd> p;
      // `p` and `open` match by index here, and the loop below relies on that.
      for (const auto& [fd, alias] : open) p.push_back({fd, POLLIN, 0});
      (void)::poll(p.data(), p.size(), 100);
      // Redials are collected first, since adding to `open` during the walk would break its match
      // with `p`.
      std::vector<size_t> redial;
      // Runs backwards, so that erasing entry i moves only entries already handled.
      for (size_t i = p.size(); i-- > 0;) {
        if (p[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::recv(p[i].fd, buf, sizeof(buf), 0);
        // The first read is enough to see the status. A refusal with a status counts as neither
        // answered nor cut, but its place is dialled again too.
        if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200")) {
          ++theirAnswers;
        }
        if (n <= 0) ++cut;
        ::close(p[i].fd);
        redial.push_back(open[i].second);
        open.erase(open.begin() + static_cast<long>(i));
      }
      for (size_t a : redial) dial(a);
      // The slots of the ones the page refused are taken again.
      std::array<int, 6> per{};
      for (const auto& [fd, alias] : open) ++per[alias];
      for (size_t a = 0; a < aliases.size(); ++a) {
        // Fills each address up to six again: with four left open, two more are dialled. This also
        // makes up for dials that failed.
        for (int i = per[a]; i < 6 && !stop.stop_requested(); ++i) dial(a);
      }
    }
    for (const auto& [fd, alias] : open) ::close(fd);
  };

  // The other callers start only after this succeeds, so they compete for the self-test and not
  // for the pairing.
  auto paired = post("/api/pair", {{"session", session}, {"orderId", "order-2"}});
  ASSERT_TRUE(paired && paired->status == 200) << (paired ? paired->body : "no answer");
  if (attacked) {
    holders = std::jthread(hold);
    // All of them ask before the owner does, and the page has been full: it closed some.
    ASSERT_TRUE(testkit::Eventually([&] { return dialed.load() >= 36 && cut.load() >= 4; }, 30s));
    // Held for a while, as a LAN host would have, not just arrived.
    std::this_thread::sleep_for(1s);
  }
  const auto asked = std::chrono::steady_clock::now();
  // Sent on the client that paired, which is what should set the owner apart from the others
  // asking.
  auto answer = owner.Get("/api/selftest");
  ASSERT_TRUE(answer) << "the owner's self-test request got no answer ("
                      << httplib::to_string(answer.error()) << ")";
  EXPECT_EQ(answer->status, 200) << answer->body;
  auto verdict = core::ParseJson(answer->body);
  ASSERT_TRUE(verdict) << answer->body;
  EXPECT_EQ((*verdict)["outcome"], "direct") << answer->body;
  std::printf("owner's self-test answer after %.1f s (%s)\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(),
              attacked ? "six addresses holding requests" : "control");

  // The command has to end after the owner's answer even while the other host keeps asking.
  auto rc = node.Wait(30s);
  ASSERT_TRUE(rc) << "the set-up page did not stop after the owner's answer";
  EXPECT_EQ(*rc, 0) << node.Err();
  // Empty in the control run. The counter is read after the join, when it can no longer change.
  if (holders.joinable()) {
    holders.request_stop();
    holders.join();
    std::printf("the other host's requests answered after the owner's: %d\n", theirAnswers.load());
  }
  for (const std::string& a : aliases) {
    (void)testkit::RunCommand({"ip", "addr", "del", a + "/24", "dev", "r0"});
  }
}

INSTANTIATE_TEST_SUITE_P(Callers, SelfTestOwnerE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Held" : "Control"; });

// "en" keeps the preset name; "he" types a Hebrew one, which takes non-ASCII text through the page
// into the saved state and tests the right-to-left layout. The language code becomes part of the
// test's name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Languages, SetupE2E,
                         ::testing::Values(Walk{"en", "", "We sent a code to your e-mail.",
                                                "Your Home is ready, with a direct connection.",
                                                "Your Box is activated", "ltr"},
                                           Walk{"he", "הבית של דנה", "שלחנו קוד לדוא״ל שלך.",
                                                "ה-Home שלך מוכן, בחיבור ישיר.", "ה-Box שלך הופעל",
                                                "rtl"}),
                         [](const auto& info) { return info.param.lang; });

}  // namespace
}  // namespace quarn::e2e

int main(int argc, char** argv) { return quarn::e2e::nodenet::Main(argc, argv, "setup e2e"); }
