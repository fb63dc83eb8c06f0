// HTTPClient::HTTPResponse: a response of the back end as the response
// parser fills it: status line, headers and cookies (name-ordered, names
// compared exactly and kept as received) and the body, which is held
// byte for byte (zero bytes included).
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <string>

#include "vrx/webclnt/HTTPRequest.h"
#include "vrx/webclnt/WebClntExport.h"

namespace HTTPClient {

class WEBCLNT_EXPORT HTTPResponse {
 public:
  HTTPResponse();

  // As given, without trimming.
  void SetStatusLine(const ACE_CString& version, const ACE_CString& code,
                     const ACE_CString& reason);
  // Each trims white space at both ends first.
  void SetHTTPVersion(const ACE_CString& version);
  void SetStatusCode(const ACE_CString& code);
  void SetReasonPhrase(const ACE_CString& reason);
  void SetContentLength(uint64_t length) { contentLength_ = length; }
  uint64_t ContentLength() const { return contentLength_; }
  void SetMessageBody(const ACE_CString& body) { body_ = body; }

  const ACE_CString& HTTPVersion() const { return version_; }
  const ACE_CString& StatusCode() const { return statusCode_; }
  const ACE_CString& ReasonPhrase() const { return reason_; }
  const ACE_CString& MessageBody() const { return body_; }
  const HeaderMap& GetHeaders() const { return headers_; }
  const HeaderMap& GetCookies() const { return cookies_; }

  // As given.
  void AddHeader(const ACE_CString& name, const ACE_CString& value) { headers_[name] = value; }
  // Both trimmed at both ends.
  void AddCookie(const ACE_CString& name, const ACE_CString& value);
  ACE_CString HeaderAttributeValue(const ACE_CString& name) const;
  ACE_CString CookieAttributeValue(const ACE_CString& name) const;
  // The value of the first header whose name matches regardless of case;
  // found tells whether there is one.
  ACE_CString HeaderValueAnyCase(const char* name, bool& found) const;

  // The whole response as text, for the debug callback.
  void Dump(std::string& out) const;

 private:
  void ConstructHeaders(std::string& out) const;

  ACE_CString version_;
  ACE_CString statusCode_;
  ACE_CString reason_;
  uint64_t contentLength_;
  ACE_CString body_;
  HeaderMap headers_;
  HeaderMap cookies_;
};

}  // namespace HTTPClient
