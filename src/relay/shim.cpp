/*
 * Moves datagrams between one relay socket and the local WireGuard address, with a separate socket
 * for each relay session id. Run registers and then ticks; its relayLoop thread answers
 * challenges, takes over a new key once the relay confirms it and passes data to sessionFor. Each
 * session's own thread, wgLoop, puts the envelope header before WireGuard's datagrams and sends
 * them to the relay. cmu_ guards ticket, key and candidates, mu_ the session map, wmu_ the flags
 * that wake Run. Close ends the threads by shutting their sockets.
 */
#include "relay/shim.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/netaddr.hpp"
#include "core/text.hpp"

namespace quarn::relay {
namespace {

using namespace std::chrono_literals;

// In nanoseconds like now(): a challenge is answered up to 10 s after the last register message,
// and the next challenge purges candidate keys that old.
constexpr int64_t kChallengeWindow = std::chrono::nanoseconds(10s).count();
constexpr size_t kMaxCandidates = 4;

std::string errnoText(int e) { return core::AsciiLower(std::strerror(e)); }

// recvmmsg without MSG_WAITFORONE waits for a full batch; with it the call returns
// whatever has arrived once the first datagram is in.
class SysBatchRW : public BatchRW {
 public:
  // Holds nothing but the reference, so session threads can write through relayRW_ while the relay
  // thread reads from it. The socket must outlive this object.
  explicit SysBatchRW(const UdpSocket& s) : s_(s) {}
  BatchResult ReadBatch(std::span<mmsghdr> ms, int flags) override {
    for (;;) {
      int n = ::recvmmsg(s_.fd(), ms.data(), static_cast<unsigned>(ms.size()),
                         flags | MSG_WAITFORONE, nullptr);
      // Checked before the result, since a shut-down socket can return without an error and would
      // then pass for an empty datagram.
      if (s_.closed()) return {0, kClosedSocket};
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, errno};
      return {n, 0};
    }
  }
  BatchResult WriteBatch(std::span<mmsghdr> ms, int flags) override {
    for (;;) {
      // sendmmsg may take only the first few messages, and it gives an error only when the first
      // one fails; TxBatch::flush builds on both.
      int n = ::sendmmsg(s_.fd(), ms.data(), static_cast<unsigned>(ms.size()), flags);
      if (n < 0 && errno == EINTR) continue;
      if (s_.closed()) return {0, kClosedSocket};
      if (n < 0) return {0, errno};
      return {n, 0};
    }
  }

