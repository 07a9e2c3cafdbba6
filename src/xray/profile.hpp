#pragma once
// The Xray server profile (VLESS, XTLS Vision flow, TCP, REALITY) and the checks every
// copy passes before use. Pure: no files, no network, no state.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_fwd.hpp"

namespace quarn::xray {

struct Profile {
  std::string Address;  // public IPv4 address
  int64_t Port = 0;
  std::string UUID;
  std::string Flow;
  std::string Network;
  std::string Security;
  std::string PublicKey;  // REALITY public key, 43 characters of unpadded base64url
  std::string ShortID;
  std::string ServerName;
  std::string Fingerprint;
  std::vector<std::string> DNS;
  int64_t MTU = 0;
  std::string NodeID;       // carried along unchanged
  std::string NodeCountry;  // carried along unchanged

  // Checks every field and fills the defaults; the returned copy is the one to use.
  Result<Profile> Normalize() const;

  bool operator==(const Profile&) const = default;
};

// The DNS server of a profile that names no usable one: the first public resolver.
// A setting so that tests can point it elsewhere (swap it with quarn::Override).
std::string& FirstPublicResolver();

// Whether the address text is a public address (global unicast, not private, not in
// the reserved networks). Text that is not an address is not public.
bool publicAddr(std::string_view ip);

// The Xray helper's ten words for a checked profile: "up", then every field it needs
// but the user id, then the kill-switch flag. The user id is the server's credential and
// command lines are readable by every local user, so it goes on the helper's standard
// input instead (`HelperInput`).
std::vector<std::string> Args(bool kill_switch, const Profile& p);
// The helper's standard input: the user id and a line feed.
std::string HelperInput(const Profile& p);
// The helper's exit status when the kill-switch block could not go in: it stops there,
// before anything else, so nothing of the start is in force.
inline constexpr int kHelperBlockNotLoaded = 3;
// Its exit status when it refused its words or its input: it stopped before doing
// anything.
inline constexpr int kHelperWordsRefused = 2;
// Its exit status when a tunnel interface is already there: it stopped before doing
// anything, so the running tunnel and its block are as they were.
inline constexpr int kHelperTunnelRunning = 4;

// "awg3.1" when the AmneziaWG profile text sets HeaderProtectionKey, else "awg2.0".
std::string AwgProtocol(std::string_view conf);

// JSON form, keys in field order, "nodeId" and "nodeCountry" left out when empty.
void PutProfile(core::Json& obj, const Profile& p);
core::Json ToJson(const Profile& p);
// Reads the profile keys of `obj` (other keys are ignored). A key of the wrong type is
// an error; a missing or null key leaves its field empty. A JSON null gives an empty
// profile.
Status FromJson(const core::Json& obj, Profile& out);

}  // namespace quarn::xray
