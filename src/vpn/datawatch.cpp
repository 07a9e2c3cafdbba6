// The data watch's record, its task and the web fetch it probes with.
#include "vpn/datawatch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <stop_token>
#include <string_view>

#include <strings.h>

#include "core/log.hpp"
#include "vpn/monitor.hpp"
#include "vpn/oplock.hpp"
#include "vpn/unanswered.hpp"

namespace quarn::vpn {
namespace {

using namespace std::chrono_literals;

// Bytes received since the window began, or since the first failed probe, that prove traffic by
// themselves.
constexpr uint64_t kTrafficBytes = 65536;
// A window that sent at least this much and got less back asks for a probe: 2000 sent and 1200
// received does, 1000 sent and nothing received does not.
constexpr uint64_t kSuspiciousSent = 1500;
constexpr Duration kFirstProbe = 3s;
constexpr Duration kSecondProbe = 4s;
constexpr Duration kWindow = 20s;
constexpr Duration kStuckProbe = 30s;
constexpr auto kFetchLimit = 6s;
constexpr size_t kBodyCap = 16384;

}  // namespace

// Drops all earlier failures and the window, so the first probe comes due kFirstProbe after t.
void NoTrafficWatch::arm(TimePoint t) {
  *this = NoTrafficWatch{};
  armedAt = t;
}

void NoTrafficWatch::rebase(uint64_t rx, uint64_t tx, TimePoint t) {
  winStart = t;
  winRx = rx;
  winTx = tx;
  haveWin = true;
}

// Judges by the counters alone and only asks for a probe; failures are counted in probed(), which
// the caller runs with the probe's result.
NoTrafficWatch::Observed NoTrafficWatch::observe(uint64_t rx, uint64_t tx, TimePoint t) {
  Observed out;
  // A counter below its base has started again. Without the new base the unsigned subtraction
  // below would wrap to a huge number and pass for traffic.
  if (!haveWin || rx < winRx || tx < winTx) rebase(rx, tx, t);
  if (rx - winRx >= kTrafficBytes) {
    failures = 0;
    out.cleared = std::exchange(stuck, false);
    rebase(rx, tx, t);
    return out;
  }
  if (!initialDone && armedAt && t - *armedAt >= kFirstProbe) out.probeNow = true;
  // A single failure is checked again after 4 s, without waiting for the window to end.
  if (failures == 1 && t - lastFail >= kSecondProbe) out.probeNow = true;
  if (t - winStart >= kWindow) {
    uint64_t got = rx - winRx;
    uint64_t sent = tx - winTx;
    if (sent >= kSuspiciousSent && got < sent) out.probeNow = true;
    rebase(rx, tx, t);
  }
  // While stuck, a probe comes at least every 30 s, so recovery is noticed even if the user sends
  // nothing.
  if (stuck && (!lastProbe || t - *lastProbe >= kStuckProbe)) out.probeNow = true;
  return out;
}

// Two failures in a row make the watch stuck; an answer ends that at once. The flags returned mark
// only the change, so a third failure reports nothing new.
NoTrafficWatch::Probed NoTrafficWatch::probed(bool answered, uint64_t rx, uint64_t tx,
                                              TimePoint t) {
  Probed out;
  initialDone = true;
  lastProbe = t;
  if (answered) {
    failures = 0;
    out.cleared = std::exchange(stuck, false);
  } else {
    // Enough arrived since the first failure: the count starts again.
    if (failures > 0 && rx >= failRx && rx - failRx >= kTrafficBytes) failures = 0;
    // The first failure keeps the received count and the time, from which the second probe's delay
    // and the traffic since then are measured.
    if (failures++ == 0) {
      failRx = rx;
      lastFail = t;
    } else {
      out.becameStuck = !stuck;
      stuck = true;
    }
  }
  // The next window starts after the probe, so the probe's own bytes do not weigh in it.
  rebase(rx, tx, t);
  return out;
}

// --- the fetch ----------------------------------------------------------------------

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Owns its curl handles. The easy handle must leave the multi handle before this is destroyed.
struct Fetch {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  size_t body = 0;
  bool location = false;  // the header block being read names a redirect target
  bool final = false;     // the final response's headers are in: the address answered
  ~Fetch() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

// Keeps at most the body cap; a larger body ends the transfer, which still answered.
size_t discard(char*, size_t size, size_t n, void* user) {
  auto* f = static_cast<Fetch*>(user);
  size_t len = size * n;
  // Returning less than was offered makes curl abort the transfer with a write error. With 16000
  // bytes kept, a chunk of 1000 would pass 16384 and ends it.
  if (f->body + len > kBodyCap) return 0;
  f->body += len;
  return len;
}

// Notes when the headers of the final response are complete; a redirect curl follows or
// an interim 1xx is not that response.
size_t header(char* data, size_t size, size_t n, void* user) {
  auto* f = static_cast<Fetch*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // Each response opens with its status line, so a Location from an earlier redirect is
    // forgotten here.
    f->location = false;
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    f->location = true;
  } else if (line == "\r\n" || line == "\n") {
    // curl knows the status of the block whose end this is.
    long status = 0;
    curl_easy_getinfo(f->easy, CURLINFO_RESPONSE_CODE, &status);
    // A 301 with a Location is passed over and the next block awaited; a 304 without one is final.
    bool redirect = status >= 300 && status < 400 && f->location;
    if (status >= 200 && !redirect) f->final = true;
  }
  return size * n;
}

std::unique_ptr<Fetch> newFetch(const std::string& url) {
  auto f = std::make_unique<Fetch>();
  f->easy = curl_easy_init();
  if (!f->easy) return nullptr;
  f->headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  CURL* e = f->easy;
  bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, f->headers);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  // A new connection each time, so an answer shows that the path works now, not that an old
  // connection was left open.
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#endif
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kFetchLimit).count()));
  // Keeps curl's timeouts from using signals, which are unsafe in a program with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, f.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, f.get());
  if (!ok) return nullptr;
  return f;
}

