/*
 * Finds the home router over SSDP, picks the WAN connection service out of its description, and
 * has that service forward a UDP port to this computer. NatState::refresh drives the work:
 * discoverIGD passes acceptable answers to igdFrom, parseRootDesc chooses the control URL, and the
 * resulting Igd makes the SOAP calls. URLs named by the router go through lanFrom before they are
 * requested, and must stay on the host that answered. Between refreshes NatState keeps the router,
 * the last report and the mapped port under one mutex, and unmap uses them to take the mapping
 * away.
 */
#include "node/upnp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/http.hpp"
#include "core/text.hpp"
#include "node/hooks.hpp"

namespace quarn::node {
namespace {

using namespace std::chrono_literals;

// recvfrom drops whatever part of a datagram goes beyond this, so a Location header has to lie
// within the first 2048 bytes.
constexpr size_t kSsdpMax = 2048;
constexpr size_t kBodyMax = 65536;
constexpr size_t kErrMax = 120;
constexpr size_t kDescMax = 60;
// In seconds, and tied to kEvery: with a refresh every 20 minutes the mapping is added again at 20
// and 40 minutes, before its hour runs out. Raising kEvery past the lease would leave gaps.
constexpr int64_t kLease = 3600;
constexpr const char* kMappingName = "Quarn Home Box";
constexpr auto kEvery = 20min;
// Shared by the whole refresh: search, description, external address and each mapping attempt,
// where a single request may take 4 s.
constexpr auto kRefreshLimit = 10s;
constexpr auto kUnmapLimit = 5s;

std::string cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// One HTTP client for every router request: 4 s, no proxy (the router is on the LAN),
// no redirects, small header blocks.
const core::HttpClient& routerHttp() {
  static const core::HttpClient client([] {
    core::HttpClientOptions o;
    o.timeout = 4s;
    o.no_proxy = true;
    o.redirects = core::RedirectPolicy::kNever;
    o.max_header_bytes = 16 << 10;
    return o;
  }());
  return client;
}

// The cap is the same whatever the callback is given. Error answers need their body read too,
// since a SOAP fault carries its code there.
core::BodyRead capped() {
  core::BodyRead r;
  r.limit = [](long) -> std::optional<size_t> { return kBodyMax; };
  return r;
}

bool privateV4(const core::IpAddr& a) {
  return a.InPrefix({10}, 8) || a.InPrefix({172, 16}, 12) || a.InPrefix({192, 168}, 16);
}

bool onLan(const core::IpAddr& raw) {
  core::IpAddr a = raw.Unmap();
  if (a.Is4()) return privateV4(a) || a.InPrefix({169, 254}, 16);
  return a.InPrefix({0xfc}, 7) || a.InPrefix({0xfe, 0x80}, 10);
}

// Owns one curl URL handle; a copy would free it twice. If curl_url fails and returns null, Get
// and Set fail as well, so callers need no check of their own.
struct UrlHandle {
  UrlHandle() : h(curl_url()) {}
  ~UrlHandle() { curl_url_cleanup(h); }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  std::optional<std::string> Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK) return std::nullopt;
    // curl allocated this text, so it is copied and then given back with curl_free.
    std::string s(out);
    curl_free(out);
    return s;
  }
  // c_str ends at the first NUL, so such a value is refused rather than silently shortened.
  bool Set(CURLUPart part, const std::string& value) {
    if (value.find('\0') != std::string::npos) return false;
    return curl_url_set(h, part, value.c_str(), 0) == CURLUE_OK;
  }
  CURLU* h;
};

