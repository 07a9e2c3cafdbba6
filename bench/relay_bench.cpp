// The relay shim's forwarding rate from the relay to WireGuard, in datagrams per second,
// against a minimal forwarder (recvmmsg and sendmmsg batches of 32, nothing else) on the
// same loopback pair, in one run. Loopback only; no root needed.
//   ./bench/relay_bench [datagrams] [payload bytes]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "relay/shim.hpp"

using namespace quarn;
using Clock = std::chrono::steady_clock;

namespace {

// Shared by the sender, the minimal forwarder and the sink, so that batching is the same at both
// ends of either run.
constexpr int kBatch = 32;

int udpOn(uint16_t port = 0) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The sender never waits for the receiver, so large buffers (8 MiB asked for) take up bursts
  // that would otherwise be dropped.
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which addrOf reads back.
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
  return fd;
}

sockaddr_in addrOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

std::string text(const sockaddr_in& a) { return "127.0.0.1:" + std::to_string(ntohs(a.sin_port)); }

// Counts datagrams arriving at `fd` until `want` came or nothing came for 300 ms; the
// rate over the time from the first to the last.
double sink(int fd, long want) {
  std::vector<mmsghdr> ms(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<char> buf(kBatch * 2048);
  long got = 0;
  Clock::time_point first{}, last{};
  while (got < want) {
    // recvmmsg writes its results into the headers, so they are set afresh before each batch.
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {buf.data() + i * 2048, 2048};
      std::memset(&ms[i], 0, sizeof(ms[i]));
      ms[i].msg_hdr.msg_iov = &iov[i];
      ms[i].msg_hdr.msg_iovlen = 1;
    }
    pollfd p{fd, POLLIN, 0};
    // UDP may lose datagrams, so `want` may never be reached; the silence limit ends the wait.
    if (::poll(&p, 1, 300) != 1) break;
    int n = ::recvmmsg(fd, ms.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) continue;
    // The clock starts at the first batch, which keeps the forwarder's setup out of the rate.
    // 500000 datagrams in 0.5 s give 1000000 per second.
    if (got == 0) first = Clock::now();
    got += n;
    last = Clock::now();
  }
  double secs = std::chrono::duration<double>(last - first).count();
  std::printf("  %ld of %ld datagrams arrived\n", got, want);
  return secs > 0 ? static_cast<double>(got) / secs : 0;
}

