/*
 * Builds and parses the relay's datagrams, reads tickets, and stores keys as base64 text. A
 * datagram has a 4-byte header; a control message adds a type byte and, once both sides share a
 * key, a MAC over all that precedes it. That key comes from `prove`, which answers a challenge
 * with a fresh X25519 key and a signature. The functions keep no state, and the views they return
 * point into the caller's bytes.
 */
#include "relay/wire.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace quarn::relay {

// Needs 4 writable bytes at `buf`. Version 1 fills the high half of the first byte, and the sid is
// big-endian: 0x0105 is written as 01 05.
void PutHeader(char* buf, uint8_t kind, uint16_t sid) {
  buf[0] = static_cast<char>(0x10 | (kind & 0x0F));
  buf[1] = 0;
  buf[2] = static_cast<char>(sid >> 8);
  buf[3] = static_cast<char>(sid & 0xFF);
}

// `payload` is a view into `d`, so `d` must outlive the envelope. A bare 4-byte header is valid
// and gives an empty payload.
Result<Envelope> Decode(std::string_view d) {
  if (d.size() < kHeaderLen) return Fail(kShortEnvelope);
  auto b0 = static_cast<uint8_t>(d[0]);
  if ((b0 >> 4) != 1) return Fail(kUnknownVersion);
  uint8_t kind = b0 & 0x0F;
  if (kind != kKindData && kind != kKindCtrl) return Fail(kUnknownKind);
  if (d[1] != 0) return Fail(kNonZeroFlags);
  Envelope e;
  e.kind = kind;
  // The casts to uint8_t stop a byte above 0x7F from being sign-extended where char is signed,
  // which would spoil the sid.
  e.sid = static_cast<uint16_t>((static_cast<uint8_t>(d[2]) << 8) | static_cast<uint8_t>(d[3]));
  e.payload = d.substr(kHeaderLen);
  return e;
}

std::string Ctrl(uint16_t sid, uint8_t type, std::string_view body) {
  std::string m(kHeaderLen + 1, '\0');
  PutHeader(m.data(), kKindCtrl, sid);
  m[kHeaderLen] = static_cast<char>(type);
  m.append(body);
  return m;
}

std::string ctrlMAC(std::string_view key, std::string_view message) {
  return core::HmacSha256(key, message).substr(0, kMacLen);
}

// The MAC covers the header too, so a message cannot be moved to another sid without failing
// `OpenCtrl`.
std::string SealCtrl(std::string_view key, uint16_t sid, uint8_t type, std::string_view body) {
  std::string m = Ctrl(sid, type, body);
  m += ctrlMAC(key, m);
  return m;
}

// Gives the type byte followed by the body; the size check ensures the type is there. Kind and sid
// are not examined, so callers get those from `Decode`. An empty key opens nothing, which covers
// the time before one is agreed.
std::optional<std::string_view> OpenCtrl(std::string_view key, std::string_view d) {
  if (key.empty() || d.size() < kHeaderLen + 1 + kMacLen) return std::nullopt;
  std::string_view signed_part = d.substr(0, d.size() - kMacLen);
  if (!core::ConstantTimeEqual(ctrlMAC(key, signed_part), d.substr(d.size() - kMacLen))) {
    return std::nullopt;
  }
  return signed_part.substr(kHeaderLen);
}