// The gate for addresses taken from the router: plain http, no zone, a literal LAN address and a
// valid port, or nullopt. New ways of obtaining a URL should end here too.
std::optional<LanAddr> lanFrom(const UrlHandle& u) {
  if (u.Get(CURLUPART_SCHEME) != "http") return std::nullopt;
  // A zone ties the address to one interface of this computer.
  if (u.Get(CURLUPART_ZONEID)) return std::nullopt;
  auto host = u.Get(CURLUPART_HOST);
  // With this flag a URL without a port yields the scheme's default, 80 for http, instead of an
  // error.
  auto port = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // The URL is rebuilt from the parsed parts, so what is requested later is what was checked here.
  auto url = u.Get(CURLUPART_URL);
  if (!host || !port || !url) return std::nullopt;
  std::string_view h = *host;
  // An IPv6 host comes with its brackets: [fd00::1] becomes fd00::1 before parsing.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto ip = core::IpAddr::Parse(h);
  if (!ip || !onLan(*ip)) return std::nullopt;
  unsigned n = 0;
  // The whole text must be a number from 1 to 65535; trailing characters, 0 and 65536 are all
  // refused.
  auto [p, ec] = std::from_chars(port->data(), port->data() + port->size(), n);
  if (ec != std::errc() || p != port->data() + port->size() || n == 0 || n > 65535) {
    return std::nullopt;
  }
  return LanAddr{*url, ip->Unmap(), static_cast<uint16_t>(n)};
}

// `ref` resolved against `base`, when the result is on the LAN.
std::optional<LanAddr> lanResolve(const std::string& base, const std::string& ref) {
  UrlHandle u;
  if (!u.Set(CURLUPART_URL, base) || !u.Set(CURLUPART_URL, ref)) return std::nullopt;
  return lanFrom(u);
}

// Ports are not compared: a router may serve its description on one port and its control URL on
// another. A missing address never matches.
bool sameHost(const std::optional<LanAddr>& a, const core::IpAddr& host) {
  return a && a->host == host.Unmap();
}

// A single pass that does not look again at its own output: &amp;lt; becomes &lt; and not a bare
// less-than sign. Any other entity is copied as it stands.
std::string replaceEntities(std::string_view s) {
  static constexpr std::array<std::pair<std::string_view, char>, 5> kEntities{{
      {"&amp;", '&'},
      {"&lt;", '<'},
      {"&gt;", '>'},
      {"&quot;", '"'},
      {"&apos;", '\''},
  }};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    if (s[i] == '&') {
      for (const auto& [ent, ch] : kEntities) {
        if (s.substr(i, ent.size()) == ent) {
          out += ch;
          i += ent.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

// The sender chooses the namespace prefix, so u:errorCode and errorCode must both match as
// errorCode.
std::string_view localName(std::string_view full) {
  auto colon = full.find(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

// from_chars takes no leading plus, so one is removed here. The rest must be used up entirely:
// "725" gives 725, while "725x" and an empty text give nullopt.
std::optional<int64_t> atoi64(std::string_view s) {
  int64_t v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The local address of a UDP socket connected (nothing sent) to the control URL's host.
std::string localAddressTowards(const LanAddr& ctl) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // The bytes are already in network order, so only the port needs htons; an IPv4 address uses the
  // first four.
  const auto& b = ctl.host.Bytes();
  int family = ctl.host.Is4() ? AF_INET : AF_INET6;
  if (ctl.host.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ctl.port);
    std::copy_n(b.begin(), 4, reinterpret_cast<uint8_t*>(&sin->sin_addr));
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(ctl.port);
    std::copy_n(b.begin(), 16, sin6->sin6_addr.s6_addr);
    len = sizeof(sockaddr_in6);
  }
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // An empty result is not fatal to discovery: the external address can still be read, and mapPort
  // is what refuses to go on without a LAN address.
  if (fd < 0) return "";
  std::string out;
  sockaddr_storage local{};
  socklen_t local_len = sizeof(local);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
    std::array<char, INET6_ADDRSTRLEN> buf{};
    const void* src =
        family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
    if (::inet_ntop(family, src, buf.data(), buf.size()) != nullptr) out = buf.data();
  }
  ::close(fd);
  return out;
}

// An address of any other family gives nullopt, and discoverIGD then drops the datagram.
std::optional<core::IpAddr> senderAddress(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&from);
    std::array<uint8_t, 4> b{};
    std::copy_n(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4, b.begin());
    return core::IpAddr::V4(b);
  }
  if (from.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&from);
    std::array<uint8_t, 16> b{};
    std::copy_n(sin6->sin6_addr.s6_addr, 16, b.begin());
    return core::IpAddr::V6(b).Unmap();
  }
  return std::nullopt;
}

// Closes the socket on every way out of discoverIGD; copying is forbidden because both copies
// would close the same descriptor.
struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

}  // namespace

