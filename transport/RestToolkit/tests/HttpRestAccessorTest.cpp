// The HTTP REST accessor against the scripted Python server on 127.0.0.1:
// the exact request of every verb and the status map of its answers.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <regex>
#include <string>
#include <vector>

#include "transport/Common/TransportInfo.h"
#include "transport/Http/HttpDataCallbacks.h"
#include "transport/RestToolkit/HttpRestAccessor.h"
#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"
#include "transport/Transport/ConnectionPool.h"
#include "transport/testing/LocalServers.h"

namespace {

using namespace Tolvane::Qen::Rest::Toolkit;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::MemoryStream;
using Tolvane::Qen::Transport::Common::IOutgoingDataCallback;
using Tolvane::Qen::Transport::Http::HttpOutgoingDataCallback;
using Tolvane::Qen::Transport::Http::HttpRequestData;
using Strings = std::vector<std::string>;

// Writes a fixed text per representation and keeps what it reads.
class TextStreamer : public IResourceStreamer {
 public:
  explicit TextStreamer(Strings from = {}, Strings to = {"text/plain"}) : from_(from), to_(to) {}
  int64_t GetStreamSize(const std::string&) const override { return 0; }
  // The caller's order decides, not the order of to_. With to_ {"type/b"}, the candidates {"
  // type/a", "type/b"} give "type/b"; with {"type/q"} nothing matches and the result is empty,
  // which is how a streamer declines.
  std::string GetPreferredToStreamRepresentation(const Strings& candidates) const override {
    for (const std::string& c : candidates)
      for (const std::string& t : to_)
        if (c == t) return c;
    return std::string();
  }
  std::string GetPreferredFromStreamRepresentation(const Strings& candidates) const override {
    return candidates.empty() ? std::string() : candidates.front();
  }
  void GetSupportedToStreamRepresentations(Strings& out) const override { out = to_; }
  void GetSupportedFromStreamRepresentations(Strings& out) const override { out = from_; }
  // Notes the representation before writing, so written counts every attempt, refused ones
  // included. The text names the representation, which lets a test see in the echoed body which
  // attempt the server received.
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override {
    written.push_back(representation);
    const std::string text = "body in " + representation;
    stream->Write(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 0, static_cast<int>(text.size()));
    // The body is already in the stream at this point; a false result makes the accessor report a
    // serialization failure.
    return writeResult;
  }
  // Leaves a different text for each outcome: "<not read>" if it was not called, "<no body>" for a
  // null stream, and an empty text for a stream without data.
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override {
    readRepresentation = representation;
    read = "<no body>";
    if (stream) {
      read.clear();
      unsigned char buffer[4096];
      int n;
      while ((n = stream->Read(buffer, sizeof buffer, 0, sizeof buffer)) > 0) read.append(reinterpret_cast<char*>(buffer), n);
    }
    ++reads;
    return readResult;
  }

  Strings from_, to_;
  Strings written;
  // Holds the last body only; each read starts it afresh, while reads keeps counting.
  std::string read = "<not read>";
  std::string readRepresentation;
  int reads = 0;
  bool writeResult = true;
  bool readResult = true;
};

// Hands out a fixed token and keeps the address it was asked about, so a test can check that the
// provider sees the full URL.
struct TokenProvider : IAuthenticationProvider {
  std::string GetAuthorizationValue(const UriParser& location) override {
    asked = location.ToString();
    return "Bearer token-1";
  }
  std::string asked;
};

// Records the request the accessor hands to the connection.
struct RequestRecorder : HttpOutgoingDataCallback {
  // Copies the values while the request is at hand; the tests look at them after the call has
  // returned.
  void OnSendingRequest(TSharedPtr<HttpRequestData>& request) override {
    receivingTimeout = request->GetReceivingTimeoutInMilliSecs();
    connectionTimeout = request->GetConnectionTimeoutInMilliSecs();
  }
  // Starts at -1 so that a callback that did not run cannot pass for a time-out of 0, a value the
  // time-out test expects.
  int receivingTimeout = -1;
  int connectionTimeout = -1;
};

// The scripted server is shared by the whole suite, while googletest builds a new fixture, and so
// a new accessor_, for each test. Time-outs, callbacks and the host information switch set in one
// test therefore do not reach the next.
class HttpRestAccessorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TransportTesting::ScriptedServer(); }
  static void TearDownTestSuite() { delete server_; }
  static UriParser Uri(const std::string& path) { return UriParser(server_->Url(path), false); }
  // The request line of an echoed request. Without a line break, find gives npos and the whole
  // text comes back.
  static std::string Line(const std::string& echo) { return echo.substr(0, echo.find("\r\n")); }
  // The line breaks on both sides make this a match of a whole header line: "Accept: a/b" is not
  // found in a request that sent "Accept: a/b,c/d".
  static bool Has(const std::string& echo, const std::string& header) {
    return echo.find("\r\n" + header + "\r\n") != std::string::npos;
  }
  static std::string Code(const RestStatus& status) {
    const Strings code = status.GetAdditionalInformation(HttpRestAccessor::StatusCodeKey);
    return code.empty() ? "<none>" : code.front();
  }

  static TransportTesting::ScriptedServer* server_;
  HttpRestAccessor accessor_;
};
// Stays null until SetUpTestSuite runs, so Uri must not be called during static initialization.
TransportTesting::ScriptedServer* HttpRestAccessorTest::server_ = nullptr;