// Big-endian: 7000 is 0x1B58 and becomes 1B 58.
std::string port2(uint16_t port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

std::string RegisterBody(std::string_view ticket) {
  // The length prefix has 16 bits, so the ticket must not exceed 65535 bytes.
  return port2(static_cast<uint16_t>(ticket.size())) + std::string(ticket);
}

// The parts are joined without separators, so signer and verifier must agree on their sizes.
// Including the ephemeral key ties the key exchange to the node's signature.
std::string proofMsg(std::string_view nonce, std::string_view challenge,
                     std::string_view ephemeral_pub) {
  std::string m(kProofLabel);
  m.append(nonce).append(challenge).append(ephemeral_pub);
  return m;
}

Result<core::Secret> ctrlKey(std::string_view shared, std::string_view challenge) {
  auto k = core::HkdfSha256(shared, challenge, kCtrlInfo, 32);
  if (!k) return Fail(k.error());
  return core::Secret(std::move(*k));
}

Result<Proof> proveWith(std::string_view eph_priv, const core::Secret& box_key,
                        std::string_view relay_pub, std::string_view challenge,
                        std::string_view nonce) {
  auto eph_pub = core::X25519PublicFromPrivate(eph_priv);
  if (!eph_pub) return Fail(eph_pub.error());
  auto shared = core::X25519SharedSecret(eph_priv, relay_pub);
  if (!shared) return Fail(shared.error());
  auto key = ctrlKey(*shared, challenge);
  // Wiped before the result is checked, so the failure path leaves no copy either.
  core::WipeString(*shared);
  if (!key) return Fail(key.error());
  if (box_key.Reveal().size() != 64)
    return Failf("relay: box key: {} bytes, want 64", box_key.Reveal().size());
  // The box key is the 32-byte seed followed by its public half; signing takes the seed.
  auto sig = core::Ed25519Sign(std::string_view(box_key.Reveal()).substr(0, 32),
                               proofMsg(nonce, challenge, *eph_pub));
  if (!sig) return Fail(sig.error());
  return Proof{*eph_pub + *sig, std::move(*key)};
}

Result<Proof> prove(const core::Secret& box_key, std::string_view relay_pub,
                    std::string_view challenge, std::string_view nonce) {
  core::Secret eph(core::X25519GeneratePrivate());
  return proveWith(eph.Reveal(), box_key, relay_pub, challenge, nonce);
}

// Checks the form only: one dot, and a signature that decodes to 64 bytes. Whether the signature
// is right is not tested.
Result<TicketParts> splitTicket(std::string_view t) {
  if (t.size() > kMaxTicket) return Fail(kTicketMalformed);
  size_t dot = t.find('.');
  if (dot == std::string_view::npos || t.find('.', dot + 1) != std::string_view::npos) {
    return Fail(kTicketMalformed);
  }
  auto payload = core::Base64UrlDecode(t.substr(0, dot), false);
  auto sig = core::Base64UrlDecode(t.substr(dot + 1), false);
  if (!payload || !sig || sig->size() != 64) return Fail(kTicketMalformed);
  return TicketParts{std::move(*payload), std::move(*sig)};
}

Status Decode(const core::Json& j, Ticket& t) {
  return core::ReadRecord(j, "Ticket", [&](core::FieldReader& r) {
    r("v", t.V)("box", t.Box)("aud", t.Aud)("p", t.P)("wg", t.WG)("cnf", t.Cnf)("exp", t.Exp)(
        "nonce", t.Nonce);
  });
}

Result<Ticket> ParseTicketUnverified(std::string_view ticket) {
  auto parts = splitTicket(ticket);
  if (!parts) return Fail(parts.error());
  // Any JSON error becomes `kTicketMalformed`, so callers have one error to match.
  auto t = core::DecodeText<Ticket>(parts->payload, core::JsonText::kWhole);
  if (!t) return Fail(kTicketMalformed);
  return std::move(*t);
}

Result<std::string> decodeB64(std::string_view text) {
  std::string_view s = core::TrimSpace(text);
  if (auto padded = core::Base64Decode(s)) return padded;
  // Unpadded: the same alphabet with its padding put back; a '=' here is an error.
  std::string raw(s);
  // Without this, wrongly padded text would get more '=' added below and be tried again.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '=') return Failf("base64: illegal data at input byte {}", i);
  }
  // One leftover character holds 6 bits, less than a byte. A 32-byte key without padding has 43
  // characters, leaves 3 over and gets one '='.
  if (raw.size() % 4 == 1) return Failf("base64: illegal data at input byte {}", raw.size() - 1);
  while (raw.size() % 4 != 0) raw.push_back('=');
  return core::Base64Decode(raw);
}

Result<std::string> DecodeKey(std::string_view text) {
  auto b = decodeB64(text);
  if (!b) return Fail(b.error());
  if (b->size() != 32) {
    // Read before the wipe, which may change the string.
    size_t n = b->size();
    core::WipeString(*b);
    return Failf("key: {} bytes, want 32", n);
  }
  return b;
}

std::string EncodeKey(std::string_view key) { return core::Base64Encode(key); }

Result<core::Secret> ReadKeyFile(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text) return Fail(text.error());
  auto key = DecodeKey(*text);
  core::WipeString(*text);
  if (!key) return Fail(key.error());
  return core::Secret(std::move(*key));
}

Status WriteKeyFile(const std::string& path, std::string_view key) {
  // O_EXCL makes an existing file an error, so a key is never overwritten; mode 0600 keeps the new
  // file to its owner.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("open {}: {}", path, core::AsciiLower(std::strerror(errno)));
  std::string text = EncodeKey(key) + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 sets no errno, so EIO stands in. The value is saved here because the cleanup
      // calls may change errno.
      int e = n < 0 ? errno : EIO;
      core::WipeString(text);
      ::close(fd);
      ::unlink(path.c_str());
      return Failf("write {}: {}", path, core::AsciiLower(std::strerror(e)));
    }
    // A write may take only part of the text; the loop goes on from there.
    done += static_cast<size_t>(n);
  }
  core::WipeString(text);
  if (::close(fd) != 0) return Failf("close {}: {}", path, core::AsciiLower(std::strerror(errno)));
  return {};
}

}  // namespace quarn::relay
