/*
 * Keeps one current relay shim in step with the reach settings given to apply. It checks the first
 * relay listed, then leaves the running shim alone, hands it a new ticket, or stops it and starts
 * another on a background task. mu_ guards the shim, its cancel context, done event, target and
 * ticket, and is released before the shim is called or waited for. setKey must have succeeded
 * before apply can start a shim.
 */
#include "node/relay.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/timefmt.hpp"
#include "node/errors.hpp"
#include "node/output.hpp"
#include "node/server.hpp"
#include "node/state.hpp"
#include "relay/wire.hpp"

namespace quarn::node {

namespace {

// The relay's id and address come from the service: no control character reaches the
// terminal or the journal.
void printLine(FILE* f, const std::string& line) {
  if (f == stderr) {
    node::err("{}\n", printableText(line));
    return;
  }
  fmt::print(f, "{}\n", printableText(line));
  std::fflush(f);
}

}  // namespace

struct RelayRunner::DoneEvent {
  std::mutex mu;  // guards set
  std::condition_variable cv;
  bool set = false;
  void Set() {
    std::scoped_lock lock(mu);
    set = true;
    cv.notify_all();
  }
  bool IsSet() {
    std::scoped_lock lock(mu);
    return set;
  }
  // The predicate lets a Set made before the wait count and ignores spurious wakeups; false means
  // the time ran out first.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return set; });
  }
};

Result<RelayAddr> checkRelay(const std::string&, const std::string& host_in, int64_t port,
                             const std::string& pub_text) {
  std::string host(core::TrimSpace(host_in));
  if (host.empty() || host.size() > 253 || host.find_first_of(" /\\@") != std::string::npos) {
    return Fail(Error("bad relay host"));
  }
  if (port < 1 || port > 65535) return Fail(Error("bad relay port"));
  auto pub = relay::DecodeKey(pub_text);
  if (!pub) return Fail(Error("bad relay key"));
  // A colon marks an IPv6 literal, which needs brackets to keep its port apart: "::1" with port
  // 443 becomes "[::1]:443".
  std::string addr = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                         : fmt::format("{}:{}", host, port);
  return RelayAddr{std::move(addr), std::move(*pub)};
}

RelayRunner::RelayRunner(std::string wg_addr)
    : out([](const std::string& l) { printLine(stdout, l); }),
      err([](const std::string& l) { printLine(stderr, l); }),
      wg_(std::move(wg_addr)) {}

RelayRunner::~RelayRunner() { stop(""); }

// Stores the seed followed by its public key. If none can be derived, the earlier key stays; a
// running shim keeps the key it started with.
void RelayRunner::setKey(const core::Secret& seed) {
  auto pub = core::Ed25519PublicFromSeed(seed.Reveal());
  if (!pub) return;
  key_ = core::Secret(seed.Reveal() + *pub);
}

