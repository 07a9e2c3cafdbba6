/*
 * Plays a UPnP router for tests: a UDP thread answers discovery searches with the address of a
 * device description, and an HTTP server serves that description and takes SOAP calls on its
 * control URL. A client's path runs from search to description to Soap(), which keeps the port
 * mappings and sends the faults a test has set. Searches and SOAP calls are recorded for the test
 * to read. The HTTP handlers, the UDP thread and the test share these fields under mu_.
 */
#include "fakes/upnp/fake_igd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>

namespace quarn::fakes {
namespace {

// The SOAP arguments that are copied from a request into its recorded call.
constexpr const char* kArgs[] = {"NewRemoteHost",
                                 "NewExternalPort",
                                 "NewProtocol",
                                 "NewInternalPort",
                                 "NewInternalClient",
                                 "NewEnabled",
                                 "NewPortMappingDescription",
                                 "NewLeaseDuration"};

// Finds plain tags only: in "<A>5</A>" the name "A" gives "5". A tag with attributes does not
// match, and a missing opening or closing tag gives "".
std::string between(const std::string& body, const std::string& name) {
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  auto a = body.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  auto b = body.find(close, a);
  return b == std::string::npos ? "" : body.substr(a, b - a);
}

std::string envelope(const std::string& inner) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>\r\n";
}

}  // namespace

