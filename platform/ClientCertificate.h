// Platform::ClientCertificate: a certificate with its private key and the
// chain that goes with it, for a TLS client to present to a server that asks.
// Loaded through OpenSSL from PEM files (certificate and chain in one file,
// the key in the same or another file, optionally encrypted) or from a
// PKCS#12 file. Loading checks that the key belongs to the certificate.
//
// Immutable once loaded, so any thread may use one. The private key stays in
// memory only; nothing here writes or logs it.
//
// Everything here is inline: only the programs and libraries that use client
// certificates (and make TLS contexts with them) link OpenSSL, so a program
// that links the platform library alone loads neither libssl nor libcrypto.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/types.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace Platform {

class ClientCertificate {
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
  // reason in *error, when OpenSSL refuses.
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
  struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
  };
  using BioPtr = std::unique_ptr<BIO, BioDeleter>;

  ClientCertificate(X509* certificate, EVP_PKEY* key, STACK_OF(X509) * chain);

  // The reason OpenSSL gave last, or fallback.
  static std::string lastReason(const char* fallback);
  static bool fail(std::string* error, const std::string& text);
  static BioPtr openFile(const std::string& path);
  static int passphraseCallback(char* buffer, int size, int, void* user);
  static std::string bioText(BIO* bio);

  X509* certificate_;
  EVP_PKEY* key_;
  STACK_OF(X509) * chain_;
};

inline bool ClientCertificate::useIn(SSL_CTX* context, std::string* error) const {
  ERR_clear_error();
  if (SSL_CTX_use_certificate(context, certificate_) != 1 ||
      SSL_CTX_use_PrivateKey(context, key_) != 1)
    return fail(error, lastReason("certificate refused"));
  for (int i = 0; i < sk_X509_num(chain_); ++i) {
    X509* link = sk_X509_value(chain_, i);
    X509_up_ref(link);
    if (SSL_CTX_add_extra_chain_cert(context, link) != 1) {
      X509_free(link);
      return fail(error, lastReason("chain certificate refused"));
    }
  }
  return true;
}

inline std::string ClientCertificate::lastReason(const char* fallback) {
  const std::string reason = lastOpenSslError();
  return reason.empty() ? std::string(fallback) : reason;
}

inline bool ClientCertificate::fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

inline ClientCertificate::BioPtr ClientCertificate::openFile(const std::string& path) {
  return BioPtr(BIO_new_file(path.c_str(), "rb"));
}

inline int ClientCertificate::passphraseCallback(char* buffer, int size, int, void* user) {
  const std::string* passphrase = static_cast<const std::string*>(user);
  if (!passphrase || passphrase->size() > static_cast<size_t>(size)) return 0;
  passphrase->copy(buffer, passphrase->size());
  return static_cast<int>(passphrase->size());
}

inline std::string ClientCertificate::bioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

inline ClientCertificate::ClientCertificate(X509* certificate, EVP_PKEY* key, STACK_OF(X509) * chain)
    : certificate_(certificate), key_(key), chain_(chain ? chain : sk_X509_new_null()) {}

inline ClientCertificate::~ClientCertificate() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
  sk_X509_pop_free(chain_, X509_free);
}

inline std::unique_ptr<ClientCertificate> ClientCertificate::fromPemFiles(
    const std::string& certificateFile, const std::string& keyFile,
    const std::string& passphrase, std::string* error) {
  ERR_clear_error();
  BioPtr certificates = openFile(certificateFile);
  if (!certificates) return fail(error, "cannot open " + certificateFile), nullptr;
  X509* certificate = PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr);
  if (!certificate)
    return fail(error, "no certificate in " + certificateFile + ": " + lastReason("")), nullptr;
  STACK_OF(X509)* chain = sk_X509_new_null();
  while (X509* next = PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr))
    sk_X509_push(chain, next);
  ERR_clear_error();  // the end of the file reads as an error

  const std::string& keyPath = keyFile.empty() ? certificateFile : keyFile;
  BioPtr keyBio = openFile(keyPath);
  EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, passphraseCallback,
                                                   const_cast<std::string*>(&passphrase))
                         : nullptr;
  std::unique_ptr<ClientCertificate> result(new ClientCertificate(certificate, key, chain));
  if (!key) return fail(error, "no usable private key in " + keyPath + ": " +
                                   lastReason("unreadable")), nullptr;
  if (X509_check_private_key(certificate, key) != 1)
    return fail(error, "the private key does not belong to the certificate"), nullptr;
  return result;
}

inline std::unique_ptr<ClientCertificate> ClientCertificate::fromPkcs12File(const std::string& file,
                                                                     const std::string& password,
                                                                     std::string* error) {
  ERR_clear_error();
  BioPtr bio = openFile(file);
  if (!bio) return fail(error, "cannot open " + file), nullptr;
  PKCS12* bundle = d2i_PKCS12_bio(bio.get(), nullptr);
  if (!bundle) return fail(error, "not a PKCS#12 file: " + lastReason(file.c_str())), nullptr;
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const int parsed = PKCS12_parse(bundle, password.c_str(), &key, &certificate, &chain);
  PKCS12_free(bundle);
  std::unique_ptr<ClientCertificate> result(new ClientCertificate(certificate, key, chain));
  if (parsed != 1 || !certificate || !key)
    return fail(error, "cannot read " + file + ": " + lastReason("wrong password?")), nullptr;
  if (X509_check_private_key(certificate, key) != 1)
    return fail(error, "the private key does not belong to the certificate"), nullptr;
  return result;
}

inline int ClientCertificate::chainLength() const { return sk_X509_num(chain_); }

inline std::string ClientCertificate::certificateChainPem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), certificate_);
  for (int i = 0; i < sk_X509_num(chain_); ++i) PEM_write_bio_X509(bio.get(), sk_X509_value(chain_, i));
  return bioText(bio.get());
}

inline std::string ClientCertificate::privateKeyPem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

inline std::string ClientCertificate::lastOpenSslError() {
  std::string reason;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    reason = text;
  }
  return reason;
}

inline std::string ClientCertificate::subject() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate_), 0, XN_FLAG_ONELINE);
  return bioText(bio.get());
}

}  // namespace Platform
