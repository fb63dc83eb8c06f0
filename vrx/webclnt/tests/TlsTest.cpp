/*
 * Runs exchanges of HttpTransport over TLS against an openssl s_server process, with both
 * transport families. The suite's set-up makes a CA and the certificates once, under a registry
 * root of its own, and each test then stores that CA as the client's trusted authority. A test
 * starts a server with a chosen certificate, learns the port from its output, and checks whether
 * the canned reply comes through or the transport refuses.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/ClientCertificate.h"
#include "platform/HttpClientSetup.h"
#include "platform/Registry.h"
#include "platform/testing/Certificates.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/Peer.h"
#include "platform/testing/TestKit.h"
#include "vrx/Vrxlib/SessionMessages.h"
#include "vrx/webclnt/HTTPMedia.h"
#include "vrx/webclnt/HttpTransport.h"
#include "vrx/webclnt/TransportSettings.h"

namespace {

using namespace HTTPClient;
using TestSupport::Peer;

// Copies by length, so a NUL inside the text would not cut it short.
std::string str(const ACE_CString& text) { return std::string(text.c_str(), text.length()); }

// Certificates made for this run: a CA; server certificates it signed for
// localhost (good), for another name (wrong host) and with dates in the past
// (expired); a self-signed one for localhost; and a client certificate the CA
// signed.
void MakeCertificates(const TestSupport::TempFolder& folder) {
  using TestSupport::KeyKind;
  using TestSupport::MakeCertificate;
  const auto write = [&](const std::string& name, const TestSupport::TestCertificate& made) {
    folder.Write(name + ".pem", made.CertificatePem());
    folder.Write(name + ".key", made.KeyPem());
  };
  const auto ca = MakeCertificate({"Test-CA", "", KeyKind::EcP256, true});
  write("ca", ca);
  // Each certificate meant to fail departs from "good" in one point (name, signer or dates) and is
  // right in the others, so a refusal points at the check for that point.
  write("good", MakeCertificate({"localhost", "DNS:localhost", KeyKind::EcP256}, &ca));
  write("wronghost", MakeCertificate({"other.example", "DNS:other.example", KeyKind::EcP256}, &ca));
  write("client", MakeCertificate({"workstation-7", "DNS:workstation-7", KeyKind::EcP256}, &ca));
  write("self", MakeCertificate({"localhost", "DNS:localhost", KeyKind::EcP256, true}));
  // From 2020-01-01 to 2020-01-02.
  write("expired", MakeCertificate({"localhost", "DNS:localhost", KeyKind::EcP256, false, 1577836800, 1577923200}, &ca));
}

const std::string kBody =
    "<Message><SessionResponse><ReturnStatus>tls</ReturnStatus>\r\n</SessionResponse>\r\n"
    "</Message>\r\n";
// Must stay below kBody: objects at namespace scope in one file are initialized in the order of
// their definitions, and Content-Length is taken from kBody's size.
const std::string kReply =
    "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;

// The static members last for the whole suite, so keys are generated once for both families;
// server_ belongs to a single test.
class TlsTest : public ::testing::TestWithParam<eTRANSPORTTYPE> {
 protected:
  static void SetUpTestSuite() {
    registry_ = new TestSupport::ScopedRegistryRoot;
    folder_ = new TestSupport::TempFolder("webclnt-tls");
    dir_ = folder_->path();
    // An exception is kept as text here, and SetUp then fails each test with it instead of letting
    // the tests run without their files.
    try {
      MakeCertificates(*folder_);
      ready_ = true;
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    // Reverse of the set-up order: the registry root was made first and goes last.
    delete folder_;
    delete registry_;
  }
  void SetUp() override {
    ASSERT_TRUE(ready_) << failure_;
    // The family is set through a static call and would outlast the test, so TearDown puts
    // TRANSPORT_ACE back.
    HTTPMedia::SetType(GetParam());
    ASSERT_TRUE(Platform::Registry::SetString(Platform::kHttpClientSettingsKey, "CAFile", path("ca.pem")));
    // exchange() sends a password; with the allowance at 0, a passing run shows that TLS alone was
    // enough to let it through.
    Platform::Registry::SetDWord(TransportSettings::REGISTRY_KEY, "AllowPlainTextPasswords", 0);
  }
  void TearDown() override { HTTPMedia::SetType(TRANSPORT_ACE); }

  static std::string path(const std::string& name) { return dir_ + "/" + name; }

  // Starts s_server with the named certificate and extra options, answering
  // every connection with kReply; returns its port, or 0.
  int startServer(const std::string& name, const std::vector<std::string>& options = {}) {
    // Port 0: s_server says the port it got ("ACCEPT 127.0.0.1:port").
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0",
                                     "-cert", path(name + ".pem"), "-key", path(name + ".key")};
    argv.insert(argv.end(), options.begin(), options.end());
    Peer::Options input;
    // s_server passes its standard input on to the connected client, so the reply is fixed
    // beforehand and does not depend on the request. Only a pointer is handed over; kReply
    // outlives the peer.
    input.standardInput = &kReply;
    server_ = std::make_unique<Peer>(argv, input);
    const std::string accept = server_->WaitForLine("ACCEPT ");
    const size_t colon = accept.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(accept.c_str() + colon + 1);
  }

  // One log-on exchange over https://localhost:port: the reply's status, or
  // "refused" when the transport would not complete it.
  std::string exchange(int port, const Platform::ClientCertificate* certificate = nullptr) {
    TestSupport::LogCapture log;
    HttpTransport transport;
    try {
      transport.openTransport(("https://localhost:" + std::to_string(port) + "/vrx").c_str());
      Vrx::LoginRequest login;  // a password may travel over TLS
      login.setPassword("secret");
      // A false return and a TransportError both end as "refused", so this helper does not show
      // whether the send or the receive failed.
      if (!transport.sendMessage(&login, certificate)) return "refused";
      std::unique_ptr<Vrx::VrxMessage> reply(transport.receiveMessage(5000));
      // A reply of another message type throws std::bad_cast, which is not caught below: the test
      // fails instead of counting it as a refusal.
      return str(dynamic_cast<Vrx::SessionResponse&>(*reply).getReturnStatus());
    } catch (const Vrx::TransportError&) {
      return "refused";
    }
  }

  static TestSupport::ScopedRegistryRoot* registry_;
  static TestSupport::TempFolder* folder_;
  static std::string dir_;
  static bool ready_;
  static std::string failure_;
  std::unique_ptr<Peer> server_;
};
TestSupport::ScopedRegistryRoot* TlsTest::registry_ = nullptr;
TestSupport::TempFolder* TlsTest::folder_ = nullptr;
std::string TlsTest::dir_;
bool TlsTest::ready_ = false;
std::string TlsTest::failure_;

TEST_P(TlsTest, OnlyTheTrustedCertificatePasses) {
  // In the last case the certificate is good but the server speaks only TLS 1.1. SECLEVEL=0 lets
  // OpenSSL offer that old version at all, so the refusal is the client's.
  struct Case {
    const char* certificate;
    std::vector<std::string> options;
    const char* expected;
  } cases[] = {
      {"good", {}, "tls"},
      {"self", {}, "refused"},
      {"expired", {}, "refused"},
      {"wronghost", {}, "refused"},
      {"good", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + (c.options.empty() ? "" : " TLS 1.1"));
    const int port = startServer(c.certificate, c.options);
    ASSERT_NE(port, 0) << "s_server did not start";
    EXPECT_EQ(exchange(port), c.expected);
    // Without this, the assignment in startServer would build the next Peer before destroying the
    // old one.
    server_.reset();
  }
}

// A certificate the client refuses fails sendMessage itself, with the
// reason in the log, in either family (the persistent one used to report the
// request as sent and fail only when the answer was asked for).
TEST_P(TlsTest, ARefusedCertificateFailsTheSend) {
  const int port = startServer("self");
  ASSERT_NE(port, 0) << "s_server did not start";
  TestSupport::LogCapture log;
  HttpTransport transport;
  transport.openTransport(("https://localhost:" + std::to_string(port) + "/vrx").c_str());
  Vrx::SessionRequest request;
  // Calls sendMessage directly because exchange() would report a failure at the receive as
  // "refused" too.
  EXPECT_FALSE(transport.sendMessage(&request, nullptr));
  EXPECT_NE(log.Text().find("certificate"), std::string::npos) << log.Text();
}

TEST_P(TlsTest, ClientCertificateReachesTheServer) {
  std::string error;
  auto certificate =
      Platform::ClientCertificate::fromPemFiles(path("client.pem"), path("client.key"), "", &error);
  ASSERT_TRUE(certificate) << error;
  // The capital -Verify makes s_server insist on a client certificate, where -verify only asks for
  // one; the CA file lets it check the signer.
  const std::vector<std::string> demand = {"-Verify", "1", "-CAfile", path("ca.pem")};
  int port = startServer("good", demand);
  ASSERT_NE(port, 0);
  EXPECT_EQ(exchange(port, certificate.get()), "tls");
  server_.reset();
  port = startServer("good", demand);
  ASSERT_NE(port, 0);
  // Shows that the pass above depended on the certificate. Under TLS 1.3 the client can finish its
  // handshake before the server rejects it, so this failure may surface only at the receive.
  EXPECT_EQ(exchange(port, nullptr), "refused");
}

INSTANTIATE_TEST_SUITE_P(Families, TlsTest, ::testing::Values(TRANSPORT_ACE, TRANSPORT_WINHTTP),
                         [](const auto& tested) {
                           return tested.param == TRANSPORT_ACE ? std::string("Socket")
                                                              : std::string("Persistent");
                         });

}  // namespace
