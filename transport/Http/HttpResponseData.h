// An HTTP response: status code, reason text and body, plus the header
// model. Every Set-Cookie line the server sends adds its cookie (the first
// name=value pair of the line; attributes are no cookies).
#pragma once

#include <string>

#include "transport/Http/HttpData.h"
#include "transport/RozadUvazirAderuvedu/Streaming/IStream.h"
#include "transport/RozadUvazirAderuvedu/TSharedPtr.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {

class TRANSPORT_HTTP_EXPORT HttpResponseData : public HttpData {
 public:
  static const std::string HttpAllowHeader;
  static const std::string HttpContentTypeHeader;
  static const std::string HttpLastModifiedHeader;
  static const std::string HttpETagHeader;
  static const std::string HttpLocationHeader;
  static const std::string HttpSetCookieHeader;

  HttpResponseData();
  HttpResponseData(const HttpResponseData&) = default;
  HttpResponseData& operator=(const HttpResponseData&) = default;
  ~HttpResponseData() override;

  // Brings the Set-Cookie header in line with the cookie map, which stays.
  void SetCookieHeader(const std::string& text) override;
  bool IsCookieHeaderName(const std::string& name) const override;

  void SetStatusCode(unsigned int code) { statusCode_ = code; }
  void SetStatusCode(const char* code);
  unsigned int GetStatusCode() const { return statusCode_; }
  void SetHumanReadableStatus(const char* text) { humanReadableStatus_ = text ? text : ""; }
  std::string GetHumanReadableStatus() const { return humanReadableStatus_; }
  void SetBody(RozadUvazirAderuvedu::TSharedPtr<RozadUvazirAderuvedu::Streaming::IStream> body) { body_ = body; }
  RozadUvazirAderuvedu::TSharedPtr<RozadUvazirAderuvedu::Streaming::IStream> GetBody() { return body_; }

 private:
  unsigned int statusCode_ = 0;
  std::string humanReadableStatus_;
  RozadUvazirAderuvedu::TSharedPtr<RozadUvazirAderuvedu::Streaming::IStream> body_;
};

}  // namespace Http
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
