/*
 * Keeps a small JSON file of when each profile was last used, and holds the side-effect-free
 * decisions around the shared-profile question. A caller opens the store, passes LastUsed to
 * ShouldCheck along with the result of AppliesTo, decodes the service's reply and lets PromptFor
 * turn it into a prompt or nothing. LastUsed and NoteUsed share one decoder and take the same lock
 * for the path, so separate stores on one file work together.
 */
#include "sharedprofile/use.hpp"

#include <map>
#include <mutex>

#include "config/userfile.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

namespace quarn::sharedprofile {
namespace {

using Uses = std::map<std::string, long long>;

// The clock counts nanoseconds in 64 bits (years 1678 to 2262).
constexpr long long kMaxSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(Time::duration::max()).count();

// Entries that are not whole seconds the clock can hold are skipped; a file that is no
// JSON object is empty.
Uses decode(const std::string& text) {
  Uses out;
  auto j = core::ParseJson(text);
  if (!j || !j->is_object()) return out;
  for (const auto& [id, value] : j->items()) {
    if (!value.is_number_integer()) continue;
    if (value.is_number_unsigned()) {  // how a non-negative integer is read
      // The comparison is made unsigned, before the cast: 18446744073709551615 cast first would
      // turn into -1 and pass as a valid time. The limit is 9223372036, so 9223372037 is skipped.
      if (value.get<unsigned long long>() > static_cast<unsigned long long>(kMaxSeconds)) continue;
      out[id] = static_cast<long long>(value.get<unsigned long long>());
      continue;
    }
    const long long secs = value.get<long long>();
    if (secs > kMaxSeconds || secs < -kMaxSeconds) continue;
    out[id] = secs;
  }
  return out;
}

}  // namespace

UseStore OpenUseStore() {
  std::string path = *config::UserFilePath("profile-use.json", config::Fallback::QuarnFolder);
  // Without a configuration directory the folder is "quarn" in TMPDIR.
  const bool shared = config::InSharedTemp(core::DirName(path));
  // The shared flag has to be worked out before this line, because the path is moved away here.
  return UseStore(std::move(path), shared);
}

std::optional<Time> UseStore::LastUsed(const std::string& profile_id) const {
  std::scoped_lock lock(core::PathLock(path_));
  auto text = shared_folder_ ? core::ReadOwned(path_, config::kUserFileMax)
                             : core::ReadRegular(path_, config::kUserFileMax);
  if (!text) return std::nullopt;
  Uses uses = decode(*text);
  auto it = uses.find(profile_id);
  if (it == uses.end()) return std::nullopt;
  return Time(std::chrono::seconds(it->second));
}

void UseStore::NoteUsed(const std::string& profile_id, Time when) const {
  if (profile_id.empty()) return;
  // The lock is held from the read to the replacement. Two notes that both read the old text would
  // otherwise each write it back without the other's entry.
  std::scoped_lock lock(core::PathLock(path_));
  auto text = shared_folder_ ? core::ReadOwned(path_, config::kUserFileMax)
                             : core::ReadRegular(path_, config::kUserFileMax);
  Uses uses = text ? decode(*text) : Uses{};
  // Rounds down, so 1700000000.9 is stored as 1700000000 and a use can look up to a second older
  // than it was, not newer.
  uses[profile_id] = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  core::Json j = core::Json::object();
  for (const auto& [id, secs] : uses) j[id] = secs;  // sorted: std::map order
  const std::string dir = core::DirName(path_);
  if (shared_folder_) {
    // In the shared temporary directory a folder that fails this check gets no file; the note is
    // dropped.
    if (!core::EnsurePrivateDir(dir)) return;
  } else if (!core::MkdirAll(dir, 0700)) {
    return;
  }
  // Best effort: a lost note only means the prompt may ask once more.
  (void)core::AtomicReplace(path_, core::DumpJson(j, false), 0600);
}

bool AppliesTo(bool is_home, bool is_pending_card, bool is_gateway) {
  return !is_home && !is_pending_card && !is_gateway;
}

bool ShouldCheck(bool signed_in, bool applies, bool key_valid, std::optional<Time> last_used,
                 Time now) {
  if (!signed_in || !applies || !key_valid) return false;
  if (!last_used) return true;
  // Exactly 180 seconds asks again, 179 does not. A last use later than now, as after the clock
  // was set back, gives a negative difference and counts as recent.
  return now - *last_used >= kRecentUse;
}

Status Decode(const core::Json& j, Answer& out) {
  return core::ReadRecord(j, "Answer", [&](core::FieldReader& r) {
    r("inUseElsewhere", out.InUseElsewhere)("canSeparate", out.CanSeparate)("canDisconnectOther",
                                                                            out.CanDisconnectOther);
  });
}

std::optional<Prompt> PromptFor(const std::string& profile_id,
                                const std::optional<Answer>& answer) {
  // A missing answer ends like a negative one, so a failed question does not hold up the connect.
  if (!answer || !answer->InUseElsewhere) return std::nullopt;
  if (!answer->CanSeparate && !answer->CanDisconnectOther) return std::nullopt;
  return Prompt{profile_id, answer->CanSeparate, answer->CanDisconnectOther};
}

}  // namespace quarn::sharedprofile
