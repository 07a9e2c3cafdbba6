#pragma once
// Putting the kill-switch block into force and taking it away: through the privileged
// helper when it is installed and trusted, else by feeding the rules to nft under
// pkexec. Whether a block is installed is answered only from the marker file, which
// holds the boot id of the boot that installed it.
//
// None of these functions takes an engine lock; they may run on any thread. Those that
// run a privileged command block until it ends (the wait includes the prompt).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "killswitch/endpoint.hpp"
#include "vpn/hooks.hpp"

namespace quarn::vpn {

// "killswitch-active" in the "quarn" folder of the user configuration folder, else
// "quarn-killswitch-active" in TMPDIR (or /tmp). Reads the environment.
std::string defaultBlockMarkerPath();

// The runtime folder and the marker of `s`.
std::string runtimeDir(const System& s = *CurrentSystem());
std::string blockMarkerPath(const System& s = *CurrentSystem());

// Writes this boot's id to the marker (folder 0700, file 0600).
Status writeBlockMarker(const System& s = *CurrentSystem());
// Deletes the marker; a failure other than a missing file is logged.
void clearBlockMarker(const System& s = *CurrentSystem());
// Whether a block is installed: a marker of this boot (or any marker while the boot id
// cannot be read). A marker of another boot is deleted and counts as none.
bool BlockMarked(const System& s = *CurrentSystem());

// Resolves the profile's endpoints (5 s, tied to no caller) and writes the marker; a
// marker failure is only logged.
Result<std::vector<killswitch::Endpoint>> resolveAndMark(std::string_view profile,
                                                         const System& s = *CurrentSystem());
// Installs the block for the profile now.
Status installBlock(std::string_view profile, const System& s = *CurrentSystem());

struct UpProfile {
  std::string text;            // the profile text to bring up
  std::optional<Error> error;  // the block could not be put in place
};
// The block for a tunnel start: with the helper, the profile gains the hook line that
// installs it as the start runs (and fails the start when it fails); without it, the
// rules are loaded now. Either way the text names each endpoint host by the address
// it resolved to. On error the text is the profile unchanged.
UpProfile blockAtUp(std::string_view profile, const System& s = *CurrentSystem());

// A start asked with the kill switch that cannot have its block fails with this.
inline constexpr std::string_view kKillSwitchNotOn = "vpn: kill switch could not be turned on";
// "vpn: kill switch could not be turned on: <cause>".
Error killSwitchNotOn(Error cause);

// The profile with one hook line right after its first "[Interface]" line (earlier hook
// lines removed); unchanged when it has no such line.
std::string withKillSwitchHook(std::string_view profile,
                               const std::vector<killswitch::Endpoint>& endpoints);
// The profile without hook lines; byte for byte the same when it holds none.
std::string stripKillSwitchHook(std::string_view profile);
// Rewrites the file without hook lines, when it holds any; failures are logged.
void dropHookFromFile(const std::string& path);

// Loads `script` with "pkexec nft -f" from "killswitch.nft" in the runtime folder, which
// must be ours and private. One run at a time in the process; the file is deleted after.
Status runNftScript(std::string_view script, const System& s = *CurrentSystem());

// Removes the block (removal helper, else the helper with "off", else nft) and clears the
// marker; on failure the marker stays so that a later call tries again.
Status removeBlock(const System& s = *CurrentSystem());
// `removeBlock` when a block is marked; otherwise nothing runs (no prompt).
Status removeBlockIfMarked(const System& s = *CurrentSystem());
// At start and at shutdown, while no tunnel runs: removes a block left by an earlier run.
Status RecoverKillSwitch(const System& s = *CurrentSystem());

}  // namespace quarn::vpn
