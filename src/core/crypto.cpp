/*
 * Turns byte strings into OpenSSL key, digest, MAC and KDF objects, runs the operation and copies
 * the result back into a string, so callers handle no OpenSSL types. Owning pointers free those
 * objects on each return path. Key functions first go through a loader that checks length or curve
 * (rawPrivate for the 25519 keys, loadPrivate and loadPublic for P-256) and then sign, verify,
 * derive or re-encode. A failure inside OpenSSL takes one of three routes: an error Result through
 * fail, a plain false through refuse, or an abort through fatal where the return type has no room
 * for an error. Calls share no state here beyond OpenSSL's per-thread error queue.
 */
#include "core/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>

#include "core/text.hpp"

namespace quarn::core {
namespace {

// The deleters down to BioFree hold no data, so a unique_ptr using one stays the size of a raw
// pointer, and an early return cannot leak the handle.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MacFree {
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct EncoderCtxFree {
  void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
};
struct StrFree {
  void operator()(char* p) const { OPENSSL_free(p); }
};
// BIO_free releases a single BIO, not a chain, which is enough because the BIOs made here are lone
// memory BIOs.
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
// Buffers OpenSSL allocates for us; they may hold key bytes, so they are wiped.
struct ClearFree {
  // OPENSSL_clear_free wipes this many bytes before freeing, so the length must be handed over
  // together with the pointer. Left at 0, the buffer would be freed without being wiped.
  size_t len = 0;
  void operator()(unsigned char* p) const { OPENSSL_clear_free(p, len); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Mac = std::unique_ptr<EVP_MAC, MacFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using Kdf = std::unique_ptr<EVP_KDF, KdfFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using EncoderCtx = std::unique_ptr<OSSL_ENCODER_CTX, EncoderCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Bytes in a raw Ed25519 or X25519 key, private or public, and also in an X25519 shared secret.
constexpr size_t kKey25519 = 32;
constexpr size_t kEd25519Sig = 64;
constexpr size_t kSha256 = 32;
// HKDF numbers its output blocks with a single byte starting at 1, so it can give at most 255 hash
// blocks: 255 * 32 = 8160 bytes.
constexpr size_t kHkdfMax = 255 * kSha256;

// OpenSSL wants non-null pointers even for empty inputs.
const unsigned char* bytes(std::string_view s) {
  // Static, so the address stays valid after the return. It is passed along with the view's size
  // of 0, so the byte itself is not used as input.
  static const unsigned char empty = 0;
  return s.empty() ? &empty : reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Failures leave nothing in OpenSSL's per-thread error queue, which other users
// of the library (libcurl) read.
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  // The queue is emptied before the message is built, so the error text holds just what the caller
  // passes in and OpenSSL's own reason is dropped.
  ERR_clear_error();
  return Failf(f, std::forward<Args>(args)...);
}
// Lets a verifier end with "return refuse()". A wrong signature, a bad key and an internal failure
// all look the same to its caller.
bool refuse() {
  ERR_clear_error();
  return false;
}

// For operations that only fail when memory runs out.
[[noreturn]] void fatal(const char* what) {
  // The callers return a plain string and cannot report an error. Carrying on could hand out a
  // buffer still full of zeros as random bytes or as a digest.
  std::fprintf(stderr, "crypto: %s failed\n", what);
  std::abort();
}

// The DER and PEM calls take int or long lengths. INT_MAX fits both, even where long is 32 bits,
// so a cast made after this check cannot truncate or turn negative.
bool wholeInt(std::string_view s) { return s.size() <= static_cast<size_t>(INT_MAX); }

// --- Ed25519 / X25519 -------------------------------------------------------

Result<Pkey> rawPrivate(int type, std::string_view key, const char* what, const char* name) {
  // Checked before OpenSSL sees the key so that the message can give the length: a 31-byte seed
  // gives "crypto: ed25519: bad seed length 31". The key bytes themselves stay out of the text.
  if (key.size() != kKey25519) {
    return fail("crypto: {}: bad {} length {}", what, name, key.size());
  }
  Pkey pkey(EVP_PKEY_new_raw_private_key(type, nullptr, bytes(key), key.size()));
  if (!pkey) return fail("crypto: {}: bad {}", what, name);
  return pkey;
}

Result<std::string> rawPublic(const Pkey& pkey, const char* what) {
  std::string out(kKey25519, '\0');
  // Goes in as the room available and comes back as the bytes written, hence the second test of
  // len below.
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), bytes(out), &len) != 1 || len != kKey25519) {
    return fail("crypto: {}: public key", what);
  }
  return out;
}

// --- ECDSA P-256 ------------------------------------------------------------

bool isP256(const EVP_PKEY* pkey) {
  // The key type is tested first because a group name has a meaning for EC keys but not for, say,
  // an Ed25519 key.
  if (EVP_PKEY_is_a(pkey, "EC") != 1) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
      1) {
    return false;
  }
  // OpenSSL reports the curve by this short name even for a key generated under the alias "P-256".
  // The length leaves out the terminating zero, so the view compares exactly.
  return std::string_view(group, len) == SN_X9_62_prime256v1;
}

