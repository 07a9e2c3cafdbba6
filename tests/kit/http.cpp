/*
 * Runs a cpp-httplib server on its own thread, so that a test can script its answers and read back
 * what it was asked. The constructor routes the methods it registers to one dispatcher, binds a
 * free port and waits for the server to run. The dispatcher records a request, looks up a handler
 * by method and path, then calls it on a server thread. A mutex guards the route table and the
 * records, which the test and server threads share.
 */
#include "kit/http.hpp"

#include <chrono>
#include <stdexcept>

namespace quarn::testkit {

std::string Recorded::Header(std::string_view name) const {
  return core::HeaderValue(headers, name);
}

Recorded RecordRequest(const httplib::Request& req) {
  Recorded rec;
  rec.method = req.method;
  // The request target as sent; the library gives it decoded in `path` and split into
  // `params`, so rebuild it from the raw target when that is there.
  rec.path = !req.target.empty() ? req.target : req.path;
  for (const auto& [k, v] : req.headers) {
    // The library adds these for its own bookkeeping; the client never sent them.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    rec.headers.emplace_back(k, v);
  }
  rec.body = req.body;
  rec.remote_addr = req.remote_addr;
  rec.remote_port = req.remote_port;
  rec.at = std::chrono::steady_clock::now();
  return rec;
}

int ServeOnLoopback(httplib::Server& server, std::thread& thread) {
  return ServeOn(server, thread, "127.0.0.1");
}

int ServeOn(httplib::Server& server, std::thread& thread, const std::string& host) {
  int port = server.bind_to_any_port(host);
  if (port <= 0) return port;
  thread = std::thread([&server] { server.listen_after_bind(); });
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The library's stop() acts only on a running server, so returning earlier could let a quick
  // Stop() pass without effect and leave its join waiting.
  while (!server.is_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

FakeHttpServer::FakeHttpServer() : FakeHttpServer("127.0.0.1") {}

FakeHttpServer::FakeHttpServer(const std::string& host)
    : server_(std::make_unique<httplib::Server>()), host_(host) {
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res);
  };
  // The pattern takes whatever path comes; choosing by path is left to Dispatch, so a route can
  // change while the server runs.
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
  server_->Put(".*", dispatch);
  server_->Delete(".*", dispatch);
  server_->Patch(".*", dispatch);
  server_->Options(".*", dispatch);
  port_ = ServeOn(*server_, thread_, host_);
  if (port_ <= 0) throw std::runtime_error("testkit: cannot bind a port on " + host_);
}

FakeHttpServer::~FakeHttpServer() { Stop(); }

void FakeHttpServer::Stop() {
  server_->stop();
  // The join must come before the members go, since a server thread may still use mu_ and routes_.
  // The joinable test lets a second call pass.
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttpServer::BaseUrl() const {
  return "http://" + host_ + ":" + std::to_string(port_);
}

void FakeHttpServer::Handle(const std::string& method, const std::string& path, Handler h) {
  std::scoped_lock lock(mu_);
  for (auto& [key, handler] : routes_) {
    if (key.first == method && key.second == path) {
      handler = std::move(h);
      return;
    }
  }
  routes_.push_back({{method, path}, std::move(h)});
}

void FakeHttpServer::Reply(const std::string& method, const std::string& path, int status,
                           std::string body, std::string content_type) {
  Handle(method, path, FixedAnswer(status, std::move(body), std::move(content_type)));
}

FakeHttpServer::Handler FixedAnswer(int status, std::string body, std::string content_type) {
  return [status, body = std::move(body), content_type = std::move(content_type)](
             const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type.c_str());
  };
}

std::vector<Recorded> FakeHttpServer::Requests() const {
  std::scoped_lock lock(mu_);
  return requests_;
}

size_t FakeHttpServer::Count(const std::string& method, const std::string& path) const {
  std::scoped_lock lock(mu_);
  size_t n = 0;
  for (const auto& r : requests_) {
    std::string_view p = r.path;
    // "/api/x?a=b" counts as "/api/x"; without a '?' find gives npos and the whole path stays.
    p = p.substr(0, p.find('?'));
    if (r.method == method && p == path) ++n;
  }
  return n;
}

void FakeHttpServer::ClearRequests() {
  std::scoped_lock lock(mu_);
  requests_.clear();
}

void FakeHttpServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
  Recorded rec = RecordRequest(req);
  std::string raw_path = rec.path.substr(0, rec.path.find('?'));

  Handler handler;
  {
    std::scoped_lock lock(mu_);
    // Stored before the lookup, so a request that ends in 404 is counted too.
    requests_.push_back(rec);
    auto find = [&](const std::string& method) -> bool {
      for (const auto& [key, h] : routes_) {
        if (key.first == method && (key.second == raw_path || key.second == req.path)) {
          // The copy lets the handler run after the lock is released: it may block, or call Handle
          // or Requests itself, without a deadlock.
          handler = h;
          return true;
        }
      }
      return false;
    };
    // The library passes HEAD to handlers registered with Get but leaves the method as "HEAD"; a
    // HEAD route wins over the GET one.
    if (!find(req.method) && req.method == "HEAD") find("GET");
  }
  if (!handler) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  handler(req, res);
}

}  // namespace quarn::testkit
