#pragma once
// The router's UDP port mapping through UPnP: SSDP discovery of the home router, its
// description, and the SOAP calls of its WANIPConnection (or WANPPPConnection) service.
// Everything the LAN answers is outside input: reads are capped, and every URL taken
// from an answer must be on the private or link-local address of the router that sent
// the SSDP answer, so no LAN host can steer the node to its own loopback services or
// to other machines; with the default gateway known only its answer is taken, so no
// other LAN host sets the port clients are given. Runs on the node's main thread;
// NatState has its own lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/node.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/netaddr.hpp"
#include "core/text.hpp"

namespace quarn::node {

// A SOAP fault of the router: the payload of its Error, which callers test by code.
struct SoapError {
  int code = 0;      // 0 when the router's code is not a number
  std::string desc;  // at most 60 bytes
  std::string Text() const;
};
// The router's fault code, nullopt for any other error.
std::optional<int> soapFaultCode(const Error& err);

// Where the router is searched; tests point it at their own namespaces or loopback.
struct SsdpTarget {
  std::string host = "239.255.255.250";
  uint16_t port = 1900;
  std::chrono::milliseconds wait{2000};  // how long answers are read
  std::string gateway;                   // the default gateway, "" when unknown
};
// Whether an SSDP answer from `sender` is taken: with the gateway known only its own,
// else any LAN host's.
bool answerTaken(const core::IpAddr& sender, const std::optional<core::IpAddr>& gateway);

// An http:// URL whose host is a private or link-local IP literal.
struct LanAddr {
  std::string url;  // as it will be requested
  core::IpAddr host;
  uint16_t port = 80;
};
// Host names, loopback and public addresses never pass.
std::optional<LanAddr> lanURL(std::string_view text);

// One router service.
struct Igd {
  std::string ctl;  // absolute control URL
  std::string svc;  // service type as the router names it
  std::string lan;  // this computer's address towards the router, "" when unknown

  using Args = std::vector<std::pair<std::string, std::string>>;
  // The answer body of the action, or its fault.
  Result<std::string> soap(const Context& ctx, const std::string& action, const Args& args) const;
  Result<std::string> externalIP(const Context& ctx) const;
  Status addMapping(const Context& ctx, int64_t external, int64_t internal, int64_t lease) const;
  Status deleteMapping(const Context& ctx, int64_t external) const;
  // The external port now forwarded to `listen`, trying the port mapped before first.
  Result<int64_t> mapPort(const Context& ctx, int64_t listen, int64_t before) const;
};

// The candidate external ports in the order they are tried.
std::vector<int64_t> mapCandidates(int64_t listen, int64_t before);

// The SOAP request body, exactly as sent.
std::string soapBody(const std::string& svc, const std::string& action, const Igd::Args& args);
// The three M-SEARCH datagrams, in the order sent.
std::vector<std::string> searchRequests();

Result<Igd> discoverIGD(const Context& ctx, const SsdpTarget& target = {});
// The Location of an "HTTP/1.1 200" answer, "" otherwise.
std::string parseSSDP(std::string_view datagram);
// The router behind a location that `from` (the SSDP answer's sender) announced.
Result<Igd> igdFrom(const Context& ctx, const std::string& location, const core::IpAddr& from);

struct RootService {
  std::string ctl;
  std::string svc;
};
// The first WANIPConnection service, else WANPPPConnection, whose control URL stays on
// the location's host.
std::optional<RootService> parseRootDesc(std::string_view description, std::string_view location);
Result<std::string> parseSOAP(long status, std::string_view body);

// Texts of the elements with that local name, in document order (a small scanner, not
// an XML reader).
std::vector<std::string_view> xmlElems(std::string_view doc, std::string_view name);
template <core::TemporaryString T>
std::vector<std::string_view> xmlElems(T&&, std::string_view) = delete;
// The first such text with the five entities replaced, trimmed; "" when none.
std::string xmlText(std::string_view doc, std::string_view name);

void classifyWAN(api::HomeNodeNAT& rep);

// The node's UPnP state, one per `run`. Every method takes the lock; a refresh holds it
// for up to 10 s of network work.
class NatState {
 public:
  using Discover = std::function<Result<Igd>(const Context&)>;
  NatState();
  // Tests: the router found by `discover` instead of SSDP.
  explicit NatState(Discover discover);

  // Rediscovers, re-reads the external address and re-adds the mapping, at most once
  // per 20 minutes.
  void refresh(const Context& ctx, int64_t listen_port, std::chrono::system_clock::time_point now);
  // The external port mapped, 0 when none.
  int64_t mappedPort() const;
  std::optional<api::HomeNodeNAT> report() const;
  // Removes the mapping, if any, within 5 s.
  void unmap();

 private:
  Discover discover_;
  mutable std::mutex mu_;  // guards checked_, rep_, g_, mapped_
  std::optional<std::chrono::system_clock::time_point> checked_;
  std::optional<api::HomeNodeNAT> rep_;
  std::optional<Igd> g_;
  int64_t mapped_ = 0;
};

}  // namespace quarn::node