// A PKCS#8 or SEC 1 DER private key on P-256, with nothing after it.
Result<Pkey> loadPrivate(std::string_view der) {
  if (der.empty() || !wholeInt(der)) return fail("crypto: ecdsa: bad private key");
  // d2i_PrivateKey moves this pointer past what it parsed, so it ends at the first unread byte.
  const unsigned char* p = bytes(der);
  const unsigned char* end = p + der.size();
  Pkey pkey(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  // A valid key followed by one extra byte parses, but leaves p one short of end. Comparing the
  // two is what refuses trailing data.
  if (!pkey || p != end) return fail("crypto: ecdsa: bad private key");
  // The parser accepts an EC key on any curve it knows, so a P-384 key gets this far and is told
  // apart from malformed input.
  if (!isP256(pkey.get())) return fail("crypto: ecdsa: not a p-256 key");
  return pkey;
}

Result<Pkey> loadPublic(std::string_view der) {
  if (der.empty() || !wholeInt(der)) return fail("crypto: ecdsa: bad public key");
  const unsigned char* p = bytes(der);
  const unsigned char* end = p + der.size();
  // Unlike the private loader, this call is given no key type and also parses Ed25519 or RSA keys.
  // The isP256 test below is what turns them away.
  Pkey pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!pkey || p != end) return fail("crypto: ecdsa: bad public key");
  if (!isP256(pkey.get())) return fail("crypto: ecdsa: not a p-256 key");
  return pkey;
}

// structure: "PrivateKeyInfo" (PKCS#8) or "type-specific" (SEC 1).
Result<Secret> encodePrivate(const Pkey& pkey, const char* structure) {
  EncoderCtx ctx(
      OSSL_ENCODER_CTX_new_for_pkey(pkey.get(), EVP_PKEY_KEYPAIR, "DER", structure, nullptr));
  unsigned char* data = nullptr;
  size_t len = 0;
  // OpenSSL returns a context even when no encoder matches the requested structure, so a count of
  // zero has to be treated as a failure too.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 ||
      OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) {
    return fail("crypto: ecdsa: encode private key");
  }
  // The deleter carries the length, so OpenSSL's copy of the private key is wiped and freed on
  // return, after the Secret has taken its own copy.
  std::unique_ptr<unsigned char, ClearFree> owned(data, ClearFree{len});
  return Secret(std::string(reinterpret_cast<const char*>(data), len));
}

Result<std::string> encodePublic(const Pkey& pkey) {
  // With a null target, i2d_PUBKEY just reports the size. The second call writes, and must give
  // the same length.
  int len = i2d_PUBKEY(pkey.get(), nullptr);
  if (len <= 0) return fail("crypto: ecdsa: encode public key");
  std::string out(static_cast<size_t>(len), '\0');
  // i2d_PUBKEY advances the pointer it is given, so it gets this spare one.
  unsigned char* p = bytes(out);
  if (i2d_PUBKEY(pkey.get(), &p) != len) return fail("crypto: ecdsa: encode public key");
  return out;
}

}  // namespace

