// dicomkit: the secure-socket callbacks of DICOM associations, on OpenSSL.
//
// Sessions run on non-blocking sockets: every wait is a poll() against a
// deadline on the steady clock, so a silent or half-open peer never holds a
// thread for good. Failures, OpenSSL's error queue included, go to the log.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "dicomkit/Server/DicomScheduler.h"
#include "dicomkit/dicomkit.h"
#include "platform/Log.h"

// Sets up TLS sessions on connected sockets and carries reads, writes and shutdown over them,
// handed to the association layer as a table of function pointers. A start builds a context from
// the application's record, runs the handshake and gives the caller a raw session pointer, which
// the later read, write and shutdown calls take back. The context stays in the record until
// shutdown or until another start replaces it. Reads and writes rely on the non-blocking mode that
// the start sets on the socket. The process-wide settings are separate state behind their own
// mutex, and the session code here does not consult them.
void* dicomkit::bio_err = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

// Guards g_settings; the setter and the getter both copy the whole struct under it, so a reader
// never sees half of an update.
std::mutex g_settingsLock;
dicomkit::SecureAssociationSettings g_settings;

// These lists govern the suites of TLS 1.2 and below; OpenSSL configures TLS 1.3 suites through a
// separate call, so they keep the library's defaults whichever list is chosen.
const char* kEncryptingCiphers = "HIGH:!aNULL:!eNULL:!MD5:!RC4:!3DES";
// HIGH holds no unencrypted suite; NULL-SHA is added by name.
const char* kEncryptingOrNullCiphers = "HIGH:!aNULL:!MD5:!RC4:!3DES:NULL-SHA:@SECLEVEL=0";
// Covers the handshake as a whole, not one round trip: the deadline is computed once, before the
// first attempt.
const int kHandshakeSeconds = 15;

// Lets the early returns of the setup code release a half-built context. Ownership leaves the
// smart pointer through release() once the handshake has succeeded.
struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SessionFree {
  void operator()(SSL* session) const { SSL_free(session); }
};
using OwnedContext = std::unique_ptr<SSL_CTX, ContextFree>;
using OwnedSession = std::unique_ptr<SSL, SessionFree>;

