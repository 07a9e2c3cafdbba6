/*
 * Keeps a small record of connect outcomes in the process and mirrors it to a JSON file.
 * OpenMemory reads that file once, decodes what it can and prunes stale networks; after that the
 * record in the process gives the answers, and a save writes the whole record out again. The mutex
 * comes first and the path lock is taken inside it, so new code must keep that order.
 */
#include "xray/memory.hpp"

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"

namespace quarn::xray {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartWithXrayFor = 24h;
// Counted from the last success alone, so a retry of AmneziaWG does not lengthen an entry's life.
constexpr auto kForgetAfter = 24h * 7;
constexpr auto kFutureSlack = 1h;
constexpr auto kUnavailableFor = 1h;

// How the zero time is written; out of range for the clock's own type.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string formatTime(const std::optional<WallTime>& t) {
  return t ? core::FormatRfc3339NanoUtc(*t) : std::string(kZeroTime);
}

// A failed read, the zero text and an unparsable time all give nullopt, which Encode writes as the
// zero time, so a second round trip changes nothing.
std::optional<WallTime> readTime(const core::Json& obj, std::string_view key) {
  std::string text;
  if (!core::ReadField(obj, key, text) || text == kZeroTime) return std::nullopt;
  auto t = core::ParseRfc3339(text);
  if (!t) return std::nullopt;
  return *t;
}

// The later of the last success and the last AmneziaWG retry.
WallTime referenceTime(const Memory::Entry& e) {
  // StartWithXray prunes first, so `At` is set when it calls this; the minimum would overflow when
  // subtracted from the present time.
  WallTime at = e.At.value_or(WallTime::min());
  if (e.AwgTriedAt && *e.AwgTriedAt >= at) return *e.AwgTriedAt;
  return at;
}

}  // namespace

// The NUL after each part keeps the borders in the hash: {"a", "b"} joins as a, NUL, b, NUL and
// {"ab"} as a, b, NUL, so different input is hashed.
std::string NetworkKey(const std::vector<std::string>& parts) {
  std::string joined;
  bool all_empty = true;
  for (const auto& p : parts) {
    if (!p.empty()) all_empty = false;
    joined += p;
    joined.push_back('\0');
  }
  if (all_empty) return "";
  // Part of every key this function makes: another prefix would leave the networks already in the
  // file unfindable.
  std::string input("quarn-net-v1");
  input.push_back('\0');
  input += joined;
  return core::HexEncode(core::Sha256(input).substr(0, 16));
}

std::string MemoryPath() {
  auto dir = core::UserConfigDir();
  if (!dir) return "";
  return core::JoinPath(core::JoinPath(*dir, "quarn"), "connect-methods.json");
}

// The file holds a few networks and profiles; a larger one is not ours.
constexpr size_t kFileMax = 256 << 10;

std::shared_ptr<Memory> OpenMemory(std::string path, std::function<WallTime()> now) {
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  auto m = std::make_shared<Memory>(std::move(path), std::move(now));
  if (!m->path_.empty()) {
    // Bounded and non-blocking: a planted FIFO or a link to a device must not hang the start.
    if (auto text = core::ReadRegular(m->path_, kFileMax)) {
      m->st_ = Memory::Decode(*text);
    } else if (!text.error().Is(kNotFound)) {
      core::Logf("[quarn] connect methods: {}; not used", text.error());
    }
  }
  m->pruneLocked();  // not shared yet
  return m;
}

Memory::Memory(std::string path, std::function<WallTime()> now)
    : path_(std::move(path)), now_(std::move(now)) {}

std::string Memory::Encode(const State& st) {
  core::Json obj = core::Json::object();
  if (!st.Networks.empty()) {
    core::Json nets = core::Json::object();
    for (const auto& [key, e] : st.Networks) {
      core::Json j = core::Json::object();
      j["method"] = e.Method;
      j["at"] = formatTime(e.At);
      j["awgTriedAt"] = formatTime(e.AwgTriedAt);
      nets[key] = std::move(j);
    }
    obj["networks"] = std::move(nets);
  }
  obj["unavailableUntil"] = formatTime(st.UnavailableUntil);
  core::PutIfNotEmpty(obj, "pendingResult", st.PendingResult);
  if (!st.Profiles.empty()) {
    core::Json profiles = core::Json::object();
    for (const auto& [id, p] : st.Profiles) profiles[id] = ToJson(p);
    obj["profiles"] = std::move(profiles);
  }
  return core::DumpJson(obj, false);
}

// Each part is read on its own, so a damaged network or profile is skipped and its neighbours
// survive.
Memory::State Memory::Decode(std::string_view text) {
  State st;
  auto parsed = core::ParseJson(text);
  if (!parsed || !parsed->is_object()) return st;
  const core::Json& obj = *parsed;
  if (auto it = obj.find("networks"); it != obj.end() && it->is_object()) {
    for (const auto& [key, j] : it->items()) {
      if (!j.is_object()) continue;
      Entry e;
      core::ReadField(j, "method", e.Method);
      e.At = readTime(j, "at");
      e.AwgTriedAt = readTime(j, "awgTriedAt");
      st.Networks[key] = std::move(e);
    }
  }
  st.UnavailableUntil = readTime(obj, "unavailableUntil");
  core::ReadField(obj, "pendingResult", st.PendingResult);
  if (auto it = obj.find("profiles"); it != obj.end() && it->is_object()) {
    for (const auto& [id, j] : it->items()) {
      Profile p;
      if (FromJson(j, p)) st.Profiles[id] = std::move(p);
    }
  }
  return st;
}

