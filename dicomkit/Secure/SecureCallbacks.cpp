// dicomkit: the secure-socket callbacks of DICOM associations, on OpenSSL.
//
// Sessions run on non-blocking sockets: every wait is a select() with a
// limit, so a silent or half-open peer never holds a thread for good.
// Messages without a log priority go to the standard error stream.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/select.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "dicomkit/dicomkit.h"
#include "platform/Log.h"

void* dicomkit::bio_err = nullptr;

namespace {

std::mutex g_settingsLock;
dicomkit::SecureAssociationSettings g_settings;

const char* kEncryptingCiphers = "HIGH:!aNULL:!eNULL:!MD5:!RC4:!3DES";
// HIGH holds no unencrypted suite; NULL-SHA is added by name.
const char* kEncryptingOrNullCiphers = "HIGH:!aNULL:!MD5:!RC4:!3DES:NULL-SHA:@SECLEVEL=0";

int WaitWritable(int socket, int seconds) {
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(socket, &writable);
  struct timeval wait = {seconds, 0};
  const int ready = select(socket + 1, nullptr, &writable, nullptr, &wait);
  if (ready < 0) return -1;
  if (ready == 0) return 1;
  return FD_ISSET(socket, &writable) ? 0 : 2;
}

void FreeContext(dicomkit::SSLApplicationContext* context) {
  SSL_CTX_free(static_cast<SSL_CTX*>(context->tlsContext));
  context->tlsContext = nullptr;
}

void WriteErrorQueue() {
  unsigned long error;
  char text[256];
  while ((error = ERR_get_error()) != 0) {
    ERR_error_string_n(error, text, sizeof text);
    fprintf(stderr, "ERROR:%s\n", text);
  }
}

}  // namespace

void dicomkit::SetSecureAssociationSettings(const SecureAssociationSettings& settings) {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  g_settings = settings;
}

dicomkit::SecureAssociationSettings dicomkit::GetSecureAssociationSettings() {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  return g_settings;
}

static int PendingBytes(void* securityContext) {
  return securityContext ? SSL_pending(static_cast<SSL*>(securityContext)) : 0;
}

const SecureSocketFunctions& dicomkit::SecureFunctions() {
  static const SecureSocketFunctions functions = {SSL_Session_Start_Callback, SSL_Read_Callback, SSL_Write_Callback,
                                                  SSL_Session_Shutdown_Callback, PendingBytes};
  return functions;
}

int dicomkit::passwordCallback(char* buffer, int size, int, void* userData) {
  const SSLApplicationContext* context = static_cast<const SSLApplicationContext*>(userData);
  if (!context || !context->password || !buffer || size <= 0) return -1;
  const int length = static_cast<int>(std::min(strlen(context->password), static_cast<size_t>(size)));
  memcpy(buffer, context->password, static_cast<size_t>(length));
  return length;
}

int dicomkit::waitForInput(void* session, int socket, const struct timeval* timeout) {
  if (session && SSL_pending(static_cast<SSL*>(session)) > 0) return 0;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket, &readable);
  struct timeval wait;
  if (timeout) wait = *timeout;
  const int ready = select(socket + 1, &readable, nullptr, nullptr, timeout ? &wait : nullptr);
  if (ready < 0) return -1;
  return ready == 0 ? 1 : 0;
}

