/*
 * Builds a two-certificate chain with OpenSSL: a self-signed CA and a server certificate signed by
 * the CA's key. The constructor does all the work and leaves the CA certificate, server
 * certificate and server key in a temporary folder that lives as long as the object. The CA's
 * private key is not written, so nothing more can be signed once the constructor ends.
 */
#include "fakes/service/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace quarn::fakes {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test ca: ") + what);
}

KeyPtr NewKey() {
  KeyPtr k(EVP_EC_gen("P-256"));
  Check(k != nullptr, "key generation");
  return k;
}

// The context names subject and issuer because "hash" and "keyid" are worked out from their keys.
// X509_add_ext stores a copy, so the extension is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr NewCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key,
                bool ca) {
  CertPtr c(X509_new());
  Check(c != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Valid from an hour ago, which allows for small clock differences, until two days from now.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400L * 2);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // Without an issuer the certificate names itself as its issuer, which makes the CA's
  // self-signed.
  X509* signer = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  if (ca) {
    AddExt(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(c.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    AddExt(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(c.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExt(c.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExt(c.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Copied from the issuer's subject key identifier, so the CA must already carry one.
    AddExt(c.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Must come last, since the signature covers everything set above.
  Check(X509_sign(c.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return c;
}

// Writes the certificate if there is one, otherwise the key, unencrypted.
void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "open pem file");
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before the check, which may throw.
  std::fclose(f);
  Check(ok, "write pem");
}

}  // namespace

TestCA::TestCA() {
  // An array, not a pointer to a literal, because mkdtemp writes the final name into it.
  char tmpl[] = "/tmp/quarn-test-ca-XXXXXX";
  Check(mkdtemp(tmpl) != nullptr, "temporary folder");
  dir_ = tmpl;
  ca_file_ = dir_ + "/ca.pem";
  cert_file_ = dir_ + "/server.pem";
  key_file_ = dir_ + "/server-key.pem";
  KeyPtr ca_key = NewKey();
  CertPtr ca = NewCert(ca_key.get(), "Quarn Test CA", 1, nullptr, ca_key.get(), true);
  KeyPtr key = NewKey();
  CertPtr cert = NewCert(key.get(), "127.0.0.1", 2, ca.get(), ca_key.get(), false);
  WritePem(ca_file_, ca.get(), nullptr);
  WritePem(cert_file_, cert.get(), nullptr);
  WritePem(key_file_, nullptr, key.get());
}

TestCA::~TestCA() {
  std::error_code ec;
  // The error_code form does not throw on a failed removal, as a destructor must not.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace quarn::fakes