// Milliseconds left until `deadline` (0 when it passed); -1 for no deadline.
int MillisecondsLeft(const Clock::time_point* deadline) {
  // poll() takes a negative time-out as "wait without limit", so a null deadline can be passed
  // straight on.
  if (!deadline) return -1;
  // The cast drops fractions: with 0.4 ms left the result is 0 and poll() returns at once.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  // The cap of 1 << 30 ms, about 12 days, keeps the value within the int that poll() takes.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until the socket is ready for `events`: 0 ready, 1 deadline passed,
// -1 failed, 2 an error or hang-up on the socket.
int WaitReady(int socket, short events, const Clock::time_point* deadline) {
  // The time left is computed anew on each turn, so a wait interrupted by signals still ends at
  // the original deadline.
  for (;;) {
    pollfd entry = {socket, events, 0};
    const int ready = poll(&entry, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) return 1;
    // Tested before the error case: a peer that sent data and then hung up raises POLLIN and
    // POLLHUP together, and the data must still be read.
    if (entry.revents & events) return 0;
    return 2;
  }
}

// Takes the time of the call, so callers compute it once before their loop; calling it inside the
// loop would push the deadline back on each turn.
Clock::time_point DeadlineIn(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

// OpenSSL's queued errors, each a log line after `what`.
void LogErrorQueue(const char* what) {
  unsigned long error;
  char text[256];
  bool any = false;
  // ERR_get_error removes the entry it returns, so the calling thread's queue is empty afterwards
  // and old entries cannot colour the next SSL_get_error.
  while ((error = ERR_get_error()) != 0) {
    ERR_error_string_n(error, text, sizeof text);
    CALPENO_LOG(LM_ERROR, "dicomkit::%C: %C\n", what, text);
    any = true;
  }
  // A failure may leave nothing in the queue; this line makes sure that it still shows in the log.
  if (!any) CALPENO_LOG(LM_ERROR, "dicomkit::%C: failed\n", what);
}

// Clearing the pointer makes a second call harmless, since SSL_CTX_free accepts null. A session
// still using the context holds its own reference, so the context's memory outlives this call in
// that case.
void FreeContext(dicomkit::SSLApplicationContext* context) {
  SSL_CTX_free(static_cast<SSL_CTX*>(context->tlsContext));
  context->tlsContext = nullptr;
}

// The TLS context of the record: ciphers, verification, certificate and
// key. Null (logged) when any part fails.
OwnedContext MakeContext(dicomkit::SSLApplicationContext* context, bool accepting) {
  const char* const what = "SSL_Session_Start_Callback";
  OwnedContext tls(SSL_CTX_new(accepting ? TLS_server_method() : TLS_client_method()));
  if (!tls) {
    LogErrorQueue(what);
    return nullptr;
  }
  // Peers that offer nothing newer than TLS 1.1 fail in the handshake.
  SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION);
  // Encrypting suites always; the unencrypted NULL-SHA suite of old peers only
  // when asked for, which needs OpenSSL's lowest security level.
  SSL_CTX_set_cipher_list(tls.get(), context->allowNullCipher ? kEncryptingOrNullCiphers : kEncryptingCiphers);
  // Has an effect on the accepting side: the server's list order decides. NULL-SHA stands last, so
  // a peer offering it beside an encrypting suite both sides support gets the encrypting one.
  SSL_CTX_set_options(tls.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Must be set before the private key is loaded below, because an encrypted PEM key asks for its
  // password during that load. The record is passed as user data and therefore has to outlive the
  // context.
  SSL_CTX_set_default_passwd_cb(tls.get(), dicomkit::passwordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(tls.get(), context);

  if (context->verifyPeer) {
    // A null and an empty file name both count as "none given". An accepting side then refuses to
    // start, while a connecting side falls back to OpenSSL's default CA locations.
    if (context->caFile && *context->caFile) {
      if (SSL_CTX_load_verify_locations(tls.get(), context->caFile, nullptr) != 1) {
        CALPENO_LOG(LM_ERROR, "dicomkit::%C: Unable to load CA file: %C\n", what, context->caFile);
        return nullptr;
      }
    } else if (accepting) {
      CALPENO_LOG(LM_ERROR, "dicomkit::%C: No CA file provided to verify peers\n", what);
      return nullptr;
    } else {
      SSL_CTX_set_default_verify_paths(tls.get());
    }
    // Without the extra flag a server would request a certificate but accept a client that sends
    // none. The flag has no meaning for a client, so it is left out there.
    SSL_CTX_set_verify(tls.get(), SSL_VERIFY_PEER | (accepting ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
  } else {
    SSL_CTX_set_verify(tls.get(), SSL_VERIFY_NONE, nullptr);
  }

  // A server needs a certificate of its own; a client presents one when the record names it and
  // otherwise connects without.
  if (accepting || (context->certificateFile && *context->certificateFile)) {
    if (!context->certificateFile || !*context->certificateFile) {
      CALPENO_LOG(LM_ERROR, "dicomkit::%C: No certificate file provided by SCP\n", what);
      return nullptr;
    }
    if (SSL_CTX_use_certificate_file(tls.get(), context->certificateFile, SSL_FILETYPE_PEM) != 1) {
      CALPENO_LOG(LM_ERROR, "dicomkit::%C: Unable to load certificate file: %C\n", what, context->certificateFile);
      return nullptr;
    }
    // A null key name means that the PEM file holds both certificate and key. The record itself is
    // changed, so both fields point to the same string from here on.
    if (!context->privateKeyFile) context->privateKeyFile = context->certificateFile;
    if (SSL_CTX_use_PrivateKey_file(tls.get(), context->privateKeyFile, SSL_FILETYPE_PEM) != 1) {
      CALPENO_LOG(LM_ERROR, "dicomkit::%C: Unable to load private key from file: %C\n", what, context->privateKeyFile);
      return nullptr;
    }
    if (SSL_CTX_check_private_key(tls.get()) != 1) {
      CALPENO_LOG(LM_ERROR, "dicomkit::%C: Private key does not match the certificate public key\n", what);
      return nullptr;
    }
  }
  return tls;
}

// Runs the handshake to its end or the deadline; false (logged) on failure.
bool Handshake(SSL* session, int socket, bool accepting, Clock::time_point deadline) {
  const char* const what = accepting ? "SSL_accept" : "SSL_connect";
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work could
    // make a plain "want read" look like a fatal error.
    ERR_clear_error();
    const int result = accepting ? SSL_accept(session) : SSL_connect(session);
    if (result > 0) return true;
    const int kind = SSL_get_error(session, result);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
      // The handshake alternates between reading and writing, so the wait follows the direction
      // OpenSSL asked for. The deadline is shared by all rounds: if the first took 10 s, 5 s
      // remain for the rest.
      if (WaitReady(socket, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, &deadline) == 0) continue;
      CALPENO_LOG(LM_WARNING, "dicomkit::SSL_Session_Start_Callback: %C did not finish in %d s\n", what,
                  kHandshakeSeconds);
      return false;
    }
    // Looked at first because a rejected certificate explains more than the general handshake
    // error that OpenSSL queues for it.
    const long verify = SSL_get_verify_result(session);
    if (verify != X509_V_OK)
      CALPENO_LOG(LM_WARNING, "dicomkit::SSL_Session_Start_Callback: %C: verify error: %C\n", what,
                  X509_verify_cert_error_string(verify));
    else if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      CALPENO_LOG(LM_WARNING, "dicomkit::SSL_Session_Start_Callback: %C: connection closed by the peer\n", what);
    else
      LogErrorQueue(what);
    return false;
  }
}

void LogPeerCertificate(SSL* session) {
  CALPENO_LOG(LM_DEBUG, "dicomkit::SSL_Session_Start_Callback:SSL connection using %C\n", SSL_get_cipher(session));
  // The "get1" form returns a counted reference, which is why the certificate is freed at the end.
  X509* certificate = SSL_get1_peer_certificate(session);
  if (!certificate) {
    CALPENO_LOG(LM_DEBUG, "dicomkit::SSL_Session_Start_Callback:Server does not have a certificate\n");
    return;
  }
  // Shared by subject and issuer, so each must be logged before the next call overwrites it.
  char name[4096];
  CALPENO_LOG(LM_DEBUG, "dicomkit::SSL_Session_Start_Callback:Server certificate\n");
  CALPENO_LOG(LM_DEBUG, "dicomkit::SSL_Session_Start_Callback:  subject: %C\n",
              X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof name) ? name : "<ERROR>");
  CALPENO_LOG(LM_DEBUG, "dicomkit::SSL_Session_Start_Callback:  issuer: %C\n",
              X509_NAME_oneline(X509_get_issuer_name(certificate), name, sizeof name) ? name : "<ERROR>");
  X509_free(certificate);
}

}  // namespace

void dicomkit::SetSecureAssociationSettings(const SecureAssociationSettings& settings) {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  g_settings = settings;
}

dicomkit::SecureAssociationSettings dicomkit::GetSecureAssociationSettings() {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  // The copy is made before the lock is released.
  return g_settings;
}

static int PendingBytes(void* securityContext) {
  // Counts bytes already decrypted inside the session. A poll() on the socket cannot see them, so
  // a caller that waits on the socket has to ask here first.
  return securityContext ? SSL_pending(static_cast<SSL*>(securityContext)) : 0;
}

const SecureSocketFunctions& dicomkit::SecureFunctions() {
  // Filled by position, so the order must match the fields of SecureSocketFunctions. Being static,
  // the table stays valid for callers that keep the reference.
  static const SecureSocketFunctions functions = {SSL_Session_Start_Callback, SSL_Read_Callback, SSL_Write_Callback,
                                                  SSL_Session_Shutdown_Callback, PendingBytes};
  return functions;
}

int dicomkit::passwordCallback(char* buffer, int size, int, void* userData) {
  const SSLApplicationContext* context = static_cast<const SSLApplicationContext*>(userData);
  // A negative result tells OpenSSL that no password is available, and loading an encrypted key
  // then fails.
  if (!context || !context->password || !buffer || size <= 0) return -1;
  const int length = static_cast<int>(std::min(strlen(context->password), static_cast<size_t>(size)));
  memcpy(buffer, context->password, static_cast<size_t>(length));
  // OpenSSL goes by the returned length, so no terminating zero is written.
  return length;
}

int dicomkit::waitForInput(void* session, int socket, const struct timeval* timeout) {
  // If a record of 100 bytes was decrypted and 40 were read, the other 60 wait in the session
  // while the socket may stay silent; polling first could then wait in vain.
  if (session && SSL_pending(static_cast<SSL*>(session)) > 0) return 0;
  Clock::time_point deadline;
  if (timeout)
    deadline = Clock::now() + std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec);
  const int ready = WaitReady(socket, POLLIN, timeout ? &deadline : nullptr);
  if (ready < 0) return -1;
  return ready == 1 ? 1 : 0;  // an error or hang-up shows on the read that follows
}