std::string SoapError::Text() const { return fmt::format("upnp error {} {}", code, desc); }

std::optional<int> soapFaultCode(const Error& err) {
  if (const auto* f = err.As<SoapError>()) return f->code;
  return std::nullopt;
}

std::optional<LanAddr> lanURL(std::string_view text) {
  UrlHandle u;
  if (!u.Set(CURLUPART_URL, std::string(text))) return std::nullopt;
  return lanFrom(u);
}

// MX lets a device delay its answer by up to 2 seconds, so a much shorter SsdpTarget wait would
// miss slow ones. HOST stays the multicast address even when the target is another host.
std::vector<std::string> searchRequests() {
  std::vector<std::string> out;
  for (const char* st : {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                         "urn:schemas-upnp-org:service:WANIPConnection:1",
                         "urn:schemas-upnp-org:device:InternetGatewayDevice:2"}) {
    out.push_back(fmt::format(
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
        "MX: 2\r\nST: {}\r\n\r\n",
        st));
  }
  return out;
}

// Header names are compared without regard to case, and only the first colon splits the line, so
// the colons inside the URL stay in the value.
std::string parseSSDP(std::string_view datagram) {
  if (!datagram.starts_with("HTTP/1.1 200")) return "";
  for (std::string_view line : core::SplitLines(datagram)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (core::EqualFoldAscii(core::TrimSpace(line.substr(0, colon)), "location")) {
      return std::string(core::TrimSpace(line.substr(colon + 1)));
    }
  }
  return "";
}