TEST_F(HttpRestAccessorTest, GetSendsHostInformationAcceptAndAuthorization) {
  RestResource resource;
  TextStreamer streamer({"a/b", "c/d"});
  TokenProvider auth;
  RestStatus status = accessor_.GetResource(resource, Uri("/echo/r?x=1"), streamer, &auth);
  EXPECT_EQ(status.GetRestStatus(), StatusResourceRetrieved);
  EXPECT_EQ(status.GetOperationalContext(), ContextRetrieve);
  EXPECT_EQ(status.GetDescription(), "Successfully retrieved resource");
  EXPECT_EQ(Code(status), "200");
  // A reference to the streamer's text, so the next GET through streamer overwrites it. The checks
  // on echo must come before that call; later ones use streamer.read.
  const std::string& echo = streamer.read;
  EXPECT_EQ(Line(echo), "GET /echo/r?x=1 HTTP/1.1");
  EXPECT_TRUE(Has(echo, "Accept: a/b,c/d"));
  EXPECT_TRUE(Has(echo, "Authorization: Bearer token-1"));
  EXPECT_TRUE(Has(echo, "client-hostname: " + Tolvane::Qen::Transport::Common::TransportInfo::GetHostName()));
  EXPECT_NE(echo.find("\r\nclient-local-ip: "), std::string::npos);
  // The provider is asked with scheme, host and query included, not with the path alone.
  EXPECT_EQ(auth.asked, server_->Url("/echo/r?x=1"));
  EXPECT_EQ(streamer.readRepresentation, "text/plain");
  EXPECT_EQ(resource.GetResourceRepresentation(), "text/plain");

  // Metadata comes first for Accept; without either, "*/*".
  ResourceMetadata metadata;
  // The streamer still offers a/b and c/d, but the metadata's entry replaces that list and is not
  // merged with it.
  metadata.AddAcceptedResourceRepresentation("x/y");
  metadata.AddSupportedVersion("A");
  metadata.AddSupportedVersion("B");
  // The resource keeps only the pointer, so metadata has to outlive the calls below.
  resource.SetResourceMetadata(&metadata);
  accessor_.GetResource(resource, Uri("/echo"), streamer, nullptr);
  EXPECT_TRUE(Has(streamer.read, "Accept: x/y"));
  EXPECT_TRUE(Has(streamer.read, "If-None-Match: A,B"));
  EXPECT_EQ(streamer.read.find("Authorization"), std::string::npos);
  // Neither this streamer nor the bare resource names a representation, which leaves the accessor
  // with its fallback.
  TextStreamer plain;
  RestResource bare;
  // Host information is on by default, as the first request shows; it is switched off only now so
  // that both states are covered.
  accessor_.SetAddHostInformationToRequests(false);
  accessor_.GetResource(bare, Uri("/echo"), plain, nullptr);
  EXPECT_TRUE(Has(plain.read, "Accept: */*"));
  EXPECT_EQ(plain.read.find("client-hostname"), std::string::npos);
  EXPECT_EQ(plain.read.find("client-local-ip"), std::string::npos);
}