 private:
  const UdpSocket& s_;
};

// Receive buffers cut from one block; message i receives from byte `off` of its buffer.
struct RxBatch {
  // The messages keep pointers into iov and buf, so neither vector may grow after this.
  RxBatch(size_t n, size_t off) : ms(n), iov(n), buf(n * kMaxDatagram), off(off) {
    for (size_t i = 0; i < n; ++i) {
      iov[i].iov_base = buf.data() + i * kMaxDatagram + off;
      iov[i].iov_len = kMaxDatagram - off;
      std::memset(&ms[i], 0, sizeof(ms[i]));
      ms[i].msg_hdr.msg_iov = &iov[i];
      ms[i].msg_hdr.msg_iovlen = 1;
    }
  }
  char* start(size_t i) { return buf.data() + i * kMaxDatagram; }
  // msg_len does not count the offset. The view holds until the next read overwrites the buffer.
  std::string_view payload(size_t i) const {
    return {buf.data() + i * kMaxDatagram + off, ms[i].msg_len};
  }
  // A datagram larger than the buffer arrives cut short: it is not a whole one.
  bool truncated(size_t i) const { return (ms[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  std::vector<mmsghdr> ms;
  std::vector<iovec> iov;
  std::vector<char> buf;
  size_t off;
};

// Queued sends towards one writer at a time.
struct TxBatch {
  TxBatch(size_t n, std::function<void(int)> sent, std::function<void(int)> dropped)
      : ms(n), iov(n), tokens(n), sent(std::move(sent)), dropped(std::move(dropped)) {
    for (size_t i = 0; i < n; ++i) {
      std::memset(&ms[i], 0, sizeof(ms[i]));
      ms[i].msg_hdr.msg_iov = &iov[i];
      ms[i].msg_hdr.msg_iovlen = 1;
    }
  }

  // Stores pointers, not bytes: data and writer must stay valid until the flush. It fails only
  // when a flush it forces finds batched calls unsupported.
  Status add(BatchRW* w, const char* data, size_t len, int token) {
    // A batch goes to one writer, so a change of writer sends what is queued first. With nothing
    // queued, writer may be null or belong to a session already gone.
    if (count > 0 && (w != writer || count == ms.size())) {
      if (auto f = flush(); !f) return f;
    }
    writer = w;
    iov[count].iov_base = const_cast<char*>(data);
    iov[count].iov_len = len;
    tokens[count] = token;
    ++count;
    return {};
  }

  // Gives each queued token one sent or dropped call. Lost datagrams are no error; only ENOSYS is,
  // and it makes the callers fall back.
  Status flush() {
    size_t at = 0;
    Status out;
    while (at < count) {
      BatchResult r = writer->WriteBatch(std::span<mmsghdr>(ms.data() + at, count - at), 0);
      for (int i = 0; i < r.n; ++i) sent(tokens[at + static_cast<size_t>(i)]);
      at += static_cast<size_t>(std::max(r.n, 0));
      if (r.err == kClosedSocket || r.err == ENOSYS) {
        if (r.err == ENOSYS) out = Fail(kBatchUnsupported);
        break;
      }
      // The error belongs to the first unsent message, so that one is skipped. With 5 queued, a
      // call that takes 2 and then an error on the third, tokens 0 and 1 are sent, 2 is dropped
      // and the loop goes on with 3.
      if (r.err != 0) {
        dropped(tokens[at]);
        ++at;
        continue;
      }
      // No progress and no error would loop forever; the rest is dropped instead.
      if (r.n == 0) break;
    }
    for (; at < count; ++at) dropped(tokens[at]);
    count = 0;
    return out;
  }

  std::vector<mmsghdr> ms;
  std::vector<iovec> iov;
  std::vector<int> tokens;
  size_t count = 0;
  BatchRW* writer = nullptr;
  std::function<void(int)> sent;
  std::function<void(int)> dropped;
};

// Takes the first address found. The port must be numeric, and an empty host means loopback
// because AI_PASSIVE is not set.
Result<std::pair<sockaddr_storage, socklen_t>> resolveUDP(const std::string& text) {
  auto hp = core::SplitHostPort(text);
  if (!hp) return Fail(hp.error());
  std::string host(hp->host);
  std::string port(hp->port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    return Failf("lookup udp {}: {}", text, rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc));
  }
  std::pair<sockaddr_storage, socklen_t> out{};
  std::memcpy(&out.first, res->ai_addr, res->ai_addrlen);
  out.second = res->ai_addrlen;
  ::freeaddrinfo(res);
  return out;
}

// Connecting fixes the peer: sends need no address, and the kernel passes up only that peer's
// datagrams. A null local leaves the source address to the kernel.
Result<std::unique_ptr<UdpSocket>> dialUDP(const sockaddr* local, socklen_t local_len,
                                           const sockaddr_storage& to, socklen_t to_len) {
  int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", errnoText(errno));
  // From here the object owns fd, so the failing returns below close it.
  auto sock = std::make_unique<UdpSocket>(fd);
  if (local != nullptr && ::bind(fd, local, local_len) != 0) {
    return Failf("bind: {}", errnoText(errno));
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), to_len) != 0) {
    return Failf("connect: {}", errnoText(errno));
  }
  return sock;
}

}  // namespace

// --- sockets ---

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// closed_ is set first so that a reader woken by the shutdown sees it. The descriptor stays open
// until the destructor, so its number cannot be reused under that reader.
void UdpSocket::Shutdown() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

std::unique_ptr<BatchRW> newBatchRW(const UdpSocket& sock) {
  return std::make_unique<SysBatchRW>(sock);
}

// The two bytes of the id become the last two of the address: sid 258 gives 127.10.1.2.
LoopbackAddr LinuxLoopback(uint16_t sid) {
  return {fmt::format("127.10.{}.{}", sid >> 8, sid & 0xFF), 51900};
}

// --- sessions ---

