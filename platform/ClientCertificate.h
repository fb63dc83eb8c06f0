// Platform::ClientCertificate: a certificate with its private key and the
// chain that goes with it, for a TLS client to present to a server that asks.
// Loaded through OpenSSL from PEM files (certificate and chain in one file,
// the key in the same or another file, optionally encrypted) or from a
// PKCS#12 file. Loading checks that the key belongs to the certificate.
//
// Immutable once loaded, so any thread may use one. The private key stays in
// memory only; nothing here writes or logs it.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/types.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "platform/Export.h"

namespace Platform {

class PLATFORM_EXPORT ClientCertificate {
 public:
  // Null on failure, with the reason in *error when error is given.
  static std::unique_ptr<ClientCertificate> fromPemFiles(const std::string& certificateFile,
                                                         const std::string& keyFile,
                                                         const std::string& passphrase = {},
                                                         std::string* error = nullptr);
  static std::unique_ptr<ClientCertificate> fromPkcs12File(const std::string& file,
                                                           const std::string& password,
                                                           std::string* error = nullptr);
  ~ClientCertificate();
  ClientCertificate(const ClientCertificate&) = delete;
  ClientCertificate& operator=(const ClientCertificate&) = delete;

  // Owned by this object.
  X509* certificate() const { return certificate_; }
  EVP_PKEY* privateKey() const { return key_; }
  // The intermediate certificates, possibly empty (never null).
  STACK_OF(X509) * chain() const { return chain_; }
  int chainLength() const;

  // Makes context present this certificate, key and chain. False, with the
  // reason in *error, when OpenSSL refuses. Inline, so that only programs
  // that make TLS contexts (and link libssl for them) need libssl: this
  // library needs only libcrypto.
  bool useIn(SSL_CTX* context, std::string* error = nullptr) const;
  // PEM text of the certificate followed by the chain, and of the key
  // (unencrypted, for handing to an in-memory loader only).
  std::string certificateChainPem() const;
  std::string privateKeyPem() const;
  // The certificate's subject, one line.
  std::string subject() const;

  // The reason OpenSSL gave last on this thread ("" for none); empties
  // OpenSSL's error queue.
  static std::string lastOpenSslError();

 private:
  ClientCertificate(X509* certificate, EVP_PKEY* key, STACK_OF(X509) * chain);

  X509* certificate_;
  EVP_PKEY* key_;
  STACK_OF(X509) * chain_;
};

inline bool ClientCertificate::useIn(SSL_CTX* context, std::string* error) const {
  auto fail = [&](const char* fallback) {
    const std::string reason = lastOpenSslError();
    if (error) *error = reason.empty() ? std::string(fallback) : reason;
    return false;
  };
  ERR_clear_error();
  if (SSL_CTX_use_certificate(context, certificate_) != 1 ||
      SSL_CTX_use_PrivateKey(context, key_) != 1)
    return fail("certificate refused");
  for (int i = 0; i < sk_X509_num(chain_); ++i) {
    X509* link = sk_X509_value(chain_, i);
    X509_up_ref(link);
    if (SSL_CTX_add_extra_chain_cert(context, link) != 1) {
      X509_free(link);
      return fail("chain certificate refused");
    }
  }
  return true;
}

}  // namespace Platform
