/*
 * Loads a certificate, its private key and any further certificates from PEM files or a PKCS#12
 * bundle, and writes them back as PEM text. Both loaders clear OpenSSL's error queue, hand what
 * they read to a ClientCertificate that owns it, and return it only if the key matches the
 * certificate. On failure they return null and put a reason in the caller's error string. The
 * reasons come from OpenSSL's per-thread queue, and reading it empties it.
 */
#include "platform/ClientCertificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>

namespace Platform {

namespace {

// The reason OpenSSL gave last, or fallback.
std::string lastReason(const char* fallback) {
  // Reading drains the queue, so a second call for the same failure would give only the fallback.
  const std::string reason = ClientCertificate::lastOpenSslError();
  return reason.empty() ? std::string(fallback) : reason;
}

// Returns false so that callers can write "return fail(...), nullptr". A null error means the
// caller wants no text.
bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr openFile(const std::string& path) { return BioPtr(BIO_new_file(path.c_str(), "rb")); }

// OpenSSL takes the length from the return value, so no terminating zero is written. A passphrase
// longer than the buffer gives 0 rather than a shortened one.
int passphraseCallback(char* buffer, int size, int, void* user) {
  const std::string* passphrase = static_cast<const std::string*>(user);
  if (!passphrase || passphrase->size() > static_cast<size_t>(size)) return 0;
  passphrase->copy(buffer, passphrase->size());
  return static_cast<int>(passphrase->size());
}

// The data belongs to the BIO and has no terminator, so it is copied by length while the BIO
// lives.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

}  // namespace

// Takes ownership of all three. A null chain becomes an empty stack, for which sk_X509_num gives
// 0; for null it gives -1.
ClientCertificate::ClientCertificate(X509* certificate, EVP_PKEY* key, STACK_OF(X509) * chain)
    : certificate_(certificate), key_(key), chain_(chain ? chain : sk_X509_new_null()) {}

ClientCertificate::~ClientCertificate() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
  // Frees the certificates in the stack as well as the stack itself.
  sk_X509_pop_free(chain_, X509_free);
}

std::unique_ptr<ClientCertificate> ClientCertificate::fromPemFiles(
    const std::string& certificateFile, const std::string& keyFile,
    const std::string& passphrase, std::string* error) {
  ERR_clear_error();
  BioPtr certificates = openFile(certificateFile);
  if (!certificates) return fail(error, "cannot open " + certificateFile), nullptr;
  // The first certificate in the file is taken as the client's own; those after it form the chain
  // in file order. A file with three gives a chain of 2.
  X509* certificate = PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr);
  if (!certificate)
    return fail(error, "no certificate in " + certificateFile + ": " + lastReason("")), nullptr;
  STACK_OF(X509)* chain = sk_X509_new_null();
  while (X509* next = PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr))
    sk_X509_push(chain, next);
  ERR_clear_error();  // the end of the file reads as an error

  // A combined file is opened a second time, because the first BIO has already been read to its
  // end.
  const std::string& keyPath = keyFile.empty() ? certificateFile : keyFile;
  BioPtr keyBio = openFile(keyPath);
  EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, passphraseCallback,
                                                   const_cast<std::string*>(&passphrase))
                         : nullptr;
  // Wrapped before the checks, even with a null key, so that each failure return below frees
  // certificate, key and chain.
  std::unique_ptr<ClientCertificate> result(new ClientCertificate(certificate, key, chain));
  if (!key) return fail(error, "no usable private key in " + keyPath + ": " +
                                   lastReason("unreadable")), nullptr;
  if (X509_check_private_key(certificate, key) != 1)
    return fail(error, "the private key does not belong to the certificate"), nullptr;
  return result;
}

std::unique_ptr<ClientCertificate> ClientCertificate::fromPkcs12File(const std::string& file,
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
  // The three results are the caller's to free and do not depend on the bundle, which can go at
  // once.
  const int parsed = PKCS12_parse(bundle, password.c_str(), &key, &certificate, &chain);
  PKCS12_free(bundle);
  std::unique_ptr<ClientCertificate> result(new ClientCertificate(certificate, key, chain));
  // Parsing can succeed on a bundle that lacks a key or a certificate, so both are checked too.
  // The queue is then empty and the fallback text is used.
  if (parsed != 1 || !certificate || !key)
    return fail(error, "cannot read " + file + ": " + lastReason("wrong password?")), nullptr;
  if (X509_check_private_key(certificate, key) != 1)
    return fail(error, "the private key does not belong to the certificate"), nullptr;
  return result;
}

int ClientCertificate::chainLength() const { return sk_X509_num(chain_); }

std::string ClientCertificate::certificateChainPem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Own certificate first, then the chain, the order in which TLS peers expect them.
  PEM_write_bio_X509(bio.get(), certificate_);
  for (int i = 0; i < sk_X509_num(chain_); ++i) PEM_write_bio_X509(bio.get(), sk_X509_value(chain_, i));
  return bioText(bio.get());
}

std::string ClientCertificate::privateKeyPem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key comes out unencrypted even if it was loaded with a passphrase;
  // treat the text as secret.
  PEM_write_bio_PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

std::string ClientCertificate::lastOpenSslError() {
  std::string reason;
  unsigned long code;
  // ERR_get_error gives the oldest entry first, so the text left at the end is the newest. Empty
  // when nothing was queued.
  while ((code = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    reason = text;
  }
  return reason;
}

std::string ClientCertificate::subject() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate_), 0, XN_FLAG_ONELINE);
  return bioText(bio.get());
}

}  // namespace Platform
