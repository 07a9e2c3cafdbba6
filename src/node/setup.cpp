#include "node/setup.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "api/client.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/netaddr.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "embedded/node_setup_page.hpp"
#include "node/front_door.hpp"
#include "node/hooks.hpp"
#include "node/node.hpp"
#include "node/output.hpp"
#include "node/selftest.hpp"

namespace quarn::node {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUnitName = "quarn-home-node.service";
constexpr auto kSessionLife = 15min;
constexpr auto kDoneWait = 120s;
constexpr auto kStopDelay = 2s;
constexpr auto kStopGrace = 5s;

void writeJSON(httplib::Response& res, int status, const core::Json& value) {
  res.status = status;
  res.set_content(core::DumpJson(value, false) + "\n", "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& text) {
  core::Json j = core::Json::object();
  j["error"] = text;
  writeJSON(res, status, j);
}

void ok(httplib::Response& res) {
  core::Json j = core::Json::object();
  j["ok"] = true;
  writeJSON(res, 200, j);
}

// The request body through a limit of 4096 bytes; nullopt when it is longer or cannot be
// read. `reader` is null when the request announced no body.
std::optional<std::string> readBody(const httplib::ContentReader* reader) {
  std::string body;
  if (reader == nullptr) return body;
  bool over = false;
  bool read = (*reader)([&](const char* data, size_t len) {
    if (len > kMaxBody - body.size()) {
      over = true;
      return false;
    }
    body.append(data, len);
    return true;
  });
  if (over || !read) return std::nullopt;
  return body;
}

// One JSON value from the body, read into the named text fields; unknown keys are
// ignored, a known key of another type is an error.
Status readJSON(const httplib::ContentReader* reader,
                const std::vector<std::pair<const char*, std::string*>>& fields) {
  auto body = readBody(reader);
  if (!body) return Fail(Error("request body too large"));
  auto j = core::ParseFirstJson(*body);
  if (!j) return Fail(j.error());
  return core::ReadRecord(*j, "request", [&](core::FieldReader& r) {
    for (const auto& [key, dest] : fields) r(key, *dest);
  });
}

using BodyHandler =
    std::function<void(const httplib::Request&, const httplib::ContentReader*, httplib::Response&)>;

// The route with and without a body: the library calls the second form for a request
// that announces none.
void post(httplib::Server& srv, const std::string& path, BodyHandler h) {
  srv.Post(path, [h](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) { h(req, &reader, res); });
  srv.Post(path,
           [h](const httplib::Request& req, httplib::Response& res) { h(req, nullptr, res); });
}

Context within(std::chrono::seconds d) { return Context::Background().WithTimeout(d); }

}  // namespace

SetupArgs parseSetupArgs(const std::vector<std::string>& words) {
  SetupArgs a;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--api") {
      a.api = std::string(core::TrimSpace(words[++i]));
    } else if (words[i] == "--addr") {
      a.addr = std::string(core::TrimSpace(words[++i]));
    }
  }
  return a;
}

Result<ListenAddr> parseListenAddr(std::string_view addr) {
  auto hp = core::SplitHostPort(addr);
  if (!hp) return Failf("listen address {}: {}", core::Quote(addr), hp.error());
  ListenAddr out;
  out.host = std::string(hp->host);
  const std::string_view port = hp->port;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 ||
      out.port > 65535) {
    return Failf("listen address {}: bad port", core::Quote(addr));
  }
  return out;
}

std::vector<OrderOut> pairableOrders(const std::vector<api::MyOrder>& orders) {
  std::vector<OrderOut> list;
  for (const auto& o : orders) {
    if (o.Status != "awaiting_node_pairing") continue;
    std::string name = o.ProductSnapshot ? o.ProductSnapshot->Name : "";
    list.push_back({o.ID, name.empty() ? "Quarn Home" : name});
  }
  return list;
}