SS_STATUS dicomkit::SSL_Session_Start_Callback(int socket, int connectionType, void* applicationContext,
                                               void** securityContext) {
  SSLApplicationContext* context = static_cast<SSLApplicationContext*>(applicationContext);
  if (!context) {
    fprintf(stderr, "Sample_Session_Start_Callback: NULL ApplicationContext\n");
    return SS_ERROR;
  }
  if (!securityContext) {
    fprintf(stderr, "Sample_Session_Start_Callback: NULL SecurityContext ptr\n");
    return SS_ERROR;
  }
  const int handshakeSeconds = 15;
  static std::once_flag once;
  std::call_once(once, [] { bio_err = BIO_new_fp(stderr, BIO_NOCLOSE); });
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  const bool accepting = connectionType == 1;
  SSL_CTX* tls = SSL_CTX_new(accepting ? TLS_server_method() : TLS_client_method());
  if (!tls) {
    fprintf(stderr, "SSL: Unable to create new context\n");
    return SS_ERROR;
  }
  context->tlsContext = tls;
  SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
  // Encrypting suites always; the unencrypted NULL-SHA suite of old peers only
  // when asked for, which needs OpenSSL's lowest security level.
  const std::string ciphers = context->allowNullCipher ? kEncryptingOrNullCiphers : kEncryptingCiphers;
  SSL_CTX_set_cipher_list(tls, ciphers.c_str());
  SSL_CTX_set_options(tls, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_default_passwd_cb(tls, passwordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(tls, context);

  if (context->verifyPeer) {
    if (context->caFile && *context->caFile) {
      if (SSL_CTX_load_verify_locations(tls, context->caFile, nullptr) != 1) {
        fprintf(stderr, "SSL: Unable to load CA file: %s\n", context->caFile);
        FreeContext(context);
        return SS_ERROR;
      }
    } else if (accepting) {
      fprintf(stderr, "SSL: No CA file provided to verify peers\n");
      FreeContext(context);
      return SS_ERROR;
    } else {
      SSL_CTX_set_default_verify_paths(tls);
    }
    SSL_CTX_set_verify(tls, SSL_VERIFY_PEER | (accepting ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
  } else {
    SSL_CTX_set_verify(tls, SSL_VERIFY_NONE, nullptr);
  }

  if (accepting || (context->certificateFile && *context->certificateFile)) {
    if (!context->certificateFile || !*context->certificateFile) {
      fprintf(stderr, "SSL: No certificate file provided by SCP\n");
      FreeContext(context);
      return SS_ERROR;
    }
    if (SSL_CTX_use_certificate_file(tls, context->certificateFile, SSL_FILETYPE_PEM) != 1) {
      fprintf(stderr, "Unable to load certificate file: %s\n", context->certificateFile);
      FreeContext(context);
      return SS_ERROR;
    }
    if (!context->privateKeyFile) context->privateKeyFile = context->certificateFile;
    if (SSL_CTX_use_PrivateKey_file(tls, context->privateKeyFile, SSL_FILETYPE_PEM) != 1) {
      fprintf(stderr, "Unable to load private key from file: %s\n", context->privateKeyFile);
      FreeContext(context);
      return SS_ERROR;
    }
    if (SSL_CTX_check_private_key(tls) != 1) {
      fprintf(stderr, "Private key does not match the certificate public key\n");
      FreeContext(context);
      return SS_ERROR;
    }
  }

  SSL* session = SSL_new(tls);
  if (!session) {
    fprintf(stderr, "SSL: Unable to create new SSL object\n");
    FreeContext(context);
    return SS_ERROR;
  }
  fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
  SSL_set_fd(session, socket);
  const time_t deadline = time(nullptr) + handshakeSeconds;

  if (accepting) {
    SSL_set_accept_state(session);
    int result = 0;
    int kind = SSL_ERROR_NONE;
    for (;;) {
      const time_t left = deadline - time(nullptr);
      struct timeval wait = {left > 0 ? left : 0, 0};
      if (left <= 0 || waitForInput(session, socket, &wait) != 0) break;
      result = SSL_accept(session);
      if (result > 0) {
        fprintf(stdout, "\tSSL connection using %s\n", SSL_get_cipher(session));
        *securityContext = session;
        return SS_NORMAL_COMPLETION;
      }
      kind = SSL_get_error(session, result);
      if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) break;
    }
    const long verify = SSL_get_verify_result(session);
    if (verify != X509_V_OK) {
      fprintf(stderr, "Verify error:%s\n", X509_verify_cert_error_string(verify));
    } else if (kind == SSL_ERROR_SYSCALL) {
      WriteErrorQueue();
    } else if (kind == SSL_ERROR_SSL) {
      CALPENO_LOG_ID(5390, LM_WARNING, "dicomkit::SSL_Session_Start_Callback: SSL Error\n");
      ERR_print_errors(static_cast<BIO*>(bio_err));
    }
    fprintf(stderr, "SSL_accept failed: %d (%d)\n", result, kind);
    // The failed handshake's session and context go now: nobody else holds them.
    SSL_free(session);
    FreeContext(context);
    return SS_ERROR;
  }

  SSL_set_connect_state(session);
  int result = 0;
  for (;;) {
    result = SSL_connect(session);
    if (result > 0) {
      CALPENO_LOG(LM_DEBUG, "dicomkit::SSL_Session_Start_Callback:SSL connection using %C\n", SSL_get_cipher(session));
      X509* certificate = SSL_get1_peer_certificate(session);
      if (certificate) {
        char name[4096];
        CALPENO_LOG(LM_DEBUG, "dicomkit::SSL_Session_Start_Callback:Server certificate\n");
        if (X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof name))
          CALPENO_LOG(LM_DEBUG, "dicomkit::SSL_Session_Start_Callback:  subject: %C\n", name);
        else
          CALPENO_LOG(LM_DEBUG, "dicomkit::SSL_Session_Start_Callback:  subject: <ERROR>\n");
        if (X509_NAME_oneline(X509_get_issuer_name(certificate), name, sizeof name))
          CALPENO_LOG(LM_DEBUG, "dicomkit::SSL_Session_Start_Callback:  issuer: %C\n", name);
        else
          CALPENO_LOG(LM_DEBUG, "dicomkit::SSL_Session_Start_Callback:  issuer: <ERROR>\n");
        X509_free(certificate);
      } else {
        CALPENO_LOG(LM_DEBUG, "dicomkit::SSL_Session_Start_Callback:Server does not have a certificate\n");
      }
      *securityContext = session;
      return SS_NORMAL_COMPLETION;
    }
    const int kind = SSL_get_error(session, result);
    if (kind == SSL_ERROR_SYSCALL) {
      if (ERR_peek_error() == 0) break;
      WriteErrorQueue();
      break;
    }
    if (kind == SSL_ERROR_SSL) {
      ERR_print_errors(static_cast<BIO*>(bio_err));
      break;
    }
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
      const time_t left = deadline - time(nullptr);
      struct timeval wait = {left > 0 ? left : 0, 0};
      if (left <= 0) break;
      if (kind == SSL_ERROR_WANT_READ ? waitForInput(session, socket, &wait) != 0
                                      : WaitWritable(socket, static_cast<int>(left)) != 0)
        break;
      continue;
    }
    break;
  }
  fprintf(stderr, "SSL_connect failed: %d\n", result);
  SSL_shutdown(session);
  SSL_free(session);
  FreeContext(context);
  return SS_ERROR;
}

SS_STATUS dicomkit::SSL_Read_Callback(void* securityContext, void*, char* buffer, unsigned long length,
                                      unsigned long* bytesRead, int timeoutSeconds) {
  if (bytesRead) *bytesRead = 0;
  SSL* session = static_cast<SSL*>(securityContext);
  if (!session) {
    fprintf(stderr, "SSL: NULL SScontext on Read\n");
    return SS_ERROR;
  }
  const int socket = SSL_get_fd(session);
  long budget = timeoutSeconds > 0 ? timeoutSeconds : 30;
  unsigned long done = 0;
  bool first = true;
  time_t previous = time(nullptr);
  for (;;) {
    struct timeval wait;
    const struct timeval* limit = &wait;
    if (first) {
      if (timeoutSeconds < 0) limit = nullptr;
      else if (timeoutSeconds == 0) wait = {0, 1};
      else wait = {timeoutSeconds, 0};
    } else {
      if (timeoutSeconds < 0) limit = nullptr;
      else if (budget <= 0) wait = {0, 1};
      else wait = {budget, 0};
    }
    const int ready = waitForInput(session, socket, limit);
    if (first && ready != 0) return SS_TIMEOUT;
    if (ready < 0) return SS_TIMEOUT;
    first = false;
    if (ready == 0) {
      while (done < length) {
        const int count = SSL_read(session, buffer + done, static_cast<int>(std::min(length - done, 1UL << 30)));
        const int kind = SSL_get_error(session, count);
        if (kind == SSL_ERROR_NONE) {
          done += static_cast<unsigned long>(count);
          if (bytesRead) *bytesRead = done;
          if (done == length) return SS_NORMAL_COMPLETION;
          continue;
        }
        if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE || kind == SSL_ERROR_WANT_X509_LOOKUP) break;
        return SS_SESSION_READ_ERROR;
      }
    }
    if (timeoutSeconds >= 0) {
      const time_t now = time(nullptr);
      budget -= static_cast<long>(now - previous);
      previous = now;
      if (budget <= 0) return SS_TIMEOUT;
    }
  }
}