// --- Secret -----------------------------------------------------------------

Secret::Secret(Secret&& o) noexcept : value_(std::move(o.value_)) { o.Wipe(); }

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    // The old value goes first because the string's move assignment may free or hand over its
    // buffer without clearing it. The self-assignment test above matters for the same reason:
    // wiping would destroy the value about to be moved.
    Wipe();
    value_ = std::move(o.value_);
    o.Wipe();
  }
  return *this;
}

Secret& Secret::operator=(const Secret& o) {
  if (this != &o) {
    // Copying a longer value may reallocate and free the old buffer as it is, and a shorter one
    // would leave the old tail in place.
    Wipe();
    value_ = o.value_;
  }
  return *this;
}

Secret::~Secret() { Wipe(); }

void Secret::Wipe() { WipeString(value_); }

bool Secret::operator==(const Secret& o) const { return ConstantTimeEqual(value_, o.value_); }

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Secret.
void PrintTo(const Secret&, std::ostream* os) { *os << "(hidden)"; }

void WipeString(std::string& s) {
  // Grow to the capacity first so the whole buffer is ours to write, including
  // bytes a shorter value or a move left behind in the small-string buffer.
  s.resize(s.capacity());
  // Growing just to the present capacity does not reallocate, so this is still the buffer that
  // held the value.
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The time taken depends on the lengths, not on where the contents differ. Two empty views
  // compare equal.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(bytes(a), bytes(b), a.size()) == 0;
}

// --- Hashes, MAC, KDF, random -----------------------------------------------

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count, so a larger request is filled in several rounds. For n =
    // 100000 there is one round, and for n = 0 none.
    int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(bytes(out) + done, chunk) != 1) fatal("random source");
    done += static_cast<size_t>(chunk);
  }
  return out;
}

std::string Sha256(std::string_view data) {
  std::string out(kSha256, '\0');
  unsigned int len = 0;
  if (EVP_Digest(bytes(data), data.size(), bytes(out), &len, EVP_sha256(), nullptr) != 1 ||
      len != kSha256) {
    fatal("sha256");
  }
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) fatal("hmac fetch");
  MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
  // An OSSL_PARAM stores a non-const pointer and no copy, so this is a writable array that must
  // outlive EVP_MAC_init. The 0 passed below makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  std::string out(kSha256, '\0');
  size_t len = 0;
  // EVP_MAC_init reads a null key as "no key given". The address from bytes() makes an empty key a
  // real key of length zero.
  if (!ctx || EVP_MAC_init(ctx.get(), bytes(key), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), bytes(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), bytes(out), &len, out.size()) != 1 || len != kSha256) {
    fatal("hmac-sha256");
  }
  return out;
}

Result<std::string> HkdfSha256(std::string_view secret, std::string_view salt,
                               std::string_view info, size_t length) {
  if (length == 0 || length > kHkdfMax) {
    return fail("crypto: hkdf: bad output length {} (1 to {})", length, kHkdfMax);
  }
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return fail("crypto: hkdf: not available");
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return fail("crypto: hkdf: out of memory");
  char digest[] = "SHA256";
  // The parameter points at the caller's bytes, which must stay alive until EVP_KDF_derive. The
  // const_cast is there for the field's type; the derivation just reads them.
  auto octets = [](const char* name, std::string_view v) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(bytes(v)), v.size());
  };
  // Room for digest, key, salt, info and the end marker. With no salt and no info, the end marker
  // lands at index 2.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // Set even when the secret is empty, because HKDF refuses to run without a key parameter.
  params[n++] = octets(OSSL_KDF_PARAM_KEY, secret);
  // An absent salt is the RFC's string of zeros; an empty one means the same.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), bytes(out), out.size(), params) != 1) {
    // A failed derivation may have written part of the output already.
    WipeString(out);
    return fail("crypto: hkdf: derive failed");
  }
  return out;
}