struct Shim::Session {
  uint16_t sid = 0;
  std::unique_ptr<UdpSocket> conn;
  std::unique_ptr<BatchRW> rw;
  std::atomic<int64_t> last{0};
  std::thread reader;
  // The shutdown must come first, or the join would wait on a reader blocked in its read. It must
  // not run on the reader's own thread.
  ~Session() {
    if (conn) conn->Shutdown();
    if (reader.joinable()) reader.join();
  }
};

// --- set-up ---

Shim::Shim(ShimConfig cfg) : cfg_(std::move(cfg)) {}

// Joins the session threads while relay_ and stats_, which they use, still exist. The swap moves
// the joins out of mu_.
Shim::~Shim() {
  Close();
  std::map<uint16_t, std::shared_ptr<Session>> gone;
  {
    std::scoped_lock lock(mu_);
    gone.swap(sessions_);
  }
}

Result<std::shared_ptr<Shim>> Shim::New(ShimConfig cfg) {
  if (cfg.WG.empty()) cfg.WG = "127.0.0.1:51820";
  if (!cfg.Loopback) cfg.Loopback = LinuxLoopback;
  if (cfg.Keepalive <= 0ns) cfg.Keepalive = 15s;
  // Two keepalives by default: with 15 s each, the registration lapses after 30 s without a sealed
  // answer.
  if (cfg.DeadAfter <= 0ns) cfg.DeadAfter = 2 * cfg.Keepalive;
  if (cfg.SessionIdle <= 0ns) cfg.SessionIdle = 180s;
  if (cfg.Batch <= 0) cfg.Batch = 32;
  if (!cfg.Logf) cfg.Logf = [](const std::string&) {};
  if (cfg.MaxSessions == 0) cfg.MaxSessions = 256;
  if (!cfg.clock) cfg.clock = core::SystemClockPtr();
  if (!cfg.NewBatchRW) cfg.NewBatchRW = newBatchRW;

  auto relay = resolveUDP(cfg.Relay);
  if (!relay) return Fail(relay.error());
  auto wg = resolveUDP(cfg.WG);
  if (!wg) return Fail(wg.error());
  if (cfg.RelayPub.size() != 32) {
    return Fail(Error::WithCause(
        fmt::format("relay shim: relay key: bad public key length {}", cfg.RelayPub.size()),
        Error(fmt::format("bad public key length {}", cfg.RelayPub.size()))));
  }
  if (cfg.BoxKey.Reveal().size() != 64) return Fail(Error("relay shim: box key missing"));

  std::shared_ptr<Shim> s(new Shim(std::move(cfg)));
  s->wg_ = wg->first;
  s->wgLen_ = wg->second;
  // Needs no kick, unlike SetTicket, because Run registers by itself when it starts.
  if (auto t = s->setTicket(s->cfg_.Ticket); !t) return Fail(t.error());
  auto sock = dialUDP(nullptr, 0, relay->first, relay->second);
  if (!sock) return Wrapf("relay shim", sock.error());
  s->relay_ = std::move(*sock);
  s->relayRW_ = s->cfg_.NewBatchRW(*s->relay_);
  return s;
}

// All checks come before the lock, so a bad ticket leaves the old one in force. Ticket, port and
// nonce then change together, since the proof needs the nonce of the ticket that was sent.
Status Shim::setTicket(const std::string& ticket) {
  auto t = ParseTicketUnverified(ticket);
  if (!t) return Wrapf("relay shim", t.error());
  auto nonce = decodeB64(t->Nonce);
  if (!nonce || nonce->size() != 16 || t->P < 1 || t->P > 65535) {
    return Wrapf("relay shim", Error(kTicketMalformed));
  }
  std::scoped_lock lock(cmu_);
  ticket_ = ticket;
  port_ = static_cast<uint16_t>(t->P);
  nonce_ = std::move(*nonce);
  return {};
}

// Only stores the ticket and wakes Run, which does the registering. An unchanged ticket causes no
// new registration.
Status Shim::SetTicket(const std::string& ticket) {
  {
    std::scoped_lock lock(cmu_);
    if (ticket == ticket_) return {};
  }
  if (auto t = setTicket(ticket); !t) return t;
  kick();
  return {};
}

int64_t Shim::now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(cfg_.clock->Now().time_since_epoch())
      .count();
}

