/*
 * Splits a raw header block into name and value pairs for HttpData and takes version, status code
 * and reason from the status line. The two-argument Parse runs the general one, then hands the
 * line it captured to ParseResponseLine; null input leaves that line empty and the response
 * unchanged.
 */
#include "transport/Http/HttpHeaderParser.h"

#include <cstring>
#include <vector>

#include "transport/RozadUvazirAderuvedu/StringUtils.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {

using RozadUvazirAderuvedu::StringUtils;

void HttpHeaderParser::Parse(HttpResponseData& response, const char* rawHeaders) {
  std::string firstLine;
  Parse(response, firstLine, rawHeaders);
  ParseResponseLine(response, firstLine);
}

void HttpHeaderParser::Parse(HttpData& data, std::string& firstLine, const char* rawHeaders) {
  if (!rawHeaders) return;
  std::vector<char> copy(rawHeaders, rawHeaders + std::strlen(rawHeaders) + 1);
  char* cursor = copy.data();
  bool haveFirstLine = false;
  for (;;) {
    char found = 0;
    char* token = StringUtils::NextToken(cursor, ":\r\n", found);
    if (!token) break;
    if (found == '\r') {
      if (!haveFirstLine) {
        firstLine = token;
        haveFirstLine = true;
      }
      if (*cursor == '\n') ++cursor;
    } else if (found == ':') {
      // Searching for the line end rather than the next token keeps colons in the value, so "Host:
      // a:80" gives "a:80".
      char* lineEnd = std::strpbrk(cursor, "\r\n");
      if (!lineEnd) break;  // a last line without a line end
      std::string name = token;
      std::string value(cursor, lineEnd);
      cursor = lineEnd + 1;
      if (*lineEnd == '\r' && *cursor == '\n') ++cursor;
      StringUtils::TrimAll(name);
      StringUtils::TrimAll(value);
      data.AppendHeaderLine(name, value);
    }
    // A token ended by '\n' alone is ignored.
  }
}

void HttpHeaderParser::ParseResponseLine(HttpResponseData& response, const std::string& line) {
  if (line.empty()) return;
  const size_t first = line.find(' ');
  if (first == std::string::npos) {
    response.SetHumanReadableStatus(line.c_str());
    return;
  }
  response.SetHttpVersion(line.substr(0, first).c_str());
  const size_t second = line.find(' ', first + 1);
  if (second == std::string::npos) {
    response.SetHumanReadableStatus(line.substr(first + 1).c_str());
    return;
  }
  // "HTTP/1.1 404 Not Found" has its first two spaces at 8 and 12, so the code is the 3 characters
  // from 9 and the reason starts at 13, inner space included.
  response.SetStatusCode(line.substr(first + 1, second - first - 1).c_str());
  response.SetHumanReadableStatus(line.substr(second + 1).c_str());
}

}  // namespace Http
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