std::string_view setupPage() {
  auto bytes = embedded::node_setup_page();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Status startNodeService() {
  if (GetHooks().look_path("systemctl").empty()) return Fail(Error("systemctl not found"));
  // The package installs the unit disabled; a Box has no shell to enable it by hand.
  return GetHooks().run_cmd({"systemctl", "enable", "--now", kUnitName});
}

struct SetupServer::Impl {
  config::Config cfg;
  std::string apiURL;

  struct Session {
    core::Secret token;
    std::string email;
    core::Clock::Mono expires;
  };

  std::mutex mu;                     // guards sessions, state, paired, pairing, owner, ownerAnswer
  std::condition_variable answered;  // ownerAnswer was set
  std::map<std::string, Session> sessions;
  std::optional<State> state;
  bool paired = false;   // a pairing succeeded: no other may start
  bool pairing = false;  // a pairing runs now
  // The caller that paired: the self-test answer is its own to have first. Unknown when
  // the pairing did not come through the front door; then anyone asking is answered.
  std::optional<core::IpAddr> owner;
  std::optional<core::Json> ownerAnswer;  // the answer the owner was given

  // Ended on destruction: wakes every wait below.
  Context life = Context::Background().WithCancel();
  Context pairedEvent = life.WithCancel();  // cancelled once paired
  Context doneEvent = life.WithCancel();    // cancelled by the first self-test answer

  httplib::Server srv;
  FrontDoor door;
  int port = 0;
  // One self-test at a time; a request meanwhile shares its answer.
  std::mutex testMu;
  std::shared_future<core::Json> testRunning;
  size_t testSharers = 0;                 // the requests that joined testRunning; guarded by testMu
  std::shared_future<void> listenerDone;  // ready once the listener task has served its last
  std::thread shutdowner;
  std::atomic<bool> stopping{false};
  Context stopped = Context::Background().WithCancel();  // cancelled when serving ended
  std::optional<Error> serveErr;                         // written before `stopped`

  void handleOTP(const httplib::ContentReader* reader, httplib::Response& res) {
    std::string email, language;
    if (!readJSON(reader, {{"email", &email}, {"language", &language}}) ||
        email.find('@') == std::string::npos) {
      refuse(res, 400, "invalid email");
      return;
    }
    if (language.empty()) language = "en";
    if (!api::New(apiURL, "").RequestOTP(within(30s), email, language)) {
      refuse(res, 502, "could not send code");
      return;
    }
    ok(res);
  }

  void handleVerify(const httplib::ContentReader* reader, httplib::Response& res) {
    std::string email, otp;
    if (!readJSON(reader, {{"email", &email}, {"otp", &otp}}) || otp.empty()) {
      refuse(res, 400, "invalid request");
      return;
    }
    if (auto busy = pairingRefusal()) {
      refuse(res, 409, *busy);
      return;
    }
    const Context ctx = within(30s);
    auto verified = api::New(apiURL, "").VerifyOTP(ctx, email, otp);
    if (!verified) {
      refuse(res, 401, "wrong code");
      return;
    }
    auto orders = api::New(apiURL, verified->Token).MyOrders(ctx);
    if (!orders) {
      refuse(res, 502, "could not load orders");
      return;
    }
    const std::string raw = core::RandomBytes(16);
    if (raw.size() != 16) {
      refuse(res, 500, "no session");
      return;
    }
    const std::string id = core::HexEncode(raw);
    {
      std::scoped_lock lock(mu);
      // A session made while a pairing finished would allow a second one.
      if (paired || pairing) {
        refuse(res, 409, paired ? "already paired" : "pairing in progress");
        return;
      }
      const auto now = GetHooks().clock->Monotonic();
      std::erase_if(sessions, [&](const auto& s) { return s.second.expires < now; });
      sessions[id] = {core::Secret(verified->Token), email, now + kSessionLife};
    }
    core::Json list = core::Json::array();
    for (const auto& o : pairableOrders(*orders)) {
      core::Json item = core::Json::object();
      item["id"] = o.ID;
      item["name"] = o.Name;
      list.push_back(std::move(item));
    }
    core::Json answer = core::Json::object();
    answer["session"] = id;
    answer["orders"] = std::move(list);
    writeJSON(res, 200, answer);
  }

  std::optional<std::string> pairingRefusal() {
    std::scoped_lock lock(mu);
    if (paired) return "already paired";
    if (pairing) return "pairing in progress";
    return std::nullopt;
  }

  void handlePair(const httplib::Request& req, const httplib::ContentReader* reader,
                  httplib::Response& res) {
    std::string id, orderId, name;
    if (!readJSON(reader, {{"session", &id}, {"orderId", &orderId}, {"name", &name}}) ||
        id.empty() || orderId.empty()) {
      refuse(res, 400, "invalid request");
      return;
    }
    core::Secret token;
    {
      std::scoped_lock lock(mu);
      auto it = sessions.find(id);
      if (it == sessions.end() || it->second.expires < GetHooks().clock->Monotonic()) {
        refuse(res, 401, "session expired");
        return;
      }
      // One pairing at a time, and none after a success: a second registration would
      // replace the node the first one made.
      if (paired || pairing) {
        refuse(res, 409, paired ? "already paired" : "pairing in progress");
        return;
      }
      pairing = true;
      token = it->second.token;
    }
    auto fail = [&](const std::string& text) {
      {
        std::scoped_lock lock(mu);
        pairing = false;
      }
      refuse(res, 502, text);
    };
    if (name.empty()) name = "Quarn Box";
    // The code is issued for this order alone: nothing is asked for while the state could
    // not be saved.
    if (auto writable = checkStateWritable(); !writable) {
      err("setup: save state: {}\n", writable.error());
      fail(fmt::format("pairing failed: save state: {}", writable.error()));
      return;
    }
    auto code = api::New(apiURL, token.Reveal()).CreateHomePairingCode(within(45s), orderId);
    if (!code) {
      fail("could not issue pairing code");
      return;
    }
    auto st = pairWithCode(cfg, code->Code, apiURL, name);
    if (!st) {
      fail(fmt::format("pairing failed: {}", st.error()));
      return;
    }
    {
      std::scoped_lock lock(mu);
      sessions.clear();
      state = *st;
      paired = true;
      pairing = false;
      owner = door.callerFor(req.remote_port);
    }
    if (auto started = startNodeService(); !started) {
      err("setup: node service did not start: {}\n", started.error());
    }
    ok(res);
    pairedEvent.Cancel();
  }

  // The same checks for a request that reached the library's socket on loopback
  // directly, and nothing of a refused request's body is read.
  httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) {
    RequestHead head;
    head.method = req.method;
    head.path = req.path;
    for (const auto& [k, v] : req.headers) head.fields.emplace_back(core::AsciiLower(k), v);
    auto peer = core::IpAddr::Parse(req.remote_addr);
    std::optional<RequestRefusal> refused =
        peer ? refuseRequest(head, *peer, currentIdentity())
             : std::optional<RequestRefusal>(RequestRefusal{403, "unknown caller"});
    if (!refused) return httplib::Server::HandlerResponse::Unhandled;
    refuse(res, refused->status, refused->text);
    return httplib::Server::HandlerResponse::Handled;
  }

  core::Json runSelfTestOnce(const State& st) {
    SelfTestVerdict v;
    if (auto started = startNodeService(); !started) {
      err("setup: node service did not start: {}\n", started.error());
      v = {"failed", "", "", "The Home service could not be started on this computer."};
    } else if (!waitListening(40s)) {
      v = {"pending", "", "", "The box is still starting."};
    } else {
      v = selfTestNow(within(45s), newClient(st, cfg), st);
    }
    core::Json j = core::Json::object();
    j["outcome"] = v.outcome;
    core::PutIfNotEmpty(j, "reason", v.reason);
    core::PutIfNotEmpty(j, "state", v.state);
    j["text"] = v.text;
    return j;
  }

  // A self-test request from anyone but the owner waits until the owner has had its
  // answer, and is then given the same. Meanwhile it holds no task that a new caller
  // needs: its connection gives way when the page is full, and the wait ends with it.
  void waitForOwnersAnswer(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu);
    for (;;) {
      if (ownerAnswer) {
        core::Json answer = *ownerAnswer;
        lock.unlock();
        door.waiting(req.remote_port, false);
        writeJSON(res, 200, answer);
        return;
      }
      if (stopping) break;
      lock.unlock();
      const bool open = door.waiting(req.remote_port, true);
      lock.lock();
      if (!open) break;
      answered.wait_for(lock, 50ms);
    }
    // Its caller is gone, or the page stops: nobody reads this.
    refuse(res, 503, "self-test not available");
  }

  void handleSelfTest(const httplib::Request& req, httplib::Response& res) {
    std::optional<State> st;
    bool ownersRequest = true;
    {
      std::scoped_lock lock(mu);
      if (paired) {
        st = state;
        if (owner) ownersRequest = door.callerFor(req.remote_port) == owner;
      }
    }
    if (!st) {
      refuse(res, 409, "not paired");
      return;
    }
    if (!ownersRequest) {
      waitForOwnersAnswer(req, res);
      return;
    }
    std::shared_future<core::Json> answer;
    std::optional<std::promise<core::Json>> mine;
    {
      std::scoped_lock lock(testMu);
      if (!testRunning.valid()) {
        mine.emplace();
        testRunning = mine->get_future().share();
        testSharers = 0;
      } else {
        ++testSharers;
      }
      answer = testRunning;
    }
    if (mine) {
      mine->set_value(runSelfTestOnce(*st));
      std::scoped_lock lock(testMu);
      testRunning = {};
    }
    const core::Json result = answer.get();
    // Only once it is written whole has the owner had it; one that went before may ask
    // again, and the others wait on.
    auto body = std::make_shared<const std::string>(core::DumpJson(result, false) + "\n");
    res.status = 200;
    res.set_content_provider(
        body->size(), "application/json",
        [body](size_t offset, size_t length, httplib::DataSink& sink) {
          return sink.write(body->data() + offset, std::min(length, body->size() - offset));
        },
        [this, result](bool sent) {
          if (sent) ownerHadAnswer(result);
        });
  }

  void ownerHadAnswer(const core::Json& result) {
    {
      std::scoped_lock lock(mu);
      if (!ownerAnswer) ownerAnswer = result;
    }
    answered.notify_all();
    doneEvent.Cancel();
  }

  void routes() {
    auto self = this;
    post(srv, "/api/otp",
         [self](const httplib::Request&, const httplib::ContentReader* r, httplib::Response& res) {
           self->handleOTP(r, res);
         });
    post(srv, "/api/verify",
         [self](const httplib::Request&, const httplib::ContentReader* r, httplib::Response& res) {
           self->handleVerify(r, res);
         });
    post(srv, "/api/pair",
         [self](const httplib::Request& req, const httplib::ContentReader* r,
                httplib::Response& res) { self->handlePair(req, r, res); });
    srv.Get("/api/selftest", [self](const httplib::Request& req, httplib::Response& res) {
      self->handleSelfTest(req, res);
    });
    srv.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content(std::string(setupPage()), "text/html; charset=utf-8");
    });
  }

  // Stops serving and waits at most `grace` for the open requests.
  void stop(std::chrono::seconds grace) {
    stopping = true;
    door.stop(grace);
    srv.stop();
    if (listenerDone.valid()) (void)listenerDone.wait_for(grace);
    stopped.Cancel();
  }

  void shutdownTask() {
    pairedEvent.Wait();
    if (life.Done()) return;
    auto& clock = *GetHooks().clock;
    clock.Sleep(doneEvent, kDoneWait);
    if (life.Done()) return;
    clock.Sleep(life, kStopDelay);
    if (life.Done()) return;
    stop(kStopGrace);
  }
};