// Reached from Run's thread, the relay reader and session threads, so Logf must bear concurrent
// calls.
void Shim::log(const std::string& line) const { cfg_.Logf(line); }

// acked_ stays true for a while after the relay falls silent, so the age of its last answer counts
// too. An age of exactly DeadAfter is too old.
bool Shim::Registered() const {
  if (!acked_.load()) return false;
  return now() - lastRx_.load() < cfg_.DeadAfter.count();
}

std::optional<core::Clock::WallTime> Shim::Since() const {
  if (!Registered()) return std::nullopt;
  std::scoped_lock lock(cmu_);
  if (since_ == 0) return std::nullopt;
  return core::Clock::WallTime(std::chrono::duration_cast<core::Clock::WallTime::duration>(
      std::chrono::nanoseconds(since_)));
}

uint16_t Shim::Port() const {
  std::scoped_lock lock(cmu_);
  return port_;
}

// Makes blocked readers return but joins none of them; sessions stay in the map until endSession
// or the destructor takes them out.
void Shim::Close() {
  // Null when New fails on the ticket: the shim is then destroyed before it has a socket.
  if (relay_) relay_->Shutdown();
  std::scoped_lock lock(mu_);
  for (auto& [sid, s] : sessions_) s->conn->Shutdown();
}

// --- the control loop ---

void Shim::kick() {
  // Under the lock, so Run cannot miss the flag between testing it and going to sleep.
  std::scoped_lock lock(wmu_);
  kicked_ = true;
  wcv_.notify_all();
}

// Blocks until the context ends, which gives success, or until the relay reader stops, which gives
// its status. The sockets are shut afterwards, so a shim serves one run.
Status Shim::Run(const Context& ctx) {
  std::thread reader([this] {
    Status r = relayLoop();
    std::scoped_lock lock(wmu_);
    readerDone_ = std::move(r);
    wcv_.notify_all();
  });
  // A token already stopped runs this callback at once on this thread, so wmu_ must not be held
  // here.
  std::stop_callback onStop(ctx.Token(), [this] {
    std::scoped_lock lock(wmu_);
    stopped_ = true;
    wcv_.notify_all();
  });
  registerNow();
  auto next = std::chrono::steady_clock::now() + cfg_.Keepalive;
  Status result;
  for (;;) {
    std::unique_lock lock(wmu_);
    auto ready = [&] { return kicked_ || readerDone_ || stopped_ || ctx.Done(); };
    bool woke = wcv_.wait_until(lock, next, ready);
    if (!woke) {
      lock.unlock();
      next += cfg_.Keepalive;
      // Late ticks are skipped, not made up in a burst: with 15 s, a tick due at 15 that runs at
      // 40 puts the next at 55, not 30.
      if (next < std::chrono::steady_clock::now()) {
        next = std::chrono::steady_clock::now() + cfg_.Keepalive;
      }
      tick();
      continue;
    }
    if (readerDone_) {
      result = std::move(*readerDone_);
      readerDone_.reset();
      break;
    }
    if (stopped_ || ctx.Done()) break;
    // Cleared before the unlock, so a kick that comes during registerNow brings another round.
    kicked_ = false;
    lock.unlock();
    registerNow();
  }
  // Close has to come before the join, as the reader leaves its blocking read only once the relay
  // socket is shut.
  Close();
  reader.join();
  return result;
}

// Also the retry for lost messages: while no registration stands, each tick starts one anew. The
// exchange logs the silence once per loss, not at every tick.
void Shim::tick() {
  if (Registered()) {
    std::string key;
    uint16_t port = 0;
    {
      std::scoped_lock lock(cmu_);
      key = key_.Reveal();
      port = port_;
    }
    send(SealCtrl(key, 0, ctrlKeepalive, port2(port)));
    core::WipeString(key);
  } else {
    if (acked_.exchange(false)) log("relay shim: relay silent, registering again");
    registerNow();
  }
  sweep();
}

void Shim::registerNow() {
  std::string ticket;
  {
    std::scoped_lock lock(cmu_);
    ticket = ticket_;
    // Set before the send, so the challenge window is already open when the answer comes.
    regAt_ = now();
  }
  send(Ctrl(0, ctrlRegister, RegisterBody(ticket)));
}

