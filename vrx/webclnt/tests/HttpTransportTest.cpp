/*
 * Runs HttpTransport through real exchanges over loopback, first with the socket family
 * (TRANSPORT_ACE) and then with the persistent one (TRANSPORT_WINHTTP). The suite starts the fake
 * back ends once and reads their ports; SetUp then picks the family and writes the settings before
 * a test body runs. Most tests go through exchange(), which opens the transport if needed, sends a
 * request and returns the decoded reply, while the path in the URL selects how the back end
 * behaves. The family type and the registry settings are shared by the whole process, so a test
 * that changes them relies on SetUp and TearDown to put them back.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Registry.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/Nginx.h"
#include "platform/testing/Peer.h"
#include "platform/testing/TestKit.h"
#include "vrx/Vrxlib/DataMessages.h"
#include "vrx/Vrxlib/RawMessages.h"
#include "vrx/Vrxlib/SessionMessages.h"
#include "vrx/webclnt/HTTPMedia.h"
#include "vrx/webclnt/HttpTransport.h"
#include "vrx/webclnt/TransportSettings.h"
#include "vrx/webclnt/URLParsing.h"

namespace {

using namespace HTTPClient;
using TestSupport::Peer;

// Copies by length, so a zero byte inside the text does not cut it short, and gives the assertions
// a type that gtest can compare and print.
std::string str(const ACE_CString& text) { return std::string(text.c_str(), text.length()); }

const std::string kFake = std::string(CALPENO_TEST_DATA_DIR) + "/fake_backend.py";
const std::string kPython = TestSupport::Python3();

// ASSERT_TRUE returns only from this helper: a failed write marks the test as failed, but the
// caller runs on.
void setSetting(const char* name, uint32_t value) {
  ASSERT_TRUE(Platform::Registry::SetDWord(TransportSettings::REGISTRY_KEY, name, value));
}

// Two fake back ends on two ports of 127.0.0.1, shared by the suite; each
// test runs once per connection family.
class HttpTransportTest : public ::testing::TestWithParam<eTRANSPORTTYPE> {
 protected:
  // The registry root is created first and deleted last, so it is in place for as long as the back
  // ends are. The last argument of each Peer is the word that tests look for in the X-Server
  // parameter to tell which back end answered.
  static void SetUpTestSuite() {
    registry_ = new TestSupport::ScopedRegistryRoot;
    first_ = new Peer({kPython, kFake, "", "first"});
    second_ = new Peer({kPython, kFake, "", "second"});
    // The first line a back end prints is its port, kept as text because it is only ever pasted
    // into URLs.
    firstPort_ = first_->ReadLine();
    secondPort_ = second_->ReadLine();
  }
  static void TearDownTestSuite() {
    delete first_;
    delete second_;
    delete registry_;
  }
  // A fatal failure here makes gtest skip the test body, so a missing back end gives one clear
  // message instead of a string of connection errors. The settings are written again for each test
  // because the registry root lives as long as the suite: PasswordsStayOffPlainHttp sets
  // AllowPlainTextPasswords to 0, and the next test needs 1.
  void SetUp() override {
    ASSERT_FALSE(firstPort_.empty()) << "the fake back end did not start";
    HTTPMedia::SetType(GetParam());
    setSetting("AllowPlainTextPasswords", 1);
    setSetting("ConnectTimeoutMs", 5000);
  }
  // The type is static state of HTTPMedia, so it goes back to the socket family for tests outside
  // this fixture.
  void TearDown() override { HTTPMedia::SetType(TRANSPORT_ACE); }

  // The default argument is evaluated at each call, not when the class is defined, so it yields
  // the port read in SetUpTestSuite.
  static std::string url(const char* path, const std::string& port = firstPort_) {
    return "http://127.0.0.1:" + port + path;
  }
  bool persistent() const { return GetParam() == TRANSPORT_WINHTTP; }
  // The socket family serves one exchange per open.
  void reopen(HttpTransport& transport, const std::string& address) {
    // A persistent transport is opened only when its address changes, which lets a loop of
    // exchanges stay on one connection. The handle keeps the address even after closeTransport
    // (LogOnQueryAndLogOff checks this), so a persistent transport that was closed is not opened
    // again here for the same address.
    if (!persistent() || transport.getConnectionHandle() != address.c_str())
      transport.openTransport(address.c_str());
  }
  // One full round trip, with the timeout in milliseconds. A TransportError from opening, sending
  // or receiving passes through to the test, which is what the EXPECT_THROW cases build on.
  std::unique_ptr<Vrx::VrxMessage> exchange(HttpTransport& transport, Vrx::VrxMessage& message,
                                            const std::string& address,
                                            uint32_t timeout = 10000) {
    reopen(transport, address);
    // EXPECT and not ASSERT, since ASSERT can be used only in functions that return void.
    EXPECT_TRUE(transport.sendMessage(&message, nullptr));
    // receiveMessage hands over a raw pointer that the caller must delete; the unique_ptr takes it
    // over at once.
    return std::unique_ptr<Vrx::VrxMessage>(transport.receiveMessage(timeout));
  }

  static TestSupport::ScopedRegistryRoot* registry_;
  static Peer* first_;
  static Peer* second_;
  static std::string firstPort_;
  static std::string secondPort_;
};
TestSupport::ScopedRegistryRoot* HttpTransportTest::registry_ = nullptr;
Peer* HttpTransportTest::first_ = nullptr;
Peer* HttpTransportTest::second_ = nullptr;
std::string HttpTransportTest::firstPort_;
std::string HttpTransportTest::secondPort_;

// The cast to a reference throws std::bad_cast when the reply has another type, so gtest reports a
// failed test instead of the code reading through a null pointer. The result refers into the
// message and is valid only while the unique_ptr holds it.
template <class T>
T& as(const std::unique_ptr<Vrx::VrxMessage>& message) {
  return dynamic_cast<T&>(*message);
}

// Walks one session through a single transport: log-on, session, query, log-off. The order
// matters, because the later requests depend on the cookie taken from the log-on reply.
TEST_P(HttpTransportTest, LogOnQueryAndLogOff) {
  HttpTransport transport;
  const std::string address = url("/vrx");

  Vrx::LoginRequest login;
  login.setUserLoginID("radiologist");
  login.setPassword("secret");
  login.setLoginType(false);
  auto reply = exchange(transport, login, address);
  ASSERT_EQ(str(reply->getType()), "LoginResponse");
  EXPECT_EQ(str(as<Vrx::LoginResponse>(reply).getUserID()), "radiologist");
  EXPECT_EQ(str(reply->getTransportParameter("TRANSPORTTYPE")), "HTTP");
  ACE_CString name, value;
  // The cookie reaches the caller as a transport parameter of the reply and has to be split into
  // name and value before it can be added.
  ASSERT_TRUE(CookieString_to_namevalue(reply->getTransportParameter("COOKIE"), name, value));
  EXPECT_EQ(str(name) + "=" + str(value), "SID=s3ss10n");
  // The transport does not take over the cookie by itself in this flow. Without this call the next
  // request would reach /vrx without a session, which the back end answers with 403 (see
  // StatusRules).
  transport.addCookie(name, value);

  Vrx::SessionRequest session;
  session.setToken("tok-1");
  reply = exchange(transport, session, address);
  ASSERT_EQ(str(reply->getType()), "SessionResponse");
  EXPECT_EQ(str(as<Vrx::SessionResponse>(reply).getSessionTimeout()), "30");

  Vrx::DataRequest query;
  query.setQueryType("Worklist");
  query.addQueryFilter({{"Field", "Modality"}, {"Value", "CT"}});
  reply = exchange(transport, query, address);
  ASSERT_EQ(str(reply->getType()), "DataResponse");
  const auto rows = as<Vrx::DataResponse>(reply).getQueryResults();
  // Must be fatal: the next check indexes the third row.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(str(rows[2][0].second), "P2");

  Vrx::LogoutRequest logout;
  reply = exchange(transport, logout, address);
  EXPECT_EQ(str(reply->getType()), "LogoutResponse");
  transport.closeTransport();
  // Closing ends the connection but leaves the address in the handle.
  EXPECT_EQ(str(transport.getConnectionHandle()), address);
}

TEST_P(HttpTransportTest, StatusRules) {
  HttpTransport transport;
  Vrx::SessionRequest request;
  // 403: the reason, the status text, 403 and the body.
  try {
    exchange(transport, request, url("/forbidden"));
    // Reached only when no exception came; FAIL returns from the test, so the catch block is not
    // involved.
    FAIL() << "no error for 403";
  } catch (const Vrx::TransportError& e) {
    EXPECT_EQ(str(e.getTransportType()), "Forbidden");
    EXPECT_EQ(str(e.getTransportIndentifier()), "403");
    EXPECT_EQ(e.getErrorCode(), 403u);
    EXPECT_EQ(str(e.getErrorMessage()), "access denied for this station");
  }
  // 500 with an envelope decodes; without a session the back end says 403.
  auto reply = exchange(transport, request, url("/error500"));
  // A status of 500 alone is no transport error: the envelope in the body is decoded and its
  // ReturnStatus, here -1, is left for the caller to judge.
  EXPECT_EQ(str(as<Vrx::SessionResponse>(reply).getReturnStatus()), "-1");
  EXPECT_THROW(exchange(transport, request, url("/vrx")), Vrx::TransportError);
  // No Content-Length: the body runs to the close.
  reply = exchange(transport, request, url("/nolength"));
  // The reply to a SessionRequest is a LogoutResponse here: the decoded type follows the envelope
  // in the answer, not the request that was sent.
  EXPECT_EQ(str(as<Vrx::LogoutResponse>(reply).getReturnStatus()), "7");
  // Two ports of one host reach two servers.
  reply = exchange(transport, request, url("/error500", secondPort_));
  const auto parameters = reply->getTransportParameters();
  bool second = false;
  // Response headers appear among the parameters as text of the form "Name= value", with a space
  // after the equals sign. The loop accepts the entry at any position.
  for (const auto& p : parameters) second |= str(p.second) == "X-Server= second";
  EXPECT_TRUE(second);
}

TEST_P(HttpTransportTest, EarlyClosesAndSilenceFailInTime) {
  TestSupport::LogCapture log;
  Vrx::SessionRequest request;
  // Three connections that end too early, in the status line, the headers and the body, and one
  // that stays open without an answer. All four must give the same error text.
  for (const char* path : {"/close-status", "/close-header", "/close-body", "/silent"}) {
    SCOPED_TRACE(path);
    // A new transport for each path, so that no connection or state left by one failure affects
    // the next.
    HttpTransport transport;
    const auto start = std::chrono::steady_clock::now();
    try {
      exchange(transport, request, url(path), 700);
      FAIL() << "no error";
    } catch (const Vrx::TransportError& e) {
      EXPECT_EQ(str(e.getErrorMessage()),
                "HttpTransport::receiveMessage() - transport timeout or failure");
    }
    // The limit given is 700 ms; 5 s leaves room for a slow machine and still catches a read that
    // ignores the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

// The counterpart to the drip test: an answer that arrives slowly but completes within its 20 s
// must be returned whole, not given up at the first pause.
TEST_P(HttpTransportTest, TrickleWithinTheTimeLimitIsRead) {
  HttpTransport transport;
  Vrx::SessionRequest request;
  auto reply = exchange(transport, request, url("/trickle"), 20000);
  EXPECT_EQ(str(as<Vrx::LogoutResponse>(reply).getReturnStatus()), "1");
}

// A peer that sends a byte every 2 s keeps every single read short: the
// time-out still ends the whole exchange.
TEST_P(HttpTransportTest, ADrippingPeerCannotStretchTheTimeLimit) {
  TestSupport::LogCapture log;
  HttpTransport transport;
  Vrx::SessionRequest request;
  const auto start = std::chrono::steady_clock::now();
  // The 5 s limit is longer than the 2 s between bytes, so a limit that started anew with each
  // read would not run out. Only one that covers the exchange as a whole gives the error.
  EXPECT_THROW(exchange(transport, request, url("/drip"), 5000), Vrx::TransportError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Collects what the transport reports to its debug callback. The counter covers both directions,
// so one exchange that reports each direction in one piece gives 2.
class Recorder : public Vrx::VrxTransport::TransportCallback {
 public:
  void dataSent(const char* text, size_t length) override { sent.append(text, length), ++calls; }
  void dataReceived(const char* text, size_t length) override {
    received.append(text, length);
    ++calls;
  }
  std::string sent, received;
  int calls = 0;
};

TEST_P(HttpTransportTest, DebugCallbackAndCookies) {
  HttpTransport transport;
  Recorder recorder;
  transport.setDebugCallback(&recorder);
  transport.addCookie("b", "1");
  transport.addCookie("a", "2");
  // A second cookie with the same name replaces the first: b ends as 3, and the header lists the
  // names in order as "a=2; b=3".
  transport.addCookie("b", "3");
  Vrx::SessionRequest request;
  request.setToken("T");
  auto reply = exchange(transport, request, url("/echo"));
  EXPECT_EQ(recorder.calls, 2);
  // A find result of 0 means the text starts with this, so the request line and Content-Length are
  // fixed as the first two lines for both families.
  EXPECT_EQ(recorder.sent.find("POST /echo HTTP/1.0\r\nContent-Length: "), 0u);
  EXPECT_NE(recorder.sent.find("\r\nCookie: a=2; b=3\r\n\r\n<Message><SessionRequest>"),
            std::string::npos)
      << recorder.sent;
  EXPECT_EQ(recorder.received.find("HTTP/1.0 200 OK\r\n"), 0u) << recorder.received;
  // The /echo path returns the request headers it received, with names in lower case, inside
  // ReturnStatus. This shows that the cookies really went over the wire and not just into the
  // debug text.
  EXPECT_NE(str(as<Vrx::SessionResponse>(reply).getReturnStatus()).find("cookie: a=2; b=3"),
            std::string::npos);
}

// Reverse proxies route by Host, and the body is declared as XML, whichever
// family sends it.
TEST_P(HttpTransportTest, EveryRequestNamesItsHostAndContentType) {
  HttpTransport transport;
  Vrx::SessionRequest request;
  auto reply = exchange(transport, request, url("/echo"));
  const std::string seen = str(as<Vrx::SessionResponse>(reply).getReturnStatus());
  EXPECT_NE(seen.find("host: 127.0.0.1:" + firstPort_), std::string::npos) << seen;
  EXPECT_NE(seen.find("content-type: text/xml"), std::string::npos) << seen;
}

// The persistent family takes its proxy from the environment, as the REST
// stack does by default: the second back end stands in as the proxy.
TEST_P(HttpTransportTest, ThePersistentFamilyGoesThroughTheProxy) {
  if (!persistent()) GTEST_SKIP() << "the socket family connects directly";
  TestSupport::ScopedVariable proxy("http_proxy", "http://127.0.0.1:" + secondPort_);
  TestSupport::ScopedVariable noProxy("no_proxy", nullptr);
  TestSupport::ScopedVariable noProxyUpper("NO_PROXY", nullptr);
  HttpTransport transport;
  Vrx::SessionRequest request;
  // The URL names the first back end, so an X-Server value of "second" can only come from a
  // request that went through the proxy.
  auto reply = exchange(transport, request, url("/error500"));
  bool viaProxy = false;
  for (const auto& p : reply->getTransportParameters()) viaProxy |= str(p.second) == "X-Server= second";
  EXPECT_TRUE(viaProxy);
}

// The passwords of log-on and password-change requests go to the server but
// never to the debug callback.
TEST_P(HttpTransportTest, TheDebugCallbackSeesNoPassword) {
  Vrx::LoginRequest login;
  // The markup characters must be escaped in the XML. The checks below therefore search for the
  // part "s3cret", which stays the same under escaping and occurs in all three passwords.
  login.setPassword("s3cret<&");
  Vrx::ChangePasswordRequest change;
  change.setOldPassword("old-s3cret");
  change.setNewPassword("new-s3cret");
  for (Vrx::VrxMessage* message : std::initializer_list<Vrx::VrxMessage*>{&login, &change}) {
    SCOPED_TRACE(str(message->getType()));
    HttpTransport transport;
    Recorder recorder;
    transport.setDebugCallback(&recorder);
    reopen(transport, url("/echo"));
    ASSERT_TRUE(transport.sendMessage(message, nullptr));
    // The reply only completes the exchange; its content does not matter here.
    delete transport.receiveMessage(10000);
    EXPECT_EQ(recorder.sent.find("s3cret"), std::string::npos) << recorder.sent;
    // The mask is eight stars, both for the 8 characters of the log-on password and for the 10 of
    // the others, so it does not give away the length. The pattern starts at the end of the tag
    // name and so matches any element whose name ends in Password.
    EXPECT_NE(recorder.sent.find("Password>********</"), std::string::npos) << recorder.sent;
  }
}

TEST_P(HttpTransportTest, PasswordsStayOffPlainHttp) {
  setSetting("AllowPlainTextPasswords", 0);
  HttpTransport transport;
  // Opening succeeds: the refusal comes from sendMessage, once the type of the message is known.
  transport.openTransport(url("/vrx").c_str());
  Vrx::LoginRequest login;
  login.setPassword("secret");
  EXPECT_THROW(transport.sendMessage(&login, nullptr), Vrx::TransportError);
  Vrx::ChangePasswordRequest change;
  // No password is set in this request, yet it is refused: its type decides, not its content.
  EXPECT_THROW(transport.sendMessage(&change, nullptr), Vrx::TransportError);
  Vrx::SessionRequest harmless;
  // The two refusals leave the transport open and usable for requests that carry no password.
  EXPECT_TRUE(transport.sendMessage(&harmless, nullptr));
}

TEST_P(HttpTransportTest, ACookieCannotInjectHeaders) {
  HttpTransport transport;
  // Written out as it stands, the line break would end the Cookie header and turn the rest into a
  // header of its own. addCookie takes the value; it is sendMessage that refuses, by returning
  // false and not by throwing.
  transport.addCookie("SID", "x\r\nX-Injected: 1");
  Vrx::SessionRequest request;
  reopen(transport, url("/echo"));
  EXPECT_FALSE(transport.sendMessage(&request, nullptr));
}

// Each case runs on the same transport, which has not been opened. The failed open in the first
// case must leave it closed, because the send, receive and handle cases depend on that.
TEST_P(HttpTransportTest, ClosedAndBadStates) {
  HttpTransport transport;
  Vrx::SessionRequest request;
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"invalid url", [&] { transport.openTransport("no colon here"); },
       "HttpTransport: failed to connect, invalid url: no colon here"},
      {"send closed", [&] { transport.sendMessage(&request, nullptr); },
       "HttpTransport - media closed, cannot access for send"},
      {"receive closed", [&] { delete transport.receiveMessage(); },
       "HttpTransport - media closed, cannot access for receive"},
      {"peek", [&] { transport.peekMessage(); },
       "HttpTransport::peekMessage() - programming error, not implemented"},
      {"handle closed", [&] { transport.getHandle(); },
       "HttpTransport - media closed, cannot access ACE_HANDLE"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // ADD_FAILURE does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << c.what;
    } catch (const Vrx::TransportError& e) {
      EXPECT_EQ(str(e.getErrorMessage()), c.message) << c.what;
      EXPECT_EQ(str(e.getTransportType()), "HTTP");
      // Errors raised on the client side carry the type "HTTP" and code 0, unlike a server status
      // such as the 403 in StatusRules.
      EXPECT_EQ(e.getErrorCode(), 0u);
    }
  }
  TestSupport::LogCapture log;
  if (!persistent()) {
    // Nothing listens on port 1.
    EXPECT_THROW(transport.openTransport("http://127.0.0.1:1/x"), Vrx::TransportError);
    // The same transport can be opened after a failed open, and then has a real socket descriptor
    // to hand out.
    transport.openTransport(url("/vrx").c_str());
    EXPECT_GT(transport.getHandle(), 0);
  }
}

// Nothing listens on port 1: the socket family cannot open, the persistent
// family (which connects when it sends) fails the send.
TEST_P(HttpTransportTest, AnUnreachableServerIsNeverReportedAsSent) {
  TestSupport::LogCapture log;
  HttpTransport transport;
  Vrx::SessionRequest request;
  if (!persistent()) {
    EXPECT_THROW(transport.openTransport("http://127.0.0.1:1/x"), Vrx::TransportError);
    return;
  }
  transport.openTransport("http://127.0.0.1:1/x");
  EXPECT_FALSE(transport.sendMessage(&request, nullptr));
  EXPECT_TRUE(log.Contains("WinHttpConnection::Send error")) << log.Text();
  // The transport stays usable for the next exchange.
  auto reply = exchange(transport, request, url("/error500"));
  EXPECT_EQ(str(reply->getType()), "SessionResponse");
}

TEST_P(HttpTransportTest, OpenPersistentTransportsDoNotBlockOtherThreads) {
  HttpTransport held;
  // Stays open, with nothing sent, while the other thread runs a complete exchange with the same
  // server. A lock held from open to close would stop that thread.
  held.openTransport(url("/error500").c_str());
  auto other = std::async(std::launch::async, [this] {
    HttpTransport transport;
    Vrx::SessionRequest request;
    auto reply = exchange(transport, request, url("/error500"));
    return str(reply->getType());
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(other.get(), "SessionResponse");
}

// One thread sends on two transports to one server before it receives on
// either: neither exchange waits for the other.
TEST_P(HttpTransportTest, TwoExchangesOfOneThreadInterleave) {
  // A detached thread and a shared promise let the test report failure after 30 s even if the
  // thread is still stuck; the destructor of a std::async future would wait for it. The shared_ptr
  // keeps the promise alive for whichever side finishes last.
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = done->get_future();
  std::thread([this, done] {
    try {
      HttpTransport first, second;
      first.openTransport(url("/error500").c_str());
      second.openTransport(url("/error500").c_str());
      Vrx::SessionRequest request;
      const bool sent = first.sendMessage(&request, nullptr) && second.sendMessage(&request, nullptr);
      // Received in the opposite order to the sends, so the second answer must be available while
      // the first is still waiting to be read.
      std::unique_ptr<Vrx::VrxMessage> a(second.receiveMessage(10000));
      std::unique_ptr<Vrx::VrxMessage> b(first.receiveMessage(10000));
      done->set_value(sent ? str(a->getType()) + " " + str(b->getType()) : "not sent");
    } catch (const std::exception& e) {
      // Every path sets the promise once. An exception that left the thread function would end the
      // whole process, so it becomes the result text, which the final comparison then shows.
      done->set_value(e.what());
    } catch (...) {
      done->set_value("failed");
    }
  }).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the thread waits for itself";
  EXPECT_EQ(result.get(), "SessionResponse SessionResponse");
}

// nginx, started for the test with a configuration of its own, answers every
// request with one fixed envelope and logs the number of the TCP connection
// each request came on: the persistent family sends 100 exchanges on one
// connection, the socket family opens one for each.
TEST_P(HttpTransportTest, NginxServesAFixedEnvelope) {
  constexpr size_t kExchanges = 100;
  std::vector<std::string> connections;  // the connection number of each request
  {
    TestSupport::LocalNginx server(1, [](const TestSupport::LocalNginx& nginx) {
      // Each request writes one log line that holds only its connection number. The
      // keepalive_requests limit is far above 100, so nginx does not end the persistent connection
      // part way and raise the count.
      return "  log_format conn '$connection';\n  access_log " + nginx.Path("connections.log") +
             " conn;\n  keepalive_requests 10000;\n"
             "  server {\n    listen 127.0.0.1:" + std::to_string(nginx.Port()) +
             ";\n    location / {\n      default_type text/xml;\n      return 200 '<Message><SessionResponse>"
             "<ReturnStatus>nginx</ReturnStatus></SessionResponse></Message>';\n    }\n  }\n";
    });
    const std::string port = std::to_string(server.Port());
    const std::string log = server.Path("connections.log");
    HttpTransport transport;
    Vrx::SessionRequest request;
    for (size_t i = 0; i < kExchanges; ++i) {
      auto reply = exchange(transport, request, "http://127.0.0.1:" + port + "/vrx");
      ASSERT_EQ(str(as<Vrx::SessionResponse>(reply).getReturnStatus()), "nginx");
      bool typed = false;
      for (const auto& p : reply->getTransportParameters())
        typed |= str(p.second) == "Content-Type= text/xml";
      ASSERT_TRUE(typed);
    }
    // nginx logs a request just after its answer: the log is read, while
    // nginx runs, once it holds every request (bounded wait).
    for (int i = 0; i < 500 && connections.size() < kExchanges; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Each pass reads the log from its start, so lines from the pass before must go or they
      // would be counted twice.
      connections.clear();
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) connections.push_back(line);
    }
  }
  ASSERT_EQ(connections.size(), kExchanges);
  // std::unique drops only neighbouring duplicates, so equal numbers must be brought together
  // first. A hundred lines with the same number leave 1; a hundred different numbers leave 100.
  std::sort(connections.begin(), connections.end());
  const size_t distinct = std::unique(connections.begin(), connections.end()) - connections.begin();
  EXPECT_EQ(distinct, persistent() ? 1u : 100u);
}

INSTANTIATE_TEST_SUITE_P(Families, HttpTransportTest,
                         ::testing::Values(TRANSPORT_ACE, TRANSPORT_WINHTTP),
                         [](const auto& tested) {
                           // The text becomes the last part of the test name, as in
                           // Families/HttpTransportTest.StatusRules/Socket. gtest needs it to be
                           // unique and free of spaces.
                           return tested.param == TRANSPORT_ACE ? std::string("Socket")
                                                              : std::string("Persistent");
                         });

// An unknown type gives null, and asking again checks that the first lookup left no entry behind.
// A known type gives the same object each time, and each family has its own.
TEST(HTTPMedia, Registry) {
  EXPECT_EQ(HTTPMedia::Instance(7), nullptr);
  EXPECT_EQ(HTTPMedia::Instance(7), nullptr);
  EXPECT_NE(HTTPMedia::Instance(TRANSPORT_ACE), nullptr);
  EXPECT_EQ(HTTPMedia::Instance(TRANSPORT_WINHTTP), HTTPMedia::Instance(TRANSPORT_WINHTTP));
  EXPECT_NE(HTTPMedia::Instance(TRANSPORT_WINHTTP), HTTPMedia::Instance(TRANSPORT_ACE));
}

}  // namespace
