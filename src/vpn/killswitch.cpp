/*
 * Resolves a profile's endpoints, marks the block in a file, and has the rules loaded or removed
 * as root by a helper or an nft script. The marker is written before the privileged step and goes
 * only after a successful removal or when the boot id has changed, so a step that fails halfway is
 * still found by `RecoverKillSwitch`. With the helper present, `blockAtUp` runs nothing itself and
 * leaves the install to a hook line in the profile.
 */
#include "vpn/killswitch.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "config/userfile.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "killswitch/rules.hpp"
#include "vpn/helpers.hpp"

namespace quarn::vpn {
namespace {

constexpr auto kResolveTimeout = std::chrono::seconds(5);

// Callers on different tasks share the one script path.
std::mutex nft_mu;

std::string joinLines(const std::vector<std::string_view>& lines) {
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The order matters: a profile that cannot be resolved leaves no marker, while a resolved one is
// marked before any rule is loaded, so a crash in between still leads to a removal later.
Result<killswitch::Resolution> resolveProfileAndMark(std::string_view profile, const System& s) {
  Context ctx = Context::Background().WithTimeout(kResolveTimeout);
  auto r = killswitch::ResolveProfile(ctx, profile);
  ctx.Cancel();
  if (!r) return r;
  if (auto marked = writeBlockMarker(s); !marked) {
    core::Logf("[quarn] kill switch marker: {}", marked.error());
  }
  return r;
}

}  // namespace

std::string defaultBlockMarkerPath() {
  return *config::UserFilePath("killswitch-active", config::Fallback::Prefixed);
}

std::string runtimeDir(const System& s) { return s.runtimeDir(); }

std::string blockMarkerPath(const System& s) { return s.blockMarkerPath(); }

Status writeBlockMarker(const System& s) {
  std::string path = s.blockMarkerPath();
  if (auto made = core::MkdirAll(core::DirName(path), 0700); !made) return made;
  return core::WriteExclusive(path, s.bootID() + "\n", 0600);
}

void clearBlockMarker(const System& s) {
  if (auto removed = core::RemoveIfExists(s.blockMarkerPath()); !removed) {
    core::Logf("[quarn] kill switch marker: {}", removed.error());
  }
}

bool BlockMarked(const System& s) {
  // Only a marker of our own counts; one planted in a shared folder is no block.
  auto text = core::ReadOwned(s.blockMarkerPath());
  if (!text) return false;
  std::string boot = s.bootID();
  // Without a boot id the marker cannot be dated, so it counts: a needless removal costs a prompt,
  // a forgotten block would keep traffic cut.
  if (boot.empty()) return true;
  // The file holds the id and a newline, "boot-a\n" for "boot-a", hence the trim. Rules loaded
  // into the kernel do not outlive a reboot, so another id means no block.
  if (core::TrimSpace(*text) != boot) {
    clearBlockMarker(s);
    return false;
  }
  return true;
}

Result<std::vector<killswitch::Endpoint>> resolveAndMark(std::string_view profile,
                                                         const System& s) {
  auto r = resolveProfileAndMark(profile, s);
  if (!r) return std::unexpected(r.error());
  return std::move(r->endpoints);
}

// A failed command does not take the marker back, so the next recovery still tries to remove
// whatever was loaded.
Status installBlock(std::string_view profile, const System& s) {
  auto endpoints = resolveAndMark(profile, s);
  if (!endpoints) return Fail(endpoints.error());
  if (s.killSwitchHelperPresent()) {
    return RunPrivileged(s, KillSwitchHelperPath(), killswitch::Args(*endpoints));
  }
  return runNftScript(killswitch::Rules(*endpoints), s);
}

UpProfile blockAtUp(std::string_view profile, const System& s) {
  auto r = resolveProfileAndMark(profile, s);
  if (!r) return {std::string(profile), r.error()};
  // The start must reach what the block lets through: were a name left in, the tunnel
  // would look it up again behind the block.
  std::string text = killswitch::WithResolvedEndpoints(profile, *r);
  if (s.killSwitchHelperPresent()) {
    // The tunnel start already runs as root and runs the hook before the interface.
    return {withKillSwitchHook(text, r->endpoints), std::nullopt};
  }
  auto loaded = runNftScript(killswitch::Rules(r->endpoints), s);
  // The caller gets the original profile, not the one with resolved names; the marker stays.
  if (!loaded) return {std::string(profile), loaded.error()};
  return {std::move(text), std::nullopt};
}

Error killSwitchNotOn(Error cause) { return Error::Wrap(kKillSwitchNotOn, std::move(cause)); }

std::string withKillSwitchHook(std::string_view profile,
                               const std::vector<killswitch::Endpoint>& endpoints) {
  std::string line = killswitch::HookLine(endpoints);
  // Old hooks go first, so a profile that is started again holds one hook with the new addresses.
  // `lines` holds views into `stripped` and `line`, so both must outlive the join.
  std::string stripped = stripKillSwitchHook(profile);
  std::vector<std::string_view> lines = core::SplitLines(stripped);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (core::EqualFoldAscii(core::TrimSpace(lines[i]), "[Interface]")) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, line);
      return joinLines(lines);
    }
  }
  // Returns the input and not `stripped`: without the header even an old hook stays.
  return std::string(profile);
}

