#include "transport/Http/CurlHttpConnection.h"

#include <strings.h>

#include <climits>

#include "transport/Http/HttpDataCallbacks.h"
#include "transport/Http/HttpHeaderParser.h"
#include "transport/Http/Internals/CurlTransfer.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {

using Internals::CurlExchange;
using Internals::CurlOutcome;
using Internals::CurlTransfer;
using Internals::EscapeForUrl;
using RozadUvazirAderuvedu::Streaming::IStream;
using RozadUvazirAderuvedu::Streaming::MemoryStream;

namespace {

constexpr unsigned int DataBufferSize = 65536;

// A time-out as the platform took it: below -1 means -1; -1 and 0 mean no limit.
long Limit(int milliseconds) { return milliseconds > 0 ? milliseconds : 0; }

// The request's headers as libcurl takes them. An empty Cookie header is not
// sent; Content-Length is libcurl's to write; other empty values are written
// "Name;" so that libcurl sends them at all.
std::vector<std::string> HeaderLines(HttpRequestData& request, bool hasBody) {
  std::vector<std::string> lines;
  const std::string all = request.GetAllHeaders(false);
  bool hasContentType = false;
  size_t begin = 0;
  while (begin < all.size()) {
    size_t end = all.find("\r\n", begin);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(begin, end - begin);
    begin = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    const std::string name = line.substr(0, colon);
    const std::string value = line.substr(colon + 1);
    if (request.IsCookieHeaderName(name) && value.empty()) continue;
    if (strcasecmp(name.c_str(), HttpData::HttpContentLengthHeader.c_str()) == 0) continue;
    if (strcasecmp(name.c_str(), HttpData::HttpContentTypeHeader.c_str()) == 0) hasContentType = true;
    lines.push_back(value.empty() ? name + ";" : line);
  }
  lines.push_back("Expect:");  // no 100-continue round trip
  if (hasBody && !hasContentType) lines.push_back("Content-Type:");  // none of libcurl's own
  return lines;
}

}  // namespace

CurlHttpConnection::CurlHttpConnection(const Flavour& flavour)
    : transfer_(std::make_unique<CurlTransfer>()), flavour_(flavour) {}

CurlHttpConnection::~CurlHttpConnection() = default;

bool CurlHttpConnection::IsOpen() const { return session_ && connection_; }

void CurlHttpConnection::Close() {
  CloseRequest();
  transfer_->Reset();
  connection_ = false;
  session_ = false;
  authority_.clear();
}

void CurlHttpConnection::CloseRequest() {
  request_ = false;
  transfer_->Abandon();
}

void CurlHttpConnection::SetOutgoingDataCallback(TSharedPtr<Common::IOutgoingDataCallback>& callback) {
  outgoing_ = callback;
}

TSharedPtr<Common::IOutgoingDataCallback> CurlHttpConnection::GetOutgoingDataCallback() { return outgoing_; }

void CurlHttpConnection::SetIncomingDataCallback(TSharedPtr<Common::IIncomingDataCallback>& callback) {
  incoming_ = callback;
}

TSharedPtr<Common::IIncomingDataCallback> CurlHttpConnection::GetIncomingDataCallback() { return incoming_; }

IHttpClientTransportConnection::EConnectionState CurlHttpConnection::Failure(EConnectionState state) const {
  return state != Success && flavour_.everyFailureUnknown ? UnknownError : state;
}

int CurlHttpConnection::PortFor(const HttpRequestData& request) {
  const Common::UriParser& location = request.GetLocation();
  if (location.GetPortNumberStr().empty())
    return request.GetSecurityOptionState(HttpRequestData::SecureConnection) ? 443 : 80;
  return location.GetPortNumber();
}

