/*
 * Hands out challenges and checks the signatures that answer them, both to register a device key
 * and to prove later that the device still holds it. A client asks for a challenge, signs a
 * message built from it, and sends the signature to register or prove; the message is rebuilt here
 * from stored values, and both sides must agree on it byte for byte. Open challenges, registered
 * keys and counters share mu_, and each handler also runs under the gate.
 */
#include "fakes/portal/presence.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>

#include "activation/presence.hpp"
#include "fakes/portal/routes.hpp"

namespace quarn::testkit {
namespace {

using nlohmann::json;
using routes::Answer;

// Both values go out with each challenge and into the rebuilt message, so a client that signs
// other values gets "bad_signature".
constexpr const char* kGatewayID = "gw-acme";
constexpr const char* kDeviceRef = "dev-7";

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The high half of the byte comes first, so 0xA7 becomes "a7".
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Strict standard Base64 with padding; false on anything else.
bool unbase64(const std::string& in, std::string& out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  std::string buf(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here. For "TWE=" it
  // returns 3, pad is 1, and the two bytes "Ma" remain.
  size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
  buf.resize(static_cast<size_t>(n) - pad);
  out = std::move(buf);
  return true;
}

// The id is the first 16 bytes of the SHA-256 of the DER key, written as 32 hex digits. A client
// must derive it the same way, since it is part of the signed message and the name that prove
// looks up.
std::string keyID(const std::string& spki) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(spki.data()), spki.size(), d);
  return hex(d, 16);
}

// ECDSA P-256 with SHA-256 over `message`, the signature in DER.
bool verifies(const std::string& spki, const std::string& message, const std::string& sig) {
  // d2i_PUBKEY moves the pointer it is given, so it gets a local one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())), &EVP_PKEY_free);
  if (!key || EVP_PKEY_is_a(key.get(), "EC") != 1) return false;
  char group[32] = {};
  size_t len = 0;
  // "EC" covers many curves, so the group name is checked too; prime256v1 is OpenSSL's name for
  // P-256.
  if (EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &len) != 1 ||
      std::string(group, len) != "prime256v1") {
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Success is exactly 1. OpenSSL can report errors with negative values, which a plain truth test
  // would take for a valid signature.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

FakePresence::FakePresence(FakePortal& portal) { install(portal.Server()); }

void FakePresence::SetNonce(std::string nonce) {
  std::scoped_lock lock(mu_);
  nonce_ = std::move(nonce);
}
// Open challenges and the counters stay; a later prove with a forgotten key gets 404 until the key
// is registered again.
void FakePresence::Forget() {
  std::scoped_lock lock(mu_);
  keys_.clear();
}
std::map<std::string, std::string> FakePresence::Keys() const {
  std::scoped_lock lock(mu_);
  return keys_;
}
int FakePresence::Registrations() const {
  std::scoped_lock lock(mu_);
  return registrations_;
}
int FakePresence::Proofs() const {
  std::scoped_lock lock(mu_);
  return proofs_;
}
int FakePresence::Refused() const {
  std::scoped_lock lock(mu_);
  return refused_;
}

void FakePresence::install(FakeHttpServer& server) {
  auto handle = [&](const char* method, const char* path, FakeHttpServer::Handler h) {
    server.Handle(method, path, gate_.Guard(std::move(h)));
  };
  handle("POST", "/api/mfa/device/challenge",
         [this](const httplib::Request& req, httplib::Response& res) {
           // With exceptions off, a malformed body parses to a discarded value, which is not an
           // object and so gets 400 below.
           json body = json::parse(req.body, nullptr, false);
           if (!body.is_object() || !body.value("purpose", json()).is_string()) {
             return Answer(res, 400, {{"error", "bad_request"}});
           }
           std::scoped_lock lock(mu_);
           std::string nonce = nonce_;
           // Without a fixed nonce, 16 random bytes give 32 hex digits. With a fixed one the
           // challenges still differ by their ids, "ch-1", "ch-2" and so on, which are signed as
           // well.
           if (nonce.empty()) {
             unsigned char r[16];
             RAND_bytes(r, sizeof r);
             nonce = hex(r, sizeof r);
           }
           std::string id = "ch-" + std::to_string(next_++);
           std::string purpose = body["purpose"].get<std::string>();
           open_[id] = {nonce, purpose};
           Answer(res, 200,
                  {{"challengeId", id},
                   {"nonce", nonce},
                   {"gatewayId", kGatewayID},
                   {"deviceRef", kDeviceRef},
                   {"purpose", purpose}});
         });

  // Checks one answer to a challenge; on success gives the key id the signature is for.
  auto check = [this](const json& body, const std::string& spki, std::string& why) {
    std::string id = body.value("challengeId", "");
    auto it = open_.find(id);
    if (it == open_.end()) {
      why = "bad_challenge";
      return false;
    }
    Challenge ch = it->second;
    // Erased before the signature is checked, so a bad signature uses the challenge up too, and a
    // second try with the same id gets "bad_challenge".
    open_.erase(it);  // a challenge is answered once
    // The parts are joined by newlines, with "-" last and no newline after it. The purpose and
    // nonce come from the stored challenge, and the key id is computed from the key, so none of
    // them is taken from the answer.
    std::string message = std::string(activation::kDeviceMessageTag) + "\n" + ch.purpose + "\n" +
                          kGatewayID + "\n" + kDeviceRef + "\n" + id + "\n" + ch.nonce + "\n" +
                          keyID(spki) + "\n-";
    std::string sig;
    if (!unbase64(body.value("signature", ""), sig) || !verifies(spki, message, sig)) {
      why = "bad_signature";
      return false;
    }
    return true;
  };

  handle("POST", "/api/presence/register",
         [this, check](const httplib::Request& req, httplib::Response& res) {
           json body = json::parse(req.body, nullptr, false);
           std::scoped_lock lock(mu_);
           std::string spki, why;
           // These checks come before the challenge is looked up, so a 400 leaves it open for
           // another try.
           if (!body.is_object() || body.value("alg", "") != "ES256" ||
               body.value("protection", "") != "software" ||
               body.value("platform", "") != "linux" ||
               !unbase64(body.value("publicKey", ""), spki)) {
             ++refused_;
             return Answer(res, 400, {{"error", "bad_request"}});
           }
           // The signature is checked with the very key being registered, which shows that the
           // client holds its private half.
           if (!check(body, spki, why)) {
             ++refused_;
             return Answer(res, 401, {{"error", why}});
           }
           // Registering the same key again keeps one entry in keys_ but still raises
           // registrations_.
           keys_[keyID(spki)] = spki;
           ++registrations_;
           Answer(res, 200, {{"registered", true}});
         });
  handle("POST", "/api/presence/prove",
         [this, check](const httplib::Request& req, httplib::Response& res) {
           json body = json::parse(req.body, nullptr, false);
           std::scoped_lock lock(mu_);
           std::string why;
           // A body that is not an object is treated like an unknown key. Either way the 404 comes
           // before check, so the challenge is not used up.
           auto key = body.is_object() ? keys_.find(body.value("keyId", "")) : keys_.end();
           if (key == keys_.end()) {
             ++refused_;
             return Answer(res, 404, {{"error", "not_registered"}});
           }
           if (!check(body, key->second, why)) {
             ++refused_;
             return Answer(res, 401, {{"error", why}});
           }
           ++proofs_;
           Answer(res, 200, {{"verified", true}});
         });
}

}  // namespace quarn::testkit
