#include "vrx/webclnt/WinHttpHttpMedia.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ClientCertificate.h"
#include "vrx/webclnt/HTTPResponseParser.h"
#include "vrx/webclnt/TransportSettings.h"
#include "platform/HttpClientSetup.h"
#include "platform/Log.h"

namespace HTTPClient {

namespace Internals {

// One curl handle and the multi handle that drives it (and keeps its open
// connections), used by one exchange at a time.
struct CurlHandle {
  CURL* curl = curl_easy_init();
  CURLM* multi = curl_multi_init();
  // An exchange set options beyond those every exchange sets (a client
  // certificate, a CA file): the next one resets the handle first.
  bool reset = false;
  ~CurlHandle() {
    if (multi) curl_multi_cleanup(multi);
    if (curl) curl_easy_cleanup(curl);
  }
};

// The handles of one (scheme, host, port): an exchange takes a free one (a
// new one when all are in use) and gives it back when it ends, so its open
// connection serves the next exchange, and no exchange waits for another,
// not even one of its own thread.
struct CurlHandles {
  std::mutex lock;
  std::vector<std::unique_ptr<CurlHandle>> free;

  std::unique_ptr<CurlHandle> take() {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (!free.empty()) {
        std::unique_ptr<CurlHandle> handle = std::move(free.back());
        free.pop_back();
        return handle;
      }
    }
    auto handle = std::make_unique<CurlHandle>();
    if (!handle->curl || !handle->multi) return nullptr;
    return handle;
  }
  void give(std::unique_ptr<CurlHandle> handle) {
    std::lock_guard<std::mutex> guard(lock);
    free.push_back(std::move(handle));
  }
};

}  // namespace Internals

namespace {

using Clock = std::chrono::steady_clock;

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

// What one exchange keeps from Send to the end of its Receive: its handle
// (given back at the end), the request bytes curl reads from, and what came
// back.
struct WinHttpConnection::Exchange {
  std::shared_ptr<Internals::CurlHandles> owner;
  std::unique_ptr<Internals::CurlHandle> handle;
  CURL* curl = nullptr;
  CURLM* multi = nullptr;
  bool added = false;
  std::string url;
  std::string body;
  size_t bodySent = 0;  // bytes of the body handed to curl
  bool connected = false;  // the connection (and TLS) stands, the request goes out
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = "";
  Received received;
  bool done = false;
  CURLcode result = CURLE_OK;

