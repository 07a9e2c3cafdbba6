#pragma once
// A home router's UPnP side: answers M-SEARCH datagrams with SSDP answers, serves its
// description and one control URL, and answers the SOAP actions from a per-test table
// (faults included), recording every call. Listens on loopback in unit tests and on the
// router's LAN address inside the end-to-end namespaces, never elsewhere.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/http.hpp"

namespace quarn::fakes {

struct SoapCall {
  std::string action;       // from the SOAPAction header
  std::string soap_action;  // the header as sent
  std::string content_type;
  std::string body;
  std::map<std::string, std::string> args;  // argument elements of the action
};

struct SsdpOptions {
  std::string bind = "127.0.0.1";  // where M-SEARCH is awaited
  uint16_t port = 0;               // 0: an ephemeral port
  // Joins 239.255.255.250 on the interface with this address ("" for none).
  std::string multicast_iface;
  // Answers go out from this address ("" : from the socket that got the search): a
  // second LAN host beside the router, on the same port, answers as itself.
  std::string answer_from;
};

class FakeIgd {
 public:
  static constexpr const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

  // HTTP on `http_host` (an IP literal); SSDP as `ssdp` says.
  explicit FakeIgd(const std::string& http_host = "127.0.0.1", SsdpOptions ssdp = {});
  ~FakeIgd();
  FakeIgd(const FakeIgd&) = delete;
  FakeIgd& operator=(const FakeIgd&) = delete;

  uint16_t SsdpPort() const { return ssdp_port_; }
  // The description's URL.
  std::string Location() const;
  std::string BaseUrl() const { return http_.BaseUrl(); }

  // The Location lines of the SSDP answers to each M-SEARCH (default: Location()).
  void SetLocations(std::vector<std::string> locations);
  // The description document (default: one WANIPConnection service at "/ctl").
  void SetDescription(std::string xml);
  static std::string Description(const std::vector<std::pair<std::string, std::string>>& services,
                                 const std::string& url_base = "");
  void SetExternalIP(std::string ip);
  // AddPortMapping of this external port answers this fault (0 clears).
  void SetFault(int external_port, int code);
  // Any fault for any action (0 clears).
  void SetActionFault(const std::string& action, int code);
  // Leases other than 0 get fault 725.
  void SetPermanentOnly(bool on);
  // Called on each accepted AddPortMapping / DeletePortMapping.
  std::function<void(int external, int internal, const std::string& client)> on_add;
  std::function<void(int external)> on_delete;

  std::vector<SoapCall> Calls() const;
  std::vector<SoapCall> Calls(const std::string& action) const;
  std::vector<std::string> Searches() const;  // M-SEARCH datagrams received
  size_t DescriptionGets() const { return http_.Count("GET", "/rootDesc.xml"); }
  // The mappings in place: external port → internal client:port.
  std::map<int, std::string> Mappings() const;

  static std::string FaultBody(int code, const std::string& desc);

 private:
  void ServeSsdp();
  void Soap(const httplib::Request& req, httplib::Response& res);

  testkit::FakeHttpServer http_;
  int ssdp_fd_ = -1;
  int answer_fd_ = -1;  // -1: answers go out on ssdp_fd_
  uint16_t ssdp_port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread ssdp_thread_;
  mutable std::mutex mu_;  // guards every field below
  std::vector<std::string> locations_;
  std::string description_;
  std::string external_ip_ = "203.0.113.1";
  std::map<int, int> faults_;
  std::map<std::string, int> action_faults_;
  bool permanent_only_ = false;
  std::vector<SoapCall> calls_;
  std::vector<std::string> searches_;
  std::map<int, std::string> mappings_;
};

}  // namespace quarn::fakes