void Shim::send(std::string_view d) {
  ssize_t n;
  do {
    n = ::send(relay_->fd(), d.data(), d.size(), 0);
  } while (n < 0 && errno == EINTR);
  // Only counted, since tick repeats registrations and keepalives anyway.
  if (n < 0) ++stats_.Drops;
}

// Handles control messages itself and returns a value only for data. The payload is a view into d,
// so the caller must send it before reusing that buffer.
std::optional<Shim::Forward> Shim::fromRelay(std::string_view d) {
  auto env = Decode(d);
  if (!env) {
    ++stats_.Drops;
    return std::nullopt;
  }
  if (env->kind == kKindCtrl) {
    ctrl(env->sid, d, env->payload);
    return std::nullopt;
  }
  auto s = sessionFor(env->sid);
  if (!s) {
    ++stats_.Drops;
    log(fmt::format("relay shim: session {}: {}", env->sid, s.error()));
    return std::nullopt;
  }
  if (!*s) {  // over the cap, already said
    ++stats_.Drops;
    return std::nullopt;
  }
  (*s)->last.store(now());
  return Forward{std::move(*s), env->payload};
}

void Shim::ctrl(uint16_t sid, std::string_view d, std::string_view payload) {
  if (payload.empty()) return;
  auto type = static_cast<uint8_t>(payload[0]);
  // Taken without opening, because the key that seals the later messages only comes out of the
  // proof.
  if (type == ctrlChallenge) {
    challenge(payload.substr(1));
    return;
  }
  std::string key;
  std::vector<std::string> cands;
  {
    std::scoped_lock lock(cmu_);
    key = key_.Reveal();
    for (const auto& c : cands_) cands.push_back(c.k.Reveal());
  }
  auto opened = OpenCtrl(key, d);
  std::optional<size_t> byCand;
  // The relay seals this answer with the key of the proof it accepted, which is still a candidate
  // here. Other types must open with the current key.
  if (!opened && type == ctrlRegistered) {
    for (size_t i = 0; i < cands.size(); ++i) {
      if ((opened = OpenCtrl(cands[i], d))) {
        byCand = i;
        break;
      }
    }
  }
  core::WipeString(key);
  if (!opened) {
    for (auto& c : cands) core::WipeString(c);
    ++stats_.Drops;
    return;
  }
  std::string_view body = opened->substr(1);
  switch (type) {
    case ctrlRegistered: {
      // Leaves by break, not return, so the key copies are still wiped below.
      if (body.size() != 2) break;
      bool was = Registered();
      {
        std::scoped_lock lock(cmu_);
        if (byCand) {
          key_ = core::Secret(cands[*byCand]);
          cands_.clear();
        }
        // A renewal while registered keeps the old start time; after a lapse or a relay error it
        // starts afresh.
        if (!(was && since_ != 0)) since_ = now();
      }
      // Stored before acked_, or Registered could pair the new flag with an old time.
      lastRx_.store(now());
      if (!acked_.exchange(true)) {
        // High byte first: 0x1F 0x90 is port 8080.
        uint16_t port = static_cast<uint16_t>((static_cast<uint8_t>(body[0]) << 8) |
                                              static_cast<uint8_t>(body[1]));
        log(fmt::format("relay shim: registered on port {}", port));
      }
      break;
    }
    case ctrlKeepalive:
      lastRx_.store(now());
      break;
    case ctrlEndSession:
      endSession(sid);
      break;
    case ctrlError: {
      int code = body.empty() ? 0 : static_cast<uint8_t>(body[0]);
      acked_.store(false);
      log(fmt::format("relay shim: relay error {}, registering again", code));
      registerNow();
      break;
    }
    default:
      break;
  }
  for (auto& c : cands) core::WipeString(c);
}

void Shim::challenge(std::string_view body) {
  if (body.size() != 32) return;
  std::string nonce;
  int64_t at = now();
  {
    std::scoped_lock lock(cmu_);
    // Without a recent register message of ours, a challenge gets no proof.
    if (at - regAt_ > kChallengeWindow) return;
    nonce = nonce_;
  }
  auto proof = prove(cfg_.BoxKey, cfg_.RelayPub, body, nonce);
  if (!proof) {
    log(fmt::format("relay shim: proof: {}", proof.error()));
    return;
  }
  {
    std::scoped_lock lock(cmu_);
    std::erase_if(cands_, [&](const Candidate& c) { return at - c.at >= kChallengeWindow; });
    // Repeated challenges each yield a key, and the relay may confirm any of them, so the newest
    // four are kept. Expired ones go first, then the oldest.
    if (cands_.size() >= kMaxCandidates) cands_.erase(cands_.begin());
    cands_.push_back({std::move(proof->key), at});
  }
  send(Ctrl(0, ctrlProof, proof->body));
}

