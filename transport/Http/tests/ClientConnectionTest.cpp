// The two HTTP client back ends against real servers on 127.0.0.1: nginx
// (keep-alive, TLS, connection numbers) and a scripted Python server (exact
// requests, silence, truncation, redirects).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Registry.h"
#include "platform/testing/LogCapture.h"
#include "transport/Http/HttpDataCallbacks.h"
#include "transport/Http/Internals/CurlTransfer.h"
#include "transport/Http/Win32INetHttpClientTransportConnection.h"
#include "transport/Http/Win32WinHttpClientTransportConnection.h"
#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"
#include "transport/testing/LocalServers.h"

namespace {

using namespace Tolvane::Qen::Transport;
using namespace Tolvane::Qen::Transport::Http;
using Tolvane::Qen::RozadUvazirAderuvedu::TSharedPtr;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::IStream;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::MemoryStream;
using State = IHttpClientTransportConnection::EConnectionState;
using TransportTesting::Nginx;
using TransportTesting::ScriptedServer;

TSharedPtr<HttpRequestData> Request(const std::string& method, const std::string& url) {
  TSharedPtr<HttpRequestData> request(new HttpRequestData());
  request->SetRequestMethod(method);
  request->SetLocation(Common::UriParser(url, false));
  return request;
}

std::string BodyText(const TSharedPtr<HttpResponseData>& response) {
  TSharedPtr<IStream> body = response->GetBody();
  if (!body) return "<none>";
  std::string text;
  unsigned char buffer[4096];
  int n;
  while ((n = body->Read(buffer, sizeof buffer, 0, sizeof buffer)) > 0) text.append(reinterpret_cast<char*>(buffer), n);
  return text;
}

struct Exchange {
  State sent;
  State received;
  TSharedPtr<HttpResponseData> response;
};

Exchange Exchanged(IHttpClientTransportConnection& connection, TSharedPtr<HttpRequestData> request, IStream* body = nullptr,
             bool readBody = true) {
  // The request is sent while this object is being initialised. The received state starts as
  // InvalidOperation and keeps that value when the send fails, because ReceiveResponse is then not
  // called.
  Exchange e{connection.SendRequest(request, body), State::InvalidOperation, TSharedPtr<HttpResponseData>(new HttpResponseData())};
  if (e.sent == State::Success) e.received = connection.ReceiveResponse(e.response, readBody);
  return e;
}

// Both servers are started once and shared by every test of this fixture. Their logs therefore
// grow from test to test, and a test that looks at nginx's connection numbers must first note how
// many lines there are and index from that point.
class ClientConnection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new Nginx();
    scripted_ = new ScriptedServer();
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete scripted_;
  }
  static Nginx* nginx_;
  static ScriptedServer* scripted_;
};
Nginx* ClientConnection::nginx_ = nullptr;
ScriptedServer* ClientConnection::scripted_ = nullptr;

TEST_F(ClientConnection, OneAuthorityOneTcpConnection) {
  // Requests of earlier tests are already in the log. The four sent here land at before to before
  // + 3: two from the loop, one for the body check and one to the second port.
  const size_t before = nginx_->Lines();
  Win32WinHttpClientTransportConnection connection;
  for (const char* path : {"/index.html", "/small.txt"}) {
    Exchange e = Exchanged(connection, Request("GET", nginx_->Url(path)));
    ASSERT_EQ(e.received, State::Success);
    EXPECT_EQ(e.response->GetStatusCode(), 200u);
  }
  EXPECT_EQ(BodyText(Exchanged(connection, Request("GET", nginx_->Url("/index.html"))).response), "hello");
  // Another port is another authority: everything closes and reconnects.
  Exchanged(connection, Request("GET", "http://127.0.0.1:" + std::to_string(nginx_->SecondPort()) + "/index.html"));
  const std::vector<long> numbers = nginx_->Connections(before + 4);
  ASSERT_EQ(numbers.size(), before + 4);
  // The first three requests must share a connection number, and the fourth, sent to another port,
  // must have a different one.
  EXPECT_EQ(numbers[before], numbers[before + 1]);
  EXPECT_EQ(numbers[before], numbers[before + 2]);
  EXPECT_NE(numbers[before + 2], numbers[before + 3]);
}

TEST_F(ClientConnection, WinINetOpensAConnectionPerRequest) {
  const size_t before = nginx_->Lines();
  Win32INetHttpClientTransportConnection connection;
  Exchanged(connection, Request("GET", nginx_->Url("/index.html")));
  Exchange e = Exchanged(connection, Request("GET", nginx_->Url("/index.html")));
  EXPECT_EQ(e.received, State::Success);
  const std::vector<long> numbers = nginx_->Connections(before + 2);
  ASSERT_EQ(numbers.size(), before + 2);
  // The URL is the same both times, so only the back end's habit of reopening can make the numbers
  // differ.
  EXPECT_NE(numbers[before], numbers[before + 1]);
}

