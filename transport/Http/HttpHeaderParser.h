// Reads the raw header block a back end returns ("HTTP/1.1 200 OK\r\n
// Name: value\r\n...\r\n\r\n") into a response or any message.
//
// Lines with a colon are headers (the value may hold further colons; name
// and value are trimmed); the first line without one is the status line. A
// later header of a name replaces an earlier one, except that every
// Set-Cookie line adds its cookie. A last line without a line end is ignored.
#pragma once

#include <string>

#include "transport/Http/HttpData.h"
#include "transport/Http/HttpResponseData.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {

class TRANSPORT_HTTP_EXPORT HttpHeaderParser {
 public:
  HttpHeaderParser() = default;

  static void Parse(HttpResponseData& response, const char* rawHeaders);
  static void Parse(HttpData& data, std::string& firstLine, const char* rawHeaders);

 private:
  // "HTTP/1.1 404 Not Found": version, status code, reason text.
  static void ParseResponseLine(HttpResponseData& response, const std::string& line);
};

}  // namespace Http
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
