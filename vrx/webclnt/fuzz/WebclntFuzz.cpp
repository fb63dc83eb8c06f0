// Fuzz target over the transport library's readers of outside bytes. The
// first input byte picks the reader, the rest is its input:
//   0  the response parser, fed byte by byte and in blocks: both give the
//      same result, and a body never exceeds the cap
//   1  ParseURL, URLString_to_addr, URLString_to_pathname and the cookie split
//   2  decodeMessage on a response body
// Invariants: no crash, no undefined behaviour, failures only as Vrx
// exceptions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "vrx/Vrxlib/VrxException.h"
#include "vrx/webclnt/HTTPResponseParser.h"
#include "vrx/webclnt/HttpMessageFactory.h"
#include "vrx/webclnt/URLParsing.h"

namespace {

constexpr uint64_t kCap = 1 << 16;

struct Result {
  bool complete = false;
  std::string error, status, headers, cookies, body;
};

Result parse(const std::string& bytes, size_t piece) {
  Result result;
  HTTPClient::HTTPResponse response;
  HTTPClient::HTTPResponseParser parser(response, kCap);
  HTTPClient::ResponseReader reader(parser);
  try {
    for (size_t at = 0; at < bytes.size() && !reader.complete(); at += piece)
      reader.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
    result.complete = reader.finish();
  } catch (const Vrx::TransportError& e) {
    result.error = e.what();
  }
  auto text = [](const ACE_CString& t) { return std::string(t.c_str(), t.length()); };
  result.status = text(response.StatusCode()) + "|" + text(response.ReasonPhrase());
  for (const auto& h : response.GetHeaders()) result.headers += text(h.first) + "=" + text(h.second) + ";";
  for (const auto& c : response.GetCookies()) result.cookies += text(c.first) + "=" + text(c.second) + ";";
  result.body = text(response.MessageBody());
  return result;
}

void fuzzParser(const std::string& bytes) {
  const Result single = parse(bytes, 1);
  const Result blocks = parse(bytes, 4096);
  if (single.complete != blocks.complete || single.status != blocks.status ||
      single.headers != blocks.headers || single.cookies != blocks.cookies ||
      single.body != blocks.body || single.error.empty() != blocks.error.empty())
    std::abort();
  // The body plus at most a declaration of 100 bytes.
  if (single.body.size() > kCap + 100) std::abort();
}

void fuzzUrl(const std::string& text) {
  const ACE_CString url(text.data(), static_cast<ACE_CString::size_type>(text.size()));
  ACE_CString scheme, host, path, name, value;
  uint16_t port = 0;
  unsigned addrPort = 0;
  if (HTTPClient::ParseURL(url, scheme, host, port, path) && host.length() == 0) std::abort();
  HTTPClient::URLString_to_addr(url, host, addrPort);
  if (addrPort > 65535) std::abort();
  HTTPClient::URLString_to_pathname(url, path);
  HTTPClient::CookieString_to_namevalue(url, name, value);
}

void fuzzDecode(const std::string& body) {
  static const HTTPClient::HttpMessageFactory factory;
  HTTPClient::HTTPResponse response;
  response.SetMessageBody(ACE_CString(body.data(), static_cast<ACE_CString::size_type>(body.size())));
  try {
    std::unique_ptr<Vrx::VrxMessage> message(factory.decodeMessage(response));
  } catch (const Vrx::ParsingError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: fuzzParser(input); break;
    case 1: fuzzUrl(input); break;
    default: fuzzDecode(input); break;
  }
  return 0;
}
