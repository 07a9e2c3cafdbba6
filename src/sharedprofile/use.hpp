#pragma once
// A profile the service issued may be in use on another device. Before a connect the
// window may ask the service about it; this package decides when to ask and what the
// prompt offers, and remembers when each profile was last used here, so a profile used
// in the last 180 seconds is not asked about again.
#include <chrono>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json_fwd.hpp"

namespace quarn::sharedprofile {

using Time = std::chrono::system_clock::time_point;

inline constexpr std::chrono::seconds kRecentUse{180};

// The service's answer to the in-use question: whether the key is in use on another
// device and which remedies the service offers.
struct Answer {
  bool InUseElsewhere = false;
  bool CanSeparate = false;
  bool CanDisconnectOther = false;
  bool operator==(const Answer&) const = default;
};
// Strict: a key of the wrong type fails the answer.
Status Decode(const core::Json& j, Answer& out);

// What the shared-profile prompt offers.
struct Prompt {
  std::string ProfileID;
  bool OffersSeparate = false;         // a separate profile of the user's own
  bool OffersDisconnectOther = false;  // disconnect the other device
  bool operator==(const Prompt&) const = default;
};

// profile-use.json: one compact JSON object from profile id to the last use in whole
// seconds since 1970. Nothing is kept in memory; every call reads the file again under the
// file's process-wide lock, and every note replaces it whole, so a read never sees a
// half-written file and two notes never lose each other. Any thread; blocks on file I/O.
class UseStore {
 public:
  explicit UseStore(std::string path, bool shared_folder = false)
      : path_(std::move(path)), shared_folder_(shared_folder) {}

  const std::string& Path() const { return path_; }
  // The last use, or nothing when unknown (no entry, missing or unreadable file).
  std::optional<Time> LastUsed(const std::string& profile_id) const;
  // Records a use; nothing for an empty id. Write failures are ignored.
  void NoteUsed(const std::string& profile_id, Time when) const;

 private:
  std::string path_;
  // The file sits in a folder of TMPDIR: the folder must be ours and owner-only.
  bool shared_folder_;
};

// The "quarn" folder of the user configuration directory, else "quarn" under TMPDIR (else
// /tmp). Reads nothing.
UseStore OpenUseStore();

// Only plain profiles are asked about: not a home, not a card awaiting activation, not a
// gateway profile. Takes the three facts rather than a profile, so this package needs no
// profile type (the window reads the gateway fact from a "quarn-gateway:" comment).
bool AppliesTo(bool is_home, bool is_pending_card, bool is_gateway);
// Whether to ask before this connect.
bool ShouldCheck(bool signed_in, bool applies, bool key_valid, std::optional<Time> last_used,
                 Time now);
// A prompt only for an answer that says the profile is in use elsewhere and offers at
// least one way out; otherwise the connect goes on.
std::optional<Prompt> PromptFor(const std::string& profile_id, const std::optional<Answer>& answer);

}  // namespace quarn::sharedprofile
