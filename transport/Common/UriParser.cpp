#include "transport/Common/UriParser.h"

#include <cstring>

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Common {

namespace {

const char* const BareParameterName = "queryParam";

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

UriParser::UriParser(const std::string& text, bool skipLeadingSlashes) { Parse(text, skipLeadingSlashes); }

UriParser::UriParser(const char* text, bool skipLeadingSlashes) {
  if (text) Parse(text, skipLeadingSlashes);
}

UriParser::UriParser(char* text, bool skipLeadingSlashes) { ParseUriStringDirectly(text, skipLeadingSlashes); }

void UriParser::ParseUriString(const std::string& text, bool skipLeadingSlashes) { Parse(text, skipLeadingSlashes); }

void UriParser::ParseUriString(const char* text, unsigned long length, bool skipLeadingSlashes) {
  if (!text) return;
  Parse(std::string(text, strnlen(text, length)), skipLeadingSlashes);
}

void UriParser::ParseUriStringDirectly(char* text, bool skipLeadingSlashes) {
  if (text) Parse(text, skipLeadingSlashes);
}

void UriParser::Parse(std::string text, bool skipLeadingSlashes) {
  size_t start = 0;
  if (skipLeadingSlashes) {
    while (start < text.size() && IsSeparator(text[start])) ++start;
  }
  const size_t question = text.find('?', start);
  std::string locator = text.substr(start, question == std::string::npos ? std::string::npos : question - start);

  std::string rest = locator;
  const size_t schemeEnd = locator.find("://");
  if (schemeEnd != std::string::npos) {
    scheme_ = locator.substr(0, schemeEnd);
    rest = ParseAuthority(locator.substr(schemeEnd + 3), false);
  } else if (locator.size() >= 2 && locator[0] == '\\' && locator[1] == '\\') {
    scheme_ = "file";
    rest = ParseAuthority(locator.substr(2), false);
  } else {
    const size_t first = locator.find_first_of("/\\:");
    if (first != std::string::npos && locator[first] == ':') rest = ParseAuthority(locator, false);
  }
  ParsePath(rest);
  if (question != std::string::npos) ParseQuery(text.substr(question + 1));
}

std::string UriParser::ParseAuthority(const std::string& text, bool replacePortOnlyWhenGiven) {
  const size_t end = text.find_first_of("/\\");
  std::string authority = text.substr(0, end);
  const std::string rest = end == std::string::npos ? std::string() : text.substr(end + 1);

  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::string userInfo = authority.substr(0, at);
    const size_t colon = userInfo.find(':');
    userName_ = userInfo.substr(0, colon);
    password_ = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
    authority.erase(0, at + 1);
  }

  std::string host;
  std::string port;
  bool hasPort = false;
  // A bracketed address keeps its brackets; the port follows "]:". Text that
  // is not of that form is read as an ordinary host and port.
  const size_t close = !authority.empty() && authority[0] == '[' ? authority.find(']') : std::string::npos;
  const bool bracketed =
      close != std::string::npos && (close + 1 == authority.size() || authority[close + 1] == ':');
  const size_t colon = bracketed ? (close + 1 < authority.size() ? close + 1 : std::string::npos) : authority.find(':');
  host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    port = authority.substr(colon + 1);
    hasPort = true;
  }
  hostName_ = host;
  if (hasPort || !replacePortOnlyWhenGiven) port_ = port;
  return rest;
}

void UriParser::ParsePath(const std::string& text) {
  size_t begin = 0;
  for (;;) {
    const size_t separator = text.find_first_of("/\\", begin);
    if (separator == std::string::npos) break;
    paths_.push_back(text.substr(begin, separator - begin));
    begin = separator + 1;
  }
  control_ = text.substr(begin);
}