// --- sessions ---

Result<std::shared_ptr<Shim::Session>> Shim::sessionFor(uint16_t sid) {
  std::scoped_lock lock(mu_);
  if (auto it = sessions_.find(sid); it != sessions_.end()) return it->second;
  if (sessions_.size() >= cfg_.MaxSessions) {
    // A null session means the cap was already reported: only the first refusal gives an error to
    // log, until endSession frees a place.
    if (full_) return std::shared_ptr<Session>();
    full_ = true;
    return Failf("{} sessions open, no more are taken", sessions_.size());
  }
  // Called with mu_ held, as is NewBatchRW below, so neither may call Close, which takes mu_ too.
  LoopbackAddr la = cfg_.Loopback(sid);
  sockaddr_storage local{};
  socklen_t local_len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&local);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&local);
  if (::inet_pton(AF_INET, la.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(la.port);
    local_len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, la.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(la.port);
    local_len = sizeof(sockaddr_in6);
  } else {
    return Failf("bad loopback address {}", la.host);
  }
  // The local address of its own makes the session a distinct endpoint for WireGuard, whose
  // answers then arrive on this socket.
  auto conn = dialUDP(reinterpret_cast<sockaddr*>(&local), local_len, wg_, wgLen_);
  if (!conn) return Fail(conn.error());
  auto s = std::make_shared<Session>();
  s->sid = sid;
  s->conn = std::move(*conn);
  s->rw = cfg_.NewBatchRW(*s->conn);
  s->last.store(now());
  sessions_[sid] = s;
  ++stats_.Sessions;
  // The thread gets a raw pointer: with a shared one it could drop the last reference and join
  // itself.
  s->reader = std::thread([this, raw = s.get()] { wgLoop(raw); });
  return s;
}

// Ends a session from the sweep or on the relay's word; an unknown id is ignored. The reference
// outlives the lock, so a join in the destructor does not hold mu_.
void Shim::endSession(uint16_t sid) {
  std::shared_ptr<Session> s;
  {
    std::scoped_lock lock(mu_);
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) return;
    s = std::move(it->second);
    sessions_.erase(it);
    full_ = false;
  }
  s->conn->Shutdown();
  --stats_.Sessions;
}

// Both directions refresh last, so only a session silent both ways is idle. Ids are collected
// first because endSession locks mu_ and changes the map.
void Shim::sweep() {
  const int64_t cutoff = now() - cfg_.SessionIdle.count();
  std::vector<uint16_t> idle;
  {
    std::scoped_lock lock(mu_);
    for (const auto& [sid, s] : sessions_) {
      if (s->last.load() < cutoff) idle.push_back(sid);
    }
  }
  for (uint16_t sid : idle) endSession(sid);
}

// --- readers ---

void Shim::relayReadErr() {
  acked_.store(false);
  // Pauses up to 200 ms so a lasting error does not spin the loop, in 10 ms steps so that Close is
  // noticed soon.
  for (int i = 0; i < 20 && !relay_->closed(); ++i) std::this_thread::sleep_for(10ms);
}

Status Shim::relayLoop() {
  if (cfg_.Batch > 1) {
    Status r = relayLoopBatch();
    if (r || !r.error().Is(kBatchUnsupported)) return r;
    log("relay shim: no recvmmsg/sendmmsg, one datagram per syscall");
  }
  std::vector<char> buf(kMaxDatagram);
  for (;;) {
    // MSG_TRUNC makes recv return the real length, so a datagram cut to the buffer shows as n
    // above its size.
    ssize_t n = ::recv(relay_->fd(), buf.data(), buf.size(), MSG_TRUNC);
    if (relay_->closed()) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      relayReadErr();
      continue;
    }
    if (static_cast<size_t>(n) > buf.size()) {
      ++stats_.Drops;
      continue;
    }
    auto fwd = fromRelay(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!fwd) continue;
    ssize_t w = ::send(fwd->s->conn->fd(), fwd->payload.data(), fwd->payload.size(), 0);
    if (w >= 0) ++stats_.ToWG;
  }
}

