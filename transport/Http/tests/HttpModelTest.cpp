/*
 * Checks the HTTP message model and the header parser as plain objects, without opening a
 * connection. Request tests write through the setters and read the outcome back as one header or
 * as the rendered header block; response tests feed raw text to the parser and then query the
 * response. Cookies and header lines are two views of the same data, so several tests write
 * through one view and read through the other. One test takes its input from captured header
 * blocks on disk, and the last one covers the type names of the data callbacks.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "transport/Http/HttpDataCallbacks.h"
#include "transport/Http/HttpHeaderParser.h"
#include "transport/Http/HttpRequestData.h"
#include "transport/Http/HttpResponseData.h"

namespace {

using namespace Tolvane::Qen::Transport;
using namespace Tolvane::Qen::Transport::Http;
using Strings = std::vector<std::string>;

// The result of GetHeader is dropped on purpose: a missing header leaves the marker in place, so a
// test can tell "no such header" from a header that exists with an empty value.
std::string Header(const HttpData& data, const char* name) {
  std::string value = "<absent>";
  data.GetHeader(name, value);
  return value;
}

TEST(HttpRequestData, AllHeadersCreateTheEmptyCookieLine) {
  HttpRequestData request;
  request.SetHeader("Content-Type", "text/xml");
  EXPECT_EQ(request.GetAllHeaders(false), "Content-Type:text/xml\r\nCookie:\r\n");
  // With true, two more line ends follow the last header line, so the block ends in three in a
  // row.
  EXPECT_EQ(request.GetAllHeaders(true), "Content-Type:text/xml\r\nCookie:\r\n\r\n\r\n");
}

TEST(HttpRequestData, CookiesBecomeTheCookieHeader) {
  HttpRequestData request;
  request.SetCookie("a", "1");
  request.SetCookie("b", "2");
  // The value starts with a blank because the renderer writes nothing between the colon and the
  // value; pairs are joined with "; ".
  EXPECT_EQ(Header(request, "Cookie"), " a=1; b=2");
  // Reading the header back leaves the cookie names as they were.
  std::string value;
  EXPECT_TRUE(request.GetCookie("b", value));
  EXPECT_EQ(value, "2");
  // A name with a leading blank would turn up here if the rendered " a=1; b=2" were split at ';'
  // and read back untrimmed.
  EXPECT_FALSE(request.HasCookie(" b"));
  // Adding keeps an existing cookie: the last check still sees a=1, not a=9.
  EXPECT_FALSE(request.AddCookie("a", "9"));
  EXPECT_TRUE(request.AddCookie("c", "3"));
  EXPECT_EQ(Header(request, "cookie"), " a=1; b=2; c=3");
}

TEST(HttpRequestData, CookieHeaderParsesEveryPair) {
  HttpRequestData request;
  // Blanks around names and values are dropped in the cookie view, so "  y = 2 " becomes y with
  // the value 2, while the header text itself stays untouched.
  request.SetHeader("Cookie", "x=1;  y = 2 ;z=3");
  std::string value;
  EXPECT_TRUE(request.GetCookie("y", value));
  EXPECT_EQ(value, "2");
  EXPECT_TRUE(request.GetCookie("z", value));  // a last pair needs no ';'
  EXPECT_EQ(value, "3");
  EXPECT_EQ(Header(request, "Cookie"), "x=1;  y = 2 ;z=3");  // the header as given
}

TEST(HttpData, AddAndSetHeader) {
  HttpRequestData request;
  EXPECT_TRUE(request.AddHeader("X-A", "1"));
  EXPECT_FALSE(request.AddHeader("X-A", "2"));
  EXPECT_EQ(Header(request, "X-A"), "1");
  request.SetHeader("X-A", "3");
  EXPECT_EQ(Header(request, "X-A"), "3");
  EXPECT_TRUE(request.HasHeader("X-A"));
  EXPECT_FALSE(request.HasHeader("X-B"));
}

TEST(HttpData, HeaderNamesIgnoreCaseAndKeepTheirSpelling) {
  HttpRequestData request;
  request.SetHeader("content-type", "a/b");
  request.SetHeader("Content-Type", "c/d");
  EXPECT_EQ(Header(request, "CONTENT-TYPE"), "c/d");
  EXPECT_EQ(request.GetContentType(), "c/d");
  // Two writes under different spellings end as one line, rendered with the spelling of the later
  // write.
  EXPECT_EQ(request.GetAllHeaders(false), "Content-Type:c/d\r\nCookie:\r\n");
  EXPECT_FALSE(request.AddHeader("CONTENT-type", "e/f"));
}

TEST(HttpData, LineBreaksAndNulAreRefused) {
  HttpRequestData request;
  request.SetHeader("X-A", "ok\r\nInjected: 1");
  request.SetHeader(std::string("X-B\n"), "v");
  // The explicit length keeps the NUL inside the value; a plain literal would end before it and
  // arrive as the harmless "a".
  request.SetHeader("X-C", std::string("a\0b", 3));
  EXPECT_FALSE(request.AddHeader("X-D", "a\rb"));
  request.SetCookie("s", "1\r\nX: y");
  EXPECT_FALSE(request.AddCookie("t\n", "1"));
  EXPECT_EQ(request.GetAllHeaders(false), "Cookie:\r\n");
  EXPECT_TRUE(request.HasRefusedText());

  // Each refusal alone is remembered, so the request is not sent short of it.
  const std::function<void(HttpRequestData&)> refusals[] = {
      [](HttpRequestData& r) { r.SetHeader("X-A", "ok\r\nInjected: 1"); },
      [](HttpRequestData& r) { r.SetHeader(std::string("X-C"), std::string("a\0b", 3)); },
      [](HttpRequestData& r) { r.AddHeader("X-D", "a\rb"); },
      [](HttpRequestData& r) { r.SetCookie("s", "1\nX: y"); },
      [](HttpRequestData& r) { r.AddCookie("t\n", "1"); },
      [](HttpRequestData& r) { r.SetHeader("Cookie", "a=1\r\nX: y"); },
  };
  // The block above would pass if just one of its writes set the flag, so here each write gets a
  // request of its own. The accepted header goes in first to show that the flag is not raised by
  // ordinary use.
  for (const auto& refuse : refusals) {
    HttpRequestData one;
    one.SetHeader("X-Fine", "yes");
    EXPECT_FALSE(one.HasRefusedText());
    refuse(one);
    EXPECT_TRUE(one.HasRefusedText());
  }
}

TEST(HttpRequestData, ContentLengthAndTypes) {
  HttpRequestData request;
  EXPECT_EQ(request.GetContentLength(), 0u);
  request.SetContentLength(123);
  EXPECT_EQ(Header(request, "Content-Length"), "123");
  EXPECT_EQ(request.GetContentLength(), 123u);

  Strings types;
  EXPECT_FALSE(request.ParseAcceptTypes(types));
  request.SetAcceptTypes("a/b,c/d");
  EXPECT_TRUE(request.ParseAcceptTypes(types));
  EXPECT_EQ(types, (Strings{"a/b", "c/d"}));
  // The list form joins with a bare ',', so the blank in " c/d" shows up in the header, and
  // parsing splits at ',' without trimming, which brings the same two strings back.
  request.SetAcceptTypes(Strings{"a/b", " c/d"});
  EXPECT_EQ(Header(request, "Accept"), "a/b, c/d");
  types.clear();
  request.ParseAcceptTypes(types);
  EXPECT_EQ(types, (Strings{"a/b", " c/d"}));
}

TEST(HttpRequestData, LocationDecidesTheSecureConnection) {
  HttpRequestData request;
  EXPECT_FALSE(request.GetSecurityOptionState(HttpRequestData::IgnoreCertCommonNameInvalid));
  EXPECT_TRUE(request.GetSecurityOptionState(HttpRequestData::AutoLogon));
  EXPECT_TRUE(request.GetSecurityOptionState(HttpRequestData::SecurityOptionReserved1));
  request.SetLocation(Common::UriParser("HTTPS://host/x", false));
  EXPECT_TRUE(request.GetSecurityOptionState(HttpRequestData::SecureConnection));
  // A location without a scheme leaves the option as it was. The order of the three locations
  // matters: this check proves something because HTTPS came before it, and http then switches the
  // option off.
  request.SetLocation(Common::UriParser("relative/x", false));
  EXPECT_TRUE(request.GetSecurityOptionState(HttpRequestData::SecureConnection));
  request.SetLocation(Common::UriParser("http://host/x", false));
  EXPECT_FALSE(request.GetSecurityOptionState(HttpRequestData::SecureConnection));
  EXPECT_EQ(request.GetLocation().GetFullPath(), "x");
}

TEST(HttpRequestData, DefaultsAndTimeouts) {
  HttpRequestData request;
  EXPECT_EQ(request.GetProxyUsageMethod(), Common::ITransportConnection::SystemDefault);
  EXPECT_EQ(request.GetDnsResolutionTimeoutInMilliSecs(), 180000);
  EXPECT_EQ(request.GetConnectionTimeoutInMilliSecs(), 60000);
  EXPECT_EQ(request.GetSendingTimeoutInMilliSecs(), 600000);
  EXPECT_EQ(request.GetReceivingTimeoutInMilliSecs(), 600000);
  request.SetAllTimeoutsInMilliSecs(5);
  // Four timeouts of 5 give 20; one that the common setter missed would still hold its default of
  // at least 60000.
  EXPECT_EQ(request.GetDnsResolutionTimeoutInMilliSecs() + request.GetConnectionTimeoutInMilliSecs() +
                request.GetSendingTimeoutInMilliSecs() + request.GetReceivingTimeoutInMilliSecs(),
            20);
  HttpRequestData copy(request);
  EXPECT_EQ(copy.GetReceivingTimeoutInMilliSecs(), 5);
}

TEST(HttpHeaderParser, StatusLineAndHeaders) {
  HttpResponseData response;
  // The value of X holds a colon itself, so the line has to be split at the first one.
  HttpHeaderParser::Parse(response, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX: a:b\r\n\r\n");
  EXPECT_EQ(response.GetHttpVersion(), "HTTP/1.1");
  EXPECT_EQ(response.GetStatusCode(), 404u);
  EXPECT_EQ(response.GetHumanReadableStatus(), "Not Found");
  EXPECT_EQ(response.GetContentType(), "text/plain");
  EXPECT_EQ(Header(response, "X"), "a:b");
}

TEST(HttpHeaderParser, ResponseLineForms) {
  // The first blank ends the version and the second ends the code; the remainder is the reason.
  // "HTTP/1.1 204" has one blank, so 204 lands in the reason, and text without a blank becomes the
  // reason as a whole. A code of -1 wraps to 0xFFFFFFFF, a value that
  // HttpRestAccessor::HandleHttpStatus has a case for.
  struct {
    const char* line;
    unsigned code;
    const char* reason;
    const char* version;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200, "OK", "HTTP/1.1"},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n", 500, "Internal Server Error", "HTTP/1.1"},
      {"HTTP/1.1 204\r\n\r\n", 7, "204", "HTTP/1.1"},  // one blank: the code stays
      {"garbage\r\n\r\n", 7, "garbage", ""},
      {"HTTP/1.1 -1 Odd\r\n\r\n", 0xFFFFFFFFu, "Odd", "HTTP/1.1"},
      {"\r\nHTTP/1.1 201 Created\r\n", 7, "", ""},  // an empty first line changes nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    HttpResponseData response;
    // The preset 7 makes it visible when the parser leaves the code alone.
    response.SetStatusCode(7u);
    HttpHeaderParser::Parse(response, c.line);
    EXPECT_EQ(response.GetStatusCode(), c.code);
    EXPECT_EQ(response.GetHumanReadableStatus(), c.reason);
    EXPECT_EQ(response.GetHttpVersion(), c.version);
  }
}

TEST(HttpHeaderParser, GenericParseAndUnterminatedLine) {
  HttpRequestData data;
  std::string firstLine;
  // This form hands the first line back unsplit, so it also takes a request line.
  HttpHeaderParser::Parse(data, firstLine, "GET /x HTTP/1.1\r\nA: 1\r\nsecond line\r\nB: 2");
  EXPECT_EQ(firstLine, "GET /x HTTP/1.1");
  EXPECT_EQ(Header(data, "A"), "1");
  EXPECT_EQ(Header(data, "B"), "<absent>");  // a last line without a line end
}

TEST(HttpResponseData, SetCookieLines) {
  HttpResponseData one;
  HttpHeaderParser::Parse(one, "HTTP/1.1 200 OK\r\nSet-Cookie: S=1; path=/\r\n\r\n");
  std::string value;
  EXPECT_TRUE(one.GetCookie("S", value));
  EXPECT_EQ(value, "1");
  EXPECT_FALSE(one.HasCookie("path"));  // attributes are no cookies

  HttpResponseData bare;
  // The pair must be found even when no ';' ends it.
  HttpHeaderParser::Parse(bare, "HTTP/1.1 200 OK\r\nSet-Cookie: S=1\r\n\r\n");
  EXPECT_TRUE(bare.GetCookie("S", value));

  HttpResponseData several;
  HttpHeaderParser::Parse(several,
                          "HTTP/1.1 200 OK\r\nSet-Cookie: A=1; HttpOnly\r\nset-cookie: B = 2 ; path=/\r\n\r\n");
  EXPECT_TRUE(several.GetCookie("A", value));
  EXPECT_TRUE(several.GetCookie("B", value));
  EXPECT_EQ(value, "2");
  // Each line stays a line of its own: an Expires attribute holds a comma.
  EXPECT_EQ(Header(several, "Set-Cookie"), "A=1; HttpOnly");
  std::vector<std::string> lines;
  EXPECT_TRUE(several.GetHeaderLines("set-cookie", lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"A=1; HttpOnly", "B = 2 ; path=/"}));
  EXPECT_EQ(several.GetAllHeaders(false), "Set-Cookie:A=1; HttpOnly\r\nSet-Cookie:B = 2 ; path=/\r\n");
  several.SetHeader("Set-Cookie", "C=3");
  // The vector still holds the two lines from the earlier call, so this also shows that
  // GetHeaderLines replaces its content, and that SetHeader replaces the whole group of lines.
  EXPECT_TRUE(several.GetHeaderLines("Set-Cookie", lines));
  EXPECT_EQ(lines, std::vector<std::string>{"C=3"});

  HttpResponseData none;
  EXPECT_EQ(Header(none, "Set-Cookie"), "");  // created empty when read
}

// The corpus sits beside the tests directory, so the path is cut at "/tests/data" and continued
// from there. Binary mode keeps the CRLF line ends as captured. A file that cannot be opened
// yields an empty string, and the status checks of the caller then fail.
std::string ReadCorpusFile(const char* name) {
  std::string base = CALPENO_TEST_DATA_DIR;
  base = base.substr(0, base.rfind("/tests/data"));
  std::ifstream in(base + "/fuzz/corpus/headers/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(HttpHeaderParser, BlocksCapturedFromRealServers) {
  HttpResponseData python;
  HttpHeaderParser::Parse(python, ReadCorpusFile("python-http-server").c_str());
  EXPECT_EQ(python.GetStatusCode(), 200u);
  EXPECT_EQ(python.GetContentType(), "text/html");  // sent as "Content-type"
  EXPECT_EQ(python.GetContentLength(), 6u);

  HttpResponseData nginx;
  HttpHeaderParser::Parse(nginx, ReadCorpusFile("nginx").c_str());
  EXPECT_EQ(nginx.GetStatusCode(), 200u);
  EXPECT_EQ(nginx.GetContentType(), "text/html");
  // The quotes belong to the entity tag and must survive parsing.
  EXPECT_EQ(Header(nginx, "ETag"), "\"6b1fe6c4-6\"");
  std::string value;
  EXPECT_TRUE(nginx.GetCookie("S", value));
  EXPECT_TRUE(nginx.GetCookie("T", value));
  EXPECT_EQ(value, "2");
}

struct RecordingIncoming : HttpIncomingDataCallback {
  void OnResponseReceived(Tolvane::Qen::RozadUvazirAderuvedu::TSharedPtr<HttpResponseData>&) override {}
};

// The comparison is by exact text: the same name in lower case is refused, and so is the name of
// the sibling interface.
TEST(HttpDataCallbacks, IsOfTypeComparesExactly) {
  RecordingIncoming hook;
  EXPECT_TRUE(hook.IsOfType(HttpIncomingDataCallback::ClassTypeName));
  EXPECT_TRUE(hook.IsOfType("Tolvane.Qen.Transport.Http.HttpIncomingDataCallback"));
  EXPECT_FALSE(hook.IsOfType("tolvane.qen.transport.http.httpincomingdatacallback"));
  EXPECT_FALSE(hook.IsOfType(HttpOutgoingDataCallback::ClassTypeName));
}

}  // namespace