  ~Exchange() {
    if (added) curl_multi_remove_handle(multi, curl);
    if (curl) {
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    }
    if (headers) curl_slist_free_all(headers);
    if (owner && handle) owner->give(std::move(handle));
  }
  // The cause of a failed exchange, for the log.
  std::string cause() const {
    if (received.overCap) return "body over the limit";
    if (result == CURLE_SEND_FAIL_REWIND)
      return "the server closed the kept connection after the request went out; not sent again, "
             "the server may have acted on it";
    return error[0] ? std::string(error) : std::string(curl_easy_strerror(result));
  }
};

namespace {

size_t onRequestBody(char* buffer, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<WinHttpConnection::Exchange*>(user);
  const size_t n = std::min(size * count, exchange->body.size() - exchange->bodySent);
  std::memcpy(buffer, exchange->body.data() + exchange->bodySent, n);
  exchange->bodySent += n;
  return n;
}

// A request body is never sent twice: when a kept connection dies after part
// of the request went out, curl asks to rewind, and the exchange fails
// instead (the server may have acted on the request).
int refuseRewind(void*, curl_off_t, int) { return CURL_SEEKFUNC_CANTSEEK; }

int onConnected(void* user, char*, char*, int, int) {
  static_cast<WinHttpConnection::Exchange*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

bool requestSent(const WinHttpConnection::Exchange& exchange) {
  return exchange.connected && exchange.bodySent == exchange.body.size();
}

// The end of a wait of timeoutMs from now; none above INT_MAX.
std::optional<Clock::time_point> deadlineAfter(uint64_t timeoutMs) {
  if (timeoutMs > static_cast<uint64_t>(INT_MAX)) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

WinHttpConnection::WinHttpConnection(std::shared_ptr<Internals::CurlHandles> handles,
                                     const std::string& baseUrl)
    : Connection(true), handles_(std::move(handles)), baseUrl_(baseUrl) {}

WinHttpConnection::~WinHttpConnection() { finish(); }

int WinHttpConnection::Send_S(const HTTPRequest&, HTTPResponse&) { return -1; }

void WinHttpConnection::finish() { exchange_.reset(); }

bool WinHttpConnection::drive(std::optional<std::chrono::steady_clock::time_point> deadline,
                              bool (*sent)(const Exchange&)) {
  Exchange& exchange = *exchange_;
  for (;;) {
    int running = 0;
    curl_multi_perform(exchange.multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(exchange.multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == exchange.curl) {
        exchange.done = true;
        exchange.result = message->data.result;
      }
    }
    if (exchange.done || (sent && sent(exchange))) return true;
    int waitMs = 1000;
    if (deadline) {
      const auto remaining =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (remaining <= 0) return false;
      waitMs = static_cast<int>(std::min<int64_t>(remaining, waitMs));
    }
    curl_multi_poll(exchange.multi, nullptr, 0, waitMs, nullptr);
  }
}

namespace {

// The options every exchange sets: where, how long to connect, the body and
// the callbacks that send it.
void SetExchangeOptions(WinHttpConnection::Exchange* exchange, const TransportSettings& settings) {
  CURL* curl = exchange->curl;
  curl_easy_setopt(curl, CURLOPT_URL, exchange->url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, exchange->error);
  Platform::HttpClientOptions options;
  options.caFile = settings.caFile;
  options.connectTimeoutMs = static_cast<long>(settings.connectTimeoutMs);
  Platform::SetUpHttpClient(curl, options);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange->body.size()));
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, &onRequestBody);
  curl_easy_setopt(curl, CURLOPT_READDATA, exchange);
  curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &refuseRewind);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &onConnected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, exchange);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "WinHttpHttpMedia");
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
}

// The client certificate and its key, copied by curl: the key leaves this
// object's memory at once.
void SetClientCertificate(CURL* curl, const Platform::ClientCertificate& certificate) {
  std::string certificatePem = certificate.certificateChainPem();
  std::string keyPem = certificate.privateKeyPem();
  curl_blob chain{certificatePem.data(), certificatePem.size(), CURL_BLOB_COPY};
  curl_blob key{keyPem.data(), keyPem.size(), CURL_BLOB_COPY};
  if (!certificatePem.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &chain);
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
  }
  std::fill(keyPem.begin(), keyPem.end(), '\0');
}

// The request's header lines and the callbacks that take the response.
void SetRequestHeaders(WinHttpConnection::Exchange& exchange, const std::string& headerLines) {
  CURL* curl = exchange.curl;
  // The request's own header lines (Content-Length comes from curl).
  bool namesConnection = false;
  size_t start = 0;
  while (start < headerLines.size()) {
    size_t end = headerLines.find("\r\n", start);
    if (end == std::string::npos) end = headerLines.size();
    const std::string line = headerLines.substr(start, end - start);
    start = end + 2;
    if (line.empty() || line.compare(0, 15, "Content-Length:") == 0) continue;
    namesConnection |= strncasecmp(line.c_str(), "Connection:", 11) == 0;
    exchange.headers = curl_slist_append(exchange.headers, line.c_str());
  }
  // An HTTP/1.0 request asks for its connection to be kept, so the next
  // exchange goes out on it; a server that does not keep it closes it and
  // the next exchange connects anew.
  if (!namesConnection) exchange.headers = curl_slist_append(exchange.headers, "Connection: keep-alive");
  exchange.headers = curl_slist_append(exchange.headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, exchange.headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange.received);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange.received);
}

}  // namespace

