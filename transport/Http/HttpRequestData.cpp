/*
 * Adds to the message model what a request needs: its cookie header name, the Accept list,
 * security options and time-outs. SetCookieHeader goes back through SetHeader, so a rebuilt cookie
 * text is parsed into the map again and the stale mark is cleared. Security options live in a
 * sparse map, with GetDefaultSecurityOptionState answering for those not set.
 */
#include "transport/Http/HttpRequestData.h"

#include <strings.h>

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {

const std::string HttpRequestData::RequestMethodGet = "GET";
const std::string HttpRequestData::RequestMethodPut = "PUT";
const std::string HttpRequestData::RequestMethodPost = "POST";
const std::string HttpRequestData::RequestMethodDelete = "DELETE";
const std::string HttpRequestData::RequestMethodCreate = "CREATE";
const std::string HttpRequestData::RequestMethodHead = "HEAD";
const std::string HttpRequestData::HttpAcceptHeader = "Accept";
const std::string HttpRequestData::HttpAcceptCharsetHeader = "Accept-Charset";
const std::string HttpRequestData::HttpAcceptEncodingHeader = "Accept-Encoding";
const std::string HttpRequestData::HttpAcceptLanguageHeader = "Accept-Language";
const std::string HttpRequestData::HttpAcceptRangesHeader = "Accept-Ranges";
const std::string HttpRequestData::HttpCookieHeader = "Cookie";
const std::string HttpRequestData::HttpIfMatchHeader = "If-Match";
const std::string HttpRequestData::HttpIfNoneMatchHeader = "If-None-Match";
const std::string HttpRequestData::HttpAuthorizationHeader = "Authorization";
const std::string HttpRequestData::HttpMethodOverrideHeader = "X-HTTP-Method-Override";

HttpRequestData::HttpRequestData() = default;
HttpRequestData::~HttpRequestData() = default;

void HttpRequestData::SetCookieHeader(const std::string& text) { SetHeader(HttpCookieHeader, text); }

bool HttpRequestData::IsCookieHeaderName(const std::string& name) const {
  return strcasecmp(name.c_str(), HttpCookieHeader.c_str()) == 0;
}

void HttpRequestData::SetLocation(const Common::UriParser& location) {
  HttpData::SetLocation(location);
  // A relative location names no scheme, so an earlier SecureConnection setting stays.
  if (location.IsRelativeUri()) return;
  const std::string scheme = location.GetScheme();
  // The length test comes first so that scheme[4] is in range; "http" has 4 letters and turns the
  // option off, "https" turns it on.
  SetSecurityOptionState(SecureConnection, scheme.size() == 5 && (scheme[4] == 's' || scheme[4] == 'S'));
}

void HttpRequestData::SetAcceptTypes(const std::string& types) { SetHeader(HttpAcceptHeader, types); }

// An empty list still sets the header, to an empty value.
void HttpRequestData::SetAcceptTypes(const std::vector<std::string>& types) {
  std::string text;
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) text += ',';
    text += types[i];
  }
  SetAcceptTypes(text);
}

bool HttpRequestData::ParseAcceptTypes(std::vector<std::string>& types) const {
  std::string text;
  if (!GetHeader(HttpAcceptHeader, text)) return false;
  size_t begin = 0;
  // "a/b,c/d" gives "a/b" from 0 to 3, then begins at 4, finds no comma and takes the rest; an
  // empty header yields one empty piece.
  for (;;) {
    const size_t comma = text.find(',', begin);
    types.push_back(text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  return true;
}

bool HttpRequestData::SetSecurityOptionState(ESecurityOptions option, bool on) {
  securityOptions_[option] = on;
  return true;
}

bool HttpRequestData::GetSecurityOptionState(ESecurityOptions option) const {
  auto it = securityOptions_.find(option);
  return it == securityOptions_.end() ? GetDefaultSecurityOptionState(option) : it->second;
}

bool HttpRequestData::GetDefaultSecurityOptionState(ESecurityOptions option) {
  // Options 2 to 5 are off unless set; the others, AutoLogon among them, are on. The range test
  // relies on the enum's order, so an option added after 5 would default to on.
  return !(option >= SecureConnection && option <= IgnoreUnknownCertAuthority);
}

void HttpRequestData::SetAllTimeoutsInMilliSecs(int value) {
  dnsResolutionTimeout_ = connectionTimeout_ = sendingTimeout_ = receivingTimeout_ = value;
}

}  // namespace Http
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
