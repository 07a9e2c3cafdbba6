// The Xray transport: the start through the Xray helper, its marker, its teardown, its
// kill-switch block and its in-tunnel probe targets.
#include "vpn/xray.hpp"

#include <mutex>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/netaddr.hpp"
#include "core/paths.hpp"
#include "killswitch/endpoint.hpp"
#include "killswitch/rules.hpp"
#include "vpn/errors.hpp"
#include "vpn/helpers.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::vpn {
namespace {

// The marker's text decoded and checked; none for anything else.
std::optional<XrayMarker> decodeMarker(const std::string& text) {
  auto json = core::ParseJson(text);
  if (!json || !json->is_object()) return std::nullopt;
  xray::Profile profile;
  if (!xray::FromJson(*json, profile)) return std::nullopt;
  XrayMarker m;
  if (auto id = json->find("tunnelId"); id != json->end() && !id->is_null()) {
    if (!id->is_string()) return std::nullopt;
    m.tunnelID = id->get<std::string>();
  }
  auto checked = profile.Normalize();
  if (!checked) return std::nullopt;
  m.profile = std::move(*checked);
  return m;
}

}  // namespace

bool XrayAvailable(const System& s) {
  if (!s.xrayHelperPresent()) return false;
  Status ready = s.xrayHelperTools();
  if (ready) {
    auto program = s.xrayProgram();
    if (!program) ready = Fail(program.error());
  }
  if (!ready) {
    // Asked whenever the window looks; the reason is logged once until it changes.
    static std::mutex mu;
    static std::string logged;
    std::scoped_lock lock(mu);
    if (logged != ready.error().Text()) {
      logged = ready.error().Text();
      core::Logf("[quarn] {}", logged);
    }
  }
  return ready.has_value();
}

std::string xrayHelperPath(const System& s) {
  return s.xrayHelperPresent() ? XrayHelperPath() : std::string();
}

std::string xrayMarkerPath(const System& s) { return core::JoinPath(s.runtimeDir(), "xray.json"); }

Status writeXrayMarker(const std::string& tunnel_id, const xray::Profile& profile,
                       const System& s) {
  core::Json obj = core::Json::object();
  xray::PutProfile(obj, profile);
  if (!tunnel_id.empty()) obj["tunnelId"] = tunnel_id;
  std::string path = xrayMarkerPath(s);
  if (auto dir = core::EnsurePrivateDir(core::DirName(path)); !dir) return dir;
  return core::WriteExclusive(path, core::DumpJson(obj, false), 0600);
}

std::optional<XrayMarker> readXrayMarker(const System& s) {
  // Only a marker of our own counts; one planted in a shared folder is no session.
  auto text = core::ReadOwned(xrayMarkerPath(s));
  if (!text) return std::nullopt;
  return decodeMarker(*text);
}

void clearXrayMarker(const System& s) {
  if (auto removed = core::RemoveIfExists(xrayMarkerPath(s)); !removed) {
    core::Logf("[quarn] xray marker: {}", removed.error());
  }
}

std::string XrayExistingTunnel(const System& s) {
  auto text = core::ReadOwned(xrayMarkerPath(s));
  if (!text || !s.interfaceExists()) return "";
  auto marker = decodeMarker(*text);
  return marker ? marker->tunnelID : "";
}

TunnelProbe xrayTunnelProbe(const xray::Profile& profile) {
  TunnelProbe p;
  for (const std::string& dns : profile.DNS) {
    auto ip = core::IpAddr::Parse(dns);
    if (!ip) continue;
    // IPv4 written in IPv6 form is the IPv4 server: the probe speaks IPv4 only.
    if (ip->Is4() || ip->Is4In6()) p.targets.push_back(fmt::format("{}:53", ip->Unmap().String()));
  }
  if (!p.targets.empty()) p.local = kXrayTunnelAddr;
  return p;
}

Status xrayDown(const System& s) {
  Status ran;
  if (s.tunnelDownHelperPresent()) {
    ran = RunPrivileged(s, TunnelDownHelperPath());
  } else if (std::string helper = xrayHelperPath(s); !helper.empty()) {
    ran = RunPrivileged(s, helper, {"down"});
  } else {
    return Fail(kXrayHelperMissing);
  }
  if (ran) clearXrayMarker(s);
  return ran;
}

Argv xrayBlockArgs(const xray::Profile& profile) {
  return {"on", profile.Address, fmt::format("{}/tcp", profile.Port)};
}

Status installXrayBlock(const xray::Profile& profile, const System& s) {
  if (auto marked = writeBlockMarker(s); !marked) {
    core::Logf("[quarn] kill switch marker: {}", marked.error());
  }
  Argv args = xrayBlockArgs(profile);
  if (s.killSwitchHelperPresent()) return RunPrivileged(s, KillSwitchHelperPath(), args);
  auto endpoints = killswitch::ParseArgs(Argv(args.begin() + 1, args.end()));
  if (!endpoints) return Fail(endpoints.error());
  return runNftScript(killswitch::Rules(*endpoints), s);
}

Status Manager::ConnectXray(const xray::Profile& profile, const std::string& tunnel_id,
                            const std::vector<std::string>& probes, bool kill_switch) {
  const System& s = *sys_;
  // Refused outright: no request, so a start in flight goes on.
  auto checked = profile.Normalize();
  if (!checked) return Fail(checked.error());
  std::string helper = xrayHelperPath(s);
  if (helper.empty()) return Fail(kXrayHelperMissing);
  const uint64_t mine = ops_.Request();

  StartSteps steps;
  steps.prepare = [&](StartBlock&) -> Status {
    if (auto written = writeXrayMarker(tunnel_id, *checked, s); !written) return written;
    // The helper puts the block in itself, before any step of its own that can fail.
    if (kill_switch) {
      if (auto marked = writeBlockMarker(s); !marked) {
        core::Logf("[quarn] kill switch marker: {}", marked.error());
      }
    }
    return {};
  };
  steps.beginLocked = [&](const StateLock& lock) {
    beginSessionLocked(lock, probes, kill_switch);
    probes_ = probes;  // an Xray session is probed through its DNS servers, never by TCP
    mon_.ResetWatches(lock, "");
    confPath_.clear();
    xray_.Begin(lock, *checked, connectBudget_, mon_);
  };
  steps.up = [&](StartBlock& b) -> Status {
    Status up =
        RunPrivileged(s, helper, xray::Args(kill_switch, *checked), xray::HelperInput(*checked));
    if (!up) {
      // A refused prompt ran nothing, a helper that refused its words stopped before
      // anything and one whose block did not go in stopped there; any other helper that
      // ran may have left its block.
      const auto* exit = up.error().As<core::ExitError>();
      const bool no_block = exit != nullptr && (exit->exit_code == xray::kHelperBlockNotLoaded ||
                                                exit->exit_code == xray::kHelperWordsRefused ||
                                                exit->exit_code == xray::kHelperTunnelRunning);
      b.mayHaveLoaded = kill_switch && !promptRefused(up.error()) && !no_block;
      // Under the kill switch the block stays: nothing may leave while no tunnel runs.
      b.removeOnFailure = !kill_switch;
    }
    return up;
  };
  steps.undo = [&] {
    clearXrayMarker(s);
    StateLock lock(mu_);
    xray_.End(lock);
    connectBudget_ = Duration{};
    mon_.ClearTunnelProbe(lock);
  };
  return startSession(mine, nullptr, kill_switch, steps);
}

}  // namespace quarn::vpn
