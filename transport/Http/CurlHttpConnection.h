// The public base of the two HTTP client back ends, and what they share: the
// session, connection and request states of one client connection, the data
// hooks, and one libcurl exchange at a time (kept out of this header).
//
// SendRequest sends the request, reading its body as it goes out;
// ReceiveResponse waits for the answer's header block and, when asked, reads
// the body into memory (held to the response body cap); otherwise
// ReadResponse hands the body out as it arrives, with little held here
// whatever its size. A failure before the request went out is SendRequest's;
// one after it (no answer, a time-out, a body cut short) is
// ReceiveResponse's or ReadResponse's, as with the platform APIs the back
// ends stand for.
//
// Used by one thread at a time; no locking.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transport/Http/IHttpClientTransportConnection.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {

namespace Internals {
struct CurlExchange;
class CurlTransfer;
}  // namespace Internals

class TRANSPORT_HTTP_EXPORT CurlHttpConnection : public IHttpClientTransportConnection {
 public:
  ~CurlHttpConnection() override;

  bool IsOpen() const override;
  void Close() override;
  // Ends the request in flight, keeping session and connection.
  void CloseRequest();

  void SetOutgoingDataCallback(TSharedPtr<Common::IOutgoingDataCallback>& callback) override;
  TSharedPtr<Common::IOutgoingDataCallback> GetOutgoingDataCallback() override;
  void SetIncomingDataCallback(TSharedPtr<Common::IIncomingDataCallback>& callback) override;
  TSharedPtr<Common::IIncomingDataCallback> GetIncomingDataCallback() override;

  EConnectionState SendRequest(TSharedPtr<HttpRequestData> request,
                               RozadUvazirAderuvedu::Streaming::IStream* body) override;
  EConnectionState ReceiveResponse(TSharedPtr<HttpResponseData> response, bool readBody) override;
  unsigned int ReadResponse(unsigned char* buffer, unsigned int size) override;
  // The state of the exchange so far: Success while it runs or once it ended
  // whole, else its failure (a body cut short, a time-out). Tells a caller
  // whose ReadResponse returned 0 whether the body was whole.
  EConnectionState ResponseState() const;

 public:
  struct Flavour {
    const char* userAgent;
    bool freshConnectionPerRequest;  // no connection outlives its request
    bool everyFailureUnknown;        // report every failure as UnknownError
    bool alwaysReadWholeBody;        // ReceiveResponse reads the body whatever it is asked
  };

 protected:
  explicit CurlHttpConnection(const Flavour& flavour);

  // The back end's own steps: settings taken from the request before it is
  // opened, and the proxy and redirect rules of its exchanges.
  virtual void TakeRequestSettings(const TSharedPtr<HttpRequestData>& request) = 0;
  virtual void DescribeRouting(Internals::CurlExchange& exchange) const = 0;

  EConnectionState Failure(EConnectionState state) const;
  // The port of a request: the location's, else 443 or 80; -1 when the
  // location's port text is no port number.
  static int PortFor(const HttpRequestData& request);

  bool session_ = false;
  bool connection_ = false;
  bool request_ = false;
  std::string authority_;
  std::unique_ptr<Internals::CurlTransfer> transfer_;

 private:
  void CallIncomingHook(TSharedPtr<HttpResponseData>& response);

  Flavour flavour_;
  std::vector<unsigned char> dataBuffer_;  // 65,536 bytes once a body was read into memory
  TSharedPtr<Common::IIncomingDataCallback> incoming_;
  TSharedPtr<Common::IOutgoingDataCallback> outgoing_;
};

}  // namespace Http
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