SetupServer::SetupServer(config::Config cfg, std::string api_url)
    : impl_(std::make_shared<Impl>()) {
  impl_->cfg = std::move(cfg);
  impl_->apiURL = std::move(api_url);
  impl_->srv.new_task_queue = [] { return new httplib::ThreadPool(kRequestTasks); };
  // Header blocks are bounded by the front door; bodies by the guard and the handlers.
  impl_->srv.set_read_timeout(10s);
  impl_->srv.set_keep_alive_max_count(1);
  impl_->srv.set_payload_max_length(kMaxBody);
  impl_->srv.set_pre_routing_handler(
      [self = impl_.get()](const httplib::Request& req, httplib::Response& res) {
        return self->guard(req, res);
      });
  impl_->routes();
}

SetupServer::~SetupServer() {
  impl_->life.Cancel();
  if (impl_->shutdowner.joinable()) impl_->shutdowner.join();
  if (!impl_->stopped.Done()) impl_->stop(0s);
  // The listener ends here, within the stop's grace, before the hooks its requests read
  // may change; one whose request runs longer keeps the state alive until it ends.
  if (impl_->listenerDone.valid()) (void)impl_->listenerDone.wait_for(kStopGrace);
}

Status SetupServer::Start(const std::string& addr) {
  auto at = parseListenAddr(addr);
  if (!at) return Fail(at.error());
  if (auto bound = impl_->door.bind(*at, addr); !bound) return bound;
  impl_->port = impl_->door.port();
  // The library's default shares the port (SO_REUSEPORT), so a second server would bind
  // it too and take some of the connections.
  impl_->srv.set_socket_options([](int sock) {
    int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  });
  const int inner = impl_->srv.bind_to_any_port("127.0.0.1");
  if (inner <= 0) return Failf("listen tcp {}: cannot bind the page's own socket", addr);
  impl_->door.serve(inner);
  auto done = std::make_shared<std::promise<void>>();
  impl_->listenerDone = done->get_future().share();
  // Never destroyed: a listener may serve out its last request after its server went.
  static auto* listeners = new core::TaskOwner("set-up page");
  auto listening = listeners->Start([self = impl_, done](const Context&) {
    bool served = self->srv.listen_after_bind();
    if (!self->stopping) {
      self->serveErr = Error(served ? "serving ended" : "serving failed");
      self->stopped.Cancel();
    }
    done->set_value();
  });
  if (!listening) return Fail(Error::Wrap("setup server", listening.error()));
  // A stop before the listener runs would be lost.
  while (!impl_->srv.is_running() &&
         impl_->listenerDone.wait_for(1ms) != std::future_status::ready) {
  }
  return {};
}

