#pragma once
// The relay protocol's bytes: the 4-byte envelope, control messages and their MAC, the
// challenge proof, the relay ticket and the key file. No state, no I/O except the key
// file helpers; every function may run on any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "relay/errors.hpp"

namespace quarn::relay {

inline constexpr uint8_t kKindData = 0;
inline constexpr uint8_t kKindCtrl = 1;
inline constexpr size_t kHeaderLen = 4;
// The largest WireGuard datagram carried, and so the largest relay datagram.
inline constexpr size_t kMaxPayload = 2048;
inline constexpr size_t kMaxDatagram = kHeaderLen + kMaxPayload;
inline constexpr size_t kMacLen = 16;
inline constexpr size_t kMaxTicket = 1024;

inline constexpr uint8_t ctrlRegister = 1;
inline constexpr uint8_t ctrlRegistered = 2;
inline constexpr uint8_t ctrlKeepalive = 3;
inline constexpr uint8_t ctrlEndSession = 4;
inline constexpr uint8_t ctrlError = 5;
inline constexpr uint8_t ctrlChallenge = 6;
inline constexpr uint8_t ctrlProof = 7;

// Shared with the relay service; both sides must hold the same bytes.
inline constexpr std::string_view kProofLabel = "quarn-relay-v1";     // 14 bytes
inline constexpr std::string_view kCtrlInfo = "quarn-relay-ctrl-v1";  // 19 bytes
static_assert(kProofLabel.size() == 14 && kCtrlInfo.size() == 19);

// Writes the envelope into the first 4 bytes of `buf`.
void PutHeader(char* buf, uint8_t kind, uint16_t sid);

struct Envelope {
  uint8_t kind = 0;
  uint16_t sid = 0;
  std::string_view payload;  // a view into the datagram
};
Result<Envelope> Decode(std::string_view datagram);
template <core::TemporaryString T>
Result<Envelope> Decode(T&&) = delete;

std::string Ctrl(uint16_t sid, uint8_t type, std::string_view body);
std::string SealCtrl(std::string_view key, uint16_t sid, uint8_t type, std::string_view body);
std::string ctrlMAC(std::string_view key, std::string_view message);
// The bytes between the envelope and the MAC (type byte first), when the MAC is right
// under a non-empty key.
std::optional<std::string_view> OpenCtrl(std::string_view key, std::string_view datagram);
template <core::TemporaryString T>
std::optional<std::string_view> OpenCtrl(std::string_view, T&&) = delete;

std::string RegisterBody(std::string_view ticket);
std::string port2(uint16_t port);

struct Proof {
  std::string body;  // ephemeral X25519 public key, then the Ed25519 signature
  core::Secret key;  // the control key derived for this challenge
};
// `box_key` is the node's Ed25519 private key: seed and public half, 64 bytes.
Result<Proof> prove(const core::Secret& box_key, std::string_view relay_pub,
                    std::string_view challenge, std::string_view nonce);
// The same with a given ephemeral X25519 private key (prove draws a fresh one).
Result<Proof> proveWith(std::string_view ephemeral_priv, const core::Secret& box_key,
                        std::string_view relay_pub, std::string_view challenge,
                        std::string_view nonce);
std::string proofMsg(std::string_view nonce, std::string_view challenge,
                     std::string_view ephemeral_pub);
Result<core::Secret> ctrlKey(std::string_view shared, std::string_view challenge);

struct Ticket {
  int64_t V = 0;
  std::string Box;
  std::string Aud;
  int64_t P = 0;
  std::string WG;
  std::string Cnf;
  int64_t Exp = 0;
  std::string Nonce;
};
struct TicketParts {
  std::string payload;
  std::string sig;
};
Result<TicketParts> splitTicket(std::string_view ticket);
// The ticket's payload; its signature is the relay's to check, never the node's.
Result<Ticket> ParseTicketUnverified(std::string_view ticket);

// Standard Base64, with padding or else without.
Result<std::string> decodeB64(std::string_view text);
Result<std::string> DecodeKey(std::string_view text);
std::string EncodeKey(std::string_view key);
// A read error comes back unchanged (kNotFound for a missing file).
Result<core::Secret> ReadKeyFile(const std::string& path);
// Creates the file exclusively, 0600; an existing file is an error and stays as it was.
Status WriteKeyFile(const std::string& path, std::string_view key);

}  // namespace quarn::relay
