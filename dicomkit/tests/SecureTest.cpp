// Secure associations: the TLS callbacks on their own over a socket pair,
// and the server with storescu over TLS, certificates made by openssl here.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

#include "dicomkit/tests/ServerTestSupport.h"
#include "platform/testing/Certificates.h"
#include "platform/testing/LogCapture.h"

using namespace DicomTest;

namespace {

// A test CA with a server and a client certificate signed by it, the server
// key once more under a password, and a second CA that signed neither.
struct Certificates {
  TestSupport::TempFolder dir;
  // The authority comes first because both leaf certificates are signed with it. The server's one
  // key is written twice, plain and encrypted under "right-password", so either file matches
  // server.pem.
  Certificates() {
    using TestSupport::MakeCertificate;
    const auto ca = MakeCertificate({"CalpenoTestCA", "", TestSupport::KeyKind::Rsa2048, true});
    dir.Write("ca.pem", ca.CertificatePem());
    for (const char* name : {"server", "client"}) {
      const auto made = MakeCertificate({name}, &ca);
      dir.Write(std::string(name) + ".pem", made.CertificatePem());
      dir.Write(std::string(name) + ".key", made.KeyPem());
      if (std::string(name) == "server") dir.Write("server-locked.key", made.KeyPem("right-password"));
    }
    dir.Write("other-ca.pem", MakeCertificate({"OtherCA", "", TestSupport::KeyKind::Rsa2048, true}).CertificatePem());
  }
  // Returns a new string, so a caller that hands on its c_str() has to keep the result in a named
  // variable for as long as the pointer is used.
  std::string operator/(const std::string& name) const { return dir / name; }
};

// Built on first use and then shared by the tests of the process, since making RSA keys is slow.
// Treat the files as read-only: a change made by one test would reach the next.
Certificates& TestCertificates() {
  static Certificates certificates;
  return certificates;
}

// Collects what is written to the standard error stream while it lives.
class StderrCapture {
 public:
  // Works on descriptor 2 and not on the stream, so text written past stdio is caught too. The
  // flush keeps earlier buffered text out of the file.
  StderrCapture() {
    fflush(stderr);
    saved_ = dup(2);
    const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { Restore(); }
  // Ends the capture before reading, so anything written to stderr afterwards goes to the real
  // stream. A second call reads the same file again.
  std::string Text() {
    Restore();
    return TestSupport::ReadFile(file_);
  }

 private:
  // Runs from both Text() and the destructor; saved_ at -1 marks the work as done. The flush must
  // come before dup2, or text still buffered would go to the real stderr and be missing from the
  // file.
  void Restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  // Has to stay declared above file_, whose initializer uses it.
  TestSupport::TempFolder dir_;
  std::string file_ = dir_ / "stderr";
  int saved_ = -1;
};

// Both ends of a TLS session over a socket pair, made by the callbacks.
struct SessionPair {
  int sockets[2] = {-1, -1};
  dicomkit::SSLApplicationContext server, client;
  void* serverSession = nullptr;
  void* clientSession = nullptr;
  // These own the text that the two contexts point into through const char*, so they must live as
  // long as the contexts are in use.
  std::string cert, key, ca, clientCert, clientKey;

