#pragma once
// Test kit, loopback HTTP: a cpp-httplib server on 127.0.0.1 that records what it is
// asked and answers from a per-test table.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "core/http.hpp"
#include "kit/kit.hpp"

namespace quarn::testkit {

// A recorded request as the server saw it.
struct Recorded {
  std::string method;
  std::string path;  // with the raw query, e.g. "/api/x?a=b"
  core::Headers headers;
  std::string body;
  std::string remote_addr;
  int remote_port = 0;
  std::chrono::steady_clock::time_point at;  // when the server read it
  std::string Header(std::string_view name) const;
};
// The request as the client sent it, without the library's own bookkeeping headers.
Recorded RecordRequest(const httplib::Request& req);

// Binds `server` to an ephemeral port on 127.0.0.1 and starts it on `thread`; returns once
// it runs (10 s at the most) with the port, or with what binding gave (<= 0) when it failed.
int ServeOnLoopback(httplib::Server& server, std::thread& thread);
// The same on another address.
int ServeOn(httplib::Server& server, std::thread& thread, const std::string& host);

// cpp-httplib on 127.0.0.1 with an ephemeral port, serving on its own thread.
// Routes may be added or replaced at any time; an unmatched request gets 404.
class FakeHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  FakeHttpServer();
  // Listens on `host` (an IP literal) instead of 127.0.0.1: only inside a network
  // namespace of the test's own.
  explicit FakeHttpServer(const std::string& host);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Stops serving and waits for the server's threads. A class whose handlers use its own
  // fields calls it first in its destructor, before those fields go. Idempotent.
  void Stop();

  int Port() const { return port_; }
  // "http://HOST:PORT"
  std::string BaseUrl() const;
  // `path` is matched exactly against the request path without query.
  void Handle(const std::string& method, const std::string& path, Handler h);
  // Shortcut: answer with a fixed status, body and content type.
  void Reply(const std::string& method, const std::string& path, int status, std::string body,
             std::string content_type = "application/json");
  std::vector<Recorded> Requests() const;
  size_t Count(const std::string& method, const std::string& path) const;
  void ClearRequests();

 private:
  void Dispatch(const httplib::Request& req, httplib::Response& res);
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string host_;
  mutable std::mutex mu_;  // guards routes_, requests_
  std::vector<std::pair<std::pair<std::string, std::string>, Handler>> routes_;
  std::vector<Recorded> requests_;
};

// A handler that always answers with this status, body and content type.
FakeHttpServer::Handler FixedAnswer(int status, std::string body,
                                    std::string content_type = "application/json");

// Holds server handlers until the test opens it (or it goes), so a slow answer never
// delays the server's stop: declare it after a server of the test's own. Copies share one gate: a
// handler that a fixture's server may still call after the test's body ended captures it by value,
// so it never waits on a gate that went with the body. The test's own copy opens it when it goes.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate& other) : s_(other.s_), owner_(false) {}
  Gate& operator=(const Gate&) = delete;
  ~Gate() {
    if (owner_) Open();
  }
  void Open() const {
    std::scoped_lock lock(s_->mu);
    s_->open = true;
    s_->cv.notify_all();
  }
  // Whether it opened before `at_most`.
  bool Wait(std::chrono::milliseconds at_most) const {
    // Its own hold on the state: a gate a handler reaches by reference may go meanwhile.
    const std::shared_ptr<State> s = s_;
    std::unique_lock lock(s->mu);
    ++s->arrived;
    return s->cv.wait_for(lock, at_most, [&] { return s->open; });
  }
  // How many callers are waiting, or have waited, so far.
  int Arrived() const {
    std::scoped_lock lock(s_->mu);
    return s_->arrived;
  }

 private:
  struct State {
    std::mutex mu;  // guards open and arrived
    std::condition_variable cv;
    bool open = false;
    int arrived = 0;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
  bool owner_ = true;
};

}  // namespace quarn::testkit
