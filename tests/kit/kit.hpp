#pragma once
// Test kit: a temporary home, a loopback HTTP server that records requests, a
// subprocess runner, and the window-test runner.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <httplib.h>

#include "core/http.hpp"

namespace quarn::testkit {

// A fresh folder that becomes HOME, with XDG_CONFIG_HOME, XDG_CACHE_HOME,
// XDG_RUNTIME_DIR and TMPDIR inside it (created 0700), umask 022. Restores the old
// values and removes the folder on destruction.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::string& Root() const { return root_; }
  std::string ConfigDir() const;   // XDG_CONFIG_HOME
  std::string CacheDir() const;    // XDG_CACHE_HOME
  std::string RuntimeDir() const;  // XDG_RUNTIME_DIR
  std::string TmpDir() const;      // TMPDIR
  // Writes a file under Root (folders made as needed); returns its path.
  std::string Write(const std::string& relative, const std::string& content) const;

 private:
  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  mode_t old_umask_;
};

// A recorded request as the server saw it.
struct Recorded {
  std::string method;
  std::string path;  // with the raw query, e.g. "/api/x?a=b"
  core::Headers headers;
  std::string body;
  std::string remote_addr;
  int remote_port = 0;
  std::string Header(std::string_view name) const;
};
// The request as the client sent it, without the library's own bookkeeping headers.
Recorded RecordRequest(const httplib::Request& req);

// Binds `server` to an ephemeral port on 127.0.0.1 and starts it on `thread`; returns once
// it runs (10 s at the most) with the port, or with what binding gave (<= 0) when it failed.
int ServeOnLoopback(httplib::Server& server, std::thread& thread);

// cpp-httplib on 127.0.0.1 with an ephemeral port, serving on its own thread.
// Routes may be added or replaced at any time; an unmatched request gets 404.
class FakeHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT"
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
  mutable std::mutex mu_;  // guards routes_, requests_
  std::vector<std::pair<std::pair<std::string, std::string>, Handler>> routes_;
  std::vector<Recorded> requests_;
};

// A handler that always answers with this status, body and content type.
FakeHttpServer::Handler FixedAnswer(int status, std::string body,
                                    std::string content_type = "application/json");

struct CommandResult {
  int exit_code = -1;  // -signal when killed; -1000 when it could not start
  std::string out;
  std::string err;
  bool timed_out = false;
};
// Runs argv (no shell) with optional stdin and env additions, killing it after `timeout`.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30),
                         const std::string& input = "",
                         const std::vector<std::string>& extra_env = {});

// Path of the quarn executable built with the tests.
std::string QuarnBinary();
// Path of tests/kit/run-gui.sh: runs a command under dbus-run-session and Xvfb.
std::string GuiRunner();
// True when running as root with network namespaces and /dev/net/tun available.
bool CanUseNamespaces(std::string* why);

}  // namespace quarn::testkit