  // Prepares the contexts without starting a session, so a test can change a CA, key or password
  // before it calls Handshake().
  SessionPair() {
    Certificates& c = TestCertificates();
    cert = c / "server.pem", key = c / "server.key", ca = c / "ca.pem";
    clientCert = c / "client.pem", clientKey = c / "client.key";
    socketpair(AF_UNIX, SOCK_STREAM, 0, sockets);
    server.certificateFile = cert.c_str();
    server.privateKeyFile = key.c_str();
    server.caFile = ca.c_str();
    client.certificateFile = clientCert.c_str();
    client.privateKeyFile = clientKey.c_str();
    client.caFile = ca.c_str();
  }
  // Each end waits for the other's messages, so the accepting end (flag 1) runs on its own thread
  // while this one connects (flag 0). The result is true only if both succeed, and accepted.get()
  // is evaluated first, so the thread is always waited for.
  bool Handshake() {
    auto accepted = std::async(std::launch::async, [this] {
      return dicomkit::SSL_Session_Start_Callback(sockets[0], 1, &server, &serverSession);
    });
    const SS_STATUS connected = dicomkit::SSL_Session_Start_Callback(sockets[1], 0, &client, &clientSession);
    return accepted.get() == SS_NORMAL_COMPLETION && connected == SS_NORMAL_COMPLETION;
  }
  // A session that never started is still null and is skipped. The sockets are closed last, so the
  // shutdown callbacks still have open descriptors.
  ~SessionPair() {
    if (serverSession) dicomkit::SSL_Session_Shutdown_Callback(serverSession, &server);
    if (clientSession) dicomkit::SSL_Session_Shutdown_Callback(clientSession, &client);
    close(sockets[0]);
    close(sockets[1]);
  }
};

}  // namespace

TEST(SecureCallbacks, SessionCarriesDataBothWays) {
  SessionPair pair;
  ASSERT_TRUE(pair.Handshake());
  char message[] = "A-ASSOCIATE-RQ";
  unsigned long written = 0;
  ASSERT_EQ(dicomkit::SSL_Write_Callback(pair.clientSession, &pair.client, message, sizeof message, &written, 0),
            SS_NORMAL_COMPLETION);
  // 15 bytes: 14 characters and the terminating null, which the string comparison below relies on.
  EXPECT_EQ(written, sizeof message);
  char received[sizeof message] = {};
  unsigned long read = 0;
  ASSERT_EQ(dicomkit::SSL_Read_Callback(pair.serverSession, &pair.server, received, sizeof received, &read, 5),
            SS_NORMAL_COMPLETION);
  EXPECT_EQ(read, sizeof message);
  EXPECT_STREQ(received, message);
}

TEST(SecureCallbacks, ReadTimeOuts) {
  SessionPair pair;
  ASSERT_TRUE(pair.Handshake());
  char buffer[64];
  // A value no read here could give, so the zero expected below proves that the callback sets the
  // count even on a time-out.
  unsigned long read = 99;
  // Nothing waiting: one poll.
  EXPECT_EQ(dicomkit::SSL_Read_Callback(pair.serverSession, &pair.server, buffer, sizeof buffer, &read, 0), SS_TIMEOUT);
  EXPECT_EQ(read, 0u);
  // Half of the data, then silence: a time-out after the budget.
  char half[32] = {};
  unsigned long written = 0;
  ASSERT_EQ(dicomkit::SSL_Write_Callback(pair.clientSession, &pair.client, half, sizeof half, &written, 0),
            SS_NORMAL_COMPLETION);
  const auto started = std::chrono::steady_clock::now();
  // Asks for 64 bytes when 32 have been sent. The time-out still reports those 32, and the wait is
  // checked loosely, between 1 and 4 seconds for a budget of 2.
  EXPECT_EQ(dicomkit::SSL_Read_Callback(pair.serverSession, &pair.server, buffer, sizeof buffer, &read, 2), SS_TIMEOUT);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(read, 32u);
  EXPECT_GE(seconds, 1.0);
  EXPECT_LT(seconds, 4.0);
  EXPECT_EQ(dicomkit::SSL_Read_Callback(nullptr, &pair.server, buffer, 4, &read, 0), SS_ERROR);
}

TEST(SecureCallbacks, AcceptingSideFailuresSayWhy) {
  Certificates& c = TestCertificates();
  const std::string cert = c / "server.pem", locked = c / "server-locked.key", ca = c / "ca.pem";
  const struct {
    const char* certificate;
    const char* key;
    const char* password;
    std::string message;
  } cases[] = {
      {nullptr, nullptr, nullptr, "No certificate file provided by SCP"},
      {"/nonexistent/cert.pem", nullptr, nullptr, "Unable to load certificate file: /nonexistent/cert.pem"},
      {cert.c_str(), locked.c_str(), "wrong-password", "Unable to load private key from file: " + locked},
      {cert.c_str(), locked.c_str(), nullptr, "Unable to load private key from file: " + locked},
  };
  for (const auto& test : cases) {
    int sockets[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sockets);
    // Nothing answers on sockets[1], so each row has to fail while its files are loaded, before
    // any handshake. A failed start must leave both the session and the context null, which is why
    // no shutdown call follows.
    dicomkit::SSLApplicationContext context;
    context.certificateFile = test.certificate;
    context.privateKeyFile = test.key;
    context.password = test.password;
    context.caFile = ca.c_str();
    void* session = nullptr;
    StderrCapture err;
    EXPECT_EQ(dicomkit::SSL_Session_Start_Callback(sockets[0], 1, &context, &session), SS_ERROR);
    EXPECT_NE(err.Text().find(test.message), std::string::npos) << test.message;
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(context.tlsContext, nullptr);
    close(sockets[0]);
    close(sockets[1]);
  }
  // The right password opens the key.
  SessionPair pair;
  const std::string lockedKey = c / "server-locked.key";
  pair.server.privateKeyFile = lockedKey.c_str();
  pair.server.password = "right-password";
  EXPECT_TRUE(pair.Handshake());
  EXPECT_EQ(dicomkit::passwordCallback(nullptr, 0, 0, nullptr), -1);
}

TEST(SecureCallbacks, PeersAreVerifiedAgainstTheConfiguredAuthority) {
  // A client whose certificate another authority signed is refused...
  SessionPair strangers;
  const std::string otherCa = TestCertificates() / "other-ca.pem";
  // Only the server's authority is swapped. The client still trusts ca.pem, so the refusal comes
  // from the server checking the client's certificate.
  strangers.server.caFile = otherCa.c_str();
  {
    StderrCapture err;
    // Under TLS 1.3 a client can finish its own side before the server refuses it, so the result
    // has to combine both ends.
    EXPECT_FALSE(strangers.Handshake());
    EXPECT_NE(err.Text().find("verify error:"), std::string::npos) << err.Text();
  }
  // ... unless verification is explicitly turned off.
  SessionPair trusting;
  trusting.server.caFile = otherCa.c_str();
  trusting.server.verifyPeer = false;
  trusting.client.verifyPeer = false;
  EXPECT_TRUE(trusting.Handshake());
}

namespace {

// Runs one store over TLS and checks that exit code and output folder agree with expectStored. The
// settings are process-wide and are set before the server starts. Checks here are EXPECT, not
// ASSERT, because an early return would skip the reset at the end and leave, say, the null cipher
// allowed for the next test.
void SecureStore(bool allowNull, const std::vector<std::string>& profile, bool expectStored) {
  Certificates& c = TestCertificates();
  TestSupport::TempFolder out;
  dicomkit::SecureAssociationSettings settings;
  settings.caFile = c / "ca.pem";
  settings.allowNullCipher = allowNull;
  dicomkit::SetSecureAssociationSettings(settings);
  ServingAssociation::certificate = c / "server.pem";
  ServingAssociation::key = c / "server.key";
  Server server(4, true);
  // storescu takes the private key before the certificate after +tls.
  const std::vector<std::string> tls = {"+tls", c / "client.key", c / "client.pem", "+cf", c / "ca.pem"};
  server.wakeOptions = tls;
  RegisterStoreHandlers({Sample("CT_small.dcm")}, out.path());
  server.Start();
  std::vector<std::string> argv = {"storescu", "-aec", "CALPENO_SCP"};
  argv.insert(argv.end(), tls.begin(), tls.end());
  argv.insert(argv.end(), profile.begin(), profile.end());
  argv.insert(argv.end(), {"127.0.0.1", std::to_string(server.Port()), Sample("CT_small.dcm")});
  const ProgramResult sent = RunProgram(argv, 60);
  EXPECT_EQ(sent.exitCode == 0, expectStored) << sent.output;
  // The file is polled for up to 10 seconds. When none is expected, the loop runs its full second,
  // as absence only shows by waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(expectStored ? 10 : 1);
  std::string stored;
  while (std::chrono::steady_clock::now() < deadline && stored.empty()) {
    // The stored name is not known here, so the shell expands the pattern and the first line
    // listed is taken.
    const ProgramResult list = RunProgram({"sh", "-c", "ls '" + out.path() + "'/*.dcm 2>/dev/null"}, 5);
    if (!list.output.empty()) stored = list.output.substr(0, list.output.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(!stored.empty(), expectStored);
  if (expectStored) {
    EXPECT_EQ(RunProgram({"dcmftest", stored}).exitCode, 0);
    // Compares pixels, not bytes. The run of spaces has to match the tool's output exactly.
    EXPECT_NE(RunProgram({"dcmicmp", Sample("CT_small.dcm"), stored}).output.find("Max Absolute Error                     = 0"),
              std::string::npos);
  }
  dicomkit::SetSecureAssociationSettings(dicomkit::SecureAssociationSettings());
}

}  // namespace

TEST(SecureServer, StorescuOverTLSWithTheTestAuthority) { SecureStore(false, {}, true); }

// The same command is refused and then accepted, so the setting alone makes the difference and the
// first failure can't be blamed on storescu lacking the profile.
TEST(SecureServer, UnencryptedProfileOnlyWhenOptedIn) {
  SecureStore(false, {"+pn"}, false);
  SecureStore(true, {"+pn"}, true);
}
