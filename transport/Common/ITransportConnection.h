// The abstract transport connection every back end implements: identity,
// open state, data hooks, proxy and redirect settings. What each operation
// means for a back end (and whether a setting is accepted at all) is that
// back end's. Network failures are returned as values by the protocol
// layers, never thrown.
#pragma once

#include <string>

#include "transport/Common/CommonExport.h"
#include "transport/Common/DataCallbacks.h"
#include "transport/Common/UriParser.h"
#include "transport/RozadUvazirAderuvedu/TSharedPtr.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Common {

using RozadUvazirAderuvedu::TSharedPtr;

class TRANSPORT_COMMON_EXPORT ITransportConnection {
 public:
  enum EProxyUsageMethod { NoProxy = 0, UseSystemProxy = 1, SystemDefault = 2, NamedProxy = 3 };
  enum ERedirectPolicy {
    RedirectAlways = 0,
    RedirectNever = 1,
    RedirectDisallowHttpsToHttp = 2,
    RedirectUnspecified = 3,
  };

  ITransportConnection() = default;
  virtual ~ITransportConnection();

  virtual std::string GetTransportProtocolName() const = 0;
  virtual std::string GetTransportBackendName() const = 0;
  virtual bool IsOfType(const std::string& name) const = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  virtual void SetOutgoingDataCallback(TSharedPtr<IOutgoingDataCallback>& callback) = 0;
  virtual TSharedPtr<IOutgoingDataCallback> GetOutgoingDataCallback() = 0;
  virtual void SetIncomingDataCallback(TSharedPtr<IIncomingDataCallback>& callback) = 0;
  virtual TSharedPtr<IIncomingDataCallback> GetIncomingDataCallback() = 0;
  virtual bool SetProxyUsageMethod(EProxyUsageMethod method) = 0;
  virtual EProxyUsageMethod GetProxyUsageMethod() const = 0;
  virtual bool SetProxyUri(const UriParser& proxy) = 0;
  virtual UriParser GetProxyUri() const = 0;
  virtual bool SetRedirectPolicy(ERedirectPolicy policy) = 0;
  virtual ERedirectPolicy GetRedirectPolicy() const = 0;
};

}  // namespace Common
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