SS_STATUS dicomkit::SSL_Write_Callback(void* securityContext, void*, char* buffer, unsigned long length,
                                       unsigned long* bytesWritten, int timeoutSeconds) {
  if (bytesWritten) *bytesWritten = 0;
  SSL* session = static_cast<SSL*>(securityContext);
  if (!session) {
    fprintf(stderr, "SSL: NULL SScontext on Write\n");
    return SS_ERROR;
  }
  const int socket = SSL_get_fd(session);
  long budget = timeoutSeconds > 0 ? timeoutSeconds : 15;
  unsigned long done = 0;
  time_t previous = time(nullptr);
  for (;;) {
    const int ready = WaitWritable(socket, static_cast<int>(budget));
    if (ready == 1) return SS_TIMEOUT;
    if (ready < 0) {
      fprintf(stderr, "SSL_write failed on select\n");
      return SS_ERROR;
    }
    if (ready == 2) {
      fprintf(stderr, "SSL_write select failed\n");
      return SS_ERROR;
    }
    const int count = SSL_write(session, buffer + done, static_cast<int>(std::min(length - done, 1UL << 30)));
    const int kind = SSL_get_error(session, count);
    if (kind == SSL_ERROR_NONE) {
      done += static_cast<unsigned long>(count);
      if (bytesWritten) *bytesWritten = done;
      if (done == length) return SS_NORMAL_COMPLETION;
    } else if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
      fprintf(stderr, "SSL_write failed\n");
      return SS_ERROR;
    }
    const time_t now = time(nullptr);
    budget -= static_cast<long>(now - previous);
    previous = now;
    if (budget <= 0) return SS_TIMEOUT;
  }
}

void dicomkit::SSL_Session_Shutdown_Callback(void* securityContext, void* applicationContext) {
  if (SSL* session = static_cast<SSL*>(securityContext)) {
    SSL_shutdown(session);
    SSL_free(session);
  }
  if (SSLApplicationContext* context = static_cast<SSLApplicationContext*>(applicationContext)) FreeContext(context);
}
