/*
 * Defines the response header names, stores a Set-Cookie text once it has passed a check, and
 * turns a status code given as text into a number.
 */
#include "transport/Http/HttpResponseData.h"

#include <strings.h>

#include <cstdlib>

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {

const std::string HttpResponseData::HttpAllowHeader = "Allow";
const std::string HttpResponseData::HttpContentTypeHeader = "Content-Type";
const std::string HttpResponseData::HttpLastModifiedHeader = "Last-Modified";
const std::string HttpResponseData::HttpETagHeader = "ETag";
const std::string HttpResponseData::HttpLocationHeader = "Location";
const std::string HttpResponseData::HttpSetCookieHeader = "Set-Cookie";

HttpResponseData::HttpResponseData() { oneCookiePerHeaderLine_ = true; }
HttpResponseData::~HttpResponseData() = default;

void HttpResponseData::SetCookieHeader(const std::string& text) {
  // Refused text ends the call here, so neither the stored header nor its mark changes.
  if (!Accept(HttpSetCookieHeader, text)) return;
  StoreHeader(HttpSetCookieHeader, text);
  MarkCookieHeaderCurrent();
}

bool HttpResponseData::IsCookieHeaderName(const std::string& name) const {
  return strcasecmp(name.c_str(), HttpSetCookieHeader.c_str()) == 0;
}

void HttpResponseData::SetStatusCode(const char* code) {
  // Null keeps the previous code, whereas text without a digit after blanks and sign sets 0.
  if (!code) return;
  const char* p = code;
  while (*p == ' ' || *p == '\t') ++p;
  const bool negative = *p == '-';
  if (negative || *p == '+') ++p;
  if (*p < '0' || *p > '9') {
    statusCode_ = 0;
    return;
  }
  // Parsing stops at the first non-digit, so "404 Not Found" gives 404; larger values are clamped
  // to 4294967295 before the sign is applied.
  unsigned long long value = std::strtoull(p, nullptr, 10);
  if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
  // Read as an unsigned 32-bit number: "-1" is all bits set.
  statusCode_ = negative ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
}

}  // namespace Http
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
