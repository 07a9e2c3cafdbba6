/*
 * Serves one ceremony's options to the browser page over loopback HTTP and hands the page's answer
 * to the thread blocked in Wait. Start binds a port, starts a timer and a listener task, and
 * returns once the listener runs. An accepted post, the time-out, a cancel and Close all go
 * through finish, which keeps the first outcome and drops later ones. The listener task shares
 * ownership of the state, so a connection still being served can outlive the Server.
 */
#include "passkey/server.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include <httplib.h>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "passkey/clientdata.hpp"
#include "passkey/errors.hpp"
#include "passkey/peer.hpp"

namespace quarn::passkey {

namespace {

constexpr std::chrono::seconds kDefaultTimeout{180};
constexpr std::chrono::seconds kShutdownGrace{2};
// A body of 65536 bytes is still accepted; 65537 gives 413.
constexpr size_t kMaxBody = 65536;

// When `err` is set the credential is empty; otherwise it is the posted body, unchanged.
struct Outcome {
  std::string credential;
  std::optional<Error> err;
};

void refuse(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

// One accepted connection as httplib reads and writes it, each wait bounded by the
// server's time-outs; reads go through a small buffer, as httplib reads lines bytewise.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, int read_ms, int write_ms)
      : fd_(fd), read_ms_(read_ms), write_ms_(write_ms) {}

  // Buffered bytes count as readable: they have already left the socket, so a poll alone would
  // wait for data that is here.
  bool is_readable() const override { return have_ < got_ || wait(POLLIN, read_ms_); }
  bool is_writable() const override { return wait(POLLOUT, write_ms_); }

  // Gives at most what the buffer holds: with 10 bytes left and a `size` of 100 the caller gets 10
  // and has to call again. The socket is read only when the buffer is used up. 0 is the end of the
  // stream, -1 an error or a time-out.
  ssize_t read(char* ptr, size_t size) override {
    if (have_ == got_) {
      if (!wait(POLLIN, read_ms_)) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      have_ = 0;
      got_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, got_ - have_);
    std::memcpy(ptr, buf_ + have_, n);
    have_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait(POLLOUT, write_ms_)) return -1;
    ssize_t n;
    do {
      // Without MSG_NOSIGNAL, writing to a page that has gone would raise SIGPIPE, which by
      // default ends the process. Fewer than `size` bytes may be sent; the count tells the caller.
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  bool wait(short events, int ms) const {
    pollfd p{fd_, events, 0};
    int n;
    do {
      n = ::poll(&p, 1, ms);
    } while (n < 0 && errno == EINTR);
    // A hang-up or error counts as ready, so the recv or send that follows reports it instead of
    // this looking like a time-out.
    return n > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
  void address(bool peer, std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    auto* sa = reinterpret_cast<sockaddr*>(&a);
    if ((peer ? ::getpeername(fd_, sa, &len) : ::getsockname(fd_, sa, &len)) != 0 ||
        a.sin_family != AF_INET) {
      return;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(a.sin_port);
  }

  int fd_;
  int read_ms_;
  int write_ms_;
  char buf_[4096];
  size_t have_ = 0;
  size_t got_ = 0;
};

// The HTTP server of the ceremony, which serves only connections whose socket belongs
// to this process's user: the state alone is no secret from the other local users.
// Any other connection is closed before a byte of it is read.
class OwnUserServer final : public httplib::Server {
 private:
  // Owns `sock` and closes it whether or not it was served. An empty PeerUID never equals a user
  // id, so a peer that cannot be identified is turned away as well.
  bool process_and_close_socket(socket_t sock) override {
    bool served = false;
    if (PeerUID(sock) == ::geteuid()) {
      ConnectionStream strm(sock, static_cast<int>(read_timeout_sec_ * 1000),
                            static_cast<int>(write_timeout_sec_ * 1000));
      bool closed = false;
      // One request per connection: a refused request's unread body never becomes the
      // next request, and shutdown does not wait on idle connections.
      served = process_request(strm, true, closed, nullptr);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
  }
};

// The servers' listeners and their closing tasks. Never destroyed: a listener may serve
// out its last connection after main returns.
core::TaskOwner& tasks() {
  static auto* owner = new core::TaskOwner("passkey server");
  return *owner;
}

}  // namespace

// The fields from `state` to `port` are filled in by Start before the listener runs and only read
// afterwards, so the handlers use them without the lock.
struct Server::Impl : std::enable_shared_from_this<Impl> {
  std::string state;
  std::string options;
  std::set<std::string> origins;
  std::string host;  // "127.0.0.1:PORT"
  int port = 0;
  OwnUserServer srv;

  std::mutex mu;  // guards done and result
  // The _any variant can wait on a stop token, which lets a cancelled context wake Wait.
  std::condition_variable_any cv;
  bool done = false;
  std::optional<Outcome> result;

  std::jthread timer;
  std::future<void> listener_done;  // ready once the listener task has served its last
  // Two flags, because the listener may be stopped on its own, as when the process ends; close()
  // must then still do the rest without stopping it twice.
  std::once_flag stop_once;
  std::once_flag close_once;

  // The first caller wins: if the timer fires just before a post gets here, the post receives
  // false and is answered 410. `done` and `result` change under one lock, so no reader sees the
  // one without the other.
  bool finish(std::string credential, std::optional<Error> err) {
    {
      std::scoped_lock lock(mu);
      if (done) return false;
      done = true;
      result = Outcome{std::move(credential), std::move(err)};
    }
    cv.notify_all();
    return true;
  }

  bool isDone() {
    std::scoped_lock lock(mu);
    return done;
  }

  // Compared in constant time, so the time taken does not tell how much of a guess was right.
  bool stateOK(const std::string& got) const { return core::ConstantTimeEqual(got, state); }

  void stopListening() {
    std::call_once(stop_once, [this] { srv.stop(); });
  }

  // May be called repeatedly and from several threads: an outcome already set is kept, and
  // call_once holds concurrent callers until the first is through. Never call it from the timer's
  // thread, which it joins.
  void close() {
    finish("", Error(kCancelled));
    std::call_once(close_once, [this] {
      if (timer.joinable()) {
        // The stop request wakes the timer, so the join does not sit out the rest of the time-out.
        timer.request_stop();
        timer.join();
      }
      stopListening();
      // Connections still open after the grace period end at their own time-outs; the
      // listener task keeps this state alive until then, and the tasks' owner joins it.
      if (listener_done.valid()) (void)listener_done.wait_for(kShutdownGrace);
    });
  }

  // The checks every request passes, in order; gives Handled unless the request is a
  // result for handleResult.
  httplib::Server::HandlerResponse serveHTTP(const httplib::Request& req, httplib::Response& res) {
    using HR = httplib::Server::HandlerResponse;
    // Set ahead of the checks, so refusals carry these headers too.
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    // An exact match, port included: a page that reaches this port under another host name sends
    // that name and stops here.
    if (req.get_header_value("Host") != host) {
      refuse(res, 403, "forbidden");
      return HR::Handled;
    }
    const std::string origin = req.get_header_value("Origin");
    // A missing header reads as an empty string, so its presence is tested separately from the
    // list.
    if (!req.has_header("Origin") || origins.count(origin) == 0) {
      refuse(res, 403, "forbidden");
      return HR::Handled;
    }
    // Set before the remaining checks, so an allowed page can read the status of a later refusal,
    // such as 404 or 410.
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
    std::string method;
    if (req.path == "/result") {
      method = "POST";
    } else if (req.path == "/options") {
      method = "GET";
    } else {
      refuse(res, 404, "404 page not found");
      return HR::Handled;
    }
    // The state is in the query, so a preflight carries it too. It is checked before isDone:
    // without it a caller gets 403 and does not learn whether the ceremony has ended.
    if (!stateOK(req.get_param_value("state"))) {
      refuse(res, 403, "forbidden");
      return HR::Handled;
    }
    if (isDone()) {
      refuse(res, 410, "gone");
      return HR::Handled;
    }
    // A preflight must ask for the method that belongs to the path: GET for "/result" is refused
    // with 405.
    if (req.method == "OPTIONS") {
      if (req.get_header_value("Access-Control-Request-Method") != method) {
        refuse(res, 405, "method not allowed");
        return HR::Handled;
      }
      res.set_header("Access-Control-Allow-Methods", method);
      res.set_header("Access-Control-Allow-Headers", "Content-Type");
      // Browsers that enforce Private Network Access want this before a public page may call a
      // loopback address.
      res.set_header("Access-Control-Allow-Private-Network", "true");
      res.set_header("Access-Control-Max-Age", "60");
      res.status = 204;
      return HR::Handled;
    }
    // Fetching the options does not end the ceremony, so the page may load them again until an
    // outcome is set.
    if (req.method == method && method == "GET") {
      res.status = 200;
      res.set_content(options, "application/json");
      return HR::Handled;
    }
    if (req.method == method) return HR::Unhandled;  // the result handler reads the body
    res.set_header("Allow", method + ", OPTIONS");
    refuse(res, 405, "method not allowed");
    return HR::Handled;
  }

  // `reader` is null when the request announced no body.
  void handleResult(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader* reader) {
    // A prefix match in lower case, so "Application/JSON; charset=utf-8" passes.
    if (!core::HasPrefix(core::AsciiLower(req.get_header_value("Content-Type")),
                         "application/json")) {
      refuse(res, 415, "unsupported media type");
      return;
    }
    std::string body;
    bool over = false;
    if (reader != nullptr) {
      bool read = (*reader)([&](const char* data, size_t len) {
        // Read through a limit of one byte more than allowed.
        size_t room = kMaxBody + 1 - body.size();
        // With 65530 bytes held, `room` is 7: a chunk of 10 adds 7, which makes 65537, and reading
        // stops. The body never grows beyond that.
        body.append(data, std::min(len, room));
        if (len > room || body.size() > kMaxBody) {
          over = true;
          return false;
        }
        return true;
      });
      // Tested before `read`, because a reader stopped by the callback may report failure too and
      // would turn the 413 into a 400.
      if (over) {
        refuse(res, 413, "too large");
        return;
      }
      if (!read) {
        refuse(res, 400, "bad request");
        return;
      }
    }
    ParsedResult parsed = parseResult(body);
    if (!parsed.ok) {
      refuse(res, 400, "bad request");
      return;
    }
    // A malformed post was refused above without ending the ceremony, so the page can post again.
    // Two posts that both got past isDone are decided here: one gets 204, the other 410.
    if (!finish(std::move(parsed.credential), std::move(parsed.err))) {
      refuse(res, 410, "gone");
      return;
    }
    res.status = 204;
    // Close after this answer has gone out: not from this connection's task, which the
    // shutdown waits for.
    if (!tasks().Start([self = shared_from_this()](const Context&) { self->close(); })) {
      // With no task to run close(), at least no new connection is taken; the Server's own Close
      // does the rest.
      stopListening();
    }
  }
};

// Accepts either an object whose sole member is "error", or a credential with non-empty "id" and
// "rawId", the type "public-key" and an object under "response". "AbortError" becomes kCancelled,
// "SecurityError" kBrowserError. The credential is returned as the original text, not written out
// anew.
ParsedResult parseResult(std::string_view body) {
  auto j = core::ParseJson(body);
  if (!j || !j->is_object()) return {};
  if (j->size() == 1 && j->contains("error")) {
    const auto& e = (*j)["error"];
    if (!e.is_string()) return {};
    const std::string name = e.get<std::string>();
    Error err = (name == "NotAllowedError" || name == "AbortError") ? Error(kCancelled)
                                                                    : Error(kBrowserError);
    return ParsedResult{"", std::move(err), true};
  }
  // Absent or null gives "", a string gives itself and any other type gives nullopt, so a numeric
  // "id" is refused just like a missing one.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text("id"), raw_id = text("rawId"), type = text("type");
  if (!id || !raw_id || !type || id->empty() || raw_id->empty() || *type != "public-key") {
    return {};
  }
  auto resp = j->find("response");
  if (resp == j->end() || !resp->is_object()) return {};
  return ParsedResult{std::string(body), std::nullopt, true};
}

// 24 is a multiple of 3, so the base64url text is exactly 32 characters without padding and fits a
// query unescaped. Too few random bytes are an error, not a shorter state.
Result<std::string> NewState() {
  std::string bytes = core::RandomBytes(24);
  if (bytes.size() != 24) return Fail(Error("passkey: no random state"));
  return core::Base64UrlEncode(bytes, false);
}

Result<Server> Start(std::string_view options, const std::vector<std::string>& origins,
                     std::chrono::milliseconds timeout) {
  auto parsed = core::ParseJson(options);
  if (!parsed || !parsed->is_object()) return Fail(Error("passkey: options are not a JSON object"));
  auto state = NewState();
  if (!state) return Fail(state.error());

  auto impl = std::make_shared<Server::Impl>();
  // The handlers and the timer are stored inside the Impl, so they take this plain pointer: an
  // owning one would form a cycle and the Impl would never be freed. The listener task holds the
  // owning copy.
  Server::Impl* s = impl.get();
  s->state = *state;
  s->options = std::string(options);
  const std::vector<std::string> allowed = origins.empty() ? BuiltInOrigins() : origins;
  s->origins.insert(allowed.begin(), allowed.end());

  httplib::Server& srv = s->srv;
  srv.set_pre_routing_handler(
      [s](const httplib::Request& req, httplib::Response& res) { return s->serveHTTP(req, res); });
  srv.Post("/result",
           [s](const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& reader) { s->handleResult(req, res, &reader); });
  srv.Post("/result", [s](const httplib::Request& req, httplib::Response& res) {
    s->handleResult(req, res, nullptr);
  });
  srv.set_read_timeout(std::chrono::seconds(10));
  srv.set_write_timeout(std::chrono::seconds(20));

  s->port = srv.bind_to_any_port("127.0.0.1");
  if (s->port <= 0) return Fail(Error("passkey: listen on 127.0.0.1 failed"));
  s->host = "127.0.0.1:" + std::to_string(s->port);

  const auto wait = timeout > std::chrono::milliseconds::zero()
                        ? timeout
                        : std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultTimeout);
  s->timer = std::jthread([s, wait](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so a spurious wake-up goes back to waiting; only the time-out
    // or a stop request ends this.
    cv.wait_for(lock, stop, wait, [] { return false; });
    if (!stop.stop_requested()) s->finish("", Error(kTimedOut));
  });

  auto served = std::make_shared<std::promise<void>>();
  s->listener_done = served->get_future();
  auto listening = tasks().Start([self = impl, served](const Context& ctx) {
    // The process's end stops a server still open.
    std::stop_callback stop(ctx.Token(), [&self] { self->stopListening(); });
    self->srv.listen_after_bind();
    served->set_value();
  });
  if (!listening) {
    s->close();
    return Fail(Error::Wrap("passkey: loopback server", listening.error()));
  }
  // Until it runs, a stop would be lost and the listener would serve on.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A ready future means that the listener has already ended, so there is no point in waiting out
  // the 10 seconds.
  while (!srv.is_running() && std::chrono::steady_clock::now() < give_up &&
         s->listener_done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  if (!srv.is_running()) {
    s->close();
    return Fail(Error("passkey: loopback server did not start"));
  }
  return Server(std::move(impl));
}

// Ends the ceremony held so far before taking over the other. The moved-from Server is left
// without state: Close and the destructor accept that, the other methods do not.
Server& Server::operator=(Server&& o) noexcept {
  if (this != &o) {
    Close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Server::~Server() { Close(); }

int Server::Port() const { return impl_->port; }
const std::string& Server::State() const { return impl_->state; }

// Mode and language are appended as they stand, so they must already be fit for a query.
std::string Server::PageURL(std::string_view base, const Mode& mode, std::string_view lang) const {
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url = std::string(base) + "/app-passkey?mode=" + mode +
                    "&port=" + std::to_string(impl_->port) + "&state=" + impl_->state;
  if (!lang.empty()) url += "&lng=" + std::string(lang);
  return url;
}

// A context that is cancelled or past its deadline gives kCancelled; kTimedOut comes only from the
// server's own timer. A result that is already there wins over a finished context. It is copied,
// not moved, so a further Wait gives it again.
Result<std::string> Server::Wait(const Context& ctx) {
  std::optional<Outcome> got;
  {
    std::unique_lock lock(impl_->mu);
    std::stop_token token = ctx.Token();
    auto ready = [&] { return impl_->result.has_value(); };
    while (!ready() && !ctx.Done()) {
      if (auto deadline = ctx.Deadline()) {
        impl_->cv.wait_until(lock, token, *deadline, ready);
      } else {
        impl_->cv.wait(lock, token, ready);
      }
    }
    // Copied under the lock, which is released before Close below: finish takes the same mutex and
    // would deadlock.
    got = impl_->result;
  }
  if (!got) {
    impl_->finish("", Error(kCancelled));
    Close();
    return Fail(kCancelled);
  }
  Close();
  if (got->err) return Fail(*got->err);
  return got->credential;
}

void Server::Close() {
  if (impl_) impl_->close();
}

}  // namespace quarn::passkey