TEST_F(HttpRestAccessorTest, PartialAndConditionalGets) {
  RestResource resource;
  TextStreamer streamer;
  accessor_.GetPartialResource(resource, Uri("/echo"), streamer, "bytes=0-99", nullptr);
  EXPECT_TRUE(Has(streamer.read, "Accept-Ranges: bytes=0-99"));
  // The version comes from the argument here; the resource has no metadata to take one from.
  accessor_.GetResourceOnlyIfResourceVersionDoesNotMatch(resource, Uri("/echo"), streamer, {"v1"}, nullptr);
  EXPECT_TRUE(Has(streamer.read, "If-None-Match: v1"));
  // The list in the call supplies Accept, since the streamer's own from list is empty.
  accessor_.GetResource(resource, Uri("/echo"), streamer, Strings{"m/n"}, nullptr);
  EXPECT_TRUE(Has(streamer.read, "Accept: m/n"));
}

TEST_F(HttpRestAccessorTest, HeadCopiesMetadataAndAnswerHeaders) {
  RestResource resource;
  ResourceMetadata own;
  resource.SetResourceMetadata(&own);
  ResourceMetadata given;
  given.SetTransactionId("from-given");
  // The query scripts the answer: %22e1%22 becomes an ETag with its quotes, and location gives a
  // new address.
  RestStatus status = accessor_.GetResourceMetadata(
      resource, Uri("/status/200?etag=%22e1%22&location=http://h/moved/x"), &given, nullptr);
  EXPECT_EQ(status.GetRestStatus(), StatusSuccess);
  // The values of the metadata passed in are copied into the object the resource points to; own
  // had no transaction id before.
  EXPECT_EQ(own.GetTransactionId(), "from-given");
  // The quotes belong to the version and are kept as received.
  EXPECT_EQ(resource.GetResourceVersion(), "\"e1\"");
  EXPECT_EQ(resource.GetParsedUri().GetHostname(), "h");
  // The resource now carries the address from the Location header, and its last path segment, x,
  // comes back as the control.
  EXPECT_EQ(resource.GetParsedUri().GetControl(), "x");
}

// The value may be an HTTP date or a plain decimal number of seconds; both end up as Unix time.
// Sun, 06 Nov 1994 08:49:37 GMT is 784111777.
TEST_F(HttpRestAccessorTest, LastModifiedAsHttpDate) {
  RestResource resource;
  ResourceMetadata own;
  resource.SetResourceMetadata(&own);
  TextStreamer streamer;
  accessor_.GetResource(resource, Uri("/lastmodified?value=Sun,%2006%20Nov%201994%2008:49:37%20GMT"), streamer,
                        nullptr);
  EXPECT_EQ(own.GetLastModificationInUnixTime(), 784111777);
  accessor_.GetResource(resource, Uri("/lastmodified?value=1700000000"), streamer, nullptr);
  EXPECT_EQ(own.GetLastModificationInUnixTime(), 1700000000);
}

// Runs one GET for each code and checks how it maps. Some codes share a type: 401 and 403 are both
// authorization failures, and 500 and 502 are both internal server errors. 418 stands for codes
// without a mapping of their own.
TEST_F(HttpRestAccessorTest, StatusMap) {
  struct {
    int code;
    ERestStatusType type;
  } cases[] = {{200, StatusResourceRetrieved}, {201, StatusResourceRetrieved}, {202, StatusResourceRetrieved},
               {204, StatusNetworkError},      {301, StatusResourceMovedPermanently},
               {304, StatusNotModified},       {400, StatusBadRequest},       {401, StatusAuthorizationFailed},
               {402, StatusFailed},            {403, StatusAuthorizationFailed}, {404, StatusResourceNotFound},
               {405, StatusOperationNotAllowed}, {409, StatusResourceConflict}, {412, StatusPreconditionFailed},
               {414, StatusInvalidUri},        {415, StatusUnsupportedMediaType}, {418, StatusUnhandledHttpStatus},
               {500, StatusInternalServerError}, {501, StatusNotImplemented}, {502, StatusInternalServerError},
               {503, StatusServiceUnavailable}};
  for (const auto& c : cases) {
    // Adds the code to any failure message, since all cases share the same lines.
    SCOPED_TRACE(c.code);
    RestResource resource;
    // A marker: if an error answer changed the resource, this text would be gone.
    resource.SetResourceVersion("untouched");
    TextStreamer streamer;
    RestStatus status = accessor_.GetResource(resource, Uri("/status/" + std::to_string(c.code) + "?reason=Why"),
                                              streamer, nullptr);
    EXPECT_EQ(status.GetRestStatus(), c.type);
    EXPECT_EQ(Code(status), std::to_string(c.code));
    // StatusNotModified converts to true, so it needs its own test here; like the failures, a 304
    // brings no body to read and leaves the resource alone.
    if (!status || status == StatusNotModified) {
      EXPECT_EQ(status.GetDescription(), "Why");  // the reason text of the answer
      EXPECT_EQ(streamer.reads, 0);
      EXPECT_EQ(resource.GetResourceVersion(), "untouched");
    }
  }
}