int SetupServer::Port() const { return impl_->port; }

void SetupServer::StartShutdownTask() {
  impl_->shutdowner = std::thread([self = impl_] { self->shutdownTask(); });
}

Status SetupServer::Wait() {
  impl_->stopped.Wait();
  if (impl_->serveErr) return Fail(*impl_->serveErr);
  return {};
}

size_t SetupServer::SelfTestSharers() const {
  std::scoped_lock lock(impl_->testMu);
  return impl_->testSharers;
}

bool SetupServer::Paired() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->paired;
}

std::optional<State> SetupServer::PairedState() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->state;
}

int cmdSetup(const config::Config& settings, const std::vector<std::string>& words) {
  auto paired = loadState();
  if (paired) {
    out("already paired — setup page not needed\n");
    // A reinstall keeps the pairing but brings the unit back disabled.
    if (auto started = startNodeService(); !started) {
      err("setup: paired, but the node service did not start: {}\n", started.error());
      return 1;
    }
    out("node service enabled and started\n");
    return 0;
  }
  if (saidUnsafe(paired.error())) return 1;
  // The owner would sign in and pick an order for nothing.
  if (auto writable = checkStateWritable(); !writable) {
    err("setup: save state: {}\n", writable.error());
    return 1;
  }
  const SetupArgs args = parseSetupArgs(words);
  const std::string apiURL = args.api.empty() ? settings.APIBaseURL : args.api;
  if (auto ok = CheckServiceBase(apiURL); !ok) {
    err("setup: {}\n", ok.error());
    return 1;
  }
  if (setupPage().empty()) {
    err("embedded page: {}\n", "setup.html is empty");
    return 1;
  }
  SetupServer srv(settings, apiURL);
  if (auto started = srv.Start(args.addr); !started) {
    err("setup server: {}\n", started.error());
    return 1;
  }
  srv.StartShutdownTask();
  out("Quarn Box setup page on {} (api {})\n", args.addr, apiURL);
  if (auto served = srv.Wait(); !served) {
    err("setup server: {}\n", served.error());
    return 1;
  }
  if (auto started = startNodeService(); !started) {
    err("setup: paired, but the node service did not start: {}\n", started.error());
    return 1;
  }
  out("setup complete — node service started\n");
  return 0;
}

}  // namespace quarn::node
