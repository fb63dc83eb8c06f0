// HTTPClient::HttpTransport: the message transport of the older back end
// over HTTP and HTTPS. openTransport(url) connects through the process's
// connection family (HTTPMedia::Instance; "https" in any case means TLS);
// sendMessage POSTs the message as XML with the transport's cookies;
// receiveMessage returns the reply as a typed message carrying the cookies
// and headers as transport parameters. A 403 reply is a TransportError.
//
// With the socket family a connection serves one exchange, so the caller
// opens the transport again before each exchange; with the persistent family
// one open serves many.
//
// Log-on and password-change requests carry passwords as plain element text:
// they are refused over plain HTTP unless the setting AllowPlainTextPasswords
// allows it (TransportSettings). A debug callback sees every request and
// response in full, except that the passwords of those two requests are
// shown as asterisks.
#pragma once

#include <ace/SString.h>

#include <memory>
#include <utility>
#include <vector>

#include "vrx/Vrxlib/VrxTransport.h"
#include "vrx/webclnt/HttpMessageFactory.h"
#include "vrx/webclnt/WebClntExport.h"

namespace HTTPClient {

class Connection;

class WEBCLNT_EXPORT HttpTransport : public Vrx::VrxTransport {
 public:
  static const ACE_CString HTTPTRANSPORTTYPE;
  static const ACE_CString HTTPCOOKIE;
  static const ACE_CString HTTPHEADER;

  HttpTransport();
  ~HttpTransport() override;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  void downcast() const override { throw this; }
  // Connects to url; TransportError when the URL cannot be split or nothing
  // answers. The transport is closed when this throws.
  void openTransport(const ACE_CString& url);
  bool sendMessage(Vrx::VrxMessage* message,
                   const Platform::ClientCertificate* certificate) override;
  Vrx::VrxMessage* receiveMessage() override;
  Vrx::VrxMessage* receiveMessage(uint32_t timeout) override;
  // Not supported: TransportError.
  Vrx::VrxMessage* peekMessage() override;
  Vrx::VrxMessage* peekMessage(uint32_t timeout) override;
  void closeTransport() override;
  intptr_t getHandle() const override;
  // The URL of the last successful open.
  ACE_CString getConnectionHandle() override { return connectionHandle_; }
  void setDebugCallback(TransportCallback* callback) override { callback_ = callback; }

  // Sent with every request (of two with one name the later wins).
  void addCookie(const ACE_CString& name, const ACE_CString& value);
  HttpMessageFactory& getHttpMessageFactory() { return factory_; }

 private:
  [[noreturn]] void fail(const ACE_CString& message) const;

  std::unique_ptr<Connection> connection_;
  bool secure_;
  ACE_CString connectionHandle_;
  HttpMessageFactory factory_;
  std::vector<std::pair<ACE_CString, ACE_CString>> cookies_;
  TransportCallback* callback_;
};

}  // namespace HTTPClient
