// Certificates for tests of TLS servers and clients, made in this process
// with OpenSSL's library (no openssl program, no shell): a new key (RSA or EC)
// and an X.509 certificate for it, signed by an authority made the same way
// or by itself, with the name, alternative names, dates and authority flag a
// test asks for. What is made is written out as PEM (the key optionally
// under a passphrase) or packed as PKCS#12. A test binary that includes this
// links OpenSSL::Crypto. Failures throw std::runtime_error with OpenSSL's
// reason.
//
//   const auto ca = TestSupport::MakeCertificate({"Test CA", "", KeyKind::Rsa2048, true});
//   const auto server = TestSupport::MakeCertificate({"localhost", "DNS:localhost"}, &ca);
//   folder.Write("ca.pem", ca.CertificatePem());
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace TestSupport {

enum class KeyKind { Rsa2048, EcP256 };

struct CertificateRequest {
  std::string commonName = {};
  // Subject alternative names as OpenSSL's configuration writes them,
  // comma-separated ("DNS:localhost,IP:127.0.0.1"); "" for none.
  std::string altNames = {};
  KeyKind key = KeyKind::Rsa2048;
  // An authority (basic constraints CA:TRUE, critical) that may sign others.
  bool authority = false;
  // Validity in seconds since the epoch; both 0 for from now to two days on.
  std::time_t notBefore = 0;
  std::time_t notAfter = 0;
};

// A key and its certificate; copies share them.
class TestCertificate {
 public:
  TestCertificate(std::shared_ptr<EVP_PKEY> key, std::shared_ptr<X509> certificate)
      : key_(std::move(key)), certificate_(std::move(certificate)) {}

  EVP_PKEY* key() const { return key_.get(); }
  X509* certificate() const { return certificate_.get(); }

  std::string CertificatePem() const {
    return Write([this](BIO* out) { return PEM_write_bio_X509(out, certificate_.get()); });
  }
  // The private key as PKCS#8, encrypted with AES-256 under `passphrase`
  // unless it is empty.
  std::string KeyPem(const std::string& passphrase = "") const {
    return Write([&](BIO* out) {
      if (passphrase.empty())
        return PEM_write_bio_PrivateKey(out, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
      return PEM_write_bio_PKCS8PrivateKey(out, key_.get(), EVP_aes_256_cbc(), passphrase.data(),
                                           static_cast<int>(passphrase.size()), nullptr, nullptr);
    });
  }
  // Key first, then the certificate: one file as some servers take them.
  std::string KeyAndCertificatePem() const { return KeyPem() + CertificatePem(); }
  // Key, certificate and `chain` packed as PKCS#12 under `password`.
  std::string Pkcs12(const std::string& password, const std::vector<const TestCertificate*>& chain = {}) const {
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> others(sk_X509_new_null(),
                                                                       [](STACK_OF(X509)* s) { sk_X509_free(s); });
    for (const TestCertificate* c : chain) sk_X509_push(others.get(), c->certificate());
    std::unique_ptr<PKCS12, void (*)(PKCS12*)> packed(
        PKCS12_create(password.c_str(), nullptr, key_.get(), certificate_.get(), others.get(), 0, 0, 0, 0, 0),
        PKCS12_free);
    if (!packed) Fail("PKCS12_create");
    return Write([&](BIO* out) { return i2d_PKCS12_bio(out, packed.get()); });
  }

  [[noreturn]] static void Fail(const char* what) {
    char reason[256] = "";
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ERR_clear_error();
    throw std::runtime_error(std::string("making a test certificate: ") + what + " failed: " + reason);
  }

 private:
  template <class F>
  static std::string Write(F write) {
    std::unique_ptr<BIO, int (*)(BIO*)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || write(out.get()) != 1) Fail("writing");
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(size));
  }

  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> certificate_;
};

// A new key of `kind` that belongs to no certificate yet.
inline std::shared_ptr<EVP_PKEY> MakeKey(KeyKind kind) {
  EVP_PKEY* key = kind == KeyKind::Rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (!key) TestCertificate::Fail("making a key");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// A new key and a certificate for it as `request` asks, signed (SHA-256) by
// `issuer`, or by itself without one.
inline TestCertificate MakeCertificate(const CertificateRequest& request, const TestCertificate* issuer = nullptr) {
  const std::shared_ptr<EVP_PKEY> key = MakeKey(request.key);
  const std::shared_ptr<X509> made(X509_new(), X509_free);
  X509* cert = made.get();
  if (!cert || X509_set_version(cert, 2) != 1) TestCertificate::Fail("X509_new");

  // A random positive serial number of 63 bits.
  uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) TestCertificate::Fail("RAND_bytes");
  if (ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), (serial >> 1) | 1) != 1)
    TestCertificate::Fail("setting the serial number");

  const bool dated = request.notBefore != 0 || request.notAfter != 0;
  const std::time_t now = std::time(nullptr);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert), dated ? request.notBefore : now) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert), dated ? request.notAfter : now + 2 * 24 * 3600))
    TestCertificate::Fail("setting the dates");

  X509_NAME* subject = X509_get_subject_name(cert);
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(request.commonName.c_str()), -1, -1, 0) != 1)
    TestCertificate::Fail("setting the subject");
  X509* signer = issuer ? issuer->certificate() : cert;
  if (X509_set_issuer_name(cert, X509_get_subject_name(signer)) != 1 || X509_set_pubkey(cert, key.get()) != 1)
    TestCertificate::Fail("setting the issuer");

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, signer, cert, nullptr, nullptr, 0);
  const auto extend = [&](int nid, const std::string& value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    const bool added = extension && X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    if (!added) TestCertificate::Fail(OBJ_nid2sn(nid));
  };
  if (request.authority) extend(NID_basic_constraints, "critical,CA:TRUE");
  extend(NID_subject_key_identifier, "hash");
  if (issuer) extend(NID_authority_key_identifier, "keyid");
  if (!request.altNames.empty()) extend(NID_subject_alt_name, request.altNames);

  EVP_PKEY* signingKey = issuer ? issuer->key() : key.get();
  if (X509_sign(cert, signingKey, EVP_sha256()) <= 0) TestCertificate::Fail("X509_sign");
  return TestCertificate(key, made);
}

}  // namespace TestSupport