// The caller holds `mu_`. Keeps entries from seven days old to one hour ahead, both ends included;
// a removal reaches the file only with the next save.
void Memory::pruneLocked() {
  WallTime t = now_();
  std::erase_if(st_.Networks, [&](const auto& kv) {
    const Entry& e = kv.second;
    if (!e.At) return true;
    return *e.At < t - kForgetAfter || *e.At > t + kFutureSlack;
  });
}

void Memory::saveLocked() {
  if (path_.empty()) return;
  std::scoped_lock file(core::PathLock(path_));
  if (!core::MkdirAll(core::DirName(path_), 0700)) return;
  // Silent by design: the memory still serves this process.
  (void)core::AtomicReplace(path_, Encode(st_), 0600);
}

// May write although it answers a question. After a success at 12:00, a call 25 hours later
// answers false and stores that moment as `AwgTriedAt`; for the next 24 hours the answer is true
// again, unless the seven days since the success run out.
bool Memory::StartWithXray(const std::string& network) {
  if (network.empty()) return false;
  std::scoped_lock lock(mu_);
  pruneLocked();
  auto it = st_.Networks.find(network);
  if (it == st_.Networks.end() || it->second.Method != "xray") return false;
  WallTime t = now_();
  if (t - referenceTime(it->second) < kStartWithXrayFor) return true;
  // Give AmneziaWG another chance on this connect; Xray comes first again afterwards.
  it->second.AwgTriedAt = t;
  saveLocked();
  return false;
}

// A method other than "xray" counts as AmneziaWG: it drops the network and leaves the pending
// result alone.
void Memory::Worked(const std::string& network, const std::string& method) {
  std::scoped_lock lock(mu_);
  bool is_xray = method == "xray";
  // Set before the check for an empty network, so the outcome is kept for reporting even when the
  // network is unknown.
  if (is_xray) st_.PendingResult = "ok";
  if (network.empty()) {
    if (is_xray) saveLocked();
    return;
  }
  if (is_xray) {
    // A new entry clears `AwgTriedAt`, so the 24 hours start afresh from this success.
    st_.Networks[network] = Entry{"xray", now_(), std::nullopt};
    saveLocked();
  } else if (st_.Networks.erase(network) > 0) {
    saveLocked();
  }
}

void Memory::XrayFailed(const std::string& network) {
  std::scoped_lock lock(mu_);
  st_.PendingResult = "failed";
  if (!network.empty()) st_.Networks.erase(network);
  saveLocked();
}

std::string Memory::Pending() const {
  std::scoped_lock lock(mu_);
  return st_.PendingResult;
}

void Memory::Reported(const std::string& result) {
  std::scoped_lock lock(mu_);
  if (result != st_.PendingResult) return;  // a newer outcome stays pending
  st_.PendingResult.clear();
  saveLocked();
}

// A mark set at 12:00 ends at 13:00: at 12:59 the answer is false, at 13:00 true. With the clock
// put back to 11:00 the mark lies two hours ahead, past the one hour allowed, and the answer is
// true.
bool Memory::Available() const {
  std::scoped_lock lock(mu_);
  if (!st_.UnavailableUntil) return true;
  WallTime t = now_();
  // A mark further ahead than it could ever be set is not believed (clock moved back).
  return !(t < *st_.UnavailableUntil && *st_.UnavailableUntil <= t + kUnavailableFor);
}

void Memory::MarkUnavailable() {
  std::scoped_lock lock(mu_);
  st_.UnavailableUntil = now_() + kUnavailableFor;
  saveLocked();
}

// Stores the profile unchecked; SavedProfile checks it on reading, and one that fails there stays
// in the record until it is replaced or forgotten.
void Memory::SaveProfile(const std::string& vpn_user_id, const Profile& p) {
  if (vpn_user_id.empty()) return;
  std::scoped_lock lock(mu_);
  st_.Profiles[vpn_user_id] = p;
  saveLocked();
}

std::optional<Profile> Memory::SavedProfile(const std::string& vpn_user_id) const {
  std::scoped_lock lock(mu_);
  auto it = st_.Profiles.find(vpn_user_id);
  if (it == st_.Profiles.end()) return std::nullopt;
  auto checked = it->second.Normalize();
  if (!checked) return std::nullopt;
  return *checked;
}

void Memory::ForgetProfile(const std::string& vpn_user_id) {
  std::scoped_lock lock(mu_);
  if (st_.Profiles.erase(vpn_user_id) > 0) saveLocked();
}

void Attempt::Reset(const std::string& network) {
  Network = network;
  Tried = false;
  Active = false;
  Remembered = false;
}

bool Attempt::MayTry(const Memory* m) const { return !Tried && m != nullptr && m->Available(); }

StatusClass ClassifyStatus(int status) {
  if (status >= 200 && status <= 299) return ClassOK;
  switch (status) {
    case 404:
    case 503:
      return ClassUnavailable;
    case 409:
      return ClassConflict;
    case 502:
      return ClassRetry;
    default:
      return ClassOther;
  }
}

// Covers exactly the statuses that ClassifyStatus puts outside ClassOther, so a change to one list
// needs the same change in the other.
bool ReportedBy(int status) {
  return (status >= 200 && status <= 299) || status == 404 || status == 409 || status == 502 ||
         status == 503;
}

}  // namespace quarn::xray