FakeIgd::FakeIgd(const std::string& http_host, SsdpOptions ssdp) : http_(http_host) {
  description_ = Description({{kService, "/ctl"}});
  http_.Handle("GET", "/rootDesc.xml", [this](const httplib::Request&, httplib::Response& res) {
    std::scoped_lock lock(mu_);
    res.set_content(description_, "text/xml");
  });
  http_.Handle("POST", "/ctl",
               [this](const httplib::Request& req, httplib::Response& res) { Soap(req, res); });
  ssdp_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ssdp_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ssdp.port);
  ::inet_pton(AF_INET, ssdp.bind.c_str(), &sa.sin_addr);
  // If the bind fails, no thread starts and ssdp_port_ is not set here; the destructor still
  // closes the socket.
  if (::bind(ssdp_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return;
  // Joining the group on the given interface lets multicast searches arrive; without it only
  // searches sent straight to the bound address do.
  if (!ssdp.multicast_iface.empty()) {
    ip_mreq m{};
    ::inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    ::inet_pton(AF_INET, ssdp.multicast_iface.c_str(), &m.imr_interface);
    ::setsockopt(ssdp_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
  }
  // A second socket makes the answers come from another address than the one searched, with a port
  // the system picks.
  if (!ssdp.answer_from.empty()) {
    answer_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, ssdp.answer_from.c_str(), &from.sin_addr);
    if (::bind(answer_fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) return;
  }
  // Reads back the real port, which matters when port 0 was asked for.
  socklen_t len = sizeof(sa);
  ::getsockname(ssdp_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  ssdp_port_ = ntohs(sa.sin_port);
  // Started last, because the thread uses both sockets at once.
  ssdp_thread_ = std::thread([this] { ServeSsdp(); });
}

FakeIgd::~FakeIgd() {
  http_.Stop();
  stop_ = true;
  // The thread sees stop_ within about one 50 ms poll. It must be joined before the sockets are
  // closed, as it may still be using them.
  if (ssdp_thread_.joinable()) ssdp_thread_.join();
  if (ssdp_fd_ >= 0) ::close(ssdp_fd_);
  if (answer_fd_ >= 0) ::close(answer_fd_);
}

std::string FakeIgd::Location() const { return http_.BaseUrl() + "/rootDesc.xml"; }

// Each search gets one answer per location, so two locations look like two routers. An empty list
// goes back to this router's own description.
void FakeIgd::SetLocations(std::vector<std::string> locations) {
  std::scoped_lock lock(mu_);
  locations_ = std::move(locations);
}

void FakeIgd::SetDescription(std::string xml) {
  std::scoped_lock lock(mu_);
  description_ = std::move(xml);
}

// Builds a description from pairs of service type and control URL, placed where a real router has
// them, under the WAN connection device. The URLBase element is left out when url_base is empty.
std::string FakeIgd::Description(const std::vector<std::pair<std::string, std::string>>& services,
                                 const std::string& url_base) {
  std::string list;
  for (const auto& [type, ctl] : services) {
    list += fmt::format(
        "<service><serviceType>{}</serviceType><serviceId>urn:upnp-org:serviceId:WANConn1"
        "</serviceId><controlURL>{}</controlURL><eventSubURL>/evt</eventSubURL>"
        "<SCPDURL>/scpd.xml</SCPDURL></service>",
        type, ctl);
  }
  return fmt::format(
      "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
      "<specVersion><major>1</major><minor>0</minor></specVersion>{}"
      "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
      "<friendlyName>Fake router</friendlyName><deviceList><device><deviceType>"
      "urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device><deviceType>"
      "urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>{}"
      "</serviceList></device></deviceList></device></deviceList></device></root>\r\n",
      url_base.empty() ? "" : "<URLBase>" + url_base + "</URLBase>", list);
}

void FakeIgd::SetExternalIP(std::string ip) {
  std::scoped_lock lock(mu_);
  external_ip_ = std::move(ip);
}

// Makes AddPortMapping fail for one external port; other actions ignore it. Code 0 clears the
// fault.
void FakeIgd::SetFault(int external_port, int code) {
  std::scoped_lock lock(mu_);
  if (code == 0) {
    faults_.erase(external_port);
  } else {
    faults_[external_port] = code;
  }
}

// Makes every call of the action fail, whatever its arguments, ahead of the other checks. Code 0
// clears it.
void FakeIgd::SetActionFault(const std::string& action, int code) {
  std::scoped_lock lock(mu_);
  if (code == 0) {
    action_faults_.erase(action);
  } else {
    action_faults_[action] = code;
  }
}

void FakeIgd::SetPermanentOnly(bool on) {
  std::scoped_lock lock(mu_);
  permanent_only_ = on;
}

std::vector<SoapCall> FakeIgd::Calls() const {
  std::scoped_lock lock(mu_);
  return calls_;
}

std::vector<SoapCall> FakeIgd::Calls(const std::string& action) const {
  std::vector<SoapCall> out;
  // Works on the copy that the other overload returns, so it takes no lock of its own.
  for (auto& c : Calls()) {
    if (c.action == action) out.push_back(c);
  }
  return out;
}

std::vector<std::string> FakeIgd::Searches() const {
  std::scoped_lock lock(mu_);
  return searches_;
}

std::map<int, std::string> FakeIgd::Mappings() const {
  std::scoped_lock lock(mu_);
  return mappings_;
}

// A UPnP error inside a SOAP fault; the client finds the reason in errorCode, as the HTTP status
// is 500 for each.
std::string FakeIgd::FaultBody(int code, const std::string& desc) {
  return envelope(fmt::format(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>{}</errorCode>"
      "<errorDescription>{}</errorDescription></UPnPError></detail></s:Fault>",
      code, desc));
}

void FakeIgd::ServeSsdp() {
  std::array<char, 4096> buf{};
  while (!stop_) {
    pollfd p{ssdp_fd_, POLLIN, 0};
    // The short timeout lets the loop look at stop_ when no search arrives.
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n =
        ::recvfrom(ssdp_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::vector<std::string> locations;
    {
      std::scoped_lock lock(mu_);
      // Any datagram is recorded as received and answered; its search target is not checked.
      searches_.emplace_back(buf.data(), static_cast<size_t>(n));
      // Copied under the lock, so the answers are sent without holding it.
      locations = locations_.empty() ? std::vector<std::string>{Location()} : locations_;
    }
    for (const auto& loc : locations) {
      std::string answer = fmt::format(
          "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
          "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nUSN: uuid:fake::igd\r\n"
          "EXT:\r\nSERVER: Fake/1.0 UPnP/1.1\r\nLOCATION: {}\r\n\r\n",
          loc);
      ::sendto(answer_fd_ >= 0 ? answer_fd_ : ssdp_fd_, answer.data(), answer.size(), 0,
               reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

void FakeIgd::Soap(const httplib::Request& req, httplib::Response& res) {
  SoapCall call;
  call.soap_action = req.get_header_value("SOAPAction");
  call.content_type = req.get_header_value("Content-Type");
  call.body = req.body;
  // The action is the part after '#', less the closing quote: a header value ending in
  // #AddPortMapping" gives AddPortMapping. Without a '#' the action stays empty and ends as an
  // invalid action.
  auto hash = call.soap_action.find('#');
  if (hash != std::string::npos) {
    call.action = call.soap_action.substr(hash + 1);
    if (!call.action.empty() && call.action.back() == '"') call.action.pop_back();
  }
  for (const char* a : kArgs) {
    // An argument sent empty is stored as "", and one not sent is not stored, so a test can tell
    // them apart.
    if (req.body.find(std::string("<") + a + ">") != std::string::npos) {
      call.args[a] = between(req.body, a);
    }
  }
  // The test's callback is put off until the lock is released, so it can call methods of this
  // object that lock mu_.
  std::function<void()> after;
  std::unique_lock lock(mu_);
  // Recorded before any fault is chosen, so refused calls are counted too. It is a copy, so the
  // lookups below, which may add empty arguments, do not change the record.
  calls_.push_back(call);
  auto fault = [&](int code, const std::string& desc) {
    res.status = 500;
    res.set_content(FaultBody(code, desc), "text/xml");
  };
  if (auto it = action_faults_.find(call.action); it != action_faults_.end()) {
    fault(it->second, "ActionFailed");
    return;
  }
  const std::string ns = "urn:schemas-upnp-org:service:WANIPConnection:1";
  if (call.action == "GetExternalIPAddress") {
    res.set_content(
        envelope("<u:GetExternalIPAddressResponse xmlns:u=\"" + ns + "\"><NewExternalIPAddress>" +
                 external_ip_ + "</NewExternalIPAddress></u:GetExternalIPAddressResponse>"),
        "text/xml");
    return;
  }
  // A missing or non-numeric port becomes 0.
  int ext = std::atoi(call.args["NewExternalPort"].c_str());
  if (call.action == "AddPortMapping") {
    if (auto it = faults_.find(ext); it != faults_.end()) {
      fault(it->second, it->second == 718 ? "ConflictInMappingEntry" : "Refused");
      return;
    }
    // A lease of 0 means permanent. A request without the argument is refused as well, since "" is
    // not "0".
    if (permanent_only_ && call.args["NewLeaseDuration"] != "0") {
      fault(725, "OnlyPermanentLeasesSupported");
      return;
    }
    int internal = std::atoi(call.args["NewInternalPort"].c_str());
    std::string client = call.args["NewInternalClient"];
    // Keyed by external port alone, so a new mapping replaces the old one even if its protocol
    // differs. The value has the form "client:port".
    mappings_[ext] = client + ":" + std::to_string(internal);
    res.set_content(envelope("<u:AddPortMappingResponse xmlns:u=\"" + ns + "\"/>"), "text/xml");
    if (on_add) after = [this, ext, internal, client] { on_add(ext, internal, client); };
  } else if (call.action == "DeletePortMapping") {
    // Nothing erased means there was no such mapping, which UPnP reports as 714.
    if (mappings_.erase(ext) == 0) {
      fault(714, "NoSuchEntryInArray");
      return;
    }
    res.set_content(envelope("<u:DeletePortMappingResponse xmlns:u=\"" + ns + "\"/>"), "text/xml");
    if (on_delete) after = [this, ext] { on_delete(ext); };
  } else {
    fault(401, "Invalid Action");
    return;
  }
  // The response is complete by now, and the callback has its own copies of the values.
  lock.unlock();
  if (after) after();
}

}  // namespace quarn::fakes