// --- Ed25519 ----------------------------------------------------------------

Result<std::string> Ed25519PublicFromSeed(std::string_view seed) {
  auto pkey = rawPrivate(EVP_PKEY_ED25519, seed, "ed25519", "seed");
  if (!pkey) return std::unexpected(std::move(pkey.error()));
  return rawPublic(*pkey, "ed25519");
}

Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message) {
  auto pkey = rawPrivate(EVP_PKEY_ED25519, seed, "ed25519", "seed");
  if (!pkey) return std::unexpected(std::move(pkey.error()));
  MdCtx ctx(EVP_MD_CTX_new());
  std::string sig(kEd25519Sig, '\0');
  size_t len = sig.size();
  // No digest is named because Ed25519 does its own hashing. It also needs the whole message at
  // once, hence the one-shot EVP_DigestSign.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey->get()) != 1 ||
      EVP_DigestSign(ctx.get(), bytes(sig), &len, bytes(message), message.size()) != 1 ||
      len != kEd25519Sig) {
    return fail("crypto: ed25519: sign failed");
  }
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  // Nothing has been asked of OpenSSL yet, so there is no error queue to clear and a plain false
  // is enough.
  if (public_key.size() != kKey25519 || signature.size() != kEd25519Sig) return false;
  Pkey pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), public_key.size()));
  if (!pkey) return refuse();
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return refuse();
  }
  // The result is 1 for a good signature, 0 for a mismatch and possibly negative on other errors,
  // so it is compared with 1 and not used as a truth value.
  if (EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                       message.size()) != 1) {
    return refuse();
  }
  return true;
}

// --- X25519 -----------------------------------------------------------------

Result<std::string> X25519PublicFromPrivate(std::string_view private_key) {
  // The key need not be clamped: OpenSSL clamps its working copy, so an unclamped key and its
  // clamped form give the same public key.
  auto pkey = rawPrivate(EVP_PKEY_X25519, private_key, "x25519", "private key");
  if (!pkey) return std::unexpected(std::move(pkey.error()));
  return rawPublic(*pkey, "x25519");
}

Result<std::string> X25519SharedSecret(std::string_view private_key, std::string_view peer_public) {
  auto pkey = rawPrivate(EVP_PKEY_X25519, private_key, "x25519", "private key");
  if (!pkey) return std::unexpected(std::move(pkey.error()));
  if (peer_public.size() != kKey25519) {
    return fail("crypto: x25519: bad public key length {}", peer_public.size());
  }
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peer_public),
                                        peer_public.size()));
  if (!peer) return fail("crypto: x25519: bad public key");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey->get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return fail("crypto: x25519: bad public key");
  }
  std::string out(kKey25519, '\0');
  size_t len = out.size();
  // The derivation itself refuses an all-zero result (a low-order peer key);
  // the check below keeps that refusal whatever the library does.
  if (EVP_PKEY_derive(ctx.get(), bytes(out), &len) != 1 || len != kKey25519 ||
      ConstantTimeEqual(out, std::string(kKey25519, '\0'))) {
    WipeString(out);
    return fail("crypto: x25519: low-order public key");
  }
  return out;
}

std::string X25519GeneratePrivate() {
  std::string key = RandomBytes(kKey25519);
  // Clears the low three bits, which makes the scalar a multiple of 8, the curve's cofactor: 0xff
  // becomes 0xf8.
  key[0] = static_cast<char>(static_cast<unsigned char>(key[0]) & 248);
  // The last byte is the most significant. Its top bit is cleared and the next one set, so 0xff
  // becomes 0x7f and 0x00 becomes 0x40.
  key[31] = static_cast<char>((static_cast<unsigned char>(key[31]) & 127) | 64);
  return key;
}

// --- ECDSA P-256 ------------------------------------------------------------

