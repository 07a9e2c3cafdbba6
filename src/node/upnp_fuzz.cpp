// Reads one router answer as an SSDP datagram, a root description, a SOAP answer and a
// URL, as the Home node reads what its LAN sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "node/upnp.hpp"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)node::lanURL(node::parseSSDP(text));
  (void)node::parseRootDesc(text, "http://192.168.1.1:5000/rootDesc.xml");
  (void)node::parseSOAP(500, text);
  (void)node::xmlText(text, "NewExternalIPAddress");
  api::HomeNodeNAT rep;
  rep.ExternalIP = std::string(text.substr(0, 64));
  node::classifyWAN(rep);
  (void)node::lanURL(text);
  return 0;
}
