#pragma once
// A home profile's configuration text, for the home-profile tests.
#include <string>

namespace quarn::tunnels::home_samples {

inline const std::string kHomeConf =
    "[Interface]\r\n"
    "PrivateKey = GHQUH5wrUbg55Pf4NGcFP2vBQXTjhdl35CJesqXWbm0=\r\n"
    "Address = 10.99.77.5/32\r\n"
    "\r\n"
    "[Peer]\r\n"
    "PublicKey = bAazWjG1FpkFwMSaTqLdfb04hp7n8HDELeRk6tkdyzM=\r\n"
    "AllowedIPs = 0.0.0.0/0\r\n"
    "Endpoint = old.example:1000\r\n";

}  // namespace quarn::tunnels::home_samples