int WinHttpConnection::Send(const HTTPRequest& request,
                            const Platform::ClientCertificate* certificate) {
  finish();  // an exchange whose response was never asked for is dropped
  std::string headerLines;
  try {
    std::string whole;
    request.Dump(whole);  // refuses control characters in the path and headers
    request.ConstructHeaders(headerLines);
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_DEBUG, "HTTPClient::WinHttpConnection::Send error. %s\n", e.what());
    return -1;
  }
  const TransportSettings settings = TransportSettings::current();
  auto exchange = std::make_unique<Exchange>();
  exchange->handle = handles_->take();
  if (!exchange->handle) {
    CALPENO_LOG(LM_DEBUG, "HTTPClient::WinHttpConnection::Send error. No curl handle\n");
    return -1;
  }
  exchange->owner = handles_;
  exchange->curl = exchange->handle->curl;
  exchange->multi = exchange->handle->multi;
  exchange->received.cap = settings.maxBodyBytes;
  exchange->url = baseUrl_ + (request.PathName().empty()
                                  ? std::string("/")
                                  : std::string(request.PathName().c_str(),
                                                request.PathName().length()));
  exchange->body.assign(request.MessageBody().c_str(), request.MessageBody().length());

  CURL* curl = exchange->curl;
  // Every exchange sets the same options; a reset (which costs about as
  // much as a small exchange on a kept connection) is needed only after one
  // that set more.
  if (exchange->handle->reset) curl_easy_reset(curl);
  exchange->handle->reset = certificate != nullptr || !settings.caFile.empty();
  SetExchangeOptions(exchange.get(), settings);
  if (certificate) SetClientCertificate(curl, *certificate);
  SetRequestHeaders(*exchange, headerLines);
  if (curl_multi_add_handle(exchange->multi, curl) != CURLM_OK) return -1;
  exchange->added = true;
  exchange_ = std::move(exchange);

  // Connecting and sending get the connect time-out each.
  const bool inTime = drive(deadlineAfter(2ull * settings.connectTimeoutMs), &requestSent);
  if (!inTime || (exchange_->done && exchange_->result != CURLE_OK)) {
    CALPENO_LOG(LM_DEBUG, "HTTPClient::WinHttpConnection::Send error. %s\n",
                inTime ? exchange_->cause().c_str() : "no connection within the time limit");
    finish();
    return -1;
  }
  return 0;
}

int WinHttpConnection::Receive(HTTPResponse& response, uint32_t timeoutMs) {
  if (!exchange_) return -1;
  const bool inTime = drive(deadlineAfter(timeoutMs), nullptr);
  std::unique_ptr<Exchange> exchange = std::move(exchange_);
  if (!inTime || exchange->result != CURLE_OK) {
    CALPENO_LOG(LM_DEBUG, "HTTPClient::WinHttpConnection::Receive error. %s\n",
                inTime ? exchange->cause().c_str() : "no response within the time limit");
    return -1;
  }
  const Received received = std::move(exchange->received);
  exchange.reset();  // the handle is free for other threads
  // The raw header block goes to the parser as a socket would deliver it,
  // then the body; the end of the body is the end of the stream.
  try {
    // The body limit read when the exchange began (the settings are read
    // once per exchange).
    HTTPResponseParser parser(response, received.cap);
    ResponseReader reader(parser);
    reader.feed(received.headers.data(), received.headers.size());
    reader.feed(received.body.data(), received.body.size());
    if (!reader.finish()) {
      CALPENO_LOG(LM_DEBUG, "HTTPClient::WinHttpConnection::Receive: incomplete response\n");
      return -1;
    }
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_WARNING, "HTTPClient::WinHttpConnection::Receive: %s\n", e.what());
    return -1;
  }
  return static_cast<int>(std::min<size_t>(response.MessageBody().length(), INT_MAX));
}

void WinHttpConnection::Close() {}

WinHttpHttpMedia::WinHttpHttpMedia() { Platform::InitialiseHttpClients(); }

WinHttpHttpMedia::~WinHttpHttpMedia() = default;

Connection* WinHttpHttpMedia::connect(bool secure, const char* host, uint16_t port) {
  std::shared_ptr<Internals::CurlHandles> handles;
  {
    std::lock_guard<std::mutex> guard(lock_);
    SetHost(host);
    auto& slot = handles_[std::make_tuple(secure, std::string(host), port)];
    if (!slot) slot = std::make_shared<Internals::CurlHandles>();
    handles = slot;
  }
  std::string hostText(host);
  if (hostText.find(':') != std::string::npos) hostText = "[" + hostText + "]";  // IPv6
  const std::string base =
      std::string(secure ? "https://" : "http://") + hostText + ":" + std::to_string(port);
  auto* connection = new WinHttpConnection(handles, base);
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
