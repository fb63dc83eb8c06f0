/*
 * Stores the parts of a response as the parser delivers them and can write them out again as text.
 * Cookies live in their own map, apart from the other headers, so a header lookup does not find
 * them. Lookups by name return an empty string when nothing matches, which looks the same as an
 * empty value; only HeaderValueAnyCase tells the two apart.
 */
#include "vrx/webclnt/HTTPResponse.h"

#include <strings.h>

#include "basekit/Base/Text/StringUtils.h"

namespace HTTPClient {

namespace {

void append(std::string& out, const ACE_CString& text) { out.append(text.c_str(), text.length()); }

// The argument is taken by value because the trimming works in place; the caller's string must not
// change.
ACE_CString trimmed(ACE_CString text) {
  Calpeno::EatWhitespaceLR(text);
  return text;
}

}  // namespace

HTTPResponse::HTTPResponse() : version_("HTTP/1.0"), contentLength_(0) {}

void HTTPResponse::SetStatusLine(const ACE_CString& version, const ACE_CString& code,
                                 const ACE_CString& reason) {
  version_ = version;
  statusCode_ = code;
  reason_ = reason;
}

void HTTPResponse::SetHTTPVersion(const ACE_CString& version) { version_ = trimmed(version); }
void HTTPResponse::SetStatusCode(const ACE_CString& code) { statusCode_ = trimmed(code); }
void HTTPResponse::SetReasonPhrase(const ACE_CString& reason) { reason_ = trimmed(reason); }

void HTTPResponse::AddCookie(const ACE_CString& name, const ACE_CString& value) {
  // Trimming happens before the lookup, so " id" and "id" are one cookie, and the later value
  // replaces the earlier one.
  cookies_[trimmed(name)] = trimmed(value);
}

ACE_CString HTTPResponse::HeaderAttributeValue(const ACE_CString& name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? ACE_CString() : it->second;
}

ACE_CString HTTPResponse::CookieAttributeValue(const ACE_CString& name) const {
  auto it = cookies_.find(name);
  return it == cookies_.end() ? ACE_CString() : it->second;
}

ACE_CString HTTPResponse::HeaderValueAnyCase(const char* name, bool& found) const {
  // Names differing only in case are separate map entries. Byte order decides which is met first:
  // "Content-Length" comes before "content-length".
  for (const auto& header : headers_) {
    if (strcasecmp(header.first.c_str(), name) == 0) {
      found = true;
      return header.second;
    }
  }
  found = false;
  return ACE_CString();
}

void HTTPResponse::ConstructHeaders(std::string& out) const {
  out = "\n";
  for (const auto& header : headers_) {
    append(out, header.first);
    out += ": ";
    append(out, header.second);
    out += "\r\n";
  }
  for (const auto& cookie : cookies_) {
    out += "Set-Cookie: ";
    append(out, cookie.first);
    out += "=";
    append(out, cookie.second);
    out += "\r\n";
  }
}

void HTTPResponse::Dump(std::string& out) const {
  std::string headers;
  ConstructHeaders(headers);
  out.clear();
  append(out, version_);
  out += " ";
  append(out, statusCode_);
  out += " ";
  append(out, reason_);
  out += "\r\n";
  out += headers;
  out += "\r\n";
  append(out, body_);
}

}  // namespace HTTPClient
