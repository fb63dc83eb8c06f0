/*
 * Renders a request as one byte string. The constructor fixes the request line, while headers and
 * cookies collect in maps until Dump has ConstructHeaders check and render them. The body is
 * copied by length without a control character check, so it may hold line breaks or zero bytes.
 */
#include "vrx/webclnt/HTTPRequest.h"

#include "vrx/Vrxlib/VrxException.h"
#include "vrx/webclnt/URLParsing.h"

namespace HTTPClient {

const ACE_CString HTTPRequest::GET_METHOD("GET");
const ACE_CString HTTPRequest::POST_METHOD("POST");
const ACE_CString HTTPRequest::DEFAULT_HTTP_VERSION("HTTP/1.0");

namespace {

void append(std::string& out, const ACE_CString& text) { out.append(text.c_str(), text.length()); }

// CR, LF and every other control byte would let a value end its line early.
void refuseControlBytes(const ACE_CString& text, const char* what) {
  for (size_t i = 0; i < text.length(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below 0x20
    // and be refused, accented letters included.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F)
      throw Vrx::TransportError("HTTP", what, 0,
                                "control character in the request; the request is not sent");
  }
}

}  // namespace

HTTPRequest::HTTPRequest(const ACE_CString& url, const ACE_CString& method,
                         const ACE_CString& version)
    : version_(version) {
  ACE_CString path;
  if (URLString_to_pathname(url, path)) {
    pathName_ = path;
  } else {
    // Only the request line gets this "/"; pathName_ stays empty, so PathName still shows that the
    // URL gave no path.
    path = "/";
  }
  requestLine_ = method + " " + path + " " + version + "\r\n";
}

ACE_CString HTTPRequest::HeaderAttributeValue(const ACE_CString& name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? ACE_CString() : it->second;
}

ACE_CString HTTPRequest::CookieAttributeValue(const ACE_CString& name) const {
  auto it = cookies_.find(name);
  return it == cookies_.end() ? ACE_CString() : it->second;
}

void HTTPRequest::ConstructHeaders(std::string& out) const {
  out.clear();
  for (const auto& header : headers_) {
    refuseControlBytes(header.first, "header name");
    refuseControlBytes(header.second, "header value");
    append(out, header.first);
    out += ": ";
    append(out, header.second);
    out += "\r\n";
  }
  if (cookies_.empty()) return;
  out += "Cookie: ";
  bool first = true;
  // All cookies share one line: a=1 and b=2 become "Cookie: a=1; b=2".
  for (const auto& cookie : cookies_) {
    refuseControlBytes(cookie.first, "cookie name");
    refuseControlBytes(cookie.second, "cookie value");
    if (!first) out += "; ";
    first = false;
    append(out, cookie.first);
    out += "=";
    append(out, cookie.second);
  }
  out += "\r\n";
}

void HTTPRequest::Dump(std::string& out) const {
  // The request line ends in CR LF; nothing before it may break the line.
  refuseControlBytes(ACE_CString(requestLine_.c_str(), requestLine_.length() - 2), "request line");
  std::string headers;
  // The headers are built in a local string before out is cleared, so a refused name or value
  // leaves the caller's out unchanged.
  ConstructHeaders(headers);
  out.clear();
  out.reserve(requestLine_.length() + headers.size() + 2 + body_.length());
  append(out, requestLine_);
  out += headers;
  out += "\r\n";
  append(out, body_);
}

}  // namespace HTTPClient