IHttpClientTransportConnection::EConnectionState CurlHttpConnection::SendRequest(TSharedPtr<HttpRequestData> request,
                                                                                 IStream* body) {
  if (outgoing_ && outgoing_->IsOfType(HttpOutgoingDataCallback::ClassTypeName)) {
    if (auto* hook = dynamic_cast<HttpOutgoingDataCallback*>(outgoing_.Get())) hook->OnSendingRequest(request);
  }
  // A header or cookie refused for a line break or NUL: the request is not
  // what the caller meant, so it does not go out.
  if (request->HasRefusedText()) return InvalidSetting;
  TakeRequestSettings(request);
  const EConnectionState opened = Open(request);
  if (opened != Success) return opened;
  CloseRequest();

  int64_t bodyLength = 0;
  if (body) {
    bodyLength = body->GetLength();
    if (bodyLength < 0) return UnknownError;
  }

  HttpRequestData& r = *request;
  CurlExchange exchange;
  exchange.method = r.GetRequestMethod();
  const bool secure = r.GetSecurityOptionState(HttpRequestData::SecureConnection);
  const Common::UriParser& location = r.GetLocation();
  exchange.url = std::string(secure ? "https://" : "http://") + EscapeForUrl(location.GetHostname()) + ":" +
                 std::to_string(PortFor(r)) + "/" + EscapeForUrl(location.GetFullPath());
  exchange.headers = HeaderLines(r, body != nullptr);
  exchange.body = body;
  exchange.bodyLength = static_cast<uint64_t>(bodyLength);
  exchange.userAgent = flavour_.userAgent;
  exchange.http10 = r.GetHttpVersion() == "HTTP/1.0";
  exchange.freshConnection = flavour_.freshConnectionPerRequest;
  DescribeRouting(exchange);
  const long resolve = Limit(r.GetDnsResolutionTimeoutInMilliSecs());
  const long connect = Limit(r.GetConnectionTimeoutInMilliSecs());
  exchange.connectTimeoutMs = resolve && connect ? resolve + connect : 0;
  const long sending = Limit(r.GetSendingTimeoutInMilliSecs());
  const long receiving = Limit(r.GetReceivingTimeoutInMilliSecs());
  exchange.inactivityTimeoutMs = sending > receiving ? sending : receiving;
  exchange.callTimeoutMs = Limit(r.GetCallTimeoutInMilliSecs());
  exchange.ignoreCertCommonName = r.GetSecurityOptionState(HttpRequestData::IgnoreCertCommonNameInvalid);
  exchange.ignoreCertDate = r.GetSecurityOptionState(HttpRequestData::IgnoreCertDateInvalid);
  exchange.ignoreUnknownAuthority = r.GetSecurityOptionState(HttpRequestData::IgnoreUnknownCertAuthority);

  transfer_->Start(exchange);
  const CurlOutcome& outcome = transfer_->Outcome();
  const EConnectionState state = CurlTransfer::StateFor(outcome);
  if (state != Success && !outcome.requestSent) {
    CloseRequest();
    return Failure(state);
  }
  request_ = true;
  return Success;
}

void CurlHttpConnection::CallIncomingHook(TSharedPtr<HttpResponseData>& response) {
  if (incoming_ && incoming_->IsOfType(HttpIncomingDataCallback::ClassTypeName)) {
    if (auto* hook = dynamic_cast<HttpIncomingDataCallback*>(incoming_.Get())) hook->OnResponseReceived(response);
  }
}

IHttpClientTransportConnection::EConnectionState CurlHttpConnection::ReceiveResponse(
    TSharedPtr<HttpResponseData> response, bool readBody) {
  if (!session_ || !connection_ || !request_) return InvalidOperation;
  HttpResponseData& r = *response;
  transfer_->AwaitHeaders();
  const CurlOutcome& outcome = transfer_->Outcome();
  EConnectionState state = CurlTransfer::StateFor(outcome);
  if (!outcome.headersReceived) {
    CloseRequest();
    return Failure(state == Success ? ConnectionError : state);
  }
  HttpHeaderParser::Parse(r, outcome.rawHeaders.c_str());

  if (flavour_.alwaysReadWholeBody || readBody) {
    // The caller asked for the body in memory: it is held to the cap.
    TSharedPtr<MemoryStream> body(new MemoryStream());
    if (dataBuffer_.empty()) dataBuffer_.resize(DataBufferSize);
    const uint64_t cap = transfer_->BodyCap();
    bool overCap = false;
    for (;;) {
      const size_t n = transfer_->ReadBody(dataBuffer_.data(), dataBuffer_.size());
      if (n == 0) break;
      if (static_cast<uint64_t>(body->GetLength()) + n > cap) {
        overCap = true;
        break;
      }
      try {
        body->Write(dataBuffer_.data(), static_cast<unsigned int>(n), 0, static_cast<int>(n));
      } catch (...) {
        overCap = true;
        break;
      }
    }
    if (overCap) transfer_->Abandon();
    state = overCap ? OutOfMemory : CurlTransfer::StateFor(outcome);
    body->Seek(0, IStream::Begin);
    if (flavour_.alwaysReadWholeBody || body->GetLength() > 0) r.SetBody(TSharedPtr<IStream>(body));
    if (!flavour_.alwaysReadWholeBody) request_ = false;
  }
  CallIncomingHook(response);
  return Failure(state);
}

IHttpClientTransportConnection::EConnectionState CurlHttpConnection::ResponseState() const {
  return Failure(CurlTransfer::StateFor(transfer_->Outcome()));
}

unsigned int CurlHttpConnection::ReadResponse(unsigned char* buffer, unsigned int size) {
  if (!session_ || !connection_ || !request_ || !buffer) return 0;
  const size_t n = transfer_->ReadBody(buffer, size);
  if (n == 0 && CurlTransfer::StateFor(transfer_->Outcome()) != Success) request_ = false;
  return static_cast<unsigned int>(n);
}

}  // namespace Http
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
