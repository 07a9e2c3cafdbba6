#pragma once
// Reaching the internet around the tunnel: an HTTP client whose sockets are bound to the
// physical default-route interface, and a name look-up whose fallback queries leave
// through that interface too. Used while a tunnel is up but not healthy, when routes
// and the system's DNS may point into a dead tunnel. Nothing here keeps state; every
// function may run on any thread and blocks only the calling task.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "vpn/hooks.hpp"

namespace quarn::vpn {

// Runs on each new socket before it connects; an error fails that connection.
using SocketHook = std::function<Status(int fd)>;

// A hook that binds each socket to the named interface (SO_BINDTODEVICE).
SocketHook bindToDevice(std::string iface);

// How connections leave outside the tunnel: through `iface`, each connect bounded.
struct BoundDialer {
  std::string iface;
  std::chrono::milliseconds connectTimeout{10000};
  SocketHook control;  // bindToDevice(iface)
};
BoundDialer outsideDialer(std::string iface);

// The look-up's settings; defaults are real. Set once at start (tests replace members).
struct OutsideLookupSettings {
  // The system's resolver; `host` is a name, the answer its addresses as text.
  std::function<Result<std::vector<std::string>>(const Context&, const std::string& host)> system;
  std::chrono::milliseconds systemTimeout{3000};
  // The resolvers asked in turn when the system's gives nothing, as "ip:port": by
  // default the two public resolvers at port 53, read at each look-up.
  std::function<std::vector<std::string>()> fallbacks;
  std::chrono::milliseconds fallbackTimeout{4000};
};
OutsideLookupSettings& outsideLookup();

// The addresses of `host`: an IP literal as it is; else the system's resolver; else each
// fallback resolver in turn, its queries sent through `dialer` and ignoring the system's
// resolver configuration. The last error when none answers, or "no address for HOST"
// when the last one answered with nothing.
Result<std::vector<std::string>> lookupOutside(const Context& ctx, const std::string& host,
                                               const BoundDialer& dialer);

// An HTTP client whose connections leave through the default-route interface (as the
// seam's `outsideIface` names it), with the whole-request time-out `timeout`, no kept
// connections and no proxy; nullptr when there is no such interface, and the caller
// keeps its ordinary client. Redirects are followed only within the same origin, as
// the service client expects of any client it is given.
std::shared_ptr<const core::HttpClient> OutsideHTTPClient(std::chrono::milliseconds timeout,
                                                          const System& s = *CurrentSystem());

}  // namespace quarn::vpn
