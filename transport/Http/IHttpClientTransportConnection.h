// The HTTP client connection the back ends implement. Calling order:
// SendRequest (which opens the connection itself), then ReceiveResponse;
// with readBody false the body is then pulled with ReadResponse. Network
// failures come back as EConnectionState values, never as exceptions; an
// empty request or response pointer throws the shared pointer's exception.
#pragma once

#include "transport/Common/ITransportConnection.h"
#include "transport/Http/HttpRequestData.h"
#include "transport/Http/HttpResponseData.h"
#include "transport/RozadUvazirAderuvedu/Streaming/IStream.h"
#include "transport/RozadUvazirAderuvedu/TSharedPtr.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {

using RozadUvazirAderuvedu::TSharedPtr;

class TRANSPORT_HTTP_EXPORT IHttpClientTransportConnection : public Common::ITransportConnection {
 public:
  enum EConnectionState {
    Success = 0,
    OutOfMemory = 1,
    TimedOut = 2,
    InternalError = 3,
    Cancelled = 4,
    ConnectionError = 5,
    NameNotResolved = 6,
    InvalidUrl = 7,
    SecurityFailure = 8,
    RequestDataReadError = 9,
    InvalidOperation = 10,
    InvalidSetting = 11,
    WriteFailed = 12,
    UnexpectedProtocolStatus = 13,
    UnknownError = 14,
  };

  ~IHttpClientTransportConnection() override;

  virtual EConnectionState SendRequest(RozadUvazirAderuvedu::TSharedPtr<HttpRequestData> request,
                                       RozadUvazirAderuvedu::Streaming::IStream* body) = 0;
  virtual EConnectionState ReceiveResponse(RozadUvazirAderuvedu::TSharedPtr<HttpResponseData> response,
                                           bool readBody) = 0;
  virtual unsigned int ReadResponse(unsigned char* buffer, unsigned int size) = 0;
  virtual EConnectionState Open(RozadUvazirAderuvedu::TSharedPtr<HttpRequestData> request) = 0;
};

}  // namespace Http
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
