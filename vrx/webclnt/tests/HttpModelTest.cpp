/*
 * Checks the HTTP layer from both ends by comparing exact text and bytes, mostly against tables of
 * cases. On the way out, a message goes through encodeMessage into an HTTPRequest, and Dump gives
 * the bytes to compare. On the way in, raw bytes go through ResponseReader and HTTPResponseParser
 * into an HTTPResponse, which decodeMessage turns into a message object. The URL and cookie
 * helpers are tested directly. Tests share no mutable objects, but one writes a file into the test
 * directory and removes it at its end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/LogCapture.h"
#include "vrx/Vrxlib/DataMessages.h"
#include "vrx/Vrxlib/RawMessages.h"
#include "vrx/Vrxlib/SessionMessages.h"
#include "vrx/webclnt/HTTPRequest.h"
#include "vrx/webclnt/HTTPResponse.h"
#include "vrx/webclnt/HTTPResponseParser.h"
#include "vrx/webclnt/HttpMessageFactory.h"
#include "vrx/webclnt/URLParsing.h"

namespace {

using namespace HTTPClient;

// Passes the length along so that a NUL inside the text survives. Built from c_str() alone, the
// body "a\0b" would compare as "a".
std::string str(const ACE_CString& text) { return std::string(text.c_str(), text.length()); }

std::string dump(const HTTPRequest& request) {
  std::string out;
  request.Dump(out);
  return out;
}

// ---------------------------------------------------------------- requests

TEST(HTTPRequest, WorkedExampleBytes) {
  Vrx::GetAuthenticationSourcesRequest message;
  message.setLoginType(false);
  HttpMessageFactory factory;
  std::unique_ptr<HTTPRequest> request(factory.encodeMessage(message, "http://pacs:8080/p"));
  const std::string body =
      "<Message><GetAuthenticationSourcesRequest><LoginType>Primary</LoginType>\r\n"
      "</GetAuthenticationSourcesRequest>\r\n</Message>\r\n";
  // The three lines of the body count 74 + 36 + 12 = 122 bytes, each CR LF included. A change to
  // the body text must also change the Content-Length in both expected dumps.
  ASSERT_EQ(body.size(), 122u);
  EXPECT_EQ(dump(*request), "POST /p HTTP/1.0\r\nContent-Length: 122\r\nContent-Type: text/xml\r\n"
            "Host: pacs:8080\r\n\r\n" + body);
  // Set in the order session, lang but expected as lang, session: cookies come out sorted by name,
  // joined by "; " in one Cookie line after the other headers.
  request->SetCookie("session", "abc");
  request->SetCookie("lang", "en");
  EXPECT_EQ(dump(*request),
            "POST /p HTTP/1.0\r\nContent-Length: 122\r\nContent-Type: text/xml\r\n"
            "Host: pacs:8080\r\nCookie: lang=en; session=abc\r\n\r\n" + body);
}

// Covers what the request line does with a missing path, and what happens when a header or cookie
// is set twice. PathName stays empty for a URL without a path, while the request line puts "/" in
// its place.
TEST(HTTPRequest, RequestLinesAndHeaders) {
  struct Case {
    const char* url;
    const char* line;
    const char* pathName;
  } cases[] = {
      {"http://host:81", "POST / HTTP/1.0\r\n", ""},
      {"http://host/a/b?x=1&y=2", "POST /a/b?x=1&y=2 HTTP/1.0\r\n", "/a/b?x=1&y=2"},
      {"nothing", "POST / HTTP/1.0\r\n", ""},
  };
  for (const auto& c : cases) {
    HTTPRequest request(c.url, HTTPRequest::POST_METHOD, HTTPRequest::DEFAULT_HTTP_VERSION);
    EXPECT_EQ(str(request.RequestLine()), c.line) << c.url;
    EXPECT_EQ(str(request.PathName()), c.pathName) << c.url;
  }
  HTTPRequest request("http://h/x", "GET", "HTTP/1.0");
  // Setting the body adds no Content-Length here, as the expected dump shows; in the worked
  // example that header comes from encodeMessage.
  request.SetMessageBody("body");
  request.AddHeader("B", "2");
  request.AddHeader("A", "1");
  // A second AddHeader with the same name replaces the first value, so the dump has one "B: 3" and
  // no "B: 2". SetCookie behaves likewise with k.
  request.AddHeader("B", "3");
  request.SetCookie("k", "1");
  request.SetCookie("k", "2");
  EXPECT_EQ(dump(request), "GET /x HTTP/1.0\r\nA: 1\r\nB: 3\r\nCookie: k=2\r\n\r\nbody");
  EXPECT_EQ(str(request.HeaderAttributeValue("A")), "1");
  // A missing attribute reads as an empty string, so this getter cannot tell an absent header from
  // an empty one.
  EXPECT_EQ(str(request.HeaderAttributeValue("none")), "");
  EXPECT_EQ(str(request.CookieAttributeValue("k")), "2");
}

// A CR LF inside a name or value would let it start a header line of its own. The setters and the
// constructor accept such text, and the refusal comes from Dump, before the request can be sent as
// text.
TEST(HTTPRequest, ControlCharactersAreRefused) {
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers. The NUL case gives
    // its length of 3 explicitly, since a C string would end after "a" and hold no control
    // character.
    void (*spoil)(HTTPRequest&);
  } cases[] = {
      {"cookie value", [](HTTPRequest& r) { r.SetCookie("s", "x\r\nX-Injected: 1"); }},
      {"cookie name", [](HTTPRequest& r) { r.SetCookie("s\n", "x"); }},
      {"header value", [](HTTPRequest& r) { r.AddHeader("H", ACE_CString("a\0b", 3)); }},
      {"header name", [](HTTPRequest& r) { r.AddHeader("H\t", "v"); }},
  };
  for (const auto& c : cases) {
    HTTPRequest request("http://h/x", "POST", "HTTP/1.0");
    // Runs outside EXPECT_THROW, so a setter that threw by itself would fail the test.
    c.spoil(request);
    EXPECT_THROW(dump(request), Vrx::TransportError) << c.what;
  }
  HTTPRequest request("http://h/x\r\nHost: evil", "POST", "HTTP/1.0");
  EXPECT_THROW(dump(request), Vrx::TransportError);
}

// -------------------------------------------------------------------- URLs

TEST(URLParsing, ParseURL) {
  struct Case {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    // Defaults to 443 for https in any case and to 80 for other schemes, ftp included. The number
    // has to be checked before it is narrowed: 65617 is 65536 + 81 and would otherwise wrap to
    // port 81.
    uint16_t port;
    const char* path;  // "-" when left unchanged
  } cases[] = {
      {"http://pacs/vrx/servlet", true, "http", "pacs", 80, "/vrx/servlet"},
      {"https://pacs/vrx", true, "https", "pacs", 443, "/vrx"},
      {"HTTPS://pacs/vrx", true, "HTTPS", "pacs", 443, "/vrx"},  // any case means TLS
      {"ftp://pacs", true, "ftp", "pacs", 80, "-"},
      {"http://pacs:8080", true, "http", "pacs", 8080, "-"},
      {"http://pacs:65535/a?b=c", true, "http", "pacs", 65535, "/a?b=c"},
      {"http://pacs:0/", true, "http", "pacs", 0, "/"},
      {"http://pacs:65617/", false, "", "", 0, "-"},   // beyond 16 bits
      {"http://pacs:80x/", false, "", "", 0, "-"},     // not digits
      {"http://pacs:/", false, "", "", 0, "-"},        // empty port
      {"http://pacs:-1/", false, "", "", 0, "-"},
      {"pacs:8080", false, "", "", 0, "-"},            // no "/" part
      {"http://", false, "", "", 0, "-"},
      {"http:///path", false, "", "", 0, "-"},         // empty host
      {"no-colon/at/all", false, "", "", 0, "-"},
      {"", false, "", "", 0, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The "-" is a marker no URL in the table yields. It is still there afterwards if ParseURL
    // succeeded without finding a path.
    ACE_CString scheme, host, path("-");
    uint16_t port = 0;
    EXPECT_EQ(ParseURL(c.url, scheme, host, port, path), c.ok);
    // The outputs of a refused URL are not compared, so callers should not rely on what they hold
    // after false.
    if (!c.ok) continue;
    EXPECT_EQ(str(scheme), c.scheme);
    EXPECT_EQ(str(host), c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(str(path), c.path);
  }
}

TEST(URLParsing, AddrPathAndCookies) {
  ACE_CString host;
  unsigned port = 0;
  EXPECT_TRUE(URLString_to_addr("https://pacs/x", host, port));
  EXPECT_EQ(str(host) + ":" + std::to_string(port), "pacs:443");
  EXPECT_TRUE(URLString_to_addr("http://pacs:81/x", host, port));
  EXPECT_EQ(port, 81u);
  // The port parameter is a plain unsigned, which can hold 99999, so the 16-bit limit has to be
  // enforced by a check and not by the type.
  EXPECT_FALSE(URLString_to_addr("http://pacs:99999/x", host, port));
  EXPECT_FALSE(URLString_to_addr("http://:81", host, port));

  ACE_CString path("unchanged");
  // Without a path the function returns false and leaves its output alone. With one, the query
  // string counts as part of the path.
  EXPECT_FALSE(URLString_to_pathname("http://pacs", path));
  EXPECT_EQ(str(path), "unchanged");
  EXPECT_TRUE(URLString_to_pathname("http://pacs/a?q", path));
  EXPECT_EQ(str(path), "/a?q");

  struct Case {
    const char* text;
    bool ok;
    const char* name;
    const char* value;
  } cookies[] = {
      {"JSESSIONID=abc123; Path=/; HttpOnly", true, "JSESSIONID", "abc123"},
      {"flag", true, "flag", "old"},
      {"empty=", true, "empty", "old"},
      {"=value", false, "", "old"},
      {"a=b=c", true, "a", "b=c"},
      {"", false, "", "old"},
  };
  for (const auto& c : cookies) {
    // Starts with "old" to show when the value is left untouched: for a bare "flag" and also for
    // "empty=", both of which still succeed. The split is at the first "=", so "a=b=c" gives the
    // value "b=c", and text from the first ";" on is dropped. An empty name is refused.
    ACE_CString name, value("old");
    EXPECT_EQ(CookieString_to_namevalue(c.text, name, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(str(name), c.name) << c.text;
      EXPECT_EQ(str(value), c.value) << c.text;
    }
  }
}

// ----------------------------------------------------------------- responses

struct Parsed {
  // Stays false when a transport error interrupts the feeding, because finish() is then not
  // reached.
  bool complete = false;
  std::string status, headers, cookies, body;
  std::string error;
};

// Puts names and values in brackets so that leading blanks show up in a comparison. The order is
// that of the map, sorted by name, and not the order of arrival.
std::string mapForm(const HeaderMap& map) {
  std::string out;
  for (const auto& entry : map) out += "[" + str(entry.first) + "]=[" + str(entry.second) + "]";
  return out;
}

// Feeds bytes in pieces of at most `piece` bytes (0: all at once), then
// reports the close.
Parsed parseResponse(const std::string& bytes, size_t piece, uint64_t cap = 1 << 20) {
  Parsed parsed;
  HTTPResponse response;
  HTTPResponseParser parser(response, cap);
  ResponseReader reader(parser);
  try {
    // For empty input with piece 0 the step is 0 too, but the loop below then ends before its
    // first pass, so it cannot spin.
    const size_t step = piece ? piece : bytes.size();
    // Stops once the reader has a complete response, so later bytes are not fed. Within one piece
    // the reader must cut by itself: with length 3, "abcdef" in a single block still yields "abc".
    for (size_t at = 0; at < bytes.size() && !reader.complete(); at += step)
      reader.feed(bytes.data() + at, std::min(step, bytes.size() - at));
    // Reporting the close decides the open cases: a body without Content-Length becomes complete
    // here, while a status line, header or announced body cut short gives false.
    parsed.complete = reader.finish();
  } catch (const Vrx::TransportError& e) {
    parsed.error = e.what();
  }
  // Read after an error as well, so the result shows whatever the response held when parsing
  // stopped.
  parsed.status = str(response.HTTPVersion()) + "|" + str(response.StatusCode()) + "|" +
                  str(response.ReasonPhrase());
  parsed.headers = mapForm(response.GetHeaders());
  parsed.cookies = mapForm(response.GetCookies());
  parsed.body = str(response.MessageBody());
  return parsed;
}

// Put in front of a body that starts with "<" but has no declaration and no charset. The 5 bytes
// "<a/>x" become 46 + 5 = 51, while the Content-Length header still reads 5. A body of the single
// byte "<" is left as it is.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"Windows-1252\" ?>";

TEST(HTTPResponseParser, ResponsesByteWiseAndBlockWise) {
  struct Case {
    const char* what;
    // A std::string, so that it can hold a NUL. The binary case passes its size by hand: 17 for
    // the status line, 19 for the length header, 2 for the blank line and 3 for the body make 41.
    std::string bytes;
    bool complete;
    const char* status;
    const char* headers;
    const char* cookies;
    // Empty for a body cut short: of the announced 10 bytes "abc" arrived, and none of them reach
    // the response.
    std::string body;
  } cases[] = {
      {"two-word reason", "HTTP/1.0 200 Very Good\r\nContent-Length: 5\r\n\r\nhello", true,
       "HTTP/1.0|200|Very Good", "[Content-Length]=[ 5]", "", "hello"},
      {"no reason", "HTTP/1.0 404\r\nContent-Length: 0\r\n\r\n", true, "HTTP/1.0|404|",
       "[Content-Length]=[ 0]", "", ""},
      {"lower-case length", "HTTP/1.0 200 OK\r\ncontent-length: 3\r\n\r\nabcdef", true,
       "HTTP/1.0|200|OK", "[content-length]=[ 3]", "", "abc"},
      {"no length: body runs to the close", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nall of it", true,
       "HTTP/1.0|200|OK", "[Server]=[ x]", "", "all of it"},
      {"cookie with attributes", "HTTP/1.0 200 OK\r\nSet-Cookie: SID = a1 ; Path=/; HttpOnly\r\n"
       "set-cookie: lang=en\r\nContent-Length: 1\r\n\r\nZ", true, "HTTP/1.0|200|OK",
       "[Content-Length]=[ 1]", "[SID]=[a1][lang]=[en]", "Z"},
      {"only Set-Cookie is a cookie", "HTTP/1.0 200 OK\r\nX-Set-Cookie-Policy: a=b\r\n"
       "Content-Length: 0\r\n\r\n", true, "HTTP/1.0|200|OK",
       "[Content-Length]=[ 0][X-Set-Cookie-Policy]=[ a=b]", "", ""},
      {"header keeps its leading blank", "HTTP/1.0 200 OK\r\nX-A:  two\r\nX-B:none\r\n"
       "Content-Length: 0\r\n\r\n", true, "HTTP/1.0|200|OK",
       "[Content-Length]=[ 0][X-A]=[  two][X-B]=[none]", "", ""},
      {"a line without a colon ends the headers", "HTTP/1.0 200 OK\r\nX-A: 1\r\nbroken\r\n"
       "X-B: 2\r\n\r\n", true, "HTTP/1.0|200|OK", "[X-A]=[ 1]", "", "X-B: 2\r\n\r\n"},
      {"XML gets a declaration", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n<a/>x", true,
       "HTTP/1.0|200|OK", "[Content-Length]=[ 5]", "", kDeclaration + "<a/>x"},
      {"a declaration stays", "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\n<?x?><a", true,
       "HTTP/1.0|200|OK", "[Content-Length]=[ 7]", "", "<?x?><a"},
      {"one byte body as it is", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n<", true,
       "HTTP/1.0|200|OK", "[Content-Length]=[ 1]", "", "<"},
      {"charset wins", "HTTP/1.0 200 OK\r\nContent-Type: text/xml; charset=UTF-8\r\n"
       "Content-Length: 4\r\n\r\n<a/>", true, "HTTP/1.0|200|OK",
       "[Content-Length]=[ 4][Content-Type]=[ text/xml; charset=UTF-8]", "",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><a/>"},
      {"binary body", std::string("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\na\0b", 41), true,
       "HTTP/1.0|200|OK", "[Content-Length]=[ 3]", "", std::string("a\0b", 3)},
      {"closed mid status", "HTTP/1.0 20", false, "HTTP/1.0||", "", "", ""},
      {"closed mid headers", "HTTP/1.0 200 OK\r\nContent-Le", false, "HTTP/1.0|200|OK", "", "",
       ""},
      {"closed mid body", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", false,
       "HTTP/1.0|200|OK", "[Content-Length]=[ 10]", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Parsed whole = parseResponse(c.bytes, 0);
    const Parsed bytewise = parseResponse(c.bytes, 1);
    // Pieces of 7 bytes cut in the middle of tokens; the first cut falls inside "HTTP/1.0". State
    // must therefore carry over between calls to feed.
    const Parsed blocks = parseResponse(c.bytes, 7);
    EXPECT_EQ(whole.error, "");
    EXPECT_EQ(whole.complete, c.complete);
    EXPECT_EQ(whole.status, c.status);
    EXPECT_EQ(whole.headers, c.headers);
    EXPECT_EQ(whole.cookies, c.cookies);
    EXPECT_EQ(whole.body, c.body);
    for (const Parsed* other : {&bytewise, &blocks}) {
      EXPECT_EQ(other->complete, whole.complete);
      EXPECT_EQ(other->status, whole.status);
      EXPECT_EQ(other->headers, whole.headers);
      EXPECT_EQ(other->cookies, whole.cookies);
      EXPECT_EQ(other->body, whole.body);
    }
  }
}

TEST(HTTPResponseParser, LimitsAreRefused) {
  std::string manyHeaders = "HTTP/1.0 200 OK\r\n";
  // Counts from 0 to 100, which makes 101 headers, one above the limit.
  for (int i = 0; i < 101; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  manyHeaders += "\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"long status line", "HTTP/1.0 200 " + std::string(9000, 'x') + "\r\n", "longer than 8192"},
      {"long header line", "HTTP/1.0 200 OK\r\nX: " + std::string(9000, 'x') + "\r\n",
       "longer than 8192"},
      {"too many headers", manyHeaders, "more than 100"},
      {"announced body over the cap", "HTTP/1.0 200 OK\r\nContent-Length: 4294967296\r\n\r\n",
       "larger than the limit"},
      {"body to the close over the cap", "HTTP/1.0 200 OK\r\n\r\n" + std::string(5000, 'b'),
       "longer than the limit"},
  };
  for (const auto& c : cases) {
    // The cap of 4096 applies to the body, while the 8192 limit on a line is separate. The
    // announced length 4294967296 is 2 to the power of 32: kept in 32 bits it would become 0 and
    // slip under the cap.
    const Parsed parsed = parseResponse(c.bytes, 0, 4096);
    EXPECT_NE(parsed.error.find(c.text), std::string::npos) << c.what << ": " << parsed.error;
    EXPECT_FALSE(parsed.complete) << c.what;
  }
  // 100 headers are fine.
  std::string hundred = "HTTP/1.0 200 OK\r\n";
  for (int i = 0; i < 100; ++i) hundred += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_TRUE(parseResponse(hundred + "Content-Length: 0\r\n\r\n", 0).error.find("more than") !=
              std::string::npos);  // 101 with the length line
  // Without a length line the count stays at exactly 100, and the empty body ends at the close.
  EXPECT_EQ(parseResponse(hundred + "\r\n", 0).error, "");
}

TEST(HTTPResponseParser, EmptyBufferWarns) {
  // Must exist before parse() runs, since the warning is the result being checked.
  TestSupport::LogCapture log;
  HTTPResponse response;
  HTTPResponseParser parser(response, 100);
  std::string empty;
  long request = 1;
  EXPECT_TRUE(parser.parse(empty, request));
  EXPECT_NE(log.Text().find("No characters in input buffer"), std::string::npos);
}

TEST(HTTPResponse, TrimmingRulesAndDump) {
  HTTPResponse response;
  EXPECT_EQ(str(response.HTTPVersion()), "HTTP/1.0");
  // SetStatusLine stores its three parts as given, whereas SetStatusCode and SetReasonPhrase strip
  // blanks, tabs and line ends. That is why the code reads " 200 " first and "200" later.
  response.SetStatusLine(" HTTP/1.1", " 200 ", " OK ");
  EXPECT_EQ(str(response.StatusCode()), " 200 ");
  response.SetStatusCode(" 200 ");
  response.SetReasonPhrase("\tOK \r\n");
  EXPECT_EQ(str(response.StatusCode()), "200");
  EXPECT_EQ(str(response.ReasonPhrase()), "OK");
  // AddCookie trims both name and value, but AddHeader keeps both, so the header has to be looked
  // up as " X " with its blanks.
  response.AddCookie("  sid ", " 1 ");
  response.AddHeader(" X ", " y ");
  EXPECT_EQ(str(response.CookieAttributeValue("sid")), "1");
  EXPECT_EQ(str(response.HeaderAttributeValue(" X ")), " y ");
  // Above 4294967295, so it needs a 64-bit field. The length is held apart from the headers: the
  // dump below has no Content-Length line.
  response.SetContentLength(5000000000ull);
  EXPECT_EQ(response.ContentLength(), 5000000000ull);
  response.SetMessageBody("b");
  std::string out;
  response.Dump(out);
  EXPECT_EQ(out, " HTTP/1.1 200 OK\r\n\n X :  y \r\nSet-Cookie: sid=1\r\n\r\nb");
}

// ------------------------------------------------------------------ decoding

HTTPResponse responseWith(const std::string& bytes) {
  HTTPResponse response;
  HTTPResponseParser parser(response, 1 << 20);
  ResponseReader reader(parser);
  reader.feed(bytes.data(), bytes.size());
  // The result is ignored, so callers must pass a complete response. Transport errors are not
  // caught here and would fail the calling test.
  reader.finish();
  return response;
}

// Computes Content-Length from the body, so extraHeaders must not bring its own and must end in CR
// LF.
std::string reply(const std::string& body, const std::string& extraHeaders = "") {
  return "HTTP/1.0 200 OK\r\n" + extraHeaders + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST(HttpMessageFactory, WorkedReply) {
  const std::string body =
      "<Message><LogoutResponse><ReturnStatus>0</ReturnStatus>\r\n</LogoutResponse>\r\n"
      "</Message>\r\n";
  HTTPResponse response = responseWith(reply(body, "Set-Cookie: SID=xyz\r\n"));
  HttpMessageFactory factory;
  std::unique_ptr<Vrx::VrxMessage> message(factory.decodeMessage(response));
  ASSERT_EQ(str(message->getType()), "LogoutResponse");
  const SOS::MultiElementValue& list = message->getTaggedValueList();
  // One element from the body plus the transport parameters, which the decoder appends last.
  ASSERT_EQ(list.size(), 2);
  auto first = list.beginNoSort();
  EXPECT_EQ(str((*first)->key()), "ReturnStatus");
  EXPECT_EQ((*first)->weight(), -1);
  const SOS::Element& parameters = **std::next(first);
  EXPECT_EQ(str(parameters.key()), "TRANSPORTPARAMETERS");
  EXPECT_EQ(parameters.weight(), -1);
  std::string form;
  // Walks in insertion order, because the expected text fixes the sequence type, cookie, header.
  // The header value keeps its leading blank, giving "Content-Length= 88" for this body of 88
  // bytes, even though the stored body has grown by a declaration.
  for (auto it = parameters.getMultiElement().beginNoSort();
       it != parameters.getMultiElement().endNoSort(); ++it)
    form += str((*it)->key()) + "=" + str((*it)->getSingle().value()) + "|";
  EXPECT_EQ(form, "TRANSPORTTYPE=HTTP|COOKIE=SID=xyz|HEADER=Content-Length= " +
                      std::to_string(body.size()) + "|");
  EXPECT_EQ(str(dynamic_cast<Vrx::LogoutResponse&>(*message).getReturnStatus()), "0");
  EXPECT_EQ(str(message->getTransportParameter("COOKIE")), "SID=xyz");
}

TEST(HttpMessageFactory, EncodingRules) {
  HttpMessageFactory factory;
  Vrx::LogoutRequest empty;
  std::unique_ptr<HTTPRequest> request(factory.encodeMessage(empty, "http://h/p"));
  EXPECT_EQ(str(request->MessageBody()), "<Message><LogoutRequest></LogoutRequest>\r\n</Message>\r\n");

  Vrx::DataRequest query;
  query.setRowCount("5");
  query.addQueryFilter({{"Field", "A&B"}});
  // Set last but written first: the order of elements in the body does not follow the order of the
  // setter calls. Markup characters are escaped both in text and in attribute values.
  query.setToken("<t>");
  request.reset(factory.encodeMessage(query, "http://h/p"));
  EXPECT_EQ(str(request->MessageBody()),
            "<Message><DataRequest><Token>&lt;t&gt;</Token>\r\n"
            "<QueryFilter Field=\"A&amp;B\"></QueryFilter>\r\n<RowCount>5</RowCount>\r\n"
            "</DataRequest>\r\n</Message>\r\n");
  // The length has to be taken after escaping, as "&lt;t&gt;" is longer than the "<t>" that was
  // set.
  EXPECT_EQ(str(request->HeaderAttributeValue("Content-Length")),
            std::to_string(request->MessageBody().length()));
}

TEST(HttpMessageFactory, DecodingRules) {
  HttpMessageFactory factory;
  struct Case {
    const char* what;
    std::string body;
    const char* type;
  } cases[] = {
      {"unregistered type", "<Message><SERIESREGISTRATION><x100010>A</x100010>"
       "</SERIESREGISTRATION></Message>", "UNKNOWNMESSAGE"},
      {"registered type holding a text", "<Message><SessionResponse>x</SessionResponse></Message>",
       "SessionResponse"},
      {"other root", "<Envelope><SessionResponse/></Envelope>", "UNKNOWNMESSAGE"},
      {"declaration kept", "<?xml version=\"1.0\"?><Message><SessionRequest><Token>t</Token>"
       "</SessionRequest></Message>", "SessionRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The response is a temporary that is gone after this statement, so the message must own
    // whatever it is asked for below.
    std::unique_ptr<Vrx::VrxMessage> message(factory.decodeMessage(responseWith(reply(c.body))));
    EXPECT_EQ(str(message->getType()), c.type);
    // The text "x" directly inside SessionResponse produces no element, which leaves the transport
    // parameters first in the list. In the other cases message data comes before them.
    EXPECT_EQ(str((*message->getTaggedValueList().beginNoSort())->key()) == "TRANSPORTPARAMETERS",
              std::string(c.type) == "SessionResponse");
    const auto parameters = message->getTransportParameters();
    ASSERT_FALSE(parameters.empty());
    EXPECT_EQ(str(message->getTransportParameter("TRANSPORTTYPE")), "HTTP");
    if (std::string(c.type) == "UNKNOWNMESSAGE") {
      auto& unknown = dynamic_cast<Vrx::UnknownMessage&>(*message);
      // Searches instead of comparing, since the parser puts a declaration in front of a body that
      // lacks one.
      EXPECT_NE(str(unknown.getRawMessageData()).find(c.body), std::string::npos);
    }
  }
  for (const char* bad : {"", "not xml", "<Message><open></Message>"}) {
    // Filled directly and not through the parser, so the decoder sees these bodies without an
    // added declaration, the empty one included.
    HTTPResponse response;
    response.SetMessageBody(bad);
    EXPECT_THROW(std::unique_ptr<Vrx::VrxMessage>(factory.decodeMessage(response)),
                 Vrx::ParsingError)
        << bad;
  }
  // The creator builds a DataRequest, yet the type expected below is the element name,
  // LoginRequest.
  factory.addMessageCreator("LoginRequest", [] () -> Vrx::VrxMessage* { return new Vrx::DataRequest; });
  HTTPResponse login = responseWith(reply("<Message><LoginRequest/></Message>"));
  EXPECT_EQ(str(std::unique_ptr<Vrx::VrxMessage>(factory.decodeMessage(login))->getType()),
            "LoginRequest");
}

TEST(HttpMessageFactory, BytesOfTheWindowsRangeComeBackUnchanged) {
  HttpMessageFactory factory;
  std::string high;
  // The counter is an int because an unsigned char could not pass 0xFF and the loop would not end.
  // The range includes 0x81, 0x8D, 0x8F, 0x90 and 0x9D, which Windows-1252 leaves unassigned and
  // which must still come back as the same byte.
  for (int b = 0x80; b <= 0xFF; ++b) high += static_cast<char>(b);
  const std::string body = "<Message><LogoutResponse><ReturnStatus>" + high +
                           "</ReturnStatus></LogoutResponse></Message>";
  std::unique_ptr<Vrx::VrxMessage> message(factory.decodeMessage(responseWith(reply(body))));
  EXPECT_EQ(str(dynamic_cast<Vrx::LogoutResponse&>(*message).getReturnStatus()), high);

  // A charset in Content-Type wins: UTF-8 "é" is the one byte 0xE9.
  const std::string utf8 =
      "<Message><LogoutResponse><ReturnStatus>\xC3\xA9</ReturnStatus></LogoutResponse></Message>";
  message.reset(factory.decodeMessage(
      responseWith(reply(utf8, "Content-Type: text/xml; charset=utf-8\r\n"))));
  EXPECT_EQ(str(dynamic_cast<Vrx::LogoutResponse&>(*message).getReturnStatus()), "\xE9");
}

// Feeds XML that tries to read a local file, to grow enormously through entities, or to nest very
// deeply. Two outcomes pass: a ParsingError, or a message that holds neither the file's text nor
// the expansion.
TEST(HttpMessageFactory, HostileBodies) {
  HttpMessageFactory factory;
  const std::string secretPath = std::string(CALPENO_TEST_BINARY_DIR) + "/webclnt-secret.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // external entity refers to it.
  std::ofstream(secretPath) << "TOP-SECRET";
  const std::string external = "<!DOCTYPE Message [<!ENTITY s SYSTEM \"file://" + secretPath +
                               "\">]><Message><LogoutResponse><ReturnStatus>&s;</ReturnStatus>"
                               "</LogoutResponse></Message>";
  std::string laughs = "<!DOCTYPE Message [<!ENTITY a \"hahahahaha\">";
  for (char c = 'b'; c <= 'j'; ++c)
    laughs += std::string("<!ENTITY ") + c + " \"" + std::string(10, '&') + "\">";
  // Each entity refers to the previous one ten times.
  laughs = "<!DOCTYPE Message [<!ENTITY a \"hahahahaha\">";
  // Entity a has 10 characters and the nine levels b to j each multiply by ten, so a full
  // expansion of &j; would be 10,000,000,000 characters from a body of well under a kilobyte.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string refs;
    for (int i = 0; i < 10; ++i) refs += std::string("&") + static_cast<char>(c - 1) + ";";
    laughs += std::string("<!ENTITY ") + c + " \"" + refs + "\">";
  }
  laughs += "]><Message><LogoutResponse><ReturnStatus>&j;</ReturnStatus></LogoutResponse></Message>";
  std::string deep;
  // Gives 300,000 bytes of unclosed elements, which stays below the 1,048,576 byte cap in
  // responseWith, so the nesting reaches the decoder instead of being refused for its size.
  for (int i = 0; i < 100000; ++i) deep += "<n>";
  for (const std::string& body : {external, laughs, "<Message>" + deep}) {
    try {
      std::unique_ptr<Vrx::VrxMessage> message(factory.decodeMessage(responseWith(reply(body))));
      std::string everything;
      for (const auto& pair : message->getTransportParameters()) everything += str(pair.second);
      try {
        // The cast throws std::bad_cast if the body was decoded as another type. That is accepted,
        // and the checks below then cover the transport parameters alone.
        everything += str(dynamic_cast<Vrx::LogoutResponse&>(*message).getReturnStatus());
      } catch (const std::exception&) {
      }
      EXPECT_EQ(everything.find("TOP-SECRET"), std::string::npos);
      EXPECT_LT(everything.size(), 100000u);
    } catch (const Vrx::ParsingError&) {
      // Refusing the body is as good.
    }
  }
  // Comes after the loop because the file has to exist while the external entity is tried; a
  // missing file would make the check for its text meaningless.
  std::remove(secretPath.c_str());
}

}  // namespace
