/*
 * Gives tests fixed connection profiles, one as configuration text and one as a filled structure,
 * so that they start from the same values.
 */
#pragma once
// The AmneziaWG and Xray profiles the engine tests connect with.
#include "xray/profile.hpp"

namespace quarn::vpn {

inline constexpr const char* kConf =
    "[Interface]\n"
    "PrivateKey = cGmtT9Skw2sgUJNouAJbmwI7UOMvEUazYd4yRWYcc3N=\n"
    "Address = 192.0.2.2/32\n"
    "DNS = 192.0.2.1\n"
    "\n"
    "[Peer]\n"
    "PublicKey = cGxhY2Vob2xkZXIgcHVibGljIGtleSBmb3IgdGVzdHM=\n"
    "Endpoint = 198.51.100.1:51820\n"
    "AllowedIPs = 0.0.0.0/0\n";

// Builds a new value on each call, so a test may change its copy without affecting another.
inline xray::Profile XraySample() {
  xray::Profile p;
  p.Address = "198.51.100.7";
  p.Port = 443;
  p.UUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  p.PublicKey = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE";
  p.ShortID = "ab12";
  p.ServerName = "www.example.com";
  p.DNS = {"203.0.113.53"};
  return p;
}

}  // namespace quarn::vpn