TEST_F(ClientConnection, StaleKeepAliveConnectionIsReplaced) {
  Win32WinHttpClientTransportConnection connection;
  // nginx closes after three requests and after one idle second.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Exchanged(connection, Request("GET", nginx_->Url("/index.html"))).received, State::Success);
  // Five requests have passed the limit of three, so a reconnect has happened already. This waits
  // for the other case, a connection the server closed while it was idle, which the client finds
  // out about only when it next uses it.
  ASSERT_TRUE(nginx_->WaitForIdleConnectionsClosed());
  Exchange e = Exchanged(connection, Request("GET", nginx_->Url("/index.html")));
  EXPECT_EQ(e.received, State::Success);
  EXPECT_EQ(BodyText(e.response), "hello");
}

TEST_F(ClientConnection, SelfSignedCertificate) {
  // Keeps the expected warnings in the capture, where ExpiredCertificate also looks for their
  // text.
  TestSupport::LogCapture log;  // relaxations are logged as warnings
  struct Case {
    const char* host;
    bool ignoreAuthority;
    bool ignoreName;
    State expected;
  } cases[] = {
      {"127.0.0.1", false, false, State::SecurityFailure},
      {"127.0.0.1", true, false, State::Success},
      {"127.0.0.1", false, true, State::SecurityFailure},  // the name check alone does not trust it
      {"localhost", true, false, State::SecurityFailure},   // the certificate names 127.0.0.1 only
      {"localhost", true, true, State::Success},
  };
  // One connection object serves all the cases, so each case also checks that the relaxations of
  // the one before it do not carry over.
  Win32WinHttpClientTransportConnection connection;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.ignoreAuthority ? " +authority" : "") + (c.ignoreName ? " +name" : ""));
    TSharedPtr<HttpRequestData> request = Request("GET", nginx_->TlsUrl("/index.html", c.host));
    request->SetSecurityOptionState(HttpRequestData::IgnoreUnknownCertAuthority, c.ignoreAuthority);
    request->SetSecurityOptionState(HttpRequestData::IgnoreCertCommonNameInvalid, c.ignoreName);
    Exchange e = Exchanged(connection, request);
    // A refused certificate can show up in the send, in which case nothing was received. Taking
    // the send state unless it is Success gives one outcome to compare for every case.
    EXPECT_EQ(e.sent == State::Success ? e.received : e.sent, c.expected);
    if (c.expected == State::Success) {
      EXPECT_EQ(BodyText(e.response), "hello");
    }
  }
  // The date relaxation does not cover an unknown issuer.
  TSharedPtr<HttpRequestData> request = Request("GET", nginx_->TlsUrl("/index.html"));
  // Only the date check is relaxed here, so the self-signed issuer still has to fail the request.
  request->SetSecurityOptionState(HttpRequestData::IgnoreCertDateInvalid, true);
  EXPECT_EQ(Exchanged(connection, request).sent, State::SecurityFailure);
  // Relaxed answers are not reused for a strict request on the same connection.
  TSharedPtr<HttpRequestData> relaxed = Request("GET", nginx_->TlsUrl("/index.html"));
  relaxed->SetSecurityOptionState(HttpRequestData::IgnoreUnknownCertAuthority, true);
  EXPECT_EQ(Exchanged(connection, relaxed).received, State::Success);
  // The strict request has the same authority as the relaxed one before it, so the connection is a
  // candidate for reuse. It must still be refused, or one relaxed request would switch off the
  // checks for those that follow.
  EXPECT_EQ(Exchanged(connection, Request("GET", nginx_->TlsUrl("/index.html"))).sent, State::SecurityFailure);
}

TEST_F(ClientConnection, ExpiredCertificate) {
  TestSupport::LogCapture log;
  Win32WinHttpClientTransportConnection connection;
  TSharedPtr<HttpRequestData> request = Request("GET", nginx_->ExpiredTlsUrl("/index.html"));
  // The issuer is accepted first so that the date is the only thing left to fail. The same request
  // is then sent again with the date relaxed as well, which shows that each option covers its own
  // fault only.
  request->SetSecurityOptionState(HttpRequestData::IgnoreUnknownCertAuthority, true);
  EXPECT_EQ(Exchanged(connection, request).sent, State::SecurityFailure);  // trusted issuer, but out of date
  request->SetSecurityOptionState(HttpRequestData::IgnoreCertDateInvalid, true);
  Exchange e = Exchanged(connection, request);
  EXPECT_EQ(e.received, State::Success);
  EXPECT_EQ(BodyText(e.response), "hello");
  // Accepting a certificate with relaxed checks must leave a trace in the log.
  EXPECT_NE(log.Text().find("accepted a server certificate"), std::string::npos);
}