void RelayRunner::apply(const std::optional<api::HomeNodeReach>& reach) {
  if (!reach || reach->Mode != "relay" || reach->Relays.empty()) {
    stop("relay mode off");
    return;
  }
  const api::HomeNodeRelay& r = reach->Relays.front();
  auto checked = checkRelay(r.ID, r.Host, r.BoxPort, r.X25519Pub);
  if (!checked) {
    // Unlike relay mode off, a relay that fails the check leaves a running shim as it is.
    err(fmt::format("relay: {}", checked.error()));
    return;
  }
  // The key text is part of the target, so a relay that changes only its key gets a new shim.
  const std::string target = r.ID + "|" + checked->addr + "|" + r.X25519Pub;
  std::string ticket(core::TrimSpace(reach->Ticket));

  std::shared_ptr<relay::Shim> running;
  std::string current;
  {
    std::scoped_lock lock(mu_);
    // A set done event means Run has returned, so a shim that ended by itself is replaced even for
    // the same target.
    if (shim_ && target == target_ && done_ && !done_->IsSet()) {
      running = shim_;
      current = ticket_;
    }
  }
  if (running) {
    if (ticket.empty() || ticket == current) return;
    // ticket_ changes only after the shim accepts the ticket, so a refused one is tried again on
    // the next apply.
    if (auto t = running->SetTicket(ticket); !t) {
      err(fmt::format("relay: new ticket refused: {}", t.error()));
      return;
    }
    std::scoped_lock lock(mu_);
    ticket_ = ticket;
    return;
  }
  if (ticket.empty()) {
    std::scoped_lock lock(mu_);
    // stop leaves target_ and ticket_ in place, so the same relay can restart on its last ticket;
    // another relay never gets it.
    if (target == target_) ticket = ticket_;
  }
  stop("");
  if (ticket.empty() || key_.Empty()) {
    err("relay: relay mode without a ticket or a relay key, waiting");
    return;
  }
  relay::ShimConfig cfg = shimBase;
  cfg.Relay = checked->addr;
  cfg.RelayPub = checked->pub;
  cfg.BoxKey = key_;
  cfg.Ticket = ticket;
  cfg.WG = wg_;
  cfg.Logf = out;
  auto shim = relay::Shim::New(std::move(cfg));
  if (!shim) {
    err(fmt::format("relay: {}", shim.error()));
    return;
  }
  // Never destroyed: a shim left to end on its own after a stop may outlive its runner.
  static auto* shims = new core::TaskOwner("relay shim");
  Context ctx = shims->Root().WithCancel();
  auto done = std::make_shared<DoneEvent>();
  // The task owns the shim: one left to end on its own after a stop stays alive.
  auto started = shims->Start([s = *shim, ctx, done, errf = err](const Context&) {
    if (auto r = s->Run(ctx); !r) errf(fmt::format("relay shim stopped: {}", r.error()));
    done->Set();
  });
  if (!started) {
    err(fmt::format("relay: {}", started.error()));
    return;
  }
  {
    // Published only once the task has started, so a failed start leaves status with no shim to
    // report.
    std::scoped_lock lock(mu_);
    shim_ = *shim;
    cancel_ = ctx;
    done_ = done;
    target_ = target;
    relayID_ = r.ID;
    ticket_ = ticket;
  }
  out(fmt::format("relay: shim started towards {} ({}), port {}", r.ID, checked->addr,
                  (*shim)->Port()));
}

void RelayRunner::stop(const std::string& reason) {
  std::optional<Context> cancel;
  std::shared_ptr<DoneEvent> done;
  {
    std::scoped_lock lock(mu_);
    cancel = std::move(cancel_);
    done = std::move(done_);
    shim_.reset();
    // A moved-from optional still holds a value; without this reset a second stop would not return
    // early.
    cancel_.reset();
    done_.reset();
  }
  if (!cancel) return;
  cancel->Cancel();
  // The wait is bounded and made without mu_, so status is not held up by a slow shutdown.
  if (done) done->WaitFor(stopWait);
  if (!reason.empty()) out(fmt::format("relay: shim stopped ({})", reason));
}

std::optional<api::HomeNodeRelayStatus> RelayRunner::status() const {
  std::shared_ptr<relay::Shim> shim;
  api::HomeNodeRelayStatus st;
  {
    std::scoped_lock lock(mu_);
    // The shared copy keeps the shim alive for the calls below, even if stop drops it meanwhile.
    shim = shim_;
    st.RelayID = relayID_;
  }
  if (!shim) return std::nullopt;
  st.Registered = shim->Registered();
  if (auto since = shim->Since()) st.Since = core::FormatRfc3339Utc(*since);
  return st;
}

Result<core::Secret> loadRelayKey(const std::string& path) {
  auto seed = [&]() -> Result<core::Secret> {
    auto text = readNodeFile(path);
    if (!text) return Fail(text.error());
    auto key = relay::DecodeKey(*text);
    // The text is wiped before the decode result is looked at, so a failed decode leaves no copy
    // here either.
    core::WipeString(*text);
    if (!key) return Fail(key.error());
    return core::Secret(std::move(*key));
  }();
  if (seed) return seed;
  // This error goes back to the caller with the file untouched; a missing file leads quietly to a
  // new key, and other failures discard the old file first.
  if (seed.error().Is(kUnsafeFile)) return seed;
  if (!seed.error().Is(kNotFound)) {
    printLine(stderr, fmt::format("relay key unreadable ({}), making a new one", seed.error()));
    // The write below replaces it anyway and says when it cannot.
    (void)core::RemoveIfExists(path);
  }
  core::Secret fresh(core::RandomBytes(32));
  if (auto dir = core::MkdirAll(core::DirName(path), 0700); !dir) return Fail(dir.error());
  // The new key is returned only after it is written, so no caller runs on one that the next start
  // could not load.
  if (auto w = relay::WriteKeyFile(path, fresh.Reveal()); !w) return Fail(w.error());
  return fresh;
}

}  // namespace quarn::node