TEST_F(HttpRestAccessorTest, NotAllowedKeepsTheAllowValueWhole) {
  RestResource resource;
  TextStreamer streamer;
  RestStatus with = accessor_.GetResource(resource, Uri("/status/405?allow=GET,%20HEAD"), streamer, nullptr);
  // One entry with the comma inside: the header value is not split into GET and HEAD.
  EXPECT_EQ(RestStatusHelper::GetAllowedOperations(with), Strings{"GET, HEAD"});
  RestStatus without = accessor_.GetResource(resource, Uri("/status/405"), streamer, nullptr);
  // Without an Allow header the list has one empty entry and is not empty itself, so its size does
  // not tell whether the header came.
  EXPECT_EQ(RestStatusHelper::GetAllowedOperations(without), Strings{""});
}

TEST_F(HttpRestAccessorTest, CreateSendsATransactionGuid) {
  RestResource resource;
  TextStreamer output;
  ResourceMetadata metadata;
  RestResource body;
  TextStreamer bodyStreamer;
  // The body is written by the streamer it carries; output only reads the answer.
  body.SetResourceStreamer(&bodyStreamer);
  // The true argument asks for a transaction id. As neither metadata has one yet, the accessor
  // makes a GUID.
  RestStatus status = accessor_.CreateResource(resource, Uri("/echo/new"), output, &metadata, body, "text/plain", true,
                                               nullptr);
  EXPECT_EQ(status.GetRestStatus(), StatusResourceCreated);
  EXPECT_EQ(status.GetOperationalContext(), ContextCreate);
  EXPECT_EQ(Line(output.read), "POST /echo/new HTTP/1.1");
  std::smatch match;
  // A named copy, because match keeps iterators into the searched text and output.read changes
  // with the next request.
  const std::string echo = output.read;
  ASSERT_TRUE(std::regex_search(echo, match, std::regex("\r\nCookie: TransactionId=([0-9a-f-]{36})\r\n")));
  // The generated id is also stored in the metadata passed in, so the caller learns what was sent.
  EXPECT_EQ(metadata.GetTransactionId(), match[1].str());
  EXPECT_TRUE(Has(echo, "Content-Type: text/plain"));
  EXPECT_EQ(echo.find("X-HTTP-Method-Override"), std::string::npos);
  // "body in text/plain" is 18 characters long, so this compares the end of the echo with the
  // complete body.
  EXPECT_EQ(echo.substr(echo.size() - 18), "body in text/plain");

  // The body's own transaction id wins; the read with a body never sends one.
  ResourceMetadata bodyMetadata;
  bodyMetadata.SetTransactionId("tx-7");
  body.SetResourceMetadata(&bodyMetadata);
  // By now metadata holds the GUID of the first call, so this shows a real choice between two ids
  // and not just the only one available.
  accessor_.CreateResource(resource, Uri("/echo"), output, &metadata, body, "text/plain", true, nullptr);
  EXPECT_TRUE(Has(output.read, "Cookie: TransactionId=tx-7"));
  // A GET that carries a body names its method in an override header and reports the retrieve
  // context. Both metadata objects hold an id here, yet none is sent.
  RestStatus read = accessor_.GetResource(resource, Uri("/echo"), output, &metadata, body, "text/plain", nullptr);
  EXPECT_EQ(read.GetOperationalContext(), ContextRetrieve);
  EXPECT_TRUE(Has(output.read, "X-HTTP-Method-Override: GET"));
  EXPECT_EQ(output.read.find("TransactionId"), std::string::npos);
}