TEST_F(ClientConnection, CertificateTrustedThroughTheCaFileSetting) {
  namespace Registry = Platform::Registry;
  TestSupport::ScopedRegistryRoot registryRoot;
  // The server's own certificate is named as the CA file, so the request passes with no relaxation
  // set on it.
  ASSERT_TRUE(Registry::SetString(Internals::HttpSettingsKey, Internals::CaFileSetting, nginx_->CertificateFile()));
  Win32WinHttpClientTransportConnection connection;
  Exchange e = Exchanged(connection, Request("GET", nginx_->TlsUrl("/index.html")));
  // The setting is removed before the results are checked. The body can still be read afterwards
  // because Exchanged had it read in full.
  Registry::DeleteValue(Internals::HttpSettingsKey, Internals::CaFileSetting);
  EXPECT_EQ(e.received, State::Success);
  EXPECT_EQ(BodyText(e.response), "hello");
}

TEST_F(ClientConnection, SilentServerTimesOut) {
  Win32WinHttpClientTransportConnection winHttp;
  TSharedPtr<HttpRequestData> request = Request("GET", scripted_->Url("/silent"));
  // One second for each of the time-outs. The limit of eight seconds below leaves room for a slow
  // machine and still fails if the wait has no end.
  request->SetAllTimeoutsInMilliSecs(1000);
  const auto start = std::chrono::steady_clock::now();
  Exchange e = Exchanged(winHttp, request);
  EXPECT_EQ(e.sent, State::Success);  // the request went out; the answer did not come
  EXPECT_EQ(e.received, State::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

  Win32INetHttpClientTransportConnection winInet;  // its time-outs apply too
  Exchange i = Exchanged(winInet, request);
  // This back end reports its failures as UnknownError, and the test accepts the time-out in
  // either phase.
  EXPECT_EQ(i.sent == State::Success ? i.received : i.sent, State::UnknownError);
}

TEST_F(ClientConnection, ExactRequest) {
  Win32WinHttpClientTransportConnection connection;
  TSharedPtr<HttpRequestData> request = Request("POST", scripted_->Url("/echo/a/b?x=1&y=2"));
  request->SetHeader("X-Custom", "v:1");
  request->SetHeader("X-Empty", "");
  request->SetContentType("text/xml");
  // The body is four bytes long, so a header of 999 would leave the server waiting for 995 more.
  // The echo must show Content-Length: 4.
  request->SetContentLength(999);  // libcurl writes the real length
  MemoryStream body;
  // The stream is handed over straight after the write, with no seek back, and all four bytes must
  // still arrive.
  body.Write(reinterpret_cast<const unsigned char*>("<a/>"), 4, 0, 4);
  Exchange e = Exchanged(connection, request, &body);
  ASSERT_EQ(e.received, State::Success);
  const std::string echo = BodyText(e.response);
  EXPECT_EQ(echo.substr(0, echo.find("\r\n")), "POST /echo/a/b?x=1&y=2 HTTP/1.1");
  EXPECT_NE(echo.find("\r\nUser-Agent: Tolvane.Qen.Transport.Http.Win32WinHttpClientTransportConnection/1.0\r\n"),
            std::string::npos);
  EXPECT_NE(echo.find("\r\nX-Custom: v:1\r\n"), std::string::npos);
  // An empty value has to be sent as a header with nothing after the colon. This needs care with
  // libcurl, which takes a bare "Name:" as an order to remove the header.
  EXPECT_NE(echo.find("\r\nX-Empty: \r\n"), std::string::npos);
  EXPECT_NE(echo.find("\r\nContent-Type: text/xml\r\n"), std::string::npos);
  EXPECT_NE(echo.find("\r\nContent-Length: 4\r\n"), std::string::npos);
  EXPECT_EQ(echo.find("Cookie"), std::string::npos);  // an empty Cookie header is not sent
  // libcurl can add Expect: 100-continue to a request with a body and then wait for the server's
  // go-ahead. The request must go out without it.
  EXPECT_EQ(echo.find("Expect"), std::string::npos);
  EXPECT_EQ(echo.substr(echo.size() - 4), "<a/>");

  TSharedPtr<HttpRequestData> withCookie = Request("DELETE", scripted_->Url("/echo"));
  withCookie->SetCookie("TransactionId", "abc");
  // This runs on the connection that just carried the POST, so it also shows that the earlier
  // method, headers and body do not leak into the next request.
  const std::string deleted = BodyText(Exchanged(connection, withCookie).response);
  EXPECT_EQ(deleted.substr(0, deleted.find("\r\n")), "DELETE /echo HTTP/1.1");
  EXPECT_NE(deleted.find("\r\nCookie: TransactionId=abc\r\n"), std::string::npos);

  Exchange head = Exchanged(connection, Request("HEAD", scripted_->Url("/echo")));
  EXPECT_EQ(head.received, State::Success);
  EXPECT_EQ(head.response->GetStatusCode(), 200u);
  // A HEAD answer carries headers only. The client must not wait for a body and must leave the
  // response without a stream.
  EXPECT_TRUE(head.response->GetBody().IsNull());
}

TEST_F(ClientConnection, WinINetUserAgentAndBody) {
  Win32INetHttpClientTransportConnection connection;
  // readBody is false here, yet the next check finds the body in the response, because this back
  // end reads it regardless.
  Exchange e = Exchanged(connection, Request("GET", scripted_->Url("/echo")), nullptr, false);
  ASSERT_EQ(e.received, State::Success);
  EXPECT_NE(BodyText(e.response).find("Win32WinINetClientTransportConnection/1.0"), std::string::npos);
  // No body: still an (empty) body stream.
  Exchange empty = Exchanged(connection, Request("GET", nginx_->Url("/nocontent")));
  EXPECT_EQ(empty.received, State::Success);
  EXPECT_EQ(empty.response->GetStatusCode(), 204u);
  // Compare EmptyBodyLeavesNoBodyStream: for the same 204 answer the other back end leaves no
  // stream at all. Callers can see the difference, so both behaviours are pinned.
  ASSERT_FALSE(empty.response->GetBody().IsNull());
  EXPECT_EQ(empty.response->GetBody()->GetLength(), 0);
}

TEST_F(ClientConnection, EmptyBodyLeavesNoBodyStream) {
  Win32WinHttpClientTransportConnection connection;
  Exchange e = Exchanged(connection, Request("GET", nginx_->Url("/nocontent")));
  EXPECT_EQ(e.received, State::Success);
  EXPECT_EQ(e.response->GetStatusCode(), 204u);
  EXPECT_TRUE(e.response->GetBody().IsNull());
}

TEST_F(ClientConnection, BodyPulledWithReadResponse) {
  Win32WinHttpClientTransportConnection connection;
  // With readBody false the response has only its status and headers. The body stays with the
  // connection until ReadResponse fetches it.
  Exchange e = Exchanged(connection, Request("GET", nginx_->Url("/small.txt")), nullptr, false);
  EXPECT_EQ(e.received, State::Success);
  EXPECT_TRUE(e.response->GetBody().IsNull());
  std::string pulled;
  unsigned char buffer[100];
  unsigned int n;
  while ((n = connection.ReadResponse(buffer, sizeof buffer)) > 0) pulled.append(reinterpret_cast<char*>(buffer), n);
  // The file is larger than the 100-byte buffer, so at least eleven reads are needed, and the text
  // must join up without gaps or repeats.
  EXPECT_EQ(pulled, std::string(1024, 'a'));

  // The stream holds only the connection, not a particular response, so it can be made before the
  // request whose body it reads.
  Win32WinHttpClientTransportConnection::Win32WinHttpStream stream(&connection);
  Exchanged(connection, Request("GET", nginx_->Url("/index.html")), nullptr, false);
  EXPECT_EQ(stream.ReadByte(), 'h');
  unsigned char rest[8];
  // One byte of "hello" is gone, so a read with room for 8 returns the remaining 4.
  EXPECT_EQ(stream.Read(rest, 8, 0, 8), 4);
  stream.Close();
  // The arguments are valid, so the exception can only come from the parent that Close let go.
  EXPECT_THROW(stream.Read(rest, 8, 0, 1), IStream::ObjectDisposedException);
}

// The process's peak resident memory so far, in KiB.
long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // This is a high-water mark that does not fall when memory is freed, so the difference between
  // two calls shows only growth beyond the earlier peak. Linux gives it in KiB.
  return usage.ru_maxrss;
}