Result<EcdsaKeyPair> EcdsaP256Generate() {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!pkey) return fail("crypto: ecdsa: key generation failed");
  auto priv = encodePrivate(pkey, "PrivateKeyInfo");
  if (!priv) return std::unexpected(std::move(priv.error()));
  auto pub = encodePublic(pkey);
  if (!pub) return std::unexpected(std::move(pub.error()));
  return EcdsaKeyPair{std::move(*priv), std::move(*pub)};
}

Result<std::string> EcdsaP256Sign(std::string_view private_der, std::string_view message) {
  auto pkey = loadPrivate(private_der);
  if (!pkey) return std::unexpected(std::move(pkey.error()));
  MdCtx ctx(EVP_MD_CTX_new());
  // A DER signature varies in length. The first EVP_DigestSign call, with no buffer, sets len to
  // the maximum, and the second sets it to the bytes really written, to which the string is then
  // cut.
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey->get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, bytes(message), message.size()) != 1) {
    return fail("crypto: ecdsa: sign failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), bytes(sig), &len, bytes(message), message.size()) != 1) {
    return fail("crypto: ecdsa: sign failed");
  }
  sig.resize(len);
  return sig;
}

Result<Secret> EcdsaP256PrivateToSec1(std::string_view private_der) {
  auto pkey = loadPrivate(private_der);
  if (!pkey) return std::unexpected(std::move(pkey.error()));
  // For an EC key this structure is SEC 1, whichever of the two forms was loaded.
  return encodePrivate(*pkey, "type-specific");
}

Result<std::string> EcdsaP256PublicFromPrivate(std::string_view private_der) {
  auto pkey = loadPrivate(private_der);
  if (!pkey) return std::unexpected(std::move(pkey.error()));
  // This also works for a SEC 1 key that leaves out its optional public key, since OpenSSL
  // computes the point while loading.
  return encodePublic(*pkey);
}

bool EcdsaP256Verify(std::string_view public_der, std::string_view message,
                     std::string_view signature_der) {
  if (signature_der.empty()) return false;
  auto pkey = loadPublic(public_der);
  // The error text from loadPublic is dropped; the caller learns just that verification failed.
  if (!pkey) return refuse();
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey->get()) != 1) {
    return refuse();
  }
  if (EVP_DigestVerify(ctx.get(), bytes(signature_der), signature_der.size(), bytes(message),
                       message.size()) != 1) {
    return refuse();
  }
  return true;
}

// --- PEM --------------------------------------------------------------------

std::string PemEncode(std::string_view der, std::string_view label) {
  Bio bio(BIO_new(BIO_s_mem()));
  // A string_view need not end in a zero byte, and PEM_write_bio wants a C string.
  const std::string name(label);
  if (!bio || !wholeInt(der) ||
      PEM_write_bio(bio.get(), name.c_str(), "", bytes(der), static_cast<long>(der.size())) <= 0) {
    fatal("pem encode");
  }
  char* data = nullptr;
  // This points into the BIO's own memory, so the text has to be copied and wiped before bio is
  // freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<size_t>(len));
  // The block may carry a private key.
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  return out;
}

Result<std::string> PemDecode(std::string_view pem, std::string_view label) {
  // BIO_new_mem_buf takes an int and reads a negative length as "measure the string", so an
  // oversized input must not reach the cast.
  if (!wholeInt(pem)) return fail("crypto: pem: input too large");
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail("crypto: pem: out of memory");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return fail("crypto: pem: no pem block");
  }
  // All three buffers get an owner at once, so the label mismatch below can return without
  // leaking.
  std::unique_ptr<char, StrFree> own_name(name);
  std::unique_ptr<char, StrFree> own_header(header);
  std::unique_ptr<unsigned char, ClearFree> own_data(data, ClearFree{static_cast<size_t>(len)});
  if (!label.empty() && std::string_view(name) != label) {
    return fail("crypto: pem: block type {}, want {}", Quote(name), Quote(label));
  }
  // Built with an explicit length because DER may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
}

}  // namespace quarn::core