Result<Igd> discoverIGD(const Context& ctx, const SsdpTarget& target) {
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return Fail(Error("no UPnP router answered"));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(target.port);
  if (::inet_pton(AF_INET, target.host.c_str(), &to.sin_addr) != 1) {
    return Fail(Error("no UPnP router answered"));
  }
  for (const std::string& req : searchRequests()) {
    // A lost datagram is made up for by the others.
    (void)::sendto(sock.fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof(to));
  }
  auto end = std::chrono::steady_clock::now() + target.wait;
  // The caller's deadline can shorten the wait but never lengthen it.
  if (auto d = ctx.Deadline(); d && *d < end) end = *d;
  // One router may answer several of the searches with the same location; it is fetched once, even
  // if that fetch failed.
  std::vector<std::string> tried;
  // Another LAN host may answer too (a mesh unit, an old router, a hostile host): with
  // the gateway known it is never asked, else the first router that works is taken.
  const auto gateway = core::IpAddr::Parse(target.gateway);
  std::array<char, kSsdpMax> buf{};
  for (;;) {
    if (ctx.Done()) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // The rest is cut to whole milliseconds, so less than 1 ms counts as over and poll is never
    // called with a zero or negative timeout.
    if (left <= 0ms) break;
    pollfd p{sock.fd, POLLIN, 0};
    // Short slices, so a cancelled context ends the wait soon.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    // A timed-out slice and an interrupted poll both lead back to the checks for cancellation and
    // time left.
    if (ready <= 0) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = ::recvfrom(sock.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
    if (n <= 0) continue;
    auto sender = senderAddress(from);
    std::string location = parseSSDP(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!sender || location.empty() || !answerTaken(*sender, gateway)) continue;
    if (std::find(tried.begin(), tried.end(), location) != tried.end()) continue;
    tried.push_back(location);
    // Asked while the search is still on: its time counts against the wait, and further answers
    // queue in the socket meanwhile. A failure only moves on to the next answer.
    auto g = igdFrom(ctx, location, *sender);
    if (g) return g;
  }
  return Fail(Error("no UPnP router answered"));
}

bool answerTaken(const core::IpAddr& sender, const std::optional<core::IpAddr>& gateway) {
  return !gateway || sender.Unmap() == gateway->Unmap();
}

Result<Igd> igdFrom(const Context& ctx, const std::string& location, const core::IpAddr& from) {
  auto loc = lanURL(location);
  // Only the host that answered may name where its description is.
  if (!sameHost(loc, from)) return Fail(Error("upnp: location not on the LAN"));
  core::HttpRequest req;
  req.url = loc->url;
  auto resp = routerHttp().Do(ctx, req, capped());
  if (!resp) return Fail(resp.error());
  auto found = parseRootDesc(resp->body, loc->url);
  if (!found) return Fail(Error("upnp: no WAN connection service"));
  Igd g{found->ctl, found->svc, ""};
  // lan stays empty when no local address is found.
  if (auto ctl = lanURL(g.ctl)) g.lan = localAddressTowards(*ctl);
  return g;
}

std::optional<RootService> parseRootDesc(std::string_view description, std::string_view location) {
  auto loc = lanURL(location);
  if (!loc) return std::nullopt;
  std::string base = loc->url;
  std::string urlBase = xmlText(description, "URLBase");
  // URLBase replaces the location as the base only when it names the same host; otherwise it is
  // ignored and the search continues.
  if (!urlBase.empty()) {
    auto b = lanURL(urlBase);
    if (sameHost(b, loc->host)) base = b->url;
  }
  // The kind is the outer loop, so a WANIPConnection wins even when a WANPPPConnection stands
  // before it in the description.
  for (std::string_view kind : {":service:WANIPConnection:", ":service:WANPPPConnection:"}) {
    for (std::string_view service : xmlElems(description, "service")) {
      std::string type = xmlText(service, "serviceType");
      // The kind ends in a colon with no version after it, so WANIPConnection:1 and
      // WANIPConnection:2 both match. The full type is kept because the SOAP calls must repeat it.
      if (type.find(kind) == std::string::npos) continue;
      auto ctl = lanResolve(base, xmlText(service, "controlURL"));
      // Checked again after resolving, since an absolute controlURL could lead to another host.
      if (sameHost(ctl, loc->host)) return RootService{ctl->url, type};
    }
  }
  return std::nullopt;
}

// The results are views into doc, which has to outlive them.
std::vector<std::string_view> xmlElems(std::string_view doc, std::string_view name) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < doc.size()) {
    size_t lt = doc.find('<', i);
    if (lt == std::string_view::npos) break;
    size_t gt = doc.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    std::string_view tag = doc.substr(lt + 1, gt - lt - 1);
    // Scanning goes on right behind the tag, so elements inside one that does not match are still
    // found. After a match it resumes behind the closing tag, so nothing within a match is listed
    // separately.
    i = gt + 1;
    if (tag.empty() || tag.front() == '!' || tag.front() == '/' || tag.front() == '?') continue;
    std::string_view full = tag.substr(0, tag.find_first_of(" \t\r\n/"));
    if (localName(full) != name) continue;
    // A self-closing element counts as found, with empty text.
    if (tag.back() == '/') {
      out.emplace_back();
      continue;
    }
    // The closing tag is sought with the prefix of the opening one: u:service ends at /u:service.
    // If there is none, the scan stops and returns what it has so far.
    std::string close = "</" + std::string(full) + ">";
    size_t end = doc.find(close, i);
    if (end == std::string_view::npos) break;
    out.push_back(doc.substr(i, end - i));
    i = end + close.size();
  }
  return out;
}

std::string xmlText(std::string_view doc, std::string_view name) {
  auto elems = xmlElems(doc, name);
  if (elems.empty()) return "";
  return std::string(core::TrimSpace(replaceEntities(elems.front())));
}

// Arguments keep the order of the vector, which UPnP actions prescribe. Values go in without
// entity escaping, so callers must pass text that needs none, such as numbers and addresses.
std::string soapBody(const std::string& svc, const std::string& action, const Igd::Args& args) {
  std::string body = fmt::format(
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:{} "
      "xmlns:u=\"{}\">",
      action, svc);
  for (const auto& [k, v] : args) body += fmt::format("<{0}>{1}</{0}>", k, v);
  body += fmt::format("</u:{}></s:Body></s:Envelope>", action);
  return body;
}