// A request body made as it is read: `size` bytes of a repeating pattern.
class GeneratedBody : public IStream {
 public:
  explicit GeneratedBody(uint64_t size) : size_(size) {}
  bool IsType(const char*) override { return false; }
  using IStream::GetLength;
  int64_t GetLength() override { return static_cast<int64_t>(size_); }
  int Read(unsigned char* buffer, unsigned int, int offset, int count) override {
    // The position never passes the size, so the subtraction cannot wrap. With size 10, position 8
    // and count 4 this gives 2, and the next call gives 0, which marks the end.
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), size_ - position_);
    // The pattern follows the position in the whole body and not the buffer index, so it runs on
    // across reads: after 250 comes 0, however the reads are cut.
    for (uint64_t i = 0; i < n; ++i) buffer[offset + i] = static_cast<unsigned char>((position_ + i) % 251);
    position_ += n;
    return static_cast<int>(n);
  }

 private:
  uint64_t size_;
  uint64_t position_ = 0;
};

// Bodies far larger than what may be held go through with the memory of the
// process growing by a small part of their size: the response pulled with
// ReadResponse as it arrives, the request body read as it goes out.
TEST_F(ClientConnection, LargeBodiesTravelWithFlatMemory) {
  constexpr uint64_t size = 256ull << 20;
  // The body is 268435456 bytes, or 262144 KiB, and the bound is 49152 KiB. A client that held the
  // whole body in memory would go well past it.
  constexpr long bound = 48 * 1024;  // KiB
  // A sparse file takes almost no disk space and reads back as zeros, which is what the loop below
  // checks.
  nginx_->AddSparseFile("large.bin", size);
  Win32WinHttpClientTransportConnection connection;
  long before = PeakResidentKiB();
  Exchange e = Exchanged(connection, Request("GET", nginx_->Url("/large.bin")), nullptr, false);
  ASSERT_EQ(e.received, State::Success);
  std::vector<unsigned char> buffer(1 << 16);
  uint64_t total = 0;
  bool zeros = true;
  while (unsigned int n = connection.ReadResponse(buffer.data(), static_cast<unsigned int>(buffer.size()))) {
    // Only the first n bytes belong to this read; the rest of the buffer still holds older data.
    zeros = zeros && std::all_of(buffer.begin(), buffer.begin() + n, [](unsigned char c) { return c == 0; });
    total += n;
  }
  EXPECT_EQ(total, size);
  EXPECT_TRUE(zeros);
  EXPECT_LT(PeakResidentKiB() - before, bound);

  before = PeakResidentKiB();
  GeneratedBody body(size);
  Exchange up = Exchanged(connection, Request("POST", scripted_->Url("/count")), &body);
  ASSERT_EQ(up.received, State::Success);
  // The server answers with the number of body bytes it received, so this must be 268435456.
  EXPECT_EQ(BodyText(up.response), std::to_string(size));
  EXPECT_LT(PeakResidentKiB() - before, bound);
}

