/*
 * Holds a message's headers and cookies in two maps and tracks which one is the source for the
 * other. Header and cookie setters pass Accept first; ordinary headers then go to StoreHeader,
 * cookie headers to ParseCookies, which refills the cookie map. Cookie setters touch only the map
 * and raise cookieHeaderStale_; UpdateCookieHeader turns the map back into text when GetHeader or
 * the text form of GetAllHeaders next runs. Lines read from the wire come in through
 * AppendHeaderLine, which can extend a cookie header instead of replacing it.
 */
#include "transport/Http/HttpData.h"

#include <cstdlib>
#include <cstring>

#include "transport/RozadUvazirAderuvedu/StringUtils.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {

using RozadUvazirAderuvedu::StringUtils;

const std::string HttpData::HttpAcceptRangesHeader = "Accept-Ranges";
const std::string HttpData::HttpCacheControlHeader = "Cache-Control";
const std::string HttpData::HttpContentLengthHeader = "Content-Length";
const std::string HttpData::HttpContentTypeHeader = "Content-Type";
const std::string HttpData::HttpDateHeader = "Date";

HttpData::HttpData() = default;
HttpData::~HttpData() = default;

bool HttpData::IsSafeHeaderText(const std::string& text) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the string
  // would end before it.
  return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool HttpData::Accept(const std::string& name, const std::string& value) {
  if (IsSafeHeaderText(name) && IsSafeHeaderText(value)) return true;
  refusedText_ = true;
  return false;
}

void HttpData::SetLocation(const Common::UriParser& location) { location_ = location; }

void HttpData::StoreHeader(const std::string& name, const std::string& value) {
  // Replace, keeping the latest spelling of the name.
  if (IsCookieHeaderName(name)) moreCookieLines_.clear();
  // The map ignores case and emplace leaves an existing key alone, so without the erase the old
  // value and spelling would stay.
  headers_.erase(name);
  headers_.emplace(name, value);
}

void HttpData::SetHeader(const std::string& name, const std::string& value) {
  if (!Accept(name, value)) return;
  if (IsCookieHeaderName(name))
    ParseCookies(name, value);
  else
    StoreHeader(name, value);
}

void HttpData::SetHeader(const char* name, const char* value) {
  SetHeader(std::string(name ? name : ""), std::string(value ? value : ""));
}

bool HttpData::AddHeader(const char* name, const char* value) {
  const std::string n = name ? name : "";
  const std::string v = value ? value : "";
  if (!Accept(n, v)) return false;
  if (IsCookieHeaderName(n)) {
    ParseCookies(n, v);
    return true;
  }
  if (headers_.count(n)) return false;
  headers_.emplace(n, v);
  return true;
}

bool HttpData::GetHeader(const std::string& name, std::string& value) const {
  UpdateCookieHeader();
  auto it = headers_.find(name);
  if (it == headers_.end()) return false;
  value = it->second;
  return true;
}

bool HttpData::GetHeader(const char* name, std::string& value) const {
  return GetHeader(std::string(name ? name : ""), value);
}

bool HttpData::HasHeader(const char* name) const { return headers_.count(name ? name : "") != 0; }

bool HttpData::GetHeaderLines(const std::string& name, std::vector<std::string>& values) const {
  values.clear();
  std::string first;
  if (!GetHeader(name, first)) return false;
  values.push_back(first);
  if (IsCookieHeaderName(name)) values.insert(values.end(), moreCookieLines_.begin(), moreCookieLines_.end());
  return true;
}

std::string HttpData::GetAllHeaders(bool terminate) {
  UpdateCookieHeader();
  std::string text;
  for (const auto& header : headers_) {
    text += header.first + ":" + header.second + "\r\n";
    if (IsCookieHeaderName(header.first))
      for (const std::string& line : moreCookieLines_) text += header.first + ":" + line + "\r\n";
  }
  if (terminate) text += "\r\n\r\n";
  return text;
}

void HttpData::GetAllHeaders(std::map<std::string, std::string>& headers) const {
  headers.clear();
  headers.insert(headers_.begin(), headers_.end());
}

void HttpData::SetContentType(const std::string& type) { SetHeader(HttpContentTypeHeader, type); }