SS_STATUS dicomkit::SSL_Session_Start_Callback(int socket, int connectionType, void* applicationContext,
                                               void** securityContext) {
  SSLApplicationContext* context = static_cast<SSLApplicationContext*>(applicationContext);
  if (!context || !securityContext) {
    CALPENO_LOG(LM_ERROR, "dicomkit::SSL_Session_Start_Callback: %C is null\n",
                context ? "the security context pointer" : "the application context");
    return SS_ERROR;
  }
  static std::once_flag once;
  std::call_once(once, [] { bio_err = BIO_new_fp(stderr, BIO_NOCLOSE); });
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  // OpenSSL frees its state at exit through a handler it registers on its
  // first use, which may come after the scheduler registered its own: the
  // workers, which run TLS associations, would outlive OpenSSL (an
  // association finishing at exit finds it gone, and each worker's OpenSSL
  // thread state is never freed). Exit handlers run in reverse order: the
  // scheduler's stop registered now runs before OpenSSL's.
  static std::once_flag workersFirst;
  std::call_once(workersFirst, [] { std::atexit(DICOM::DicomScheduler::stopAtExit); });

  // Any value other than 1 makes this the connecting side.
  const bool accepting = connectionType == 1;
  OwnedContext tls = MakeContext(context, accepting);
  if (!tls) return SS_ERROR;
  // The session takes its own reference to the context, so the two owners may be released in
  // either order.
  OwnedSession session(SSL_new(tls.get()));
  if (!session) {
    LogErrorQueue("SSL_Session_Start_Callback");
    return SS_ERROR;
  }
  // Without this SSL_read, SSL_write and the handshake could block inside OpenSSL, where the
  // deadlines have no hold. The socket keeps this mode after the session ends.
  fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
  SSL_set_fd(session.get(), socket);
  if (accepting)
    SSL_set_accept_state(session.get());
  else
    SSL_set_connect_state(session.get());
  if (!Handshake(session.get(), socket, accepting, DeadlineIn(kHandshakeSeconds))) {
    if (!accepting) SSL_shutdown(session.get());
    return SS_ERROR;
  }
  if (!accepting) LogPeerCertificate(session.get());
  // The record keeps the context until the session is shut down.
  FreeContext(context);
  // Reached after a successful handshake; on the earlier failures the record's previous context
  // and the caller's session pointer are left as they were.
  context->tlsContext = tls.release();
  *securityContext = session.release();
  return SS_NORMAL_COMPLETION;
}