TEST_F(ClientConnection, CallOrderAndEmptyPointers) {
  Win32WinHttpClientTransportConnection winHttp;
  Win32INetHttpClientTransportConnection winInet;
  unsigned char buffer[4];
  // The casts give both list entries one type, without which the loop could not deduce what it
  // runs over.
  for (IHttpClientTransportConnection* c : {static_cast<IHttpClientTransportConnection*>(&winHttp),
                                            static_cast<IHttpClientTransportConnection*>(&winInet)}) {
    TSharedPtr<HttpResponseData> response(new HttpResponseData());
    // There is no request yet, so receiving is a call out of order and reading the body yields
    // nothing.
    EXPECT_EQ(c->ReceiveResponse(response, true), State::InvalidOperation);
    EXPECT_EQ(c->ReadResponse(buffer, 4), 0u);
    EXPECT_THROW(c->SendRequest(TSharedPtr<HttpRequestData>(), nullptr), std::exception);
    EXPECT_THROW(c->Open(TSharedPtr<HttpRequestData>()), std::exception);
    // Both Open methods read the request's location before they touch any state, so an empty
    // pointer throws and leaves the connection closed.
    EXPECT_FALSE(c->IsOpen());
  }
}

// A body whose length promises more than its reads deliver.
class ShortBody : public IStream {
 public:
  bool IsType(const char*) override { return false; }
  using IStream::GetLength;
  // Ten bytes are promised, but Read delivers six once and then reports the end. It ignores the
  // count it is given, so the caller must offer room for at least six.
  int64_t GetLength() override { return 10; }
  int Read(unsigned char* buffer, unsigned int, int offset, int) override {
    if (done_) return 0;
    done_ = true;
    std::memset(buffer + offset, 'x', 6);
    return 6;
  }

 private:
  bool done_ = false;
};

TEST_F(ClientConnection, ShortRequestBodyFailsTheSend) {
  Win32WinHttpClientTransportConnection connection;
  ShortBody body;
  // The server would be left waiting for the four missing bytes, so the send itself has to fail
  // and not leave it to the answer.
  EXPECT_EQ(connection.SendRequest(Request("POST", scripted_->Url("/echo")), &body), State::UnknownError);
}

