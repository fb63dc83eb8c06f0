// Fuzz target over the raw header parser and the cookie paths. The first
// byte picks the entry: even parses a raw header block into a response, odd
// sets a cookie header (bit 1: on a request, else on a response). Invariants:
// no crash or undefined behaviour, and nothing stored in the model holds CR,
// LF or NUL, so nothing read from a server can add a line to a request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "transport/Http/HttpHeaderParser.h"
#include "transport/Http/HttpRequestData.h"
#include "transport/Http/HttpResponseData.h"

using namespace Tolvane::Qen::Transport::Http;

namespace {

void RequireClean(HttpData& data) {
  std::map<std::string, std::string> headers;
  data.GetAllHeaders(headers);
  for (const auto& header : headers) {
    if (!HttpData::IsSafeHeaderText(header.first) || !HttpData::IsSafeHeaderText(header.second)) std::abort();
  }
  const std::string all = data.GetAllHeaders(false);
  size_t lines = 0;
  for (size_t at = all.find("\r\n"); at != std::string::npos; at = all.find("\r\n", at + 2)) ++lines;
  data.GetAllHeaders(headers);
  // One line per header, and one more for each further Set-Cookie line.
  size_t expected = headers.size();
  std::vector<std::string> values;
  if (data.GetHeaderLines("Set-Cookie", values)) {
    for (const std::string& value : values)
      if (!HttpData::IsSafeHeaderText(value)) std::abort();
    expected += values.size() - 1;
  }
  if (lines != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    HttpResponseData response;
    HttpHeaderParser::Parse(response, text.c_str());
    (void)response.GetContentType();
    (void)response.GetContentLength();
    std::string value;
    (void)response.GetCookie("S", value);
    RequireClean(response);
  } else if (data[0] & 2) {
    HttpRequestData request;
    request.SetHeader("Cookie", text);
    request.SetCookie("TransactionId", text);
    RequireClean(request);
  } else {
    HttpResponseData response;
    response.SetHeader("Set-Cookie", text);
    RequireClean(response);
  }
  return 0;
}