SS_STATUS dicomkit::SSL_Read_Callback(void* securityContext, void*, char* buffer, unsigned long length,
                                      unsigned long* bytesRead, int timeoutSeconds) {
  // Updated as bytes arrive, so after a time-out or an error the caller can still tell how much of
  // the buffer is filled.
  if (bytesRead) *bytesRead = 0;
  SSL* session = static_cast<SSL*>(securityContext);
  if (!session) {
    CALPENO_LOG(LM_ERROR, "dicomkit::SSL_Read_Callback: no session\n");
    return SS_ERROR;
  }
  const int socket = SSL_get_fd(session);
  // The first bytes within the time-out (negative: no limit, 0: only what is
  // there); once they came, the whole length within the time-out (30 s for 0).
  const Clock::time_point started = Clock::now();
  Clock::time_point deadline = started + std::chrono::seconds(std::max(timeoutSeconds, 0));
  // Points at the variable, not at a copy, so the later change to `deadline` also governs the
  // waits that follow. A negative time-out leaves it null for the whole call.
  const Clock::time_point* limit = timeoutSeconds < 0 ? nullptr : &deadline;
  unsigned long done = 0;
  for (;;) {
    // Decrypted bytes left in the session are taken without polling, as the socket may have
    // nothing more to signal.
    if (SSL_pending(session) == 0) {
      const int ready = WaitReady(socket, POLLIN, limit);
      // A hang-up is not treated as an end here: SSL_read goes on to fetch what is left or reports
      // the failure.
      if (ready == 1 || ready < 0) return SS_TIMEOUT;
    }
    // Counted from the start of the call. With 5 the limit stays at 5 s in total; with 0 the first
    // poll returns at once, and if it found input, the rest may take until 30 s after the start.
    if (done == 0) deadline = started + std::chrono::seconds(timeoutSeconds > 0 ? timeoutSeconds : 30);
    while (done < length) {
      // SSL_read takes an int, so longer requests go in pieces of at most 1 << 30 bytes.
      const int count = SSL_read(session, buffer + done, static_cast<int>(std::min(length - done, 1UL << 30)));
      const int kind = SSL_get_error(session, count);
      if (kind == SSL_ERROR_NONE) {
        done += static_cast<unsigned long>(count);
        if (bytesRead) *bytesRead = done;
        continue;
      }
      // Leaves the inner loop alone: readable input may be just part of a TLS record, which yields
      // no bytes yet, so the outer loop waits for more.
      if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE || kind == SSL_ERROR_WANT_X509_LOOKUP) break;
      return SS_SESSION_READ_ERROR;
    }
    if (done == length) return SS_NORMAL_COMPLETION;
  }
}