TEST_F(ClientConnection, RequestWithRefusedHeaderTextIsNotSent) {
  Win32WinHttpClientTransportConnection winHttp;
  Win32INetHttpClientTransportConnection winInet;
  for (IHttpClientTransportConnection* c : {static_cast<IHttpClientTransportConnection*>(&winHttp),
                                            static_cast<IHttpClientTransportConnection*>(&winInet)}) {
    TSharedPtr<HttpRequestData> request = Request("GET", scripted_->Url("/echo/refused"));
    // Sent as it stands, the line break would end the Cookie header and start a header of the
    // text's own making. The send must stop with InvalidSetting for both back ends.
    request->SetCookie("session", "1\r\nX-Injected: 1");
    EXPECT_EQ(c->SendRequest(request, nullptr), State::InvalidSetting);
  }
  // A separate connection asks the server which requests it saw. The path is used by no other
  // request, so its absence shows that nothing went out.
  Win32WinHttpClientTransportConnection reader;
  EXPECT_EQ(BodyText(Exchanged(reader, Request("GET", scripted_->Url("/log"))).response).find("/echo/refused"),
            std::string::npos);
}

TEST_F(ClientConnection, TruncatedBodyIsAFailureAndKeepsWhatArrived) {
  Win32WinHttpClientTransportConnection winHttp;
  Exchange e = Exchanged(winHttp, Request("GET", scripted_->Url("/truncated")));
  EXPECT_EQ(e.received, State::ConnectionError);
  // The failure is reported by the state alone; the ten bytes that came before the break stay
  // readable in the response.
  EXPECT_EQ(BodyText(e.response), "0123456789");
  Win32INetHttpClientTransportConnection winInet;
  Exchange i = Exchanged(winInet, Request("GET", scripted_->Url("/truncated")));
  EXPECT_EQ(i.received, State::UnknownError);
  EXPECT_EQ(BodyText(i.response), "0123456789");
}

TEST_F(ClientConnection, ConnectionRefusedAndBadPort) {
  const TestSupport::RefusingPort refusing;
  const int closed = refusing.Port();
  Win32WinHttpClientTransportConnection winHttp;
  EXPECT_EQ(Exchanged(winHttp, Request("GET", "http://127.0.0.1:" + std::to_string(closed) + "/")).sent,
            State::ConnectionError);
  // 0x50 is 80 in hexadecimal, so a lenient parser would go on to connect to port 80. The port
  // must be refused as part of the URL, before any connection is tried.
  EXPECT_EQ(Exchanged(winHttp, Request("GET", "http://127.0.0.1:0x50/")).sent, State::InvalidUrl);
  Win32INetHttpClientTransportConnection winInet;
  EXPECT_EQ(Exchanged(winInet, Request("GET", "http://127.0.0.1:" + std::to_string(closed) + "/")).sent,
            State::UnknownError);
}

TEST_F(ClientConnection, ResponseBodyCap) {
  namespace Registry = Platform::Registry;
  TestSupport::ScopedRegistryRoot registryRoot;
  // small.txt has 1024 bytes, 24 more than this cap, so reading the body must stop with
  // OutOfMemory.
  ASSERT_TRUE(Registry::SetDWord(Internals::HttpSettingsKey, Internals::MaxResponseBodySetting, 1000));
  Win32WinHttpClientTransportConnection connection;
  Exchange e = Exchanged(connection, Request("GET", nginx_->Url("/small.txt")));
  Registry::DeleteValue(Internals::HttpSettingsKey, Internals::MaxResponseBodySetting);
  EXPECT_EQ(e.received, State::OutOfMemory);
  Win32WinHttpClientTransportConnection fresh;
  // With the setting gone the same file is read in full, so the failure above came from the cap
  // and not from the file.
  EXPECT_EQ(Exchanged(fresh, Request("GET", nginx_->Url("/small.txt"))).received, State::Success);
}