// Sends `n` data datagrams of session 1 from `fd` to `to`, in batches.
void blast(int fd, const sockaddr_in& to, long n, size_t payload) {
  // Four bytes of header come before the payload, so a payload of 148 makes a datagram of 152. All
  // the messages point at this one buffer, which is only read.
  std::string d(4 + payload, 'x');
  relay::PutHeader(d.data(), relay::kKindData, 1);
  std::vector<mmsghdr> ms(kBatch);
  std::vector<iovec> iov(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {d.data(), d.size()};
    std::memset(&ms[i], 0, sizeof(ms[i]));
    ms[i].msg_hdr.msg_iov = &iov[i];
    ms[i].msg_hdr.msg_iovlen = 1;
    ms[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
    ms[i].msg_hdr.msg_namelen = sizeof(to);
  }
  for (long sent = 0; sent < n;) {
    // The last batch is cut to what is left: 100 datagrams go as 32, 32, 32 and 4. A short send
    // advances by what was really sent.
    int k = ::sendmmsg(fd, ms.data(), static_cast<unsigned>(std::min<long>(kBatch, n - sent)), 0);
    if (k > 0) sent += k;
  }
}

// Runs one forwarder between two fresh sockets. `start` must return with the forwarder running and
// give the address to send to, since the sending begins straight after. The sink gets its own
// thread so that it drains while blast sends, and `rate` is read only after the join.
double run(long n, size_t payload, const std::function<sockaddr_in(int relay, int wg)>& start) {
  int relayFd = udpOn();
  int wgFd = udpOn();
  sockaddr_in fwd = start(relayFd, wgFd);
  double rate = 0;
  std::thread s([&] { rate = sink(wgFd, n); });
  blast(relayFd, fwd, n, payload);
  s.join();
  ::close(relayFd);
  ::close(wgFd);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 500000;
  const size_t payload = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 148;
  std::printf("relay bench: %ld datagrams of %zu bytes, batches of %d\n", n, payload, kBatch);

  // The minimal forwarder: strip the envelope, pass the datagram on.
  std::atomic<bool> stop{false};
  // Declared out here because the thread starts inside the callback but has to outlive it, until
  // run has its count.
  std::thread minimal;
  double base = run(n, payload, [&](int relayFd, int wgFd) {
    int in = udpOn();
    sockaddr_in r = addrOf(relayFd), w = addrOf(wgFd);
    ::connect(in, reinterpret_cast<sockaddr*>(&r), sizeof(r));
    // Connected to the sink, so the outgoing headers need no address.
    int out = udpOn();
    ::connect(out, reinterpret_cast<sockaddr*>(&w), sizeof(w));
    sockaddr_in at = addrOf(in);
    minimal = std::thread([in, out, &stop] {
      std::vector<mmsghdr> rx(kBatch), tx(kBatch);
      std::vector<iovec> riov(kBatch), tiov(kBatch);
      // A slot is the 4-byte envelope plus 2048 bytes, the size of the sink's slots.
      std::vector<char> buf(kBatch * 2052);
      for (int i = 0; i < kBatch; ++i) {
        riov[i] = {buf.data() + i * 2052, 2052};
        std::memset(&rx[i], 0, sizeof(rx[i]));
        rx[i].msg_hdr.msg_iov = &riov[i];
        rx[i].msg_hdr.msg_iovlen = 1;
        std::memset(&tx[i], 0, sizeof(tx[i]));
        tx[i].msg_hdr.msg_iov = &tiov[i];
        tx[i].msg_hdr.msg_iovlen = 1;
      }
      while (!stop) {
        pollfd p{in, POLLIN, 0};
        // The timeout lets the loop look at `stop` again within about 100 ms when no traffic
        // comes.
        if (::poll(&p, 1, 100) != 1) continue;
        int k = ::recvmmsg(in, rx.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (k <= 0) continue;
        int q = 0;
        for (int i = 0; i < k; ++i) {
          if (rx[i].msg_len < 4) continue;
          // Nothing is copied: the entry points past the envelope in the receive buffer, so 152
          // bytes go on as 148. `q` closes the gaps left by datagrams that are too short.
          tiov[q] = {buf.data() + i * 2052 + 4, rx[i].msg_len - 4};
          ++q;
        }
        // A send may take only part of the batch, so it resumes at `done`. An error drops the rest
        // of the batch.
        for (int done = 0; done < q;) {
          int m = ::sendmmsg(out, tx.data() + done, static_cast<unsigned>(q - done), 0);
          if (m <= 0) break;
          done += m;
        }
      }
      ::close(in);
      ::close(out);
    });
    return at;
  });
  stop = true;
  // The minimal forwarder has ended before the shim starts, so the two never compete for the
  // processor.
  minimal.join();
  std::printf("minimal forwarder: %.0f datagrams/s\n", base);

  // The shim: its relay socket talks to the sender, its session socket to the sink.
  std::shared_ptr<relay::Shim> shim;
  std::thread runner;
  Context ctx = Context::Background().WithCancel();
  double got = run(n, payload, [&](int relayFd, int wgFd) {
    relay::ShimConfig cfg;
    // The bench itself plays the relay: the shim is pointed at the socket that blast sends from.
    cfg.Relay = text(addrOf(relayFd));
    cfg.RelayPub = *core::X25519PublicFromPrivate(core::X25519GeneratePrivate());
    std::string seed(32, 's');
    cfg.BoxKey = core::Secret(seed + *core::Ed25519PublicFromSeed(seed));
    std::string ticketJson =
        R"({"p":7000,"nonce":")" + core::Base64Encode(std::string(16, 'n')) + R"("})";
    // Two base64url parts joined by a dot, made of fixed filler. The bench uses the register only
    // for its source address and does not look at the content.
    cfg.Ticket = core::Base64UrlEncode(ticketJson, false) + "." +
                 core::Base64UrlEncode(std::string(64, 's'), false);
    cfg.WG = text(addrOf(wgFd));
    cfg.Loopback = [](uint16_t) { return relay::LoopbackAddr{"127.0.0.1", 0}; };
    auto s = relay::Shim::New(std::move(cfg));
    if (!s) {
      std::fprintf(stderr, "shim: %s\n", s.error().Text().c_str());
      std::exit(1);
    }
    shim = *s;
    // `shim` and `ctx` are captured by reference and belong to main, so they last until the join
    // below. Run has to be started before the recvfrom, which blocks until the shim sends
    // something.
    runner = std::thread([&] { (void)shim->Run(ctx); });
    // Its register tells where the shim's relay socket is.
    std::vector<char> reg(2048);
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ::recvfrom(relayFd, reg.data(), reg.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    return from;
  });
  // Cancelling comes first, as the join waits for Run to return.
  ctx.Cancel();
  runner.join();
  std::printf("relay shim:        %.0f datagrams/s\n", got);
  std::printf("ratio shim/minimal: %.2f (aim: at least 0.80)\n", base > 0 ? got / base : 0.0);
  return 0;
}
