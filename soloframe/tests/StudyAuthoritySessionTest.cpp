// The study-authority session against a scripted Python service on
// 127.0.0.1 (data/study_authority_session_server.py): log-on, keep-alive,
// log-off, the session on every REST request and the cookies it refreshes,
// storing DICOM objects, and how failures of study operations are raised.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basekit/Base/ByteReader.h"
#include "basekit/Base/Ids/VqkStudyURL.h"
#include "basekit/Base/Times/BDateTime.h"
#include "basekit/iostreams/InputZMemStream.h"
#include "basekit/iostreams/OutputZMemStream.h"
#include "platform/Registry.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/Peer.h"
#include "platform/testing/ScriptedService.h"
#include "platform/testing/TestKit.h"
#include "soloframe/Framework/ErrorManager.h"
#include "soloframe/Transport/StudyAuthority/Internals/SADevivOroradezuServerUtilities.h"
#include "soloframe/Transport/StudyAuthority/Internals/SADevivOroradezuStudyTransportImpl.h"
#include "soloframe/Transport/StudyAuthority/SADevivOroradezuStudyTransport.h"
#include "soloframe/Transport/StudyAuthority/SADevivOroradezuTransport.h"
#include "soloframe/Transport/StudyAuthority/SARestAuthenticationProvider.h"
#include "soloframe/Transport/StudyAuthority/StudyAuthoritySettings.h"
#include "transport/Http/HttpRequestData.h"
#include "transport/Http/HttpResponseData.h"
#include "vexelon/StudyDoc/AncillaryComponent.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/StudySOR/StudySOR.h"
#include "vexelon/VqkFF/Crc32.h"
#include "xml/SOS/Element.h"
#include "xml/SOS/XmlUtils.h"

namespace {

using Tolvane::Qen::RozadUvazirAderuvedu::TSharedPtr;
using Tolvane::Qen::Transport::Common::ITransportConnection;
using Tolvane::Qen::Transport::Common::UriParser;
using Tolvane::Qen::Transport::Http::HttpRequestData;
using Tolvane::Qen::Transport::Http::HttpResponseData;

// Takes the text by pointer and length, so a zero byte inside it survives; building from c_str()
// alone would stop at the first one.
std::string Str(const ACE_CString& text) { return std::string(text.c_str(), text.length()); }

// The ASSERT returns from this helper, not from the test that calls it. A failed write is
// therefore recorded as a fatal failure while the caller runs on, except in SetUp, after which
// gtest skips the test body.
void SetSetting(const char* name, uint32_t value) {
  ASSERT_TRUE(Platform::Registry::SetDWord(StudyAuthoritySettings::kKey, name, value));
}

// Gives two lowercase digits for each byte, high half first: 0x08 becomes "08" and 0xff becomes
// "ff". The tests compare bodies in this form because the service prints them so.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: where plain char is signed, 0xff would be -1 and the
  // shifted value would index before the digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// One request as the service printed it.
struct Received {
  // The order of these members matters, because SessionServer::Next fills them by position from
  // the fields the service prints.
  std::string method, target, cookie, body;  // body in hex
  // Tells a request with empty fields from no request at all: a default Received keeps false here,
  // and a parsed one gets true.
  bool received = false;
};

// Runs the scripted service for one test and hands out its requests one at a time. Each request
// must be taken once, or a later Next() would return an older request than the one under test.
class SessionServer {
 public:
  SessionServer() : service_(std::string(CALPENO_TEST_DATA_DIR) + "/study_authority_session_server.py") {}
  ACE_CString Url(const std::string& path) const { return service_.Url(path).c_str(); }
  Received Next(int timeoutMs = 10000) {
    const std::vector<std::string> f = service_.Next(timeoutMs);
    // Fewer or more than four fields means there is no whole request to show, so the caller gets a
    // Received whose flag is false and not one that is half filled.
    if (f.size() != 4) return {};
    return {f[0], f[1], f[2], f[3], true};
  }

 private:
  TestSupport::ScriptedService service_;
};

// gtest builds a new fixture for each test, so each has its own service and no request left over
// from another test.
class StudyAuthoritySessionTest : public ::testing::Test {
 protected:
  // The scripted service speaks plain HTTP, which Logon refuses without this setting. It is
  // written before each test because one of them sets it to 0.
  void SetUp() override { SetSetting("AllowPlainHttpLogon", 1); }

  // A session logged on through /login/Success with the token.
  void LogOn(SADevivOroradezuTransport& session, const char* token = "tok-1") {
    ASSERT_EQ(session.Logon("radiologist", token, server_.Url("/login/Success")), 0);
    // Takes the log-on's own request off the service, so that the next Next() in a test returns
    // the request of the operation it checks.
    ASSERT_TRUE(server_.Next().received);
  }