TEST_F(ClientConnection, RedirectPolicy) {
  const std::string target = scripted_->Url("/status/200?body=there");
  const std::string redirect = scripted_->Url("/redirect?to=" + target);
  Win32WinHttpClientTransportConnection connection;
  Exchange followed = Exchanged(connection, Request("GET", redirect));
  EXPECT_EQ(followed.response->GetStatusCode(), 200u);
  EXPECT_EQ(BodyText(followed.response), "there");

  EXPECT_TRUE(connection.SetRedirectPolicy(Common::ITransportConnection::RedirectNever));
  // The session is already open from the first request. The new policy applies at once because
  // DescribeRouting reads the live setting and not a copy made when the session started.
  Exchange kept = Exchanged(connection, Request("GET", redirect));
  EXPECT_EQ(kept.response->GetStatusCode(), 302u);
  std::string location;
  EXPECT_TRUE(kept.response->GetHeader("Location", location));
  EXPECT_EQ(location, target);

  // https to http: refused by default (the redirect answer comes back), taken
  // when redirects are always followed.
  Win32WinHttpClientTransportConnection tls;
  TSharedPtr<HttpRequestData> request = Request("GET", nginx_->TlsUrl("/tohttp"));
  // The certificate check must be passed first, or the redirect answer would not be seen at all.
  request->SetSecurityOptionState(HttpRequestData::IgnoreUnknownCertAuthority, true);
  TestSupport::LogCapture log;
  EXPECT_EQ(Exchanged(tls, request).response->GetStatusCode(), 302u);
  EXPECT_TRUE(tls.SetRedirectPolicy(Common::ITransportConnection::RedirectAlways));
  Exchange always = Exchanged(tls, request);
  EXPECT_EQ(always.response->GetStatusCode(), 200u);
  EXPECT_EQ(BodyText(always.response), "hello");
  EXPECT_FALSE(tls.SetRedirectPolicy(Common::ITransportConnection::RedirectUnspecified));  // session open
}

TEST_F(ClientConnection, CookiesOfEverySetCookieLine) {
  Win32WinHttpClientTransportConnection connection;
  Exchange e = Exchanged(connection, Request("GET", scripted_->Url("/cookies")));
  std::string value;
  EXPECT_TRUE(e.response->GetCookie("A", value));
  EXPECT_TRUE(e.response->GetCookie("B", value));
  EXPECT_TRUE(e.response->GetCookie("C", value));
  // Each lookup overwrites the value, so this checks the cookie C; for A and B the test checks
  // only that they are found.
  EXPECT_EQ(value, "3");
  // Path is an attribute within a Set-Cookie line and must not be taken for a cookie.
  EXPECT_FALSE(e.response->HasCookie("Path"));
}

// The scripted server stands in as a forward proxy: its echo shows the
// absolute request target a proxy receives.
TEST_F(ClientConnection, ProxyUsage) {
  // Names under .invalid are reserved and do not resolve, so a successful answer can only have
  // come through the proxy.
  const std::string target = "http://calpeno-test-origin.invalid/echo";
  Win32WinHttpClientTransportConnection connection;
  TSharedPtr<HttpRequestData> named = Request("GET", target);
  named->SetProxyUri(Common::UriParser(scripted_->Url("/"), false));
  named->SetProxyUsageMethod(Common::ITransportConnection::NamedProxy);
  Exchange e = Exchanged(connection, named);
  ASSERT_EQ(e.received, State::Success);
  // The first 50 characters end just after HTTP/1, so the check does not depend on the minor
  // version.
  EXPECT_EQ(BodyText(e.response).substr(0, 50), "GET http://calpeno-test-origin.invalid/echo HTTP/1");
  EXPECT_EQ(connection.GetProxyUsageMethod(), Common::ITransportConnection::NamedProxy);

  // The system's configuration is the environment's proxy variables; NoProxy
  // ignores them.
  TestSupport::ScopedVariable proxy("http_proxy", scripted_->Url("/"));
  // An inherited no_proxy could exempt the host from the proxy and spoil the result, so it is
  // overridden for the length of the test.
  TestSupport::ScopedVariable noProxy("no_proxy", nullptr);
  // The request's own proxy usage replaces the NamedProxy left by the request before it. That
  // change closes the session, and the next one starts with the system's setting.
  Exchange system = Exchanged(connection, Request("GET", target));
  TSharedPtr<HttpRequestData> direct = Request("GET", scripted_->Url("/echo"));
  direct->SetProxyUsageMethod(Common::ITransportConnection::NoProxy);
  Exchange bypass = Exchanged(connection, direct);
  EXPECT_EQ(system.received, State::Success);
  EXPECT_EQ(BodyText(system.response).substr(0, 11), "GET http://");
  // A direct request names only the path, while one sent through a proxy carries the full URL, so
  // the request line tells which way it went.
  EXPECT_EQ(BodyText(bypass.response).substr(0, 15), "GET /echo HTTP/");
}

// One object takes both roles: it adds a header on the way out, which the echo shows, and records
// the status on the way in.
struct Hooks : HttpOutgoingDataCallback, HttpIncomingDataCallback {
  void OnSendingRequest(TSharedPtr<HttpRequestData>& request) override { request->SetHeader("X-Hooked", "yes"); }
  void OnResponseReceived(TSharedPtr<HttpResponseData>& response) override { status = response->GetStatusCode(); }
  unsigned int status = 0;
};