// The final response arrived, whatever its status and however its body ended (the cap,
// a cut or a stall until the time ran out).
bool answered(const Fetch& f, CURLcode rc) {
  if (f.final) return true;
  long code = 0;
  curl_easy_getinfo(f.easy, CURLINFO_RESPONSE_CODE, &code);
  // A status alone is not enough: a redirect chain past the limit leaves a 302 but ends in an
  // error, so it is no answer.
  return code > 0 && rc == CURLE_OK;
}

}  // namespace

// Fetches all the addresses at once and returns at the first answer, or false when the time limit
// or ctx ends the wait.
bool anyHTTPAnswer(const Context& ctx, const std::vector<std::string>& urls) {
  static CurlGlobal global;
  if (urls.empty() || ctx.Done()) return false;
  CURLM* multi = curl_multi_init();
  if (!multi) return false;
  std::vector<std::unique_ptr<Fetch>> fetches;
  for (const std::string& u : urls) {
    auto f = newFetch(u);
    if (!f) continue;
    if (curl_multi_add_handle(multi, f->easy) != CURLM_OK) continue;
    fetches.push_back(std::move(f));
  }
  bool any = false;
  {
    // Cancelling ctx wakes the poll below from another thread. The inner block destroys this
    // callback before multi is cleaned up, so it cannot touch a freed handle.
    std::stop_callback wake(ctx.Token(), [multi] { curl_multi_wakeup(multi); });
    Context limit = ctx.WithTimeout(kFetchLimit);
    int running = static_cast<int>(fetches.size());
    while (running > 0 && !any && !limit.Done()) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        for (const auto& f : fetches)
          if (f->easy == m->easy_handle && answered(*f, m->data.result)) any = true;
      }
      if (any || running == 0) break;
      // Waits at most 200 ms, so the loop condition sees the limit pass even when no socket stirs.
      if (curl_multi_poll(multi, nullptr, 0, 200, nullptr) != CURLM_OK) break;
    }
    // A body still coming when the time is up: its response was there all the same.
    for (const auto& f : fetches) any = any || f->final;
  }
  // The order matters: detach the easy handles, free them, then free the multi handle.
  for (auto& f : fetches) curl_multi_remove_handle(multi, f->easy);
  fetches.clear();
  curl_multi_cleanup(multi);
  return any;
}

bool httpAnswers(const Context& ctx, const std::string& url) { return anyHTTPAnswer(ctx, {url}); }

// --- the engine's side ------------------------------------------------------------

void DataWatch::noteNoTraffic(const EngineView& e, bool became_stuck, bool cleared) {
  if (!became_stuck && !cleared) return;
  std::function<void(bool)> cb;
  {
    // The callback is copied under the lock and called after it is released.
    StateLock lock(e.mu);
    cb = onNoTraffic_;
  }
  core::LogLine(became_stuck ? "[quarn] two data probes through the tunnel failed: connected, "
                               "no traffic"
                             : "[quarn] data comes through the tunnel again");
  OpLock::Call(cb, became_stuck);
}

// Returns false once the session is replaced or ctx has ended; true otherwise, even when the round
// did nothing.
bool DataWatch::Cycle(const EngineView& e, const Context& ctx) {
  const System& s = e.sys;
  NoTrafficWatch& watch = e.mon.dataWatch;
  std::vector<std::string> urls;
  {
    StateLock lock(e.mu);
    if (e.session != e.generation) return false;
    urls = urls_;
    bool active = e.state == Connected && !e.standby && !urls.empty();
    TimePoint t = s.now();
    if (!active) {
      bool was = watch.stuck;
      watch = NoTrafficWatch{};
      // noteNoTraffic takes e.mu itself, so the lock must go first.
      lock.unlock();
      noteNoTraffic(e, false, was);
      return true;
    }
    if (!watch.armedAt) watch.arm(t);
  }
  Counters c = readCounters(s);
  if (!c.readable) return true;
  NoTrafficWatch::Observed seen;
  {
    StateLock lock(e.mu);
    if (e.session != e.generation) return false;
    seen = watch.observe(c.rx, c.tx, s.now());
  }
  noteNoTraffic(e, false, seen.cleared);
  if (!seen.probeNow) return true;
  // The fetch can take seconds and runs without the lock, so session and state are checked again
  // before its result counts.
  bool ok = s.anyHTTPAnswer(ctx, urls);
  // A fetch cut short by cancellation must not be recorded as a failure.
  if (ctx.Done()) return false;
  Counters after = readCounters(s);
  NoTrafficWatch::Probed got;
  {
    StateLock lock(e.mu);
    if (e.session != e.generation) return false;
    // An unreadable reading counts as neither traffic nor silence: the probe is void.
    if (e.state != Connected || e.standby || !after.readable) return true;
    got = watch.probed(ok, after.rx, after.tx, s.now());
  }
  noteNoTraffic(e, got.becameStuck, got.cleared);
  return true;
}

}  // namespace quarn::vpn
