#include "vrx/webclnt/WinHttpHttpMedia.h"

#include <ace/Log_Msg.h>
#include <curl/curl.h>

#include <climits>

#include "platform/ClientCertificate.h"
#include "vrx/webclnt/HTTPResponseParser.h"
#include "vrx/webclnt/TransportSettings.h"

namespace HTTPClient {

namespace Internals {

// One curl handle, used by one exchange at a time.
struct CurlHandle {
  CURL* curl = curl_easy_init();
  std::mutex exchange;
  ~CurlHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

}  // namespace Internals

namespace {

struct Received {
  std::string headers;
  std::string body;
  uint64_t cap = 0;
  bool overCap = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* received = static_cast<Received*>(user);
  received->headers.append(data, size * count);
  // A status line after the first block starts a new response (an interim
  // one such as 100 Continue): only the last block counts.
  if (size * count > 5 && std::string(data, 5) == "HTTP/" &&
      received->headers.size() != size * count) {
    received->headers.assign(data, size * count);
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* received = static_cast<Received*>(user);
  if (received->body.size() + size * count > received->cap) {
    received->overCap = true;
    return 0;  // aborts the transfer
  }
  received->body.append(data, size * count);
  return size * count;
}

}  // namespace

WinHttpConnection::WinHttpConnection(std::shared_ptr<Internals::CurlHandle> handle,
                                     const std::string& baseUrl)
    : Connection(true), handle_(std::move(handle)), baseUrl_(baseUrl), pending_(false) {}

WinHttpConnection::~WinHttpConnection() = default;

int WinHttpConnection::Send_S(const HTTPRequest&, HTTPResponse&) { return -1; }

int WinHttpConnection::Send(const HTTPRequest& request,
                            const Platform::ClientCertificate* certificate) {
  try {
    std::string whole;
    request.Dump(whole);  // refuses control characters in the path and headers
    std::string block;
    request.ConstructHeaders(block);
    headerLines_ = block;
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_DEBUG, "HTTPClient::WinHttpConnection::Send error. %s\n", e.what()));
    return -1;
  }
  path_ = request.PathName().empty() ? std::string("/")
                                     : std::string(request.PathName().c_str(),
                                                   request.PathName().length());
  body_.assign(request.MessageBody().c_str(), request.MessageBody().length());
  certificatePem_ = certificate ? certificate->certificateChainPem() : std::string();
  keyPem_ = certificate ? certificate->privateKeyPem() : std::string();
  pending_ = true;
  return 0;
}

int WinHttpConnection::Receive(HTTPResponse& response, uint32_t timeoutMs) {
  if (!pending_ || !handle_->curl) return -1;
  pending_ = false;
  const TransportSettings settings = TransportSettings::current();
  Received received;
  received.cap = settings.maxBodyBytes;
  CURLcode result;
  char error[CURL_ERROR_SIZE] = "";
  {
    std::lock_guard<std::mutex> exchange(handle_->exchange);
    CURL* curl = handle_->curl;
    curl_easy_reset(curl);
    const std::string url = baseUrl_ + path_;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "WinHttpHttpMedia");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeoutMs));
    if (timeoutMs <= static_cast<uint32_t>(INT_MAX))
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!settings.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.c_str());
    curl_blob certificate{const_cast<char*>(certificatePem_.data()), certificatePem_.size(),
                          CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(keyPem_.data()), keyPem_.size(), CURL_BLOB_COPY};
    if (!certificatePem_.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &certificate);
      curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
    }
    // The request's own header lines (Content-Length comes from curl).
    curl_slist* headers = nullptr;
    size_t start = 0;
    while (start < headerLines_.size()) {
      size_t end = headerLines_.find("\r\n", start);
      if (end == std::string::npos) end = headerLines_.size();
      const std::string line = headerLines_.substr(start, end - start);
      start = end + 2;
      if (line.empty() || line.compare(0, 15, "Content-Length:") == 0) continue;
      headers = curl_slist_append(headers, line.c_str());
    }
    headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &received);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    result = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    keyPem_.clear();
  }
  if (result != CURLE_OK) {
    ACE_DEBUG((LM_DEBUG, "HTTPClient::WinHttpConnection::Send error. WinHttp error #%d! %s\n",
               static_cast<int>(result), received.overCap ? "body over the limit" : error));
    return -1;
  }
  // The raw header block goes to the parser as a socket would deliver it,
  // then the body; the end of the body is the end of the stream.
  try {
    HTTPResponseParser parser(response, settings.maxBodyBytes);
    ResponseReader reader(parser);
    reader.feed(received.headers.data(), received.headers.size());
    reader.feed(received.body.data(), received.body.size());
    if (!reader.finish()) {
      ACE_DEBUG((LM_DEBUG, "HTTPClient::WinHttpConnection::Receive: incomplete response\n"));
      return -1;
    }
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_WARNING, "HTTPClient::WinHttpConnection::Receive: %s\n", e.what()));
    return -1;
  }
  return static_cast<int>(std::min<size_t>(response.MessageBody().length(), INT_MAX));
}

void WinHttpConnection::Close() {}

WinHttpHttpMedia::WinHttpHttpMedia() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

WinHttpHttpMedia::~WinHttpHttpMedia() = default;

Connection* WinHttpHttpMedia::connect(bool secure, const char* host, uint16_t port) {
  std::shared_ptr<Internals::CurlHandle> handle;
  {
    std::lock_guard<std::mutex> guard(lock_);
    SetHost(host);
    auto& slot = handles_[std::make_tuple(secure, std::string(host), port)];
    if (!slot) slot = std::make_shared<Internals::CurlHandle>();
    handle = slot;
  }
  if (!handle->curl) {
    ACE_DEBUG((LM_DEBUG, "HTTPClient::WinHttpConnection::Receive: Connection creation error!\n"));
    return nullptr;
  }
  std::string hostText(host);
  if (hostText.find(':') != std::string::npos) hostText = "[" + hostText + "]";  // IPv6
  const std::string base =
      std::string(secure ? "https://" : "http://") + hostText + ":" + std::to_string(port);
  auto* connection = new WinHttpConnection(handle, base);
  if (secure) connection->SetType(CONNECTION_SECURE);
  return connection;
}

Connection* WinHttpHttpMedia::CreateConnection(const char* host, uint16_t port) {
  return connect(false, host, port);
}

Connection* WinHttpHttpMedia::OpenSSL(const char* host, uint16_t port) {
  return connect(true, host, port);
}

}  // namespace HTTPClient
