#pragma once
// The relay shim: joins the node's WireGuard port to one service relay. It registers with
// the service's ticket, proves the node's relay key, keeps the registration alive, and
// carries datagrams both ways, one loopback socket per relayed client (session), so
// WireGuard sees each client at an address of its own.
//
// Threads: `Run` blocks its caller and starts the relay reader; every session has a
// WireGuard reader of its own. `SetTicket`, `Registered`, `Since`, `Port` and `Stats` may
// be called from any thread. The shim must outlive `Run` (hold it in a shared_ptr that
// the running thread shares).
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "relay/wire.hpp"

struct mmsghdr;

namespace quarn::relay {

// The outcome of one batched call: messages done, and an errno value (0 none,
// kClosedSocket when the socket was shut).
struct BatchResult {
  int n = 0;
  int err = 0;
};
inline constexpr int kClosedSocket = -1;

// Batched datagram input and output on one connected socket.
class BatchRW {
 public:
  virtual ~BatchRW() = default;
  virtual BatchResult ReadBatch(std::span<mmsghdr> ms, int flags) = 0;
  virtual BatchResult WriteBatch(std::span<mmsghdr> ms, int flags) = 0;
};

// A UDP socket whose readers are woken by Shutdown; the descriptor is closed only when
// the object goes, after every reader has left.
class UdpSocket {
 public:
  explicit UdpSocket(int fd) : fd_(fd) {}
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return fd_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  void Shutdown();

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// recvmmsg and sendmmsg on the socket (IPv4 and IPv6 alike: the sockets are connected,
// so no message names an address).
std::unique_ptr<BatchRW> newBatchRW(const UdpSocket& sock);

struct LoopbackAddr {
  std::string host;
  uint16_t port = 0;
};
// 127.10.H.L port 51900: the whole 127/8 network is local on Linux.
LoopbackAddr LinuxLoopback(uint16_t sid);

struct ShimConfig {
  std::string Relay;     // host:port
  std::string RelayPub;  // X25519, 32 bytes
  core::Secret BoxKey;   // Ed25519 seed and public half, 64 bytes
  std::string Ticket;
  std::string WG;                                     // default "127.0.0.1:51820"
  std::function<LoopbackAddr(uint16_t)> Loopback;     // default LinuxLoopback
  std::chrono::nanoseconds Keepalive{};               // default 15 s
  std::chrono::nanoseconds DeadAfter{};               // default twice Keepalive
  std::chrono::nanoseconds SessionIdle{};             // default 180 s
  int Batch = 0;                                      // default 32
  std::function<void(const std::string& line)> Logf;  // default: nothing
  // Sessions open at once; a sender posing as the relay must not make more.
  size_t MaxSessions = 0;              // default 256
  std::shared_ptr<core::Clock> clock;  // default: the system clock
  // Test seam for the batched calls; default newBatchRW.
  std::function<std::unique_ptr<BatchRW>(const UdpSocket&)> NewBatchRW;
};

struct ShimStats {
  std::atomic<uint64_t> ToWG{0};
  std::atomic<uint64_t> ToRelay{0};
  std::atomic<uint64_t> Drops{0};
  std::atomic<uint64_t> Sessions{0};
};

class Shim {
 public:
  static Result<std::shared_ptr<Shim>> New(ShimConfig cfg);
  ~Shim();
  Shim(const Shim&) = delete;
  Shim& operator=(const Shim&) = delete;

  // Runs until ctx ends (no error) or the relay reader fails. Call once.
  Status Run(const Context& ctx);
  bool Registered() const;
  // When the current registration began; nullopt while not registered.
  std::optional<core::Clock::WallTime> Since() const;
  uint16_t Port() const;
  Status SetTicket(const std::string& ticket);
  // Shuts every socket; the readers end.
  void Close();
  ShimStats& Stats() { return stats_; }

 private:
  friend struct ShimProbe;  // tests
  struct Session;
  struct Candidate {
    core::Secret k;
    int64_t at = 0;
  };
  struct Forward {
    std::shared_ptr<Session> s;
    std::string_view payload;
  };

  explicit Shim(ShimConfig cfg);
  Status setTicket(const std::string& ticket);
  int64_t now() const;
  void log(const std::string& line) const;
  void tick();
  void kick();
  void registerNow();
  void send(std::string_view datagram);
  std::optional<Forward> fromRelay(std::string_view datagram);
  void ctrl(uint16_t sid, std::string_view datagram, std::string_view payload);
  void challenge(std::string_view body);
  Result<std::shared_ptr<Session>> sessionFor(uint16_t sid);
  void endSession(uint16_t sid);
  void sweep();
  Status relayLoop();
  Status relayLoopBatch();
  void relayReadErr();
  void wgLoop(Session* s);
  Status wgLoopBatch(Session* s);

  ShimConfig cfg_;
  sockaddr_storage wg_{};
  socklen_t wgLen_ = 0;
  std::unique_ptr<UdpSocket> relay_;
  std::unique_ptr<BatchRW> relayRW_;

  mutable std::mutex mu_;  // guards sessions_, full_
  std::map<uint16_t, std::shared_ptr<Session>> sessions_;
  bool full_ = false;  // the cap was met; logged once until a session ends

  std::atomic<int64_t> lastRx_{0};
  std::atomic<bool> acked_{false};

  mutable std::mutex cmu_;  // guards the control state below
  std::string ticket_;
  uint16_t port_ = 0;
  std::string nonce_;
  int64_t regAt_ = 0;
  std::vector<Candidate> cands_;  // oldest first, at most 4
  core::Secret key_;
  int64_t since_ = 0;

  std::mutex wmu_;  // guards kicked_, readerDone_, stopped_
  std::condition_variable wcv_;
  bool kicked_ = false;
  std::optional<Status> readerDone_;
  bool stopped_ = false;

  ShimStats stats_;
};

}  // namespace quarn::relay
