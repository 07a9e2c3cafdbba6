#pragma once
// The AmneziaWG profile the engine tests connect with.

namespace quarn::vpn {

inline constexpr const char* kConf =
    "[Interface]\n"
    "PrivateKey = cGxhY2Vob2xkZXIgcHJpdmF0ZSBrZXkgZm9yIHRlc3Q=\n"
    "Address = 192.0.2.2/32\n"
    "DNS = 192.0.2.1\n"
    "\n"
    "[Peer]\n"
    "PublicKey = cGxhY2Vob2xkZXIgcHVibGljIGtleSBmb3IgdGVzdHM=\n"
    "Endpoint = 198.51.100.1:51820\n"
    "AllowedIPs = 0.0.0.0/0\n";

}  // namespace quarn::vpn