  SessionServer server_;
};

// The position of a text in the list is its expected code, from 0 for "Success" to 14 for
// "UntrustedRootError". Moving or inserting an entry changes the code expected of all that follow.
TEST(LoginResultCodes, EachTextOfTheTableHasItsCode) {
  const char* const texts[] = {"Success",
                               "Fail",
                               "ServerError",
                               "InvalidRequest",
                               "UserNotAuthorized",
                               "InvalidAuthority",
                               "PasswordRequiredToChange",
                               "PasswordPolicyError",
                               "InvalidOldPassword",
                               "ApplicationNotAuthorized",
                               "CertificateError",
                               "InvalidCertificate",
                               "CertificateRevoked",
                               "CertificateConstraintError",
                               "UntrustedRootError"};
  int code = 0;
  for (const char* text : texts) EXPECT_EQ(SADevivOroradezuTransport::LoginResultCode(text), code++) << text;
  // The match is exact: an empty text, another case or a trailing blank gives 15, the code just
  // past the table's last, the same as a wholly unknown text.
  for (const char* other : {"", "success", "Success ", "Unknown"})
    EXPECT_EQ(SADevivOroradezuTransport::LoginResultCode(other), 15) << other;
}

TEST_F(StudyAuthoritySessionTest, OnlySuccessLogsOnAndStoresTheCookie) {
  for (const char* result : {"Success", "Fail", "ServerError", "UserNotAuthorized", "PasswordRequiredToChange",
                             "UntrustedRootError", "SomethingNew"}) {
    // Each result gets a session of its own, so the cookie stored by the first, successful log-on
    // can't show up in the failed ones that follow.
    SADevivOroradezuTransport session("127.0.0.1");
    const bool success = std::string(result) == "Success";
    EXPECT_EQ(session.Logon("radiologist", "tok-1", server_.Url(std::string("/login/") + result)), success ? 0 : -1)
        << result;
    // The request arrives for failed log-ons too, because the outcome is read from the service's
    // answer. Taking it here keeps the requests in step with the loop.
    EXPECT_TRUE(server_.Next().received);
    const auto cookies = session.GetCookies();
    if (success) {
      ASSERT_EQ(cookies.size(), 1u);
      // The token went out under this same cookie name as "tok-1"; after the log-on the name holds
      // the service's value instead, built from the last part of the path.
      EXPECT_EQ(Str(cookies.at("TavioWebApplication")), "sess-Success");
      EXPECT_EQ(Str(session.GetUserName()), "radiologist");
    } else {
      EXPECT_TRUE(cookies.empty()) << result;
      EXPECT_EQ(Str(session.GetUserName()), "") << result;
    }
  }
}

TEST_F(StudyAuthoritySessionTest, LogonSendsTheUserMachineApplicationAndLocaleWithTheTokenAsCookie) {
  const char* previous = std::getenv("LC_ALL");
  // The value is copied before setenv, which may invalidate the pointer getenv returned.
  // Afterwards `previous` serves only to tell a variable that was unset from one that was set to
  // an empty text.
  const std::string saved = previous ? previous : "";
  setenv("LC_ALL", "de_CH.UTF-8", 1);
  SADevivOroradezuTransport session("127.0.0.1");
  // The capture has to exist before Logon runs, since the checks at the end look for the token and
  // the cookie in what the log-on itself logged.
  TestSupport::LogCapture log;
  EXPECT_EQ(session.Logon("dr.who", "secret-token", server_.Url("/login/Success")), 0);
  // The locale is put back before the first ASSERT, which could leave the test early and pass
  // de_CH on to the tests after it.
  if (previous) setenv("LC_ALL", saved.c_str(), 1); else unsetenv("LC_ALL");
  const Received r = server_.Next();
  ASSERT_TRUE(r.received);
  EXPECT_EQ(r.method, "POST");
  EXPECT_NE(r.cookie.find("TavioWebApplication=secret-token"), std::string::npos) << r.cookie;
  // The body arrives as hex, so each field is turned into hex before it is searched for. Culture
  // is expected to be 2055 under the locale set above. For the machine name and the address only
  // the opening tag is checked, as their values depend on the machine running the test.
  for (const char* field : {"<CalpenoLoginRequest>", "<UserLoginID>dr.who</UserLoginID>", "<AuthSource>Tavio</AuthSource>",
                            "<ApplicationName>TavioZarezedidi</ApplicationName>", "<Culture>2055</Culture>",
                            "<UICulture>1033</UICulture>", "<MachineName>", "<IpAddress>"})
    EXPECT_NE(r.body.find(Hex(field)), std::string::npos) << field;
  // The token and the session cookie stay out of the log.
  EXPECT_FALSE(log.Contains("secret-token"));
  EXPECT_FALSE(log.Contains("sess-Success"));
}

TEST_F(StudyAuthoritySessionTest, PlainHttpIsRefusedUnlessTheSettingAllowsIt) {
  // Undoes what SetUp has just written, for this test only; the next test's SetUp writes 1 again.
  SetSetting("AllowPlainHttpLogon", 0);
  SADevivOroradezuTransport session("127.0.0.1");
  TestSupport::LogCapture log;
  EXPECT_EQ(session.Logon("radiologist", "tok-1", server_.Url("/login/Success")), -1);
  EXPECT_TRUE(log.Contains("AllowPlainHttpLogon"));
  // The three operations report the refusal differently: Logon and KeepAlive return -1, while
  // Logoff throws.
  EXPECT_EQ(session.KeepAlive(server_.Url("/session/true")), -1);
  EXPECT_THROW(session.Logoff(server_.Url("/logout")), Framework::Exception);
  // That nothing was sent can only be shown by waiting. Half a second replaces the default ten,
  // which this check would otherwise use up in full whenever it passes.
  EXPECT_FALSE(server_.Next(500).received) << "nothing may reach the service";
}

TEST_F(StudyAuthoritySessionTest, KeepAliveIsZeroOnlyForASingleTrue) {
  SADevivOroradezuTransport session("127.0.0.1");
  LogOn(session);
  // Each path makes the service give a different answer, and the result is the return value
  // expected for it. An answer of the wrong message type counts as a failure, just as a false one
  // does.
  const struct {
    const char* path;
    int result;
  } cases[] = {{"/session/true", 0},   {"/session/false", -1}, {"/session/list", -1},
               {"/session/missing", -1}, {"/session/late", 0},  {"/wrongtype", -1}};
  // All cases use one session, and each checks the cookie that was sent. So the table also shows
  // that a failed keep-alive leaves the session's cookie in place for the next one.
  for (const auto& c : cases) {
    EXPECT_EQ(session.KeepAlive(server_.Url(c.path)), c.result) << c.path;
    const Received r = server_.Next();
    ASSERT_TRUE(r.received) << c.path;
    EXPECT_NE(r.cookie.find("TavioWebApplication=sess-Success"), std::string::npos) << r.cookie;
    EXPECT_NE(r.body.find(Hex("<CalpenoLoginSessionRequest")), std::string::npos);
  }
  // No answer at all is a failed keep-alive too.
  EXPECT_EQ(session.KeepAlive("http://127.0.0.1:1/session/true"), -1);
}

TEST_F(StudyAuthoritySessionTest, LogoffEmptiesTheCookiesEvenOnAWrongReplyType) {
  for (const char* path : {"/logout", "/wrongtype"}) {
    // A log-off empties the session's cookies, so each path starts from a new session that is
    // logged on again.
    SADevivOroradezuTransport session("127.0.0.1");
    LogOn(session);
    TestSupport::LogCapture log;
    EXPECT_EQ(session.Logoff(server_.Url(path)), 0);
    const Received r = server_.Next();
    // The log-off request still carries the session cookie, so the cookies are emptied only after
    // it has been built.
    EXPECT_NE(r.cookie.find("TavioWebApplication=sess-Success"), std::string::npos) << r.cookie;
    EXPECT_TRUE(session.GetCookies().empty()) << path;
    // Checked both ways: the message must appear for the wrong reply type and must not appear for
    // a proper one. The return value is 0 in both cases.
    EXPECT_EQ(log.Contains("SADevivOroradezuTransport::Logout() - Unexpected message type"), std::string(path) == "/wrongtype");
  }
}

TEST_F(StudyAuthoritySessionTest, ALogoffThatCannotBeSentPassesItsFailureAndKeepsTheCookies) {
  SADevivOroradezuTransport session("127.0.0.1");
  LogOn(session);
  EXPECT_THROW(session.Logoff("http://127.0.0.1:1/logout"), std::exception);
  // A log-off that never reached the service does not count as one: the cookie from the log-on is
  // still held, in contrast to the wrong reply type above, which empties the cookies.
  EXPECT_EQ(session.GetCookies().size(), 1u);
}

TEST_F(StudyAuthoritySessionTest, StoreDicomDeliversTheBytesWithTheSession) {
  SADevivOroradezuTransport session("127.0.0.1");
  LogOn(session);
  // The length is given because the literal holds a zero byte after "DICM"; without it the string
  // would end there with 4 bytes instead of 8.
  const std::string bytes("DICM\0\x01\x02\xff", 8);
  EXPECT_TRUE(session.StoreDICOM("archive-1", reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<unsigned>(bytes.size()), server_.Url("/"), true));
  // The last argument of StoreDICOM stays behind as the session's proxy choice, which
  // SARestAuthenticationProvider applies to requests.
  EXPECT_TRUE(session.GetEnableProxy());
  const Received r = server_.Next();
  ASSERT_TRUE(r.received);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/ResultsAuthority/Study/StoreDicom?LC=true");
  // The body starts with the length as four bytes, lowest first, so 8 bytes give 08000000, and the
  // object's bytes follow unchanged.
  EXPECT_EQ(r.body, "08000000" + Hex(bytes));
  EXPECT_NE(r.cookie.find("TavioWebApplication=sess-Success"), std::string::npos) << r.cookie;

  // A service that is not there: false.
  TestSupport::LogCapture log;
  // The failure to connect comes back as false with a line in the log. Callers get no exception
  // here, as they would from Logoff.
  EXPECT_FALSE(session.StoreDICOM("archive-1", reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<unsigned>(bytes.size()), "http://127.0.0.1:1/", false));
  EXPECT_TRUE(log.Contains("DevivOroradezuTransportMetaInfo::StoreDicom Failed."));
}

// Gives the tests study transports that share one logged-on session. They are handed the address
// of session_, so none may outlive the fixture; the tests keep them as locals or temporaries.
class StudyOperationsTest : public StudyAuthoritySessionTest {
 protected:
  // The study's name also chooses what the scripted service answers: "refresh" brings a new cookie
  // and "refused" an error.
  std::unique_ptr<SADevivOroradezuStudyTransport> Transport(const char* study) {
    const VqkStudyURL url("/studies", "server-a", study, "", VqkStudyURL::DICOM_PROCESSING, 0, BDateTime::Now(),
                          false);
    return std::make_unique<SADevivOroradezuStudyTransport>(url, &session_, false, server_.Url("/"),
                                                            Configuration::LocationConfiguration::REMOTE);
  }
  void SetUp() override {
    // The base must come first, because it writes the setting that lets the log-on below go over
    // plain HTTP.
    StudyAuthoritySessionTest::SetUp();
    LogOn(session_);
  }
  SADevivOroradezuTransport session_{"127.0.0.1"};
};

TEST_F(StudyOperationsTest, ARefreshedSessionCookieReplacesTheOldOneAndUnknownNamesAreNotTakenUp) {
  auto transport = Transport("refresh");
  uint64_t pixel = 0, meta = 0;
  transport->GetStudySize(pixel, meta);
  const Received r = server_.Next();
  // The first request still carries the cookie from the log-on; the new value comes with its
  // answer and can show only in the request after it.
  EXPECT_NE(r.cookie.find("TavioWebApplication=sess-Success"), std::string::npos) << r.cookie;
  const auto cookies = session_.GetCookies();
  // A count of one shows that the answer replaced the held cookie and added no other name.
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(Str(cookies.at("TavioWebApplication")), "fresh-1");

  // The next request carries the refreshed cookie.
  transport->GetStudySize(pixel, meta);
  EXPECT_NE(server_.Next().cookie.find("TavioWebApplication=fresh-1"), std::string::npos);
}

TEST_F(StudyOperationsTest, AnswersPassBackUnchanged) {
  auto transport = Transport("1.2.3");
  uint64_t pixel = 0, meta = 0;
  transport->GetStudySize(pixel, meta);
  // The value 8589934592 needs 34 bits, so a size cut to 32 bits anywhere on the way would arrive
  // as 0. The cast is needed because shifting an int by 33 places is undefined.
  EXPECT_EQ(pixel, uint64_t(1) << 33);
  EXPECT_EQ(meta, 5u);
  EXPECT_EQ(transport->GetStudyInformation(StudyFileTypes::StudyInformation()), 4096);
  unsigned char* data = nullptr;
  unsigned long length = 0;
  transport->GetPresentationState("ps 1", data, length);
  // The buffer comes back as a raw array that the caller must free, so it gets an owner before the
  // ASSERT below can leave the test.
  std::unique_ptr<unsigned char[]> owned(data);
  ASSERT_EQ(length, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "abc");
  std::vector<ACE_CString> names;
  transport->ListPresentationStates(names);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(Str(names[1]), "ps two");
  // One request for each of the four calls above. Finding the prefix at position 0 ties it to the
  // start of the target, and a request that did not come has an empty target, which fails as well.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(server_.Next().target.find("/ResultsAuthority/Study/1.2.3/"), 0u);
}

// The image operations against the study-authority stand-in of the REST
// client's own tests, whose answers are written in the service's layouts.
class AuthorityService {
 public:
  // Holds the service and the session its transports point to, so it must be declared before them
  // in a test and outlive them. No log-on takes place, and the session has no user name.
  AuthorityService() : service_(Script()) {}
  std::unique_ptr<SADevivOroradezuStudyTransport> Transport(const char* study) {
    const VqkStudyURL url("/studies", "server-a", study, "", VqkStudyURL::DICOM_PROCESSING, 0, BDateTime::Now(),
                          false);
    return std::make_unique<SADevivOroradezuStudyTransport>(url, &session_, false, Url(),
                                                            Configuration::LocationConfiguration::REMOTE);
  }
  // Builds the layer below the transport directly. Tests use it for what the transport's own calls
  // do not show them, such as the `changed` result of OpenStudyDoc.
  std::unique_ptr<SADevivOroradezuStudyTransportImpl> Implementation(const char* study) {
    const VqkStudyURL url("/studies", "server-a", study, "", VqkStudyURL::DICOM_PROCESSING, 0, BDateTime::Now(),
                          false);
    return std::make_unique<SADevivOroradezuStudyTransportImpl>(Url(), &session_, url, false);
  }
  // The next request's fields: method, target, path segments, query, Accept,
  // Content-Type, method override, transaction id, Authorization, body (hex).
  std::vector<std::string> Next() {
    std::vector<std::string> fields = service_.Next();
    // Pads the list so that tests can index any of the ten fields. If no request came they compare
    // against empty texts and fail, where they would otherwise read past the end.
    fields.resize(10);
    return fields;
  }