// Takes the failures in the order a create meets them: no output streamer, no body streamer, a
// streamer that refuses to write, and one that cannot read the answer. Each step repairs the
// previous fault, so only the next one can show.
TEST_F(HttpRestAccessorTest, CreateWithoutStreamers) {
  RestResource resource;
  RestResource body;
  // This overload takes the output streamer from the resource, which has none yet.
  RestStatus noOutput = accessor_.CreateResource(resource, Uri("/echo"), body, true, nullptr);
  EXPECT_EQ(noOutput.GetRestStatus(), StatusInvalidArgument);
  EXPECT_EQ(noOutput.GetDescription(), "No output resource streamer was provided");
  // The call failed before any answer, so there is no HTTP code to report.
  EXPECT_EQ(Code(noOutput), "<none>");
  TextStreamer output;
  resource.SetResourceStreamer(&output);
  RestStatus noBodyStreamer = accessor_.CreateResource(resource, Uri("/echo"), body, false, nullptr);
  EXPECT_EQ(noBodyStreamer.GetRestStatus(), StatusSerializationFailed);
  EXPECT_EQ(noBodyStreamer.GetDescription(), "No streamer available to serialize with");
  TextStreamer refusing;
  refusing.writeResult = false;
  body.SetResourceStreamer(&refusing);
  RestStatus refused = accessor_.CreateResource(resource, Uri("/echo"), body, false, nullptr);
  EXPECT_EQ(refused.GetDescription(), "Failed to serialize data");
  output.readResult = false;
  // The same streamer now writes the body and reads the answer. Its writeResult is still true, so
  // the request goes out and only the reading fails.
  body.SetResourceStreamer(&output);
  RestStatus unread = accessor_.CreateResource(resource, Uri("/echo"), body, false, nullptr);
  EXPECT_EQ(unread.GetRestStatus(), StatusDeserializationFailed);
  EXPECT_EQ(unread.GetDescription(), "Failed to deserialize data");
}

TEST_F(HttpRestAccessorTest, UnsupportedMediaTypeIsRenegotiatedOnce) {
  RestResource resource;
  TextStreamer output;
  RestResource body;
  TextStreamer bodyStreamer({}, {"type/b"});
  body.SetResourceStreamer(&bodyStreamer);
  // Not in the streamer's to list, yet used for the first attempt: the requested representation is
  // tried as it is, and the streamer's choice counts only after a 415.
  body.SetResourceRepresentation("type/z");
  RestStatus status = accessor_.CreateResource(resource, Uri("/negotiate"), output, nullptr, body, "type/z", false,
                                               nullptr);
  EXPECT_EQ(status.GetRestStatus(), StatusResourceCreated);
  // The type/z attempt is answered with 415, type/b is picked from the server's list, and the body
  // is written again. The parentheses keep the macro from splitting its arguments at the comma
  // inside the braces.
  EXPECT_EQ(bodyStreamer.written, (Strings{"type/z", "type/b"}));
  EXPECT_EQ(output.read, "POST /negotiate HTTP/1.1\r\nbody in type/b");

  // A server that keeps answering 415 gets one repeat, then the status.
  TextStreamer stubborn({}, {"type/b"});
  body.SetResourceStreamer(&stubborn);
  RestStatus endless = accessor_.CreateResource(resource, Uri("/negotiate?accept=never"), output, nullptr, body,
                                                "type/z", false, nullptr);
  EXPECT_EQ(endless.GetRestStatus(), StatusUnsupportedMediaType);
  EXPECT_EQ(endless.GetDescription(), "Unsupported Media Type");
  // The entries are not trimmed: the space before type/a stays, so a streamer that knows "type/a"
  // would not match it.
  EXPECT_EQ(RestStatusHelper::GetSupportedRepresentations(endless), (Strings{" type/a", "type/b"}));  // as sent
  // The first attempt and one repeat. The limit keeps a server that rejects everything from
  // holding the call in a loop.
  EXPECT_EQ(stubborn.written.size(), 2u);
  EXPECT_EQ(Code(endless), "415");

  // No acceptable representation: no repeat.
  TextStreamer none({}, {"type/q"});
  body.SetResourceStreamer(&none);
  // The update follows the same rule as the create. The server's list has no type/q, the streamer
  // picks nothing, and the 415 is returned after a single write.
  RestStatus refused = accessor_.UpdateResource(resource, Uri("/negotiate"), body, nullptr);
  EXPECT_EQ(refused.GetRestStatus(), StatusUnsupportedMediaType);
  EXPECT_EQ(refused.GetOperationalContext(), ContextUpdate);
  EXPECT_EQ(none.written.size(), 1u);
}

