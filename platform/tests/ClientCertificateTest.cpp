/*
 * Checks that ClientCertificate loads a client identity from PEM files and from a PKCS#12 bundle,
 * and that it returns nothing for wrong or mismatched input. The fixture writes the key material
 * once per suite into a temporary folder, and the tests only read from it, so they can run in any
 * order. Each test hands paths from that folder to a loader, then looks at the returned pointer
 * and, where it passed one, at the error string.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/ClientCertificate.h"
#include "platform/testing/Certificates.h"
#include "platform/testing/TestKit.h"

namespace {

using Platform::ClientCertificate;

// Certificates made in a temporary folder for each run: a CA, a client
// certificate it signed (key encrypted), a second key that belongs to
// nothing, and the client packed into PKCS#12 with its CA.
class ClientCertificateTest : public ::testing::Test {
 protected:
  // gtest calls this once before the first test of the suite, so the keys are generated once and
  // not for each test. That is why the folder and its path are static.
  static void SetUpTestSuite() {
    folder_ = new TestSupport::TempFolder("clientcert");
    dir_ = folder_->path();
    const auto ca = TestSupport::MakeCertificate({"TestCA", "", TestSupport::KeyKind::Rsa2048, true});
    const auto client = TestSupport::MakeCertificate({"client.example"}, &ca);
    folder_->Write("ca.pem", ca.CertificatePem());
    folder_->Write("client.pem", client.CertificatePem());
    folder_->Write("client.key", client.KeyPem("secret"));
    // The client comes first and the CA second; the PEM test relies on this order for the subject
    // and for the chain it expects.
    folder_->Write("chain.pem", client.CertificatePem() + ca.CertificatePem());
    folder_->Write("other.key", TestSupport::MakeCertificate({"other"}).KeyPem());
    folder_->Write("client.p12", client.Pkcs12("p12pass", {&ca}));
  }
  static void TearDownTestSuite() { delete folder_; }
  // Static, so that the lambdas in Refusals can call it without an object: they must convert to
  // plain function pointers and therefore cannot capture anything.
  static std::string path(const char* name) { return dir_ + "/" + name; }
  static TestSupport::TempFolder* folder_;
  static std::string dir_;
};
TestSupport::TempFolder* ClientCertificateTest::folder_ = nullptr;
std::string ClientCertificateTest::dir_;

TEST_F(ClientCertificateTest, PemWithEncryptedKeyAndChain) {
  std::string error;
  auto certificate =
      ClientCertificate::fromPemFiles(path("chain.pem"), path("client.key"), "secret", &error);
  ASSERT_TRUE(certificate) << error;
  EXPECT_NE(certificate->subject().find("client.example"), std::string::npos);
  // The file holds two certificates and the count is 1, so the client's own certificate is not
  // part of the chain length.
  EXPECT_EQ(certificate->chainLength(), 1);
  const std::string pem = certificate->certificateChainPem();
  EXPECT_EQ(pem.find("-----BEGIN CERTIFICATE"), 0u);
  // The first header has this text at index 5, after the five dashes, so a search from index 10
  // can only find a second certificate.
  EXPECT_NE(pem.find("BEGIN CERTIFICATE", 10), std::string::npos);  // the CA follows
  EXPECT_NE(certificate->privateKeyPem().find("PRIVATE KEY"), std::string::npos);
}

TEST_F(ClientCertificateTest, Pkcs12) {
  std::string error;
  auto certificate = ClientCertificate::fromPkcs12File(path("client.p12"), "p12pass", &error);
  ASSERT_TRUE(certificate) << error;
  EXPECT_NE(certificate->subject().find("client.example"), std::string::npos);
  EXPECT_EQ(certificate->chainLength(), 1);
}

TEST_F(ClientCertificateTest, Refusals) {
  struct Case {
    const char* what;
    std::unique_ptr<ClientCertificate> (*load)();
  } cases[] = {
      {"wrong passphrase",
       [] { return ClientCertificate::fromPemFiles(path("client.pem"), path("client.key"), "x"); }},
      {"key of another certificate",
       [] { return ClientCertificate::fromPemFiles(path("client.pem"), path("other.key")); }},
      {"missing file",
       [] { return ClientCertificate::fromPemFiles(path("absent.pem"), path("other.key")); }},
      {"key file is not a certificate",
       [] { return ClientCertificate::fromPemFiles(path("other.key"), path("other.key")); }},
      {"wrong PKCS#12 password",
       [] { return ClientCertificate::fromPkcs12File(path("client.p12"), "nope"); }},
      {"PEM read as PKCS#12",
       [] { return ClientCertificate::fromPkcs12File(path("client.pem"), ""); }},
  };
  // These calls leave out the error argument, so the loop also exercises the loaders without one.
  for (const auto& c : cases) EXPECT_FALSE(c.load()) << c.what;
  std::string error;
  // The mismatched pair is loaded once more with an error string, as the message has to tell a
  // foreign key from an unreadable file. The empty passphrase is spelled out only to reach the
  // last parameter.
  EXPECT_FALSE(ClientCertificate::fromPemFiles(path("client.pem"), path("other.key"), "", &error));
  EXPECT_NE(error.find("does not belong"), std::string::npos) << error;
}

}  // namespace