 private:
  ACE_CString Url() const { return service_.Url("/").c_str(); }
  static std::string Script() {
    const std::string data = CALPENO_TEST_DATA_DIR;
    // Cuts the data folder at its last "/soloframe/" to reach the root both components share:
    // "/src/soloframe/tests/data" gives "/src", to which the other component's path is added.
    // Taking the last match keeps a parent folder of the same name from cutting the path too
    // early.
    return data.substr(0, data.rfind("/soloframe/")) +
           "/restclients/DevivOroradezuToolkit/tests/data/study_authority_server.py";
  }
  TestSupport::ScriptedService service_;
  SADevivOroradezuTransport session_{"127.0.0.1"};
};

TEST(StudyAuthorityImageOperations, AnswersBecomeTheFrameworksRecords) {
  AuthorityService service;
  const auto held = service.Transport("1.2.3");
  SADevivOroradezuStudyTransport& transport = *held;

  // ImageInit returns a raw pointer that the caller owns, as do the header and inversion calls
  // below; each is wrapped at once so that a failing ASSERT doesn't leak it.
  std::unique_ptr<ImageInitResponse> init(transport.ImageInit("12", REQUEST_PRIORITY_HIGH, 8));
  ASSERT_TRUE(init);
  EXPECT_EQ(init->version, 2u);
  EXPECT_EQ(init->format, 1u);
  EXPECT_EQ(init->rows, 512);
  EXPECT_EQ(init->cols, 512);
  EXPECT_EQ(init->coeffBitDepth, 12);
  EXPECT_EQ(init->partitionDimension, 64);
  EXPECT_EQ(init->levelChecksums, std::vector<uint32_t>{99});
  EXPECT_EQ(std::string(init->data.begin(), init->data.end()), "id");
  EXPECT_EQ(transport.GetNumImageInitRequests(), 1);
  // The same without a priority.
  std::unique_ptr<ImageInitResponse> again(transport.ImageInit("12", static_cast<short>(8)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rows, 512);
  EXPECT_EQ(std::string(again->data.begin(), again->data.end()), "id");
  // Both forms of the call raise the same counter: 1 after the first, 2 after this one.
  EXPECT_EQ(transport.GetNumImageInitRequests(), 2);

  // The three sizes are answered as different numbers, so a mix-up in the order of the output
  // arguments would be seen.
  unsigned component = 0, header = 0, frame = 0;
  transport.GetComponentSizeInformation("series", "12", component, header, frame);
  EXPECT_EQ(component, 10u);
  EXPECT_EQ(header, 20u);
  EXPECT_EQ(frame, 30u);

  ImageEntity* entity = nullptr;
  transport.TransferComponent(1, "12", REQUEST_PRIORITY_LOW, 2, entity);
  // The entity comes back through a pointer argument and belongs to the caller, so it is given an
  // owner before anything is checked.
  std::unique_ptr<ImageEntity> owned(entity);
  ASSERT_TRUE(entity);
  EXPECT_EQ(Str(entity->imageUID), "12");
  EXPECT_EQ(entity->usedSize, 3u);
  EXPECT_EQ(std::string(entity->data.begin(), entity->data.end()), "abc");

  std::unique_ptr<Part10Header> part10(transport.GetCompressedDICOMHeader("series", "12", REQUEST_PRIORITY_LOW, false));
  uint32_t length = 0;
  const uint8_t* bytes = part10->GetPart10Header(length);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), length), "abc");
  std::unique_ptr<Part10Header> plainHeader(transport.GetCompressedDICOMHeader("series", "12"));
  bytes = plainHeader->GetPart10Header(length);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), length), "abc");

  std::unique_ptr<MLUTInversionInfo> lut(transport.RetrieveMLUTInversionInfo("12"));
  EXPECT_GT(lut->GetSizeInBytes(), 0);

  // The stand-in answers one coefficient block, "xyz".
  Request one(0, 64, 0, 64, 2, 5);
  one.SetImageKey("12");
  one.AddRequest(new PartitionRequest(3, false, 1, 2, 0, 7, 64));
  transport.GetCoefficients(0x10000, one);
  // The length is asserted first because the next line reads exactly three bytes from the block.
  ASSERT_EQ(one.GetRequest(0)->GetDataLength(), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(one.GetRequest(0)->GetpData(false)), 3), "xyz");
  // An answer of one block for two asked is refused; nothing is filled.
  Request two(0, 64, 0, 64, 2, 5);
  two.SetImageKey("12");
  two.AddRequest(new PartitionRequest(3, false, 0, 0, 0, 7, 64));
  two.AddRequest(new PartitionRequest(3, false, 0, 1, 0, 7, 64));
  // The two blocks asked for differ in one argument. With a single answer the transport can't fill
  // both, and it blames the service with a Server error.
  EXPECT_THROW(transport.GetCoefficients(0x10000, two), Framework::Server);
  // Not even the first block, for which an answer may seem to fit, is filled: the count is settled
  // before any data is handed out.
  EXPECT_EQ(two.GetRequest(0)->GetDataLength(), 0u);
  // A step beyond what the service's 16-bit fields carry is not sent.
  Request wide(0, 64, 0, 64, 2, 5);
  wide.AddRequest(new PartitionRequest(3, false, 0, 0, 0, 70000, 64));
  // The step of 70000 is above 65535, the most an unsigned 16-bit field holds; cut to 16 bits it
  // would travel as 4464 and ask for a different step. The request itself is at fault, so the
  // error is a Client one.
  EXPECT_THROW(transport.GetCoefficients(0x10000, wide), Framework::Client);
}

