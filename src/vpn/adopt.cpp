// Adoption of a tunnel an earlier run left up. This build does not take such a tunnel
// over: `Existing` reports none and `Adopt` is refused; `DropExisting` takes it down.
#include "vpn/adopt.hpp"

#include "core/files.hpp"
#include "vpn/errors.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/tunnel.hpp"
#include "vpn/xray.hpp"

namespace quarn::vpn {

Status TearDownNow(const System& s) {
  bool iface = s.interfaceExists();
  Status err;
  if ((readXrayMarker(s) && iface) || (s.xrayHelperPresent() && s.xrayUnitActive())) {
    err = xrayDown(s);
  } else if (iface) {
    std::string conf = confFilePath(s);
    err = tearDown(core::Exists(conf) ? conf : std::string(), s);
  }
  Status removed = removeBlockIfMarked(s);
  if (!err) return err;
  return removed;
}

std::string RunningConf(std::string_view conf) { return stripKillSwitchHook(conf); }

ExistingTunnel Manager::Existing() const { return {}; }

Status Manager::Adopt(const std::vector<std::string>&, bool) { return Fail(kNotAvailable); }

Status Manager::DropExisting() {
  std::string conf = confFilePath(*sys_);
  {
    StateLock lock(*this);
    if (core::Exists(conf)) confPath_ = conf;
  }
  return Disconnect();
}

}  // namespace quarn::vpn