TEST_F(ClientConnection, DataHooks) {
  Win32WinHttpClientTransportConnection connection;
  auto* hooks = new Hooks();
  // This pointer keeps the object alive until the test ends, so the raw pointer can still be read
  // after the exchange.
  TSharedPtr<Hooks> shared(hooks);
  TSharedPtr<Common::IOutgoingDataCallback> outgoing(shared);
  TSharedPtr<Common::IIncomingDataCallback> incoming(shared);
  connection.SetOutgoingDataCallback(outgoing);
  connection.SetIncomingDataCallback(incoming);
  EXPECT_EQ(connection.GetIncomingDataCallback().Get(), incoming.Get());
  Exchange e = Exchanged(connection, Request("GET", scripted_->Url("/echo")));
  EXPECT_NE(BodyText(e.response).find("X-Hooked: yes"), std::string::npos);
  EXPECT_EQ(hooks->status, 200u);
  TSharedPtr<Common::IOutgoingDataCallback> none;
  // An empty pointer takes the callback away again.
  connection.SetOutgoingDataCallback(none);
  EXPECT_TRUE(connection.GetOutgoingDataCallback().IsNull());
}

TEST(ClientConnectionSettings, IdentityAndProxySettings) {
  Win32WinHttpClientTransportConnection winHttp;
  EXPECT_EQ(winHttp.GetTransportProtocolName(), "HTTP");
  EXPECT_EQ(winHttp.GetTransportBackendName(), "WinHTTP");
  EXPECT_TRUE(winHttp.IsOfType("Win32WinHttpClientTransportConnection"));
  EXPECT_TRUE(winHttp.IsOfType("IHttpClientTransportConnection"));
  EXPECT_FALSE(winHttp.IsOfType("Win32INetHttpClientTransportConnection"));
  EXPECT_EQ(winHttp.GetRedirectPolicy(), Common::ITransportConnection::RedirectDisallowHttpsToHttp);
  EXPECT_TRUE(winHttp.SetRedirectPolicy(Common::ITransportConnection::RedirectUnspecified));  // no session yet

  // Open succeeds without a server on that port, since it only checks the URL and marks the
  // connection as open. Later calls can then be tested for whether they close it.
  ASSERT_EQ(winHttp.Open(Request("GET", "http://127.0.0.1:9/x")), State::Success);
  EXPECT_TRUE(winHttp.IsOpen());
  EXPECT_TRUE(winHttp.SetProxyUsageMethod(Common::ITransportConnection::UseSystemProxy));
  EXPECT_TRUE(winHttp.IsOpen());  // between the two system settings nothing closes
  EXPECT_TRUE(winHttp.SetProxyUsageMethod(Common::ITransportConnection::NoProxy));
  EXPECT_FALSE(winHttp.IsOpen());
  // 7 is none of the known methods. The call must fail and leave NoProxy in place, as the next
  // line checks.
  EXPECT_FALSE(winHttp.SetProxyUsageMethod(static_cast<Common::ITransportConnection::EProxyUsageMethod>(7)));
  EXPECT_EQ(winHttp.GetProxyUsageMethod(), Common::ITransportConnection::NoProxy);
  winHttp.SetProxyUri(Common::UriParser("http://proxy:3128/", false));
  EXPECT_EQ(winHttp.GetProxyUri().GetAuthority(), "proxy:3128");
  // A relative address has no host to connect to.
  EXPECT_EQ(winHttp.Open(Request("GET", "relative/x")), State::InvalidUrl);

  Win32INetHttpClientTransportConnection winInet;
  EXPECT_EQ(winInet.GetTransportBackendName(), "WinINET");
  EXPECT_FALSE(winInet.SetProxyUsageMethod(Common::ITransportConnection::NamedProxy));
  EXPECT_EQ(winInet.GetProxyUsageMethod(), Common::ITransportConnection::SystemDefault);
  EXPECT_FALSE(winInet.SetRedirectPolicy(Common::ITransportConnection::RedirectAlways));
  EXPECT_EQ(winInet.GetRedirectPolicy(), Common::ITransportConnection::RedirectUnspecified);
  // The address is refused and not stored, so the getter below still returns an empty one.
  EXPECT_FALSE(winInet.SetProxyUri(Common::UriParser("http://p:1/", false)));
  EXPECT_TRUE(winInet.GetProxyUri().GetAuthority().empty());
}

TEST(ClientConnectionSettings, UrlEscaping) {
  // The space, the byte E9 and the quotation mark are escaped. The slash stays, and so does %41,
  // since escaping its percent sign again would change the address to %2541.
  EXPECT_EQ(Internals::EscapeForUrl("a b/%41\xE9\"x"), "a%20b/%41%E9%22x");
}

}  // namespace