// An ancillary component in its stored form, with the given counter.
std::string StoredAncillary(unsigned counter) {
  // Builds the stored form the way a real component gets it: the record is written out as an
  // element tree into a compressing stream. Reading the result back with readStored gives the same
  // counter.
  StudyDoc::AncillaryComponent record;
  record.SetCounter(counter);
  OutputZMemStream out(1024, 0, nullptr, 9);
  SOS::XmlUtils::streamOut(*record.writeSOS(), out, SOS::XmlUtils::BY_KEY);
  // The flush must come before the bytes are taken, so that whatever the stream still holds back
  // is part of them.
  out.Flush();
  // The stored form is binary and may hold zero bytes, so it is copied by its length and not as a
  // C string.
  return std::string(reinterpret_cast<const char*>(out.Data()), out.CurPos());
}

// Only views the text's own bytes and copies nothing, so the pointer is good for as long as the
// string lives unchanged.
const unsigned char* Bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The study-document and ancillary operations: each sends its request to its
// resource and takes the answer of the service's layout.
// A whole component transferred as stored (quality 0) is held against the
// checksum the service keeps of it: a mismatch is refused as a server error
// naming the image and both checksums; a match, a component the service
// keeps no checksum of, and a re-coded transfer pass.
TEST(StudyAuthorityImageOperations, AStoredComponentIsHeldAgainstItsChecksum) {
  AuthorityService service;
  // The first and last cases use the same study, with a checksum that does not match: it is
  // refused at quality 0 and passes at quality 2, because re-coded data can't be compared with the
  // checksum of the stored bytes.
  struct Case {
    const char* study;
    short quality;
    bool refused;
  } cases[] = {{"1.2.3", 0, true}, {"right-crc", 0, false}, {"no-crc", 0, false}, {"1.2.3", 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.study) + " at quality " + std::to_string(c.quality));
    const auto held = service.Transport(c.study);
    ImageEntity* entity = nullptr;
    try {
      held->TransferComponent(1, "12", REQUEST_PRIORITY_LOW, c.quality, entity);
      std::unique_ptr<ImageEntity> owned(entity);
      // Reached only when the transfer returned without throwing, which is wrong for a case marked
      // as refused.
      EXPECT_FALSE(c.refused) << "answered";
      ASSERT_TRUE(entity);
      EXPECT_EQ(std::string(entity->data.begin(), entity->data.end()), "abc");
    } catch (const Framework::Server& e) {
      EXPECT_TRUE(c.refused) << e.what();
      // The computed checksum belongs to the three bytes "abc" that the service sends. If its
      // answer changes, this text must change with it.
      EXPECT_NE(std::string(e.what()).find("image 12: the component does not match its stored checksum (stored "
                                           "deadbeef, computed ca6598d0)"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(StudyAuthorityStudyOperations, EachOperationSendsItsRequestAndTakesTheAnswer) {
  AuthorityService service;
  const auto transport = service.Transport("1.2.3");
  const std::string stored = StoredAncillary(3);
  // One operation with its own checks, and the requests it must send in the order they must
  // arrive.
  struct Case {
    const char* name;
    // The lambdas capture by reference and run later in the loop, so the transport and the stored
    // component must live until the last case is done.
    std::function<void()> run;
    std::vector<std::pair<std::string, std::string>> requests;  // method, operation
  };
  const std::vector<Case> cases = {
      {"RetrieveAncillaryComponentAndPSNames",
       [&] {
         // The call returns nothing; its results stay in the transport and are read back through
         // the getters. The counter 7 is the service's, so it can't be confused with the 3 in
         // `stored`.
         transport->RetrieveAncillaryComponentAndPSNames();
         ASSERT_TRUE(transport->GetAncillaryComponentPtr().get());
         EXPECT_EQ(transport->GetAncillaryComponentPtr()->GetCounter(), 7u);
         ASSERT_EQ(transport->GetPSNames().size(), 2u);
         EXPECT_EQ(Str(transport->GetPSNames()[1]), "ps two");
       },
       {{"GET", "VexelonStudyData?V=1.0"}}},
      {"GetPresentationStateEntities",
       [&] {
         std::vector<StudyDoc::XmlZEntity> entities;
         // One call makes several requests: first the list of names, then one for each name, with
         // the blank in "ps 1" sent as %20.
         EXPECT_EQ(transport->GetPresentationStateEntities(entities), 0);
         ASSERT_EQ(entities.size(), 2u);
         EXPECT_EQ(Str(entities[0].name), "ps 1");
         EXPECT_EQ(std::string(entities[1].data, entities[1].length), "abc");
       },
       {{"GET", "PresentationStateNames"}, {"GET", "PresentationState?N=ps%201"},
        {"GET", "PresentationState?N=ps%20two"}}},
      {"AddAncillaryComponent",
       [&] {
         // The first argument has no influence on the target: the request below goes to the
         // transport's own study.
         EXPECT_EQ(transport->AddAncillaryComponent("ignored", Bytes(stored), static_cast<int>(stored.size())), 0);
       },
       {{"PUT", "Ancillary?V=1.0"}}},
      {"AcceptDuplicateStudyUID",
       [&] {
         // A component that was just created and holds nothing of its own is accepted. Only a null
         // pointer is refused, which a later test checks.
         StudyTransport::AncillaryComponentPtr component(new StudyDoc::AncillaryComponent());
         EXPECT_EQ(transport->AcceptDuplicateStudyUID(component, nullptr), 0);
       },
       {{"PUT", "Ancillary?V=1.0"}}},
      {"RecoverDeletedImages",
       [&] { EXPECT_EQ(transport->RecoverDeletedImages(Bytes(stored), static_cast<long>(stored.size()), nullptr), 0); },
       {{"DELETE", "Ancillary?V=1.0"}}},
      {"MoveImages",
       [&] {
         MoveImageParams params;
         params.reason = "wrong patient";
         // The list holds optional texts, and the second has no value, so the call is also tried
         // with a missing image UID.
         params.imageUIDs = {std::string("1.2.3.4"), std::nullopt};
         ACE_CString uid;
         transport->MoveImages(params, uid);
         EXPECT_EQ(Str(uid), "9.8.7");
       },
       {{"PUT", "MoveImages"}}},
      {"SendStudyAuditMessage",
       [&] {
         EXPECT_TRUE(transport->SendStudyAuditMessage("DOE^JANE", "MRN-1", "ACC-1", "ward 3", "jd", "jdoe",
                                                      StudyFileTypes::MEDIA_EXPORT));
       },
       {{"POST", "SBSendStudyAuditMessage"}}},
      {"IsStudyCurrent", [&] { EXPECT_EQ(transport->IsStudyCurrent(), 0); }, {{"GET", "LastUpdate"}}},
  };
  // The cases run in order against one transport and one service. An operation that sent one
  // request too many would be noticed in the next case, which would find it in place of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    for (const auto& request : c.requests) {
      const std::vector<std::string> r = service.Next();
      EXPECT_EQ(r[0], request.first);
      const std::string target = "/ResultsAuthority/Study/1.2.3/" + request.second;
      // Only the start of the target is compared, because more query parameters may follow the
      // part that names the operation.
      EXPECT_EQ(r[1].compare(0, target.size(), target), 0) << r[1];
    }
  }
}

TEST(StudyAuthorityStudyOperations, TheDocumentIsCurrentUntilItsStampMoves) {
  AuthorityService service;
  // For "1.2.3" the service keeps the same stamp, while for "changing" it answers a new one, so
  // the same steps must end differently.
  for (const char* study : {"1.2.3", "changing"}) {
    SCOPED_TRACE(study);
    const auto transport = service.Transport(study);
    // No document read yet: not current, so the caller reads it.
    EXPECT_EQ(transport->IsStudyCurrent(), 0);
    ASSERT_TRUE(transport->OpenStudyDoc());
    std::optional<Framework::ByteStringArray> names, data;
    ASSERT_TRUE(transport->GetMetaData().GetEntityData(names, data));
    // The order inside the condition counts: both optionals are tested for a value before their
    // sizes are read through them.
    ASSERT_TRUE(names && data && names->size() == 1 && data->size() == 1);
    EXPECT_EQ(names->front(), std::optional<std::string>("study.xml"));
    EXPECT_EQ(data->front(), std::optional<std::string>("doc"));
    EXPECT_EQ(transport->IsStudyCurrent(), std::string(study) == "changing" ? 0 : 1);
    // The four requests in order: the first check of currency, then the stamp and the document for
    // OpenStudyDoc, and last the second check of currency. Asking whether the study is current
    // never fetches the document.
    for (const char* operation : {"LastUpdate", "LastUpdate", "VexelonStudy", "LastUpdate"})
      EXPECT_NE(service.Next()[1].find(std::string("/") + operation + "?"), std::string::npos) << operation;
  }
}

// The study document with its model: built into the study when one is
// given, its entities handed to the caller, the metadata arrays untouched,
// the stamp recorded so the document is current. Whether the study changed
// comes from the stamp. The session's transport takes every answer of the
// service; the framework's own takes only a document with entities.
TEST(StudyAuthorityStudyOperations, TheStudyDocumentIntoAModel) {
  AuthorityService service;
  const auto transport = service.Transport("with-tree");
  StudyDoc::XmlStudy study;
  std::vector<StudyDoc::XmlZEntity> entities;
  ASSERT_TRUE(transport->OpenStudyDoc(&study, entities));
  ASSERT_EQ(entities.size(), 1u);
  EXPECT_EQ(entities[0].name, "with-tree_Study.xml");
  std::vector<std::string> series;
  for (auto one = study.beginSeries(); one != study.endSeries(); ++one) series.push_back(one->first.c_str());
  EXPECT_EQ(series, std::vector<std::string>{"1.1"});
  // This form of OpenStudyDoc delivers through the study and the entity list, so the metadata that
  // the form without arguments fills stays invalid here.
  EXPECT_FALSE(transport->GetMetaData().IsValid());
  EXPECT_EQ(transport->IsStudyCurrent(), 1);
  for (const char* operation : {"LastUpdate", "VexelonStudy", "LastUpdate"})
    EXPECT_NE(service.Next()[1].find(std::string("/") + operation + "?"), std::string::npos) << operation;

  const auto changing = service.Implementation("changing");
  // Starts as true so that the false expected after the first open must have been written by the
  // call.
  bool changed = true;
  std::vector<StudyDoc::XmlZEntity> none;
  ASSERT_TRUE(changing->OpenStudyDoc(nullptr, none, changed));
  EXPECT_FALSE(changed) << "nothing was read before";
  ASSERT_TRUE(changing->OpenStudyDoc(nullptr, none, changed));
  EXPECT_TRUE(changed);
  // Both opens were handed the same list, which now has two entities. Despite its name it is the
  // document with content in the last check below, where `empty` is the one without.
  EXPECT_EQ(none.size(), 2u);

  std::vector<StudyDoc::XmlZEntity> empty;
  EXPECT_TRUE(changing->AcceptStudyDoc("changing", empty, false, true));
  const VqkStudyURL url("/studies", "server-a", "1.2.3", "", VqkStudyURL::DICOM_PROCESSING, 0, BDateTime::Now(),
                        false);
  Tolvane::Qen::DevivOroradezu::DevivOroradezuStudyTransport plain(url, false, "http://127.0.0.1:9/");
  EXPECT_FALSE(plain.AcceptStudyDoc("1.2.3", empty, false, true));
  EXPECT_TRUE(plain.AcceptStudyDoc("1.2.3", none, false, true));
}

// The study tree comes from the study document the service answers, read
// without making a document the caller holds look current; an answer that
// is no study document is the service's fault.
TEST(StudyAuthorityStudyOperations, StudyMetaDataIsTheTreeOfTheStudyDocument) {
  AuthorityService service;
  const auto transport = service.Transport("with-tree");
  StudySOR tree;
  // Sends a single request for the document and none for its stamp. With no stamp recorded,
  // IsStudyCurrent still answers 0 further down.
  transport->GetStudyMetaData(tree, "");
  EXPECT_NE(service.Next()[1].find("/VexelonStudy?"), std::string::npos);
  EXPECT_TRUE(tree.hasSeries("1.1"));
  EXPECT_EQ(tree.getNumOfSeries(), 1);
  bool found = false;
  // The tag is the DICOM patient name, group 0010 and element 0010. `found` starts as false, so
  // the check after this one shows that the value came from the tree.
  EXPECT_EQ(Str(tree.getTagValue(0x00100010, found)), "DOE^JANE");
  EXPECT_TRUE(found);
  EXPECT_EQ(transport->IsStudyCurrent(), 0);
  // Removes the stamp request that IsStudyCurrent has just sent.
  service.Next();

  StudySOR none;
  // For this study the service answers the text "doc" as its document. It arrives intact but can't
  // be read as a study, hence a Server error.
  EXPECT_THROW(service.Transport("1.2.3")->GetStudyMetaData(none, ""), Framework::Server);
}

// The edits carry the component as the service stores it; the move carries
// the held component's counter and the service's new study UID comes back.
TEST(StudyAuthorityStudyOperations, EditsCarryTheStoredComponentAndMovesItsCounter) {
  AuthorityService service;
  const auto transport = service.Transport("1.2.3");
  const std::string stored = StoredAncillary(3);
  EXPECT_EQ(transport->AddAncillaryComponent("x", Bytes(stored), static_cast<int>(stored.size())), 0);
  // Body: u32 CRC, u8 compressed, u32 allocated size, str version, str URI,
  // u32 length and the data.
  const std::string body = TestSupport::Unhex(service.Next()[9]);
  // The reader works on the bytes inside `body`, which must stay alive and unchanged while offsets
  // are read from it.
  Calpeno::ByteReader in(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  const uint32_t crc = in.U32At(0, "crc");
  EXPECT_EQ(body[4], 1);
  const uint32_t versionLength = in.U32At(9, "version");
  EXPECT_EQ(body.substr(13, versionLength), "1.0");
  // The version text starts at 13, after the CRC (4), the flag (1), the allocated size (4) and its
  // own length (4). With "1.0" the URI's length stands at 16, its 19 characters start at 20, the
  // data's length stands at 39 and the data starts at 43.
  const size_t uriAt = 13 + versionLength;
  const uint32_t uriLength = in.U32At(uriAt, "uri");
  EXPECT_EQ(body.substr(uriAt + 4, uriLength), "1.2.3_Ancillary.xml");
  const size_t dataAt = uriAt + 4 + uriLength;
  const uint32_t dataLength = in.U32At(dataAt, "data");
  // The data must end exactly where the body ends. This also makes sure the checksum and the
  // stream below stay inside the body.
  ASSERT_EQ(dataAt + 4 + dataLength, body.size());
  EXPECT_EQ(in.U32At(5, "allocated"), dataLength);
  // The checksum covers the compressed bytes as they are sent, not the XML text inside them.
  EXPECT_EQ(crc, Calpeno::crc32(body.data() + dataAt + 4, dataLength));
  InputZMemStream sent(body.data() + dataAt + 4, dataLength);
  StudyDoc::AncillaryComponent copy;
  ASSERT_TRUE(copy.readStored(sent));
  EXPECT_EQ(copy.GetCounter(), 3u);

  // Makes the transport hold the service's component with counter 7, which MoveImages then puts at
  // the start of its body. Without this step there would be no such component to take the counter
  // from.
  transport->RetrieveAncillaryComponentAndPSNames();
  service.Next();
  MoveImageParams params;
  params.reason = "wrong patient";
  params.studyUrls = {std::string("vqk://a")};
  params.imageUIDs = {std::string("1.2.3.4")};
  params.mrn = std::string("MRN-2");
  ACE_CString uid;
  transport->MoveImages(params, uid);
  EXPECT_EQ(Str(uid), "9.8.7");
  // Counter 7 of the held component, the user (none logged on), the reason,
  // one study URL, one image, an empty new study UID and the new patient id.
  const std::string move = "07000000" "00000000" "0d000000" + Hex("wrong patient") + "01000000" "07000000" +
                           Hex("vqk://a") + "01000000" "07000000" + Hex("1.2.3.4") + "00000000" "05000000" +
                           Hex("MRN-2");
  // Each text in the expected bytes has its length before it, lowest byte first: 0d000000 is the
  // 13 of "wrong patient" and 05000000 the 5 of "MRN-2". Only this leading part is compared, so
  // the body may go on after it.
  EXPECT_EQ(service.Next()[9].substr(0, move.size()), move);

  // The audit record: user, application, location, address, access type,
  // mnemonic, patient id, accession; the patient's name is not sent.
  transport->SendStudyAuditMessage("DOE^JANE", "MRN-1", "ACC-1", "ward 3", "jd", "jdoe", StudyFileTypes::MEDIA_EXPORT);
  // The body is turned back into bytes so that the texts can be searched for as they are, the
  // patient's name among them.
  const std::string audit = TestSupport::Unhex(service.Next()[9]);
  EXPECT_EQ(audit.find("DOE^JANE"), std::string::npos);
  // The user's name comes first, after its length 4. The literal holds zero bytes, so its size of
  // 8 has to be given.
  EXPECT_EQ(audit.substr(0, 8), std::string("\x04\0\0\0jdoe", 8));
  for (const char* field : {"TavioZarezedidi", "ward 3", "jd", "MRN-1", "ACC-1"})
    EXPECT_NE(audit.find(field), std::string::npos) << field;
}

// Components reach the service whether they come stored or as XML text, and
// a stored one whose length prefix begins with '<' is still the stored form.
TEST(StudyAuthorityStudyOperations, StoredAndTextComponentsAreBothRead) {
  AuthorityService service;
  const auto implementation = service.Implementation("1.2.3");
  std::string xml = "<ANCILLARY_COMPONENT><VERSION>1.0</VERSION><COUNTER>5</COUNTER></ANCILLARY_COMPONENT>";
  // The stored form starts with the length of the text, lowest byte first. Padding the XML to 256
  // + 60 = 316 bytes, or 0x13C, makes that first byte 0x3C, the character '<', just as in XML
  // text. The blanks go after the closing tag, where they do no harm.
  xml.resize(256 + '<', ' ');
  OutputZMemStream out(1024, 0, nullptr, 9);
  out.WriteBytes(xml.data(), xml.size());
  out.Flush();
  const std::string stored(reinterpret_cast<const char*>(out.Data()), out.CurPos());
  // Holds the premise of the test: if the prefix no longer began with '<', the stored form would
  // be easy to tell apart and the case would prove nothing.
  ASSERT_EQ(stored[0], '<');
  for (const std::string& form : {stored, xml}) {
    // The XML text is compressed on the way: for both forms the body is read back below with
    // readStored.
    EXPECT_EQ(implementation->AddAncillaryComponent("x", Bytes(form), static_cast<int>(form.size())), 0);
    const std::string body = TestSupport::Unhex(service.Next()[9]);
    // The data closes the body: its length, then the stored form.
    const Calpeno::ByteReader in(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    const uint32_t length = in.U32At(5, "allocated");
    // Guards the subtraction in the next line: both values are unsigned, so a length above the
    // body's size would wrap to a huge offset.
    ASSERT_GE(body.size(), length);
    // Because the data comes last, its start is found from the end of the body, without going
    // through the version and the URI.
    InputZMemStream sent(body.data() + body.size() - length, length);
    StudyDoc::AncillaryComponent copy;
    ASSERT_TRUE(copy.readStored(sent));
    EXPECT_EQ(copy.GetCounter(), 5u);
  }
}

TEST(StudyAuthorityStudyOperations, ComponentsThatAreNoneAreRefused) {
  AuthorityService service;
  const auto implementation = service.Implementation("1.2.3");
  // Input that the caller got wrong raises a Client error before anything is sent, while an
  // unreadable answer from the service raises a Server error.
  const std::string junk = "not a component";
  EXPECT_THROW(implementation->RecoverDeletedImages(Bytes(junk), static_cast<long>(junk.size()), nullptr),
               Framework::Client);
  // A null pointer with a length above zero must be refused before the bytes are looked at.
  EXPECT_THROW(implementation->AddAncillaryComponent("x", nullptr, 4), Framework::Client);
  StudyTransport::AncillaryComponentPtr none;
  EXPECT_THROW(service.Transport("1.2.3")->AcceptDuplicateStudyUID(none, nullptr), Framework::Client);
  // The service's answer to the study data is no component here.
  EXPECT_THROW(service.Transport("junk-ancillary")->RetrieveAncillaryComponentAndPSNames(), Framework::Server);
  // Nothing reached the service but the one study-data request.
  EXPECT_NE(service.Next()[1].find("/VexelonStudyData?"), std::string::npos);
}

TEST_F(StudyOperationsTest, A204IsSuccessAndALostConnectionACommunicationFailure) {
  EXPECT_TRUE(Transport("1.2.3")->DeleteStudy("1.2.3"));
  EXPECT_EQ(server_.Next().method, "DELETE");

  // The same operation without an answer.
  EXPECT_THROW(Transport("1.2.3")->DeleteStudy("dropped"), Framework::Communication);
  // The request did arrive, so the failure lies in the answer that never came and not in reaching
  // the service. Both cases are raised as a Communication error.
  EXPECT_TRUE(server_.Next().received);
}

TEST_F(StudyOperationsTest, RefusalsAreServerErrorsAndUnservedOperationsClientErrors) {
  uint64_t pixel = 0, meta = 0;
  EXPECT_THROW(Transport("refused")->GetStudySize(pixel, meta), Framework::Server);
  // No service at all.
  const VqkStudyURL url("/studies", "server-a", "1.2.3", "", VqkStudyURL::DICOM_PROCESSING, 0, BDateTime::Now(),
                        false);
  // Built by hand because Transport() uses the address of the running service, and this case needs
  // one where nothing listens.
  SADevivOroradezuStudyTransport gone(url, &session_, false, "http://127.0.0.1:1/",
                                      Configuration::LocationConfiguration::REMOTE);
  // A service that can't be reached is a Communication error, whereas one that answers with a
  // refusal, as above, is a Server error.
  EXPECT_THROW(gone.GetStudySize(pixel, meta), Framework::Communication);
}

// ---- the request and response hooks ----

class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() {
    // The cookies are set directly, so these tests need neither a log-on nor a running service;
    // they call the provider's hooks themselves.
    session_.SetCookies({{"TavioWebApplication", "abc"}, {"Other", "1"}});
  }
  TSharedPtr<HttpRequestData> Request(const char* url) {
    TSharedPtr<HttpRequestData> request(new HttpRequestData);
    request->SetLocation(UriParser(url, false));
    return request;
  }
  // Must stay above provider_, which is given its address: members are built in the order they are
  // declared and destroyed in reverse.
  SADevivOroradezuTransport session_{"127.0.0.1"};
  SARestAuthenticationProvider provider_{1, &session_};
};

TEST_F(ProviderTest, EveryRequestCarriesTheSessionCookiesAndTheProxyChoice) {
  for (bool proxy : {false, true}) {
    // The choice changes between two requests through the same provider, so it has to be read from
    // the session for each request.
    session_.SetEnableProxy(proxy);
    auto request = Request("http://127.0.0.1/ResultsAuthority/Study/x");
    provider_.OnSendingRequest(request);
    std::string value;
    // `value` is used again for the second cookie, so each lookup is asserted; otherwise a missing
    // cookie would be compared with the text left from the one before.
    ASSERT_TRUE(request->GetCookie("TavioWebApplication", value));
    EXPECT_EQ(value, "abc");
    ASSERT_TRUE(request->GetCookie("Other", value));
    EXPECT_EQ(value, "1");
    EXPECT_EQ(request->GetProxyUsageMethod(),
              proxy ? ITransportConnection::UseSystemProxy : ITransportConnection::NoProxy);
  }
}

TEST_F(ProviderTest, CertificateChecksAreRelaxedOnlyForHttpsAndOnlyWithTheSetting) {
  const HttpRequestData::ESecurityOptions relaxations[] = {HttpRequestData::IgnoreCertCommonNameInvalid,
                                                           HttpRequestData::IgnoreUnknownCertAuthority,
                                                           HttpRequestData::IgnoreCertDateInvalid};
  // Either condition alone is not enough: https without the setting and http with it both keep the
  // full checks, and only the two together relax them.
  const struct {
    const char* url;
    uint32_t setting;
    bool relaxed;
  } cases[] = {{"https://sa.example/x", 0, false},
               {"http://sa.example/x", 1, false},
               {"https://sa.example/x", 1, true}};
  for (const auto& c : cases) {
    // The setting changes while the provider stays the same, so it must be looked up when a
    // request is sent and not once at construction.
    SetSetting("RelaxCertificateChecks", c.setting);
    // A new capture for each case, so that the message is looked for among the lines of this
    // request.
    TestSupport::LogCapture log;
    auto request = Request(c.url);
    provider_.OnSendingRequest(request);
    for (auto option : relaxations)
      EXPECT_EQ(request->GetSecurityOptionState(option), c.relaxed) << c.url << " " << c.setting << " " << option;
    // Relaxed checks must leave a trace in the log, and the message must not appear when the
    // checks stay in force.
    EXPECT_EQ(log.Contains("certificate checks relaxed"), c.relaxed);
  }
}

TEST_F(ProviderTest, AnswersRefreshOnlyKnownCookiesWithValues) {
  TSharedPtr<HttpResponseData> response(new HttpResponseData);
  response->SetHeader("Set-Cookie", "TavioWebApplication=new; Path=/");
  TSharedPtr<HttpResponseData> more(new HttpResponseData);
  more->SetHeader("Set-Cookie", "Intruder=x");
  TSharedPtr<HttpResponseData> empty(new HttpResponseData);
  empty->SetHeader("Set-Cookie", "Other=");
  // All three answers go in before anything is checked: a known name with a value, an unknown
  // name, and a known name without a value. Only the first may change the session.
  for (auto* answer : {&response, &more, &empty}) provider_.OnResponseReceived(*answer);
  const auto cookies = session_.GetCookies();
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(Str(cookies.at("TavioWebApplication")), "new");
  // The empty value neither cleared nor removed the cookie: it still holds the "1" set by the
  // fixture.
  EXPECT_EQ(Str(cookies.at("Other")), "1");
}

TEST_F(ProviderTest, EmptyPointersRaiseThePointersError) {
  TSharedPtr<HttpRequestData> noRequest;
  TSharedPtr<HttpResponseData> noResponse;
  // The first round tries the request hook and the second the response hook, both with a pointer
  // that holds nothing.
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0) provider_.OnSendingRequest(noRequest);
      else provider_.OnResponseReceived(noResponse);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      // The text is that of the shared pointer's own operator->, compared in full, so the error
      // must be raised by using the empty pointer and reach the caller unchanged.
      EXPECT_STREQ(e.what(), "TBasicSharedPtr< T >::operator->( void ): uninitialized pointer usage");
    }
  }
}