Result<std::string> parseSOAP(long status, std::string_view body) {
  // The fault is looked for before the status, because routers send it with an HTTP error status;
  // the other order would hide the codes mapPort acts on.
  std::string code = xmlText(body, "errorCode");
  if (!code.empty()) {
    SoapError f;
    auto n = atoi64(code);
    // A code that is not a number, or does not fit an int, becomes 0, so it still counts as a
    // fault but matches none of the tested codes.
    f.code = n && *n >= INT32_MIN && *n <= INT32_MAX ? static_cast<int>(*n) : 0;
    f.desc = cut(xmlText(body, "errorDescription"), kDescMax);
    // The text is made before f is moved into the error's payload.
    std::string text = f.Text();
    return Fail(Error::WithPayload(std::move(text), std::move(f)));
  }
  if (status == 200) return std::string(body);
  return Failf("upnp: http {}", status);
}

Result<std::string> Igd::soap(const Context& ctx, const std::string& action,
                              const Args& args) const {
  core::HttpRequest req;
  req.method = "POST";
  req.url = ctl;
  req.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                 {"SOAPAction", "\"" + svc + "#" + action + "\""}};
  req.body = soapBody(svc, action, args);
  auto resp = routerHttp().Do(ctx, req, capped());
  if (!resp) return Fail(resp.error());
  return parseSOAP(resp->status, resp->body);
}

Result<std::string> Igd::externalIP(const Context& ctx) const {
  auto body = soap(ctx, "GetExternalIPAddress", {});
  if (!body) return Fail(body.error());
  std::string ip = xmlText(*body, "NewExternalIPAddress");
  // Only the form is checked: a private address passes here and is judged by classifyWAN.
  if (!core::IpAddr::Parse(ip)) {
    return Failf("upnp: bad external address {}", core::Quote(cut(ip, 40)));
  }
  return ip;
}

Status Igd::addMapping(const Context& ctx, int64_t external, int64_t internal,
                       int64_t lease) const {
  auto r = soap(ctx, "AddPortMapping",
                {{"NewRemoteHost", ""},
                 {"NewExternalPort", std::to_string(external)},
                 {"NewProtocol", "UDP"},
                 {"NewInternalPort", std::to_string(internal)},
                 {"NewInternalClient", lan},
                 {"NewEnabled", "1"},
                 {"NewPortMappingDescription", kMappingName},
                 {"NewLeaseDuration", std::to_string(lease)}});
  if (!r) return Fail(r.error());
  return {};
}

Status Igd::deleteMapping(const Context& ctx, int64_t external) const {
  // Remote host, external port and protocol together identify a mapping, so they must be the same
  // as in addMapping.
  auto r = soap(ctx, "DeletePortMapping",
                {{"NewRemoteHost", ""},
                 {"NewExternalPort", std::to_string(external)},
                 {"NewProtocol", "UDP"}});
  if (!r) return Fail(r.error());
  return {};
}

// With listen 51820 and before 51840 the order is 51840, 51820, 51830, 51840, 51850, 51860; with
// before 0 it is the last five. Starting with the earlier port keeps the external port steady
// across refreshes.
std::vector<int64_t> mapCandidates(int64_t listen, int64_t before) {
  std::vector<int64_t> out;
  if (before != 0 && before != listen) out.push_back(before);
  for (int64_t p : {listen, int64_t{51830}, int64_t{51840}, int64_t{51850}, int64_t{51860}}) {
    out.push_back(p);
  }
  return out;
}