std::string HttpData::GetContentType() const {
  std::string type;
  GetHeader(HttpContentTypeHeader, type);
  return type;
}

void HttpData::SetContentLength(unsigned int length) { SetHeader(HttpContentLengthHeader, std::to_string(length)); }

unsigned int HttpData::GetContentLength() const {
  std::string text;
  if (!GetHeader(HttpContentLengthHeader, text)) return 0;
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  // strtoull would take a minus sign and wrap "-1" round to a huge number, so anything but a digit
  // here counts as 0.
  if (*p < '0' || *p > '9') return 0;
  const unsigned long long value = std::strtoull(p, nullptr, 10);
  // A value beyond 32 bits is held at the maximum: 5000000000 gives 4294967295. strtoull itself
  // saturates, so longer digit strings end here too.
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned int>(value);
}

void HttpData::SetCookie(const std::string& name, const std::string& value) {
  if (!Accept(name, value)) return;
  cookies_[name] = value;
  cookieHeaderStale_ = true;
}

// False means either refused text or a name already present; only a refusal shows in
// HasRefusedText.
bool HttpData::AddCookie(const std::string& name, const std::string& value) {
  if (!Accept(name, value)) return false;
  if (cookies_.count(name)) return false;
  cookies_[name] = value;
  cookieHeaderStale_ = true;
  return true;
}

bool HttpData::GetCookie(const std::string& name, std::string& value) const {
  auto it = cookies_.find(name);
  if (it == cookies_.end()) return false;
  value = it->second;
  return true;
}

bool HttpData::HasCookie(const std::string& name) const { return cookies_.count(name) != 0; }

void HttpData::ParseCookies(const std::string& name, const std::string& value) {
  StoreHeader(name, value);
  // The text just stored is now the source; left stale, the next read would replace it with one
  // rebuilt from the map, losing its spacing and order.
  cookieHeaderStale_ = false;
  cookies_.clear();
  AddCookiePairs(value);
}

// "name=value" pairs separated by ';', names and values trimmed; a last pair
// needs no ';'. On a line naming one cookie only the first pair counts.
void HttpData::AddCookiePairs(const std::string& text) {
  size_t begin = 0;
  // With "a=1; b=2" (8 characters) the first pass takes 0 to 3, the second runs from 4 to the end,
  // and begin becomes 9, past the size, which stops the loop.
  while (begin <= text.size()) {
    size_t end = text.find(';', begin);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(begin, end - begin);
    // Splitting at the first '=' keeps later ones in the value: "t=ab==" gives "ab==". Pieces
    // without '=' or with an empty name are dropped, and a repeated name takes the last value.
    const size_t equals = pair.find('=');
    if (equals != std::string::npos) {
      std::string name = pair.substr(0, equals);
      std::string value = pair.substr(equals + 1);
      StringUtils::TrimAll(name);
      StringUtils::TrimAll(value);
      if (!name.empty()) cookies_[name] = value;
    }
    if (oneCookiePerHeaderLine_) break;
    begin = end + 1;
  }
}

void HttpData::AppendHeaderLine(const std::string& name, const std::string& value) {
  auto it = headers_.find(name);
  // Joins only onto a non-empty header that is in step with the map; otherwise SetHeader below
  // replaces both. After "a=1; Path=/", a response line "b=2; Path=/" leaves cookies a and b, with
  // the second line in moreCookieLines_.
  if (IsCookieHeaderName(name) && it != headers_.end() && !it->second.empty() && !cookieHeaderStale_) {
    if (!Accept(name, value)) return;
    if (oneCookiePerHeaderLine_)
      moreCookieLines_.push_back(value);  // its attributes may hold commas: a line of its own
    else
      it->second += "; " + value;
    AddCookiePairs(value);
    return;
  }
  SetHeader(name, value);
}

void HttpData::UpdateCookieHeader() const {
  if (!cookieHeaderStale_) return;
  // The whole text is built before SetCookieHeader is called, because a request parses it straight
  // back and clears cookies_ on the way.
  std::string text;
  for (const auto& cookie : cookies_) {
    if (!text.empty()) text += ";";
    text += " " + cookie.first + "=" + cookie.second;
  }
  const_cast<HttpData*>(this)->SetCookieHeader(text);
  cookieHeaderStale_ = false;
}

}  // namespace Http
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
