/*
 * Takes URLs and cookie strings apart by searching for separators in a std::string copy of the
 * input. The URL functions find the first "/" and count the host from two characters after it, so
 * text too short for that fails early. ParseURL and URLString_to_addr work on locals and write
 * their outputs after the last check, so a failed call changes none of them.
 */
#include "vrx/webclnt/URLParsing.h"

#include <strings.h>

#include <string>

namespace HTTPClient {

namespace {

std::string toStd(const ACE_CString& text) { return std::string(text.c_str(), text.length()); }
ACE_CString fromStd(const std::string& text) {
  return ACE_CString(text.data(), static_cast<ACE_CString::size_type>(text.size()));
}

// Digits only, at most 65535.
bool parsePort(const std::string& text, unsigned& port) {
  // Five digits give at most 99999, so the sum below cannot overflow; "00080" passes as 80,
  // "000080" fails.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  port = value;
  return true;
}

unsigned defaultPort(const std::string& scheme) {
  return IsSecureScheme(fromStd(scheme)) ? 443u : 80u;
}

}  // namespace

bool IsSecureScheme(const ACE_CString& scheme) {
  // The length test makes the five-character comparison cover the whole text, so "httpsx" fails.
  return scheme.length() == 5 && strncasecmp(scheme.c_str(), "https", 5) == 0;
}

bool URLString_to_pathname(const ACE_CString& url, ACE_CString& path) {
  const std::string text = toStd(url);
  const size_t first = text.find('/');
  if (first == std::string::npos || text.size() - first < 3) return false;
  const size_t third = text.find('/', first + 2);
  if (third == std::string::npos) return false;
  path = fromStd(text.substr(third));
  return true;
}

bool ParseURL(const ACE_CString& url, ACE_CString& scheme, ACE_CString& host, uint16_t& port,
              ACE_CString& path) {
  const std::string text = toStd(url);
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string schemeText = text.substr(0, colon);
  const size_t slash = text.find('/');
  if (slash == std::string::npos || text.size() - slash < 3) return false;
  std::string hostPart = text.substr(slash + 2);
  std::string pathText;
  bool hasPath = false;
  // The path is cut off before the port is looked for, so a colon in "h/a:b" is not taken for a
  // port.
  const size_t pathStart = hostPart.find('/');
  if (pathStart != std::string::npos) {
    pathText = hostPart.substr(pathStart);
    hostPart.resize(pathStart);
    hasPath = true;
  }
  // The default stands unless a colon follows the host; "h:" with no digits fails.
  unsigned portValue = defaultPort(schemeText);
  const size_t portColon = hostPart.find(':');
  if (portColon != std::string::npos) {
    if (!parsePort(hostPart.substr(portColon + 1), portValue)) return false;
    hostPart.resize(portColon);
  }
  if (hostPart.empty()) return false;
  scheme = fromStd(schemeText);
  host = fromStd(hostPart);
  port = static_cast<uint16_t>(portValue);
  if (hasPath) path = fromStd(pathText);
  return true;
}

bool URLString_to_addr(const ACE_CString& url, ACE_CString& host, unsigned int& port) {
  const std::string text = toStd(url);
  const size_t slash = text.find('/');
  if (slash == std::string::npos || text.size() - slash < 3) return false;
  const size_t colon = text.find(':');
  // Without a colon the scheme is empty and the port defaults to 80, where ParseURL would fail.
  const std::string schemeText = colon == std::string::npos ? std::string() : text.substr(0, colon);
  std::string hostPart = text.substr(slash + 2);
  const size_t end = hostPart.find_first_of("/:");
  unsigned portValue = defaultPort(schemeText);
  if (end != std::string::npos && hostPart[end] == ':') {
    const size_t portEnd = hostPart.find('/', end);
    // For "h:8080/x", end is 1 and portEnd 6, so four characters are read.
    if (!parsePort(hostPart.substr(end + 1, portEnd == std::string::npos ? std::string::npos
                                                                         : portEnd - end - 1),
                   portValue))
      return false;
  }
  if (end != std::string::npos) hostPart.resize(end);
  if (hostPart.empty()) return false;
  host = fromStd(hostPart);
  port = portValue;
  return true;
}

bool CookieString_to_namevalue(const ACE_CString& text, ACE_CString& name, ACE_CString& value) {
  std::string cookie = toStd(text);
  const size_t semicolon = cookie.find(';');
  // Cutting here first keeps the "=" of an attribute out: "a; Path=/" has a name but no value.
  if (semicolon != std::string::npos) cookie.resize(semicolon);
  const size_t equals = cookie.find('=');
  std::string nameText = cookie;
  if (equals != std::string::npos) {
    nameText = cookie.substr(0, equals);
    const std::string valueText = cookie.substr(equals + 1);
    // Tests the name too, so "=b" fails with value untouched.
    if (!nameText.empty() && !valueText.empty()) value = fromStd(valueText);
  }
  if (nameText.empty()) return false;
  name = fromStd(nameText);
  return true;
}

}  // namespace HTTPClient