TEST_F(HttpRestAccessorTest, UpdateSendsIfMatchAndReadsTheAnswer) {
  RestResource resource;
  TextStreamer output;
  // This overload of UpdateResource has no output argument, so the resource itself must carry the
  // streamer that reads the answer.
  resource.SetResourceStreamer(&output);
  RestResource body;
  TextStreamer bodyStreamer;
  ResourceMetadata bodyMetadata;
  bodyMetadata.AddSupportedVersion("A");
  bodyMetadata.AddSupportedVersion("B");
  body.SetResourceStreamer(&bodyStreamer);
  body.SetResourceMetadata(&bodyMetadata);
  body.SetResourceRepresentation("text/plain");
  RestStatus status = accessor_.UpdateResource(resource, Uri("/echo/u"), body, nullptr);
  EXPECT_EQ(status.GetRestStatus(), StatusSuccess);
  EXPECT_EQ(status.GetDescription(), "Resource successfully updated");
  EXPECT_EQ(Line(output.read), "PUT /echo/u HTTP/1.1");
  // The supported versions of the body's metadata become the condition of the update, joined by
  // commas in the order they were added.
  EXPECT_TRUE(Has(output.read, "If-Match: A,B"));
  EXPECT_TRUE(Has(output.read, "Content-Type: text/plain"));

  RestResource noStreamer;
  RestStatus noOutput = accessor_.UpdateResource(noStreamer, Uri("/echo"), body, nullptr);
  EXPECT_EQ(noOutput.GetDescription(), "No streamer available to deserialize");
  // The body has a streamer of its own, but this overload uses the one in its argument and does
  // not fall back, so null is an error.
  RestStatus noBody = accessor_.UpdateResource(resource, Uri("/echo"), body, nullptr, "x/y", nullptr);
  EXPECT_EQ(noBody.GetDescription(), "No streamer available to perform serialization");
  TextStreamer other;
  accessor_.UpdateResource(resource, Uri("/echo"), body, &other, "x/y", nullptr);
  EXPECT_EQ(other.written, Strings{"x/y"});
  // The representation in the call wins over "text/plain" set on the body.
  EXPECT_TRUE(Has(output.read, "Content-Type: x/y"));
}

TEST_F(HttpRestAccessorTest, DeleteForms) {
  TokenProvider auth;
  accessor_.SetAddHostInformationToRequests(true);
  RestStatus bare = accessor_.DeleteResource(Uri("/status/200"), &auth);
  EXPECT_EQ(bare.GetRestStatus(), StatusSuccess);
  EXPECT_EQ(bare.GetOperationalContext(), ContextDelete);

  // The bare DELETE carries neither host headers nor Accept; a version adds
  // them with If-Match.
  RestResource resource;
  TextStreamer streamer;
  resource.SetResourceStreamer(&streamer);
  resource.SetResourceRepresentation("text/plain");
  accessor_.DeleteResource(Uri("/echo"), &auth);
  RestStatus versioned = accessor_.DeleteResource(Uri("/echo"), "v9", &auth);
  EXPECT_EQ(Code(versioned), "200");
  // The resource supplies the request body here: its representation and its streamer are used for
  // writing.
  RestStatus withBody = accessor_.DeleteResource(Uri("/echo"), &auth, &resource);
  EXPECT_EQ(streamer.written, Strings{"text/plain"});
  EXPECT_EQ(streamer.reads, 0);  // the answer does not change the resource
  EXPECT_EQ(withBody.GetRestStatus(), StatusSuccess);
}

// The exact DELETE requests, seen by the server.
TEST_F(HttpRestAccessorTest, DeleteRequestsAsSent) {
  // A server of its own, because the log lists each request it received and the shared one would
  // include those of other tests.
  TransportTesting::ScriptedServer own;
  const UriParser uri(own.Url("/echo"), false);
  accessor_.DeleteResource(uri, nullptr);
  accessor_.DeleteResource(uri, "v9", nullptr);
  // Read back the echoes through GETs of the log.
  RestResource resource;
  TextStreamer log;
  accessor_.GetResource(resource, UriParser(own.Url("/log"), false), log, nullptr);
  // The GET that fetches the log is its last entry. Both deletes share a request line, so their
  // headers are compared separately below.
  EXPECT_EQ(log.read, "DELETE /echo HTTP/1.1\nDELETE /echo HTTP/1.1\nGET /log HTTP/1.1");

  struct Capture : HttpOutgoingDataCallback {
    // Takes the headers as the accessor built them, before they are sent. They read "Name:value"
    // with no space, unlike the echoes from the server, so the texts compared below are written
    // that way.
    void OnSendingRequest(TSharedPtr<HttpRequestData>& request) override { headers.push_back(request->GetAllHeaders(false)); }
    Strings headers;
  };
  // Kept apart from hook so that the test can read the headers after the accessor has used the
  // callback.
  TSharedPtr<Capture> capture(new Capture());
  TSharedPtr<IOutgoingDataCallback> hook(capture);
  accessor_.SetOutgoingDataCallback(hook);
  accessor_.DeleteResource(uri, nullptr);
  accessor_.DeleteResource(uri, "v9", nullptr);
  ASSERT_EQ(capture->headers.size(), 2u);
  // An exact comparison: any further header on the bare DELETE would fail it.
  EXPECT_EQ(capture->headers[0], "Cookie:\r\n");
  EXPECT_NE(capture->headers[1].find("If-Match:v9\r\n"), std::string::npos);
  EXPECT_NE(capture->headers[1].find("client-hostname:"), std::string::npos);
  EXPECT_EQ(capture->headers[1].find("Accept:"), std::string::npos);
}