SS_STATUS dicomkit::SSL_Write_Callback(void* securityContext, void*, char* buffer, unsigned long length,
                                       unsigned long* bytesWritten, int timeoutSeconds) {
  if (bytesWritten) *bytesWritten = 0;
  SSL* session = static_cast<SSL*>(securityContext);
  if (!session) {
    CALPENO_LOG(LM_ERROR, "dicomkit::SSL_Write_Callback: no session\n");
    return SS_ERROR;
  }
  const int socket = SSL_get_fd(session);
  // One limit for the whole buffer, with 15 s standing in for zero or a negative value.
  const Clock::time_point deadline = DeadlineIn(timeoutSeconds > 0 ? timeoutSeconds : 15);
  unsigned long done = 0;
  short waitFor = POLLOUT;
  for (;;) {
    const int ready = WaitReady(socket, waitFor, &deadline);
    if (ready == 1) return SS_TIMEOUT;
    if (ready != 0) {
      CALPENO_LOG(LM_WARNING, "dicomkit::SSL_Write_Callback: the connection failed while writing\n");
      return SS_ERROR;
    }
    // After a "want" result `done` has not moved, so the retry passes the same address and length,
    // as OpenSSL requires for a repeated write.
    const int count = SSL_write(session, buffer + done, static_cast<int>(std::min(length - done, 1UL << 30)));
    const int kind = SSL_get_error(session, count);
    if (kind == SSL_ERROR_NONE) {
      done += static_cast<unsigned long>(count);
      if (bytesWritten) *bytesWritten = done;
      if (done == length) return SS_NORMAL_COMPLETION;
      waitFor = POLLOUT;
    } else if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
      // A write may need input first, for instance during a renegotiation; polling for output then
      // would return at once and spin.
      waitFor = kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    } else {
      LogErrorQueue("SSL_Write_Callback");
      return SS_ERROR;
    }
  }
}

void dicomkit::SSL_Session_Shutdown_Callback(void* securityContext, void* applicationContext) {
  if (SSL* session = static_cast<SSL*>(securityContext)) {
    // Called once, it sends the closing alert without waiting for the peer's answer.
    SSL_shutdown(session);
    // Frees the session but does not close the socket, since SSL_set_fd leaves the descriptor with
    // the caller. The caller's session pointer is invalid from here on.
    SSL_free(session);
  }
  if (SSLApplicationContext* context = static_cast<SSLApplicationContext*>(applicationContext)) FreeContext(context);
}
