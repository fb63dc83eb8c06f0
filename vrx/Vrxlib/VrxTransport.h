// Vrx::VrxTransport: the abstract channel over which back-end messages
// travel. A client opens an implementation (HTTPClient::HttpTransport opens a
// URL), optionally sets a debug callback, then sends a request and receives
// its reply for each exchange, and finally closes it.
//
// Received messages are new objects owned by the caller. Failures are
// TransportError with the implementation's own type, or ParsingError for a
// reply that does not decode. One transport is used by one thread at a time.
#pragma once

#include <ace/SString.h>

#include <cstddef>
#include <cstdint>

#include "vrx/Vrxlib/VrxExport.h"

namespace Platform {
class ClientCertificate;
}

namespace Vrx {

class VrxMessage;

class VRX_EXPORT VrxTransport {
 public:
  // The field under which a received message carries its transport's
  // parameters, and the parameter naming the transport type inside it.
  static const ACE_CString TRANSPORTPARAMETERS;
  static const ACE_CString TRANSPORTTYPE;

  // Sees the raw traffic; the texts are valid only during the call. The
  // transport does not own the callback.
  class VRX_EXPORT TransportCallback {
   public:
    virtual ~TransportCallback();
    // The whole request, just before it is sent.
    virtual void dataSent(const char* text, size_t length) = 0;
    // The whole response, as received.
    virtual void dataReceived(const char* text, size_t length) = 0;
  };

  // A receive time-out meaning "no limit".
  static constexpr uint32_t INFINITE_TIMEOUT = 0xFFFFFFFFu;

  explicit VrxTransport(const ACE_CString& transportType);
  VrxTransport(const VrxTransport&) = default;
  VrxTransport& operator=(const VrxTransport&) = default;
  virtual ~VrxTransport();

  virtual void downcast() const = 0;
  virtual VrxMessage* receiveMessage() = 0;
  // timeout in milliseconds; INFINITE_TIMEOUT waits without a limit.
  virtual VrxMessage* receiveMessage(uint32_t timeout) = 0;
  virtual VrxMessage* peekMessage() = 0;
  virtual VrxMessage* peekMessage(uint32_t timeout) = 0;
  // certificate: the client certificate to present, or null.
  virtual bool sendMessage(VrxMessage* message, const Platform::ClientCertificate* certificate) = 0;
  virtual void closeTransport() = 0;
  // The operating-system handle of the open channel (a socket descriptor), or
  // 0 when the channel has none.
  virtual intptr_t getHandle() const = 0;
  virtual ACE_CString getConnectionHandle() = 0;
  // Ignored here.
  virtual void setDebugCallback(TransportCallback* callback);
  virtual void setAsyncIOStatus(bool flag);
  virtual bool getAsyncIOStatus();

  const ACE_CString& getTransportType() const { return transportType_; }

 private:
  ACE_CString transportType_;
  bool asyncIOStatus_;
};

}  // namespace Vrx