TEST_F(HttpRestAccessorTest, TimeOutsOnlyOnceSet) {
  // The shared pointer owns the recorder; the raw pointer is only for reading its fields and is
  // valid as long as shared lives.
  RequestRecorder* recorder = new RequestRecorder();
  TSharedPtr<RequestRecorder> shared(recorder);
  TSharedPtr<IOutgoingDataCallback> hook(shared);
  accessor_.SetOutgoingDataCallback(hook);
  EXPECT_EQ(accessor_.GetOutgoingDataCallback().Get(), hook.Get());
  RestResource resource;
  TextStreamer streamer;
  accessor_.GetResource(resource, Uri("/echo"), streamer, nullptr);
  // Before any interval is set, the request keeps its own 600000 milliseconds. The 60 that the
  // getter returns is not applied: it would show up as 60000.
  EXPECT_EQ(recorder->receivingTimeout, 600000);
  EXPECT_EQ(accessor_.GetAccessorTimeOutInterval(), 60);
  // Zero counts as a set value and reaches both time-outs, so it is not taken to mean "use the
  // default".
  accessor_.SetAccessorTimeOutInterval(0);
  accessor_.GetResource(resource, Uri("/echo"), streamer, nullptr);
  EXPECT_EQ(recorder->receivingTimeout, 0);
  EXPECT_EQ(recorder->connectionTimeout, 0);
  accessor_.SetAccessorTimeOutInterval(3);
  accessor_.GetResource(resource, Uri("/echo"), streamer, nullptr);
  // The interval is in seconds and the request in milliseconds: 3 becomes 3000.
  EXPECT_EQ(recorder->receivingTimeout, 3000);
}

TEST_F(HttpRestAccessorTest, SilentServerIsServiceUnavailable) {
  // One second keeps the test short; without it the request would wait its default 600000
  // milliseconds.
  accessor_.SetAccessorTimeOutInterval(1);
  RestResource resource;
  TextStreamer streamer;
  RestStatus status = accessor_.GetResource(resource, Uri("/silent"), streamer, nullptr);
  // The request went out and the answer failed to come, which is told apart from a failed send:
  // that one gives StatusNetworkError.
  EXPECT_EQ(status.GetRestStatus(), StatusServiceUnavailable);
  EXPECT_EQ(status.GetDescription(),
            "The underlying HTTP transport library reported the following connection error: "
            "Attempt to receive HTTP response failed");
  EXPECT_EQ(Code(status), "<none>");  // no answer arrived
}

TEST_F(HttpRestAccessorTest, RefusedConnectionIsANetworkError) {
  // Must stay alive during the call, since the test depends on this port refusing connections.
  const TestSupport::RefusingPort refusing;
  const int closed = refusing.Port();
  RestResource resource;
  TextStreamer streamer;
  RestStatus status = accessor_.GetResource(
      resource, UriParser("http://127.0.0.1:" + std::to_string(closed) + "/x", false), streamer, nullptr);
  EXPECT_EQ(status.GetRestStatus(), StatusNetworkError);
  EXPECT_EQ(status.GetDescription(),
            "The underlying HTTP transport library reported the following connection error: "
            "Attempt to send HTTP request failed");
}

