// HTTPClient::HTTPRequest: one HTTP/1.0 request of the back end's transport,
// rendering itself as the exact bytes a socket sends (Dump): the request
// line, the headers in name order, at most one Cookie line, an empty line and
// the body. No header is added on the way: the message factory gives a
// request its Content-Length, Content-Type and Host.
//
// Rendering refuses control characters (CR, LF and the other C0 bytes, DEL)
// in the path, header and cookie names and values with Vrx::TransportError,
// so a cookie a server sent cannot inject headers into the next request.
#pragma once

#include <ace/SString.h>

#include <map>
#include <string>

#include "vrx/webclnt/WebClntExport.h"

namespace HTTPClient {

// Byte-wise ordered name to value.
using HeaderMap = std::map<ACE_CString, ACE_CString>;

class WEBCLNT_EXPORT HTTPRequest {
 public:
  static const ACE_CString GET_METHOD;
  static const ACE_CString POST_METHOD;
  static const ACE_CString DEFAULT_HTTP_VERSION;

  // The request line is method, the URL's path ("/" when it has none) and
  // version.
  HTTPRequest(const ACE_CString& url, const ACE_CString& method, const ACE_CString& version);
  HTTPRequest(const HTTPRequest&) = delete;
  HTTPRequest& operator=(const HTTPRequest&) = delete;

  void SetMessageBody(const ACE_CString& body) { body_ = body; }
  const char* GetMessageBody() const { return body_.c_str(); }
  const ACE_CString& MessageBody() const { return body_; }
  const ACE_CString& HTTPVersion() const { return version_; }
  const ACE_CString& PathName() const { return pathName_; }
  const ACE_CString& RequestLine() const { return requestLine_; }
  const HeaderMap& GetHeaders() const { return headers_; }
  const HeaderMap& GetCookies() const { return cookies_; }

  // Set or replace.
  void AddHeader(const ACE_CString& name, const ACE_CString& value) { headers_[name] = value; }
  void SetCookie(const ACE_CString& name, const ACE_CString& value) { cookies_[name] = value; }
  // Empty when absent.
  ACE_CString HeaderAttributeValue(const ACE_CString& name) const;
  ACE_CString CookieAttributeValue(const ACE_CString& name) const;

  // The header block (headers, then the Cookie line). TransportError for a
  // control character.
  void ConstructHeaders(std::string& out) const;
  // The whole request as sent. TransportError for a control character.
  void Dump(std::string& out) const;

 private:
  ACE_CString version_;
  ACE_CString requestLine_;
  ACE_CString pathName_;
  HeaderMap headers_;
  HeaderMap cookies_;
  ACE_CString body_;
};

}  // namespace HTTPClient
