// The HTTP data hooks: a connection calls the outgoing hook with each
// request before sending it (the hook may still change it) and the incoming
// hook with each response once it has arrived. Applications subclass them.
#pragma once

#include "transport/Common/DataCallbacks.h"
#include "transport/Http/HttpRequestData.h"
#include "transport/Http/HttpResponseData.h"
#include "transport/RozadUvazirAderuvedu/TSharedPtr.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {

class TRANSPORT_HTTP_EXPORT HttpIncomingDataCallback : public Common::IIncomingDataCallback {
 public:
  static const char* const ClassTypeName;
  ~HttpIncomingDataCallback() override;
  bool IsOfType(const char* typeName) override;
  virtual void OnResponseReceived(RozadUvazirAderuvedu::TSharedPtr<HttpResponseData>& response) = 0;
};

class TRANSPORT_HTTP_EXPORT HttpOutgoingDataCallback : public Common::IOutgoingDataCallback {
 public:
  static const char* const ClassTypeName;
  ~HttpOutgoingDataCallback() override;
  bool IsOfType(const char* typeName) override;
  virtual void OnSendingRequest(RozadUvazirAderuvedu::TSharedPtr<HttpRequestData>& request) = 0;
};

}  // namespace Http
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