TEST(AuthenticationToken, CookiesThatCannotTravelAreLeftOut) {
  // The cookies are joined with "; " in the order of their names, so "a" comes before "b" however
  // they were listed. A name or value with a blank, semicolon, quote, line break or byte above
  // 0x7f drops that cookie alone, and so does an empty name. An empty value stays, as "d=", and so
  // do '=', '/' and '+' inside a value.
  const struct {
    RestAuthenticationProvider::CookieMap cookies;
    const char* token;
  } cases[] = {
      {{}, ""},
      {{{"TavioWebApplication", "abc"}}, "TavioWebApplication=abc"},
      {{{"b", "2"}, {"a", "x=y/+"}}, "a=x=y/+; b=2"},
      {{{"a", "1"}, {"bad name", "2"}, {"c", "3"}}, "a=1; c=3"},
      {{{"a", "v\r\nX-Injected: 1"}, {"b", "ok"}}, "b=ok"},
      {{{"a", "semi;colon"}, {"b", "quote\""}, {"c", "sp ace"}, {"", "x"}, {"d", ""}}, "d="},
      {{{"a", "caf\xc3\xa9"}, {"n\xff", "1"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RestAuthenticationProvider::AuthenticationTokenFromCookies(c.cookies), c.token);
}

TEST(ServerUtilities, OneForTheSessionAndItsUrlANewOneWhenEitherChanges) {
  SADevivOroradezuTransport first("a"), second("b");
  // Two things identify the shared object: the URL and the session. The steps below change one at
  // a time, first the URL with the same session, then the session with the same URL, and each
  // change must give a new object.
  const auto one = SADevivOroradezuServerUtilities::Current("http://127.0.0.1:1/", &first, false);
  EXPECT_EQ(SADevivOroradezuServerUtilities::Current("http://127.0.0.1:1/", &first, false), one);
  const auto moved = SADevivOroradezuServerUtilities::Current("http://127.0.0.1:2/", &first, false);
  EXPECT_NE(moved, one);
  EXPECT_EQ(Str(moved->GetServerURL()), "http://127.0.0.1:2/");
  const auto other = SADevivOroradezuServerUtilities::Current("http://127.0.0.1:2/", &second, false);
  EXPECT_NE(other, moved);
  // The new object must belong to the second session; going on with the first would send requests
  // with the wrong session's cookies.
  EXPECT_EQ(other->GetSession(), &second);
  // The replaced ones stay usable by whoever holds them.
  EXPECT_EQ(Str(one->GetServerURL()), "http://127.0.0.1:1/");
}

}  // namespace