TEST_F(HttpRestAccessorTest, NoConnectionLeftInThePool) {
  auto* pool = Tolvane::Qen::Transport::ConnectionPool::GlobalInstance();
  const std::string authority = "127.0.0.1:1";
  std::vector<TSharedPtr<Tolvane::Qen::Transport::TransportConnection>> held;
  // Takes connections for the same authority as the URI below until the pool has none left to
  // give. The vector must keep them during the calls, because letting them go would free them for
  // the accessor.
  for (int i = 0; i < 100; ++i) held.push_back(pool->GetConnection("HTTP", "Winhttp", authority));
  const UriParser uri("http://" + authority + "/x", false);
  RestResource resource;
  TextStreamer streamer;
  // The five calls run in order while the table is being built, and the loop afterwards only
  // compares. The resource has no streamer, yet create and update report the missing connection,
  // so that check comes before the one for streamers.
  struct {
    RestStatus status;
    ERestOperationalContext context;
    // The wording differs between the operations and is checked exactly; a delete gives no
    // description at all.
    const char* description;
  } cases[] = {
      {accessor_.GetResourceMetadata(resource, uri, nullptr), ContextRetrieve,
       "Failed to get a network connection object"},
      {accessor_.GetResource(resource, uri, streamer, nullptr), ContextRetrieve,
       "Failed to get network connection object"},
      {accessor_.CreateResource(resource, uri, streamer, nullptr, resource, "a", false, nullptr), ContextCreate,
       "Cannot obtain network connection object"},
      {accessor_.UpdateResource(resource, uri, resource, nullptr), ContextUpdate,
       "Cannot obtain network connection object"},
      {accessor_.DeleteResource(uri, nullptr), ContextDelete, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.GetRestStatus(), StatusNetworkError);
    EXPECT_EQ(c.status.GetOperationalContext(), c.context);
    EXPECT_EQ(c.status.GetDescription(), c.description);
  }
}

// Counts what it reads, in blocks, keeping nothing.
class CountingStreamer : public TextStreamer {
 public:
  // Reads blocks of 64 KiB into one reused buffer, so its own memory does not grow with the body.
  // A null stream leaves the count at 0.
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string&) override {
    std::vector<unsigned char> buffer(1 << 16);
    int n;
    while (stream && (n = stream->Read(buffer.data(), static_cast<unsigned int>(buffer.size()), 0,
                                       static_cast<int>(buffer.size()))) > 0)
      count += static_cast<uint64_t>(n);
    return true;
  }
  uint64_t count = 0;
};

// Linux reports ru_maxrss in KiB. It is a peak that does not fall again, so the difference of two
// calls is the growth beyond the highest point reached before.
long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A GET body reaches the streamer as it arrives: the process grows by a
// small part of the body's size.
TEST_F(HttpRestAccessorTest, LargeGetIsStreamedToTheStreamer) {
  // 256 MiB, or 268435456 bytes. The limit below is 48 MiB, so a body held in memory as a whole
  // would exceed it clearly.
  constexpr uint64_t size = 256ull << 20;
  TransportTesting::Nginx nginx;
  // A sparse file has the full length without taking that much disk space.
  nginx.AddSparseFile("large.bin", size);
  RestResource resource;
  CountingStreamer streamer;
  const long before = PeakResidentKiB();
  RestStatus status = accessor_.GetResource(resource, UriParser(nginx.Url("/large.bin"), false), streamer, nullptr);
  EXPECT_EQ(status.GetRestStatus(), StatusResourceRetrieved);
  // Shows that the whole body arrived; without this check, low memory use could also come from a
  // transfer that stopped early.
  EXPECT_EQ(streamer.count, size);
  EXPECT_LT(PeakResidentKiB() - before, 48 * 1024);
}

// A body cut short is a failure even though the streamer read what came.
TEST_F(HttpRestAccessorTest, TruncatedGetBodyFailsTheCall) {
  RestResource resource;
  TextStreamer streamer;
  RestStatus status = accessor_.GetResource(resource, Uri("/truncated"), streamer, nullptr);
  // Asks only that the call did not succeed; the description below tells which step failed.
  EXPECT_NE(status.GetRestStatus(), StatusResourceRetrieved);
  EXPECT_EQ(status.GetDescription(),
            "The underlying HTTP transport library reported the following connection error: "
            "Attempt to receive HTTP response failed");
}

TEST_F(HttpRestAccessorTest, WinInetBackEnd) {
  // The back end is chosen by name at construction, so this test uses its own accessor and not the
  // fixture's.
  HttpRestAccessor accessor("wininet");
  RestResource resource;
  TextStreamer streamer;
  RestStatus status = accessor.GetResource(resource, Uri("/echo"), streamer, nullptr);
  EXPECT_EQ(status.GetRestStatus(), StatusResourceRetrieved);
  // The echoed request contains the name of the connection class, which proves that the chosen
  // back end sent it.
  EXPECT_NE(streamer.read.find("Win32WinINetClientTransportConnection"), std::string::npos);
}

}  // namespace