Result<int64_t> Igd::mapPort(const Context& ctx, int64_t listen, int64_t before) const {
  if (lan.empty()) return Fail(Error("upnp: no LAN address towards the router"));
  std::optional<Error> last;
  for (int64_t port : mapCandidates(listen, before)) {
    Status r = addMapping(ctx, port, listen, kLease);
    // Only permanent leases.
    if (!r && soapFaultCode(r.error()) == 725) r = addMapping(ctx, port, listen, 0);
    if (r) return port;
    auto code = soapFaultCode(r.error());
    // 718: taken by another mapping; 724: the router wants equal ports.
    if (code != 718 && code != 724) return Fail(r.error());
    last = r.error();
  }
  // There is always at least one candidate, and getting here means each one failed with 718 or
  // 724, so last is set.
  return Fail(*last);
}

void classifyWAN(api::HomeNodeNAT& rep) {
  auto ip = core::IpAddr::Parse(rep.ExternalIP);
  if (!ip) return;
  core::IpAddr a = ip->Unmap();
  rep.SharedAddressSpace = a.Is4() && a.InPrefix({100, 64}, 10);
  rep.PrivateWAN = a.Is4() && privateV4(a);
}

// The hook is looked up at each discovery, not at construction, so one set later still takes
// effect.
NatState::NatState()
    : NatState([](const Context& ctx) { return GetHooks().discover_router(ctx); }) {}

NatState::NatState(Discover discover) : discover_(std::move(discover)) {}

void NatState::refresh(const Context& parent, int64_t listen_port,
                       std::chrono::system_clock::time_point now) {
  std::scoped_lock lock(mu_);
  if (checked_ && now - *checked_ < kEvery) return;
  // Set before any network work, so a failed attempt also waits 20 minutes for the next.
  checked_ = now;
  // The report starts empty each time, so nothing from an earlier refresh outlasts a failure.
  rep_ = api::HomeNodeNAT{};
  const Context ctx = parent.WithTimeout(kRefreshLimit);
  // A router that worked last time is used again without a new search.
  if (!g_) {
    auto found = discover_(ctx);
    if (!found) {
      rep_->Error = cut(found.error().Text(), kErrMax);
      return;
    }
    g_ = std::move(*found);
  }
  auto ip = g_->externalIP(ctx);
  if (!ip) {
    rep_->Error = cut(ip.error().Text(), kErrMax);
    // The router may have changed its address or gone away, so the next refresh searches again.
    // mapped_ is kept, which puts that port first when mapping resumes.
    g_.reset();
    return;
  }
  rep_->UPnP = true;
  rep_->ExternalIP = *ip;
  classifyWAN(*rep_);
  auto port = g_->mapPort(ctx, listen_port, mapped_);
  if (!port) {
    rep_->Error = cut("mapping: " + port.error().Text(), kErrMax);
    // Only the mapping is given up: the router stays known, and the report keeps its external
    // address beside the error.
    mapped_ = 0;
    return;
  }
  // A renewal on the same port prints nothing; only a new or changed port is told.
  if (*port != mapped_) {
    fmt::print(stdout, "upnp: router maps UDP {} → {}:{}\n", *port, g_->lan, listen_port);
    std::fflush(stdout);
  }
  mapped_ = *port;
  rep_->UPnPMapped = true;
  rep_->MappedPort = *port;
}

int64_t NatState::mappedPort() const {
  std::scoped_lock lock(mu_);
  return mapped_;
}

// nullopt until the first refresh; afterwards a copy, which the caller may use without the lock.
std::optional<api::HomeNodeNAT> NatState::report() const {
  std::scoped_lock lock(mu_);
  return rep_;
}

void NatState::unmap() {
  std::scoped_lock lock(mu_);
  if (!g_ || mapped_ == 0) return;
  // Uses a context of its own, so the removal does not depend on whether the one given to refresh
  // has been cancelled.
  if (auto r = g_->deleteMapping(Context::Background().WithTimeout(kUnmapLimit), mapped_); !r) {
    fmt::print(stdout, "upnp: removing the mapping failed: {}\n", r.error());
    std::fflush(stdout);
  }
  // Cleared even after a failed removal, so a second call does nothing; a mapping with a timed
  // lease then lapses by itself.
  mapped_ = 0;
}

}  // namespace quarn::node
