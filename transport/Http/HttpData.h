// The HTTP message model: headers, cookies, method, version and location that
// requests and responses share.
//
// Header names are looked up without regard to letter case (servers and
// proxies spell them as they like) and are sent as they were spelled; each
// name holds one value, except that several Set-Cookie lines of a response
// stay separate lines. Names and values holding CR, LF or NUL are refused, so
// no caller text can add lines to a request; the refusal is remembered
// (HasRefusedText) and a connection does not send such a request.
//
// The cookie map and the cookie header (Cookie on requests, Set-Cookie on
// responses) are kept in step: setting the header parses it into the map,
// changing the map marks the header stale, and reading headers rebuilds it
// (' a=1; b=2'). A request so carries a Cookie header, empty when it has no
// cookies, once its headers have been read.
//
// Plain values, used by one thread at a time.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "transport/Common/UriParser.h"
#include "transport/Http/HttpExport.h"
#include "transport/RozadUvazirAderuvedu/MapCaseInsensitiveCompare.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {

class HttpHeaderParser;

class TRANSPORT_HTTP_EXPORT HttpData {
 public:
  static const std::string HttpAcceptRangesHeader;
  static const std::string HttpCacheControlHeader;
  static const std::string HttpContentLengthHeader;
  static const std::string HttpContentTypeHeader;
  static const std::string HttpDateHeader;

  HttpData();
  HttpData(const HttpData&) = default;
  HttpData& operator=(const HttpData&) = default;
  virtual ~HttpData();

  virtual void SetCookieHeader(const std::string& text) = 0;
  virtual void SetLocation(const Common::UriParser& location);
  virtual bool IsCookieHeaderName(const std::string& name) const = 0;

  void SetHeader(const std::string& name, const std::string& value);
  void SetHeader(const char* name, const char* value);
  // False when the header exists already (the cookie header is always set).
  bool AddHeader(const char* name, const char* value);
  bool GetHeader(const std::string& name, std::string& value) const;
  bool GetHeader(const char* name, std::string& value) const;
  bool HasHeader(const char* name) const;
  // One "Name:value\r\n" line per header; terminate adds "\r\n\r\n".
  std::string GetAllHeaders(bool terminate);
  void GetAllHeaders(std::map<std::string, std::string>& headers) const;

  void SetContentType(const std::string& type);
  std::string GetContentType() const;
  void SetContentLength(unsigned int length);
  unsigned int GetContentLength() const;

  void SetRequestMethod(const std::string& method) { requestMethod_ = method; }
  void SetRequestMethod(const char* method) { requestMethod_ = method ? method : ""; }
  std::string GetRequestMethod() const { return requestMethod_; }
  void SetHttpVersion(const char* version) { httpVersion_ = version ? version : ""; }
  std::string GetHttpVersion() const { return httpVersion_; }
  const Common::UriParser& GetLocation() const { return location_; }
  Common::UriParser& GetLocation() { return location_; }

  void SetCookie(const std::string& name, const std::string& value);
  bool AddCookie(const std::string& name, const std::string& value);
  bool GetCookie(const std::string& name, std::string& value) const;
  bool HasCookie(const std::string& name) const;

  // True when the text can go into a header or cookie (no CR, LF or NUL).
  static bool IsSafeHeaderText(const std::string& text);
  // True once a header or cookie name or value was refused for holding CR,
  // LF or NUL: what the caller meant to send is not all there.
  bool HasRefusedText() const { return refusedText_; }
  // Every value of the header in the order the lines came: several for
  // Set-Cookie lines of a response, else at most one. False when absent.
  bool GetHeaderLines(const std::string& name, std::vector<std::string>& values) const;

 protected:
  // Stores a header value as it stands (no cookie handling).
  void StoreHeader(const std::string& name, const std::string& value);
  // False, noting the refusal, when any text holds CR, LF or NUL.
  bool Accept(const std::string& name, const std::string& value);
  void MarkCookieHeaderCurrent() const { cookieHeaderStale_ = false; }
  // Set by responses: each Set-Cookie line names one cookie, its first pair;
  // the attributes after it (path, expiry...) are no cookies.
  bool oneCookiePerHeaderLine_ = false;

 private:
  friend class HttpHeaderParser;

  void ParseCookies(const std::string& name, const std::string& value);
  void AddCookiePairs(const std::string& text);
  void UpdateCookieHeader() const;
  // A header line read from the wire: as SetHeader, except that further
  // cookie header lines add their cookies to those of the earlier ones.
  void AppendHeaderLine(const std::string& name, const std::string& value);

  std::map<std::string, std::string> cookies_;
  mutable bool cookieHeaderStale_ = true;
  bool refusedText_ = false;
  // The values of the cookie header lines after the first, when a response
  // had several; the first is in headers_.
  std::vector<std::string> moreCookieLines_;
  std::map<std::string, std::string, RozadUvazirAderuvedu::MapCaseInsensitiveCompare> headers_;
  std::string requestMethod_;
  std::string httpVersion_;
  Common::UriParser location_;
};

}  // namespace Http
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