void UriParser::ParseQuery(const std::string& text) {
  URIQuery part;
  size_t i = 0;
  bool afterAmpersand = false;
  while (i <= text.size()) {
    const size_t delimiter = text.find_first_of("=&#", i);
    if (delimiter == std::string::npos) {
      const std::string piece = text.substr(i);
      if (!piece.empty() || afterAmpersand) part.AddItemValue(BareParameterName, piece);
      break;
    }
    const std::string name = text.substr(i, delimiter - i);
    const char found = text[delimiter];
    afterAmpersand = false;
    if (found == '=') {
      const size_t valueEnd = text.find_first_of("&#", delimiter + 1);
      part.AddItemValue(name, text.substr(delimiter + 1, valueEnd == std::string::npos ? std::string::npos
                                                                                       : valueEnd - delimiter - 1));
      if (valueEnd == std::string::npos) break;
      if (text[valueEnd] == '#') {
        fragments_.push_back(part);
        part = URIQuery();
      } else {
        afterAmpersand = true;
      }
      i = valueEnd + 1;
    } else if (found == '&') {
      part.AddItemValue(BareParameterName, name);
      afterAmpersand = true;
      i = delimiter + 1;
    } else {  // '#': a bare word right before it is dropped
      fragments_.push_back(part);
      part = URIQuery();
      i = delimiter + 1;
    }
  }
  fragments_.push_back(part);
}

std::string UriParser::GetAuthority() const {
  std::string text;
  if (!userName_.empty() && !password_.empty()) text = userName_ + ":" + password_ + "@";
  text += hostName_;
  if (!port_.empty()) text += ":" + port_;
  return text;
}

void UriParser::SetAuthority(const std::string& authority) {
  // Only the authority itself: a path after it is not taken.
  ParseAuthority(authority.substr(0, authority.find_first_of("/\\")), true);
}

void UriParser::SetPortNumber(int port) { port_ = std::to_string(port); }

int UriParser::GetPortNumber() const {
  if (port_.empty() || port_.size() > 5) return -1;
  int value = 0;
  for (char c : port_) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535 ? value : -1;
}

std::vector<std::string> UriParser::GetPaths(bool) const {
  std::vector<std::string> paths = paths_;
  if (!control_.empty()) paths.push_back(control_);
  return paths;
}

void UriParser::AppendPaths(const std::vector<std::string>& paths) {
  paths_.insert(paths_.end(), paths.begin(), paths.end());
}

std::string UriParser::GetQueryString() const {
  std::string text;
  for (size_t i = 0; i < fragments_.size(); ++i) {
    if (i > 0) text += '#';
    text += fragments_[i].ToString();
  }
  return text;
}

std::string UriParser::GetFullPathWithoutControlAndQuery() const {
  std::string text;
  for (const std::string& segment : paths_) {
    text += segment;
    text += '/';
  }
  return text;
}

std::string UriParser::GetFullPathWithoutControl() const {
  std::string text = GetFullPathWithoutControlAndQuery();
  const std::string query = GetQueryString();
  if (!query.empty()) text += "?" + query;
  return text;
}

std::string UriParser::GetFullPath() const {
  std::string text = GetFullPathWithoutControlAndQuery() + control_;
  const std::string query = GetQueryString();
  if (!query.empty()) text += "?" + query;
  return text;
}

std::string UriParser::ToString() const {
  std::string text;
  if (!scheme_.empty()) text = scheme_ + "://";
  const std::string authority = GetAuthority();
  const std::string path = GetFullPath();
  if (!authority.empty())
    text += authority + "/";
  else if (!scheme_.empty() && !path.empty())
    text += "/";  // 'file:///x' keeps its empty host: x is no host name
  return text + path;
}

bool UriParser::operator==(const UriParser& other) const {
  return paths_ == other.paths_ && fragments_ == other.fragments_ && scheme_ == other.scheme_ &&
         control_ == other.control_ && userName_ == other.userName_ && password_ == other.password_ &&
         hostName_ == other.hostName_ && port_ == other.port_;
}

}  // namespace Common
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