Status Shim::relayLoopBatch() {
  const size_t n = static_cast<size_t>(cfg_.Batch);
  RxBatch rx(n, 0);
  TxBatch tx(
      n, [this](int) { ++stats_.ToWG; }, [](int) {});
  // Keeps the sessions of queued datagrams alive until they are sent.
  std::vector<std::shared_ptr<Session>> held(n);
  for (;;) {
    BatchResult r = relayRW_->ReadBatch(rx.ms, 0);
    // A closed socket is the normal end and gives success.
    if (r.err == kClosedSocket) return {};
    if (r.err == ENOSYS) return Fail(kBatchUnsupported);
    if (r.err != 0) {
      relayReadErr();
      continue;
    }
    for (size_t i = 0; i < static_cast<size_t>(r.n); ++i) {
      if (rx.truncated(i)) {
        ++stats_.Drops;
        continue;
      }
      auto fwd = fromRelay(rx.payload(i));
      if (!fwd) continue;
      held[i] = std::move(fwd->s);
      if (auto a = tx.add(held[i]->rw.get(), fwd->payload.data(), fwd->payload.size(),
                          static_cast<int>(i));
          !a) {
        return a;
      }
    }
    // Must come before the next read, which overwrites the queued payloads, and before the
    // sessions are let go, as the queue holds only raw pointers to their writers.
    Status f = tx.flush();
    for (auto& h : held) h.reset();
    if (!f) return f;
  }
}

void Shim::wgLoop(Session* s) {
  if (cfg_.Batch > 1) {
    Status r = wgLoopBatch(s);
    if (r || !r.error().Is(kBatchUnsupported)) return;
    log(fmt::format("relay shim: session {}: no recvmmsg/sendmmsg, one datagram per syscall",
                    s->sid));
  }
  std::vector<char> buf(kMaxDatagram);
  // Written once: datagrams are received behind the header, so both go out in one send without
  // copying.
  PutHeader(buf.data(), kKindData, s->sid);
  for (;;) {
    ssize_t n =
        ::recv(s->conn->fd(), buf.data() + kHeaderLen, kMaxDatagram - kHeaderLen, MSG_TRUNC);
    if (s->conn->closed()) return;
    // A connected UDP socket reports a refused port as an error on a later call; the session stays
    // for when WireGuard answers again.
    if (n < 0) continue;
    if (static_cast<size_t>(n) > kMaxPayload) continue;
    s->last.store(now());
    ssize_t w = ::send(relay_->fd(), buf.data(), kHeaderLen + static_cast<size_t>(n), 0);
    if (w >= 0) ++stats_.ToRelay;
  }
}

Status Shim::wgLoopBatch(Session* s) {
  const size_t n = static_cast<size_t>(cfg_.Batch);
  RxBatch rx(n, kHeaderLen);
  // Reads start behind the header and leave it intact, so it is not written again for each
  // datagram.
  for (size_t i = 0; i < n; ++i) PutHeader(rx.start(i), kKindData, s->sid);
  TxBatch tx(
      n, [this](int) { ++stats_.ToRelay; }, [](int) {});
  for (;;) {
    BatchResult r = s->rw->ReadBatch(rx.ms, 0);
    if (r.err == kClosedSocket) return {};
    if (r.err == ENOSYS) return Fail(kBatchUnsupported);
    if (r.err != 0) continue;
    s->last.store(now());
    for (size_t i = 0; i < static_cast<size_t>(r.n); ++i) {
      if (rx.truncated(i)) continue;
      // The length adds the header back, since msg_len covers only what WireGuard sent.
      if (auto a = tx.add(relayRW_.get(), rx.start(i), kHeaderLen + rx.ms[i].msg_len,
                          static_cast<int>(i));
          !a) {
        return a;
      }
    }
    // The queue points into rx, so it must be empty before the next read.
    if (auto f = tx.flush(); !f) return f;
  }
}

}  // namespace quarn::relay