std::string stripKillSwitchHook(std::string_view profile) {
  std::string prefix = killswitch::HookPrefix();
  if (profile.find(prefix) == std::string_view::npos) return std::string(profile);
  std::vector<std::string_view> kept;
  for (std::string_view line : core::SplitLines(profile)) {
    // Matches by prefix, so a hook with other addresses or a trailing "|| true" goes too. The
    // match is case-sensitive.
    if (!core::HasPrefix(core::TrimSpace(line), prefix)) kept.push_back(line);
  }
  return joinLines(kept);
}

void dropHookFromFile(const std::string& path) {
  auto text = core::ReadOwned(path);
  if (!text) return;
  std::string stripped = stripKillSwitchHook(*text);
  if (stripped == *text) return;
  if (auto written = core::WriteExclusive(path, stripped, 0600); !written) {
    core::Logf("[quarn] runtime conf: {}", written.error());
  }
}

Status runNftScript(std::string_view script, const System& s) {
  // Held through the prompt and the command: a second caller could otherwise replace the script
  // before nft has read it.
  std::scoped_lock lock(nft_mu);
  std::string dir = s.runtimeDir();
  // Root reads this file: the folder must be ours alone.
  if (auto ok = core::EnsurePrivateDir(dir); !ok) return ok;
  std::string path = core::JoinPath(dir, "killswitch.nft");
  if (auto written = core::WriteExclusive(path, script, 0600); !written) return written;
  Status ran = RunPrivileged(s, "nft", {"-f", path});
  // The load's outcome is the one to tell; the next load replaces a file left behind.
  (void)core::RemoveIfExists(path);
  return ran;
}

Status removeBlock(const System& s) {
  Status ran;
  // The removal helper comes first; the nft script is used only when neither helper is present.
  if (s.killSwitchOffHelperPresent()) {
    ran = RunPrivileged(s, KillSwitchOffHelperPath());
  } else if (s.killSwitchHelperPresent()) {
    ran = RunPrivileged(s, KillSwitchHelperPath(), {"off"});
  } else {
    ran = runNftScript(killswitch::RemoveRules(), s);
  }
  // Returning here, before the marker is cleared, is what keeps a refused prompt open to another
  // try.
  if (!ran) return Wrapf("kill switch removal", ran.error());
  clearBlockMarker(s);
  return {};
}

Status removeBlockIfMarked(const System& s) {
  // The check itself deletes a marker of another boot.
  if (!BlockMarked(s)) return {};
  return removeBlock(s);
}

Status RecoverKillSwitch(const System& s) {
  if (!BlockMarked(s)) return {};
  core::Logf("[quarn] removing a kill-switch block left by an earlier run");
  return removeBlock(s);
}

}  // namespace quarn::vpn
