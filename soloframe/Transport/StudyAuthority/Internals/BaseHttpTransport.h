// One exchange of a message of the older back end's catalogue with a server,
// through that back end's HTTP message transport (vrx/webclnt/HttpTransport.h):
// the request goes out as an HTTP POST to the server URL, the answer comes
// back as a typed message. Forms of this class add their cookies and the
// answer types they expect (PrepareTransport).
//
// Every failure is raised: a URL that cannot be used, a connection that
// cannot be made, a request that cannot be sent and an answer that does not
// come in time or cannot be read raise a std::exception (Vrx::TransportError
// or Vrx::ParsingError); refusals of the forms raise Framework::Exception.
// An object serves one exchange at a time; separate objects run in parallel.
#pragma once

#include <ace/SString.h>

#include <memory>

#include "soloframe/SoloframeExport.h"

namespace Platform {
class ClientCertificate;
}
namespace Vrx {
class VrxMessage;
}
namespace HTTPClient {
class HttpTransport;
}

class SOLOFRAME_EXPORT BaseHttpTransport {
 public:
  BaseHttpTransport();
  virtual ~BaseHttpTransport();
  BaseHttpTransport(const BaseHttpTransport&) = delete;
  BaseHttpTransport& operator=(const BaseHttpTransport&) = delete;

  // Sends request to serverUrl (with the client certificate when one is
  // given) and gives the answer in response.
  void MakeHttpRequest(Vrx::VrxMessage& request, std::unique_ptr<Vrx::VrxMessage>& response,
                       const ACE_CString& serverUrl, const Platform::ClientCertificate* certificate = nullptr);

 protected:
  // Called before each exchange on the transport that carries it, with the
  // URL it goes to: adds cookies and the answer types; may refuse the
  // exchange by raising.
  virtual void PrepareTransport(HTTPClient::HttpTransport& transport, const ACE_CString& serverUrl);
};
