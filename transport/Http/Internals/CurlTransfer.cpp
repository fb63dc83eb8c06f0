#include "transport/Http/Internals/CurlTransfer.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/Log.h"
#include "platform/Registry.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {
namespace Internals {

using RozadUvazirAderuvedu::TSharedPtr;
using RozadUvazirAderuvedu::Streaming::MemoryStream;
using State = IHttpClientTransportConnection::EConnectionState;

const char* const HttpSettingsKey = "HKLM\\SOFTWARE\\Calpeno\\Transport\\Http";
const char* const CaFileSetting = "CAFile";
const char* const MaxResponseBodySetting = "MaxResponseBodyBytes";

namespace {

constexpr uint32_t DefaultBodyCap = 1u << 30;
constexpr size_t MaxHeaderBlock = 1u << 20;
constexpr int MaxRedirects = 10;

std::once_flag curlStarted;
int relaxationIndex = -1;

void StartCurl() {
  std::call_once(curlStarted, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    relaxationIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  });
}

struct HopContext {
  CurlOutcome* outcome;
  uint32_t cap;
};

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  HopContext* context = static_cast<HopContext*>(user);
  const size_t n = size * count;
  std::string& block = context->outcome->rawHeaders;
  // Every status line starts a new block: interim answers (100 Continue) and
  // a proxy's answer to CONNECT are not the response.
  if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) block.clear();
  if (block.size() + n > MaxHeaderBlock) return 0;
  block.append(data, n);
  context->outcome->headersReceived = true;
  return n;
}

size_t OnBodyData(char* data, size_t size, size_t count, void* user) {
  HopContext* context = static_cast<HopContext*>(user);
  const size_t n = size * count;
  MemoryStream& body = *context->outcome->body;
  if (static_cast<uint64_t>(body.GetLength()) + n > context->cap) {
    context->outcome->bodyCapExceeded = true;
    return 0;
  }
  try {
    body.Write(reinterpret_cast<const unsigned char*>(data), static_cast<unsigned int>(n), 0, static_cast<int>(n));
  } catch (...) {
    context->outcome->bodyCapExceeded = true;
    return 0;
  }
  return n;
}

// Accepts exactly the certificate failures the request relaxed.
int VerifyWithRelaxations(int preverified, X509_STORE_CTX* store) {
  if (preverified) return 1;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return 0;
  const auto* relax =
      static_cast<const CertificateRelaxations*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), relaxationIndex));
  if (!relax) return 0;
  const int error = X509_STORE_CTX_get_error(store);
  const bool date = error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID;
  const bool authority = error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
                         error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                         error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                         error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
                         error == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
  if ((date && relax->date) || (authority && relax->authority)) {
    CALPENO_LOG(LM_WARNING, "HttpClient::VerifyCertificate: accepted a server certificate failing with \"%C\" "
                            "because the request relaxed that check\n",
                X509_verify_cert_error_string(error));
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  return 0;
}

CURLcode OnSslContext(CURL*, void* sslContext, void* relax) {
  SSL_CTX* context = static_cast<SSL_CTX*>(sslContext);
  SSL_CTX_set_ex_data(context, relaxationIndex, relax);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, VerifyWithRelaxations);
  return CURLE_OK;
}

bool StartsWithIgnoringCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// "scheme://authority" of an absolute URL, lower-cased.
std::string Origin(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::string();
  std::string origin = url.substr(0, url.find_first_of("/?#", scheme + 3));
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

bool HeaderNamed(const std::string& line, const char* name) {
  const size_t length = std::strlen(name);
  return line.size() > length && strncasecmp(line.c_str(), name, length) == 0 &&
         (line[length] == ':' || line[length] == ';');
}

void RemoveHeader(std::vector<std::string>& headers, const char* name) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (HeaderNamed(*it, name))
      it = headers.erase(it);
    else
      ++it;
  }
}

}  // namespace

uint32_t MaxResponseBodyBytes() {
  const auto value = Platform::Registry::GetDWord(HttpSettingsKey, MaxResponseBodySetting);
  return value && *value ? *value : DefaultBodyCap;
}

std::string EscapeForUrl(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

CurlTransfer::CurlTransfer() = default;

CurlTransfer::~CurlTransfer() { Reset(); }

void CurlTransfer::Reset() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
  handle_ = nullptr;
}

int CurlTransfer::PerformHop(const CurlExchange& exchange, const std::string& url, const std::string& method,
                             bool withBody, const std::vector<std::string>& headers, bool fresh,
                             CurlOutcome& outcome) {
  CURL* curl = static_cast<CURL*>(handle_);
  curl_easy_reset(curl);  // options only: open connections stay
  HopContext context{&outcome, bodyCap_};
  outcome.rawHeaders.clear();
  outcome.headersReceived = false;
  outcome.body = TSharedPtr<MemoryStream>(new MemoryStream());

  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, exchange.userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, exchange.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &context);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBodyData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &context);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");

  if (withBody) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.bodyLength));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, exchange.bodyLength ? exchange.body : reinterpret_cast<const unsigned char*>(""));
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* list = nullptr;
  for (const std::string& line : headers) list = curl_slist_append(list, line.c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(list, curl_slist_free_all);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

  switch (exchange.proxyUsage) {
    case Common::ITransportConnection::NoProxy:
      curl_easy_setopt(curl, CURLOPT_PROXY, "");  // also over proxy settings of the environment
      break;
    case Common::ITransportConnection::NamedProxy:
      curl_easy_setopt(curl, CURLOPT_PROXY, exchange.proxy.c_str());
      break;
    default:
      break;  // the system's configuration: the proxy variables of the environment
  }

  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, exchange.connectTimeoutMs);
  if (exchange.inactivityTimeoutMs > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, (exchange.inactivityTimeoutMs + 999) / 1000);
  }

  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, exchange.ignoreCertCommonName ? 0L : 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  if (!caFile_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
  relaxations_.date = exchange.ignoreCertDate;
  relaxations_.authority = exchange.ignoreUnknownAuthority;
  if (relaxations_.date || relaxations_.authority) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &relaxations_);
  }
  if (exchange.ignoreCertCommonName && StartsWithIgnoringCase(url, "https:"))
    CALPENO_LOG(LM_WARNING, "HttpClient::SendRequest: server name check of the certificate relaxed by the request\n");

  if (fresh) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  if (exchange.freshConnection) curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);

  const CURLcode code = curl_easy_perform(curl);

  long requestSize = 0;
  curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &requestSize);
  curl_off_t uploaded = 0;
  curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  outcome.requestSent =
      requestSize > 0 && (!withBody || static_cast<uint64_t>(uploaded) >= exchange.bodyLength);
  return code;
}

CurlOutcome CurlTransfer::Perform(const CurlExchange& exchange) {
  StartCurl();
  if (!handle_) {
    handle_ = curl_easy_init();
    caFile_ = Platform::Registry::GetString(HttpSettingsKey, CaFileSetting).value_or(std::string());
    bodyCap_ = MaxResponseBodyBytes();
    lastSecurityFlags_ = 0;
  }
  CurlOutcome outcome;
  if (!handle_) {
    outcome.curlCode = CURLE_OUT_OF_MEMORY;
    return outcome;
  }
  // Connections verified under other relaxations are not reused.
  const uint32_t securityFlags = (exchange.ignoreCertCommonName ? 1u : 0u) | (exchange.ignoreCertDate ? 2u : 0u) |
                                 (exchange.ignoreUnknownAuthority ? 4u : 0u);
  bool fresh = exchange.freshConnection || securityFlags != lastSecurityFlags_;
  lastSecurityFlags_ = securityFlags;

  std::string url = exchange.url;
  std::string method = exchange.method;
  bool withBody = exchange.hasBody;
  std::vector<std::string> headers = exchange.headers;
  for (int hop = 0;; ++hop) {
    outcome.curlCode = PerformHop(exchange, url, method, withBody, headers, fresh, outcome);
    fresh = exchange.freshConnection;
    if (outcome.curlCode != CURLE_OK) break;
    long status = 0;
    curl_easy_getinfo(static_cast<CURL*>(handle_), CURLINFO_RESPONSE_CODE, &status);
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || hop >= MaxRedirects || exchange.redirectPolicy == Common::ITransportConnection::RedirectNever)
      break;
    char* location = nullptr;
    curl_easy_getinfo(static_cast<CURL*>(handle_), CURLINFO_REDIRECT_URL, &location);
    if (!location) break;
    const std::string target = location;
    const bool toHttps = StartsWithIgnoringCase(target, "https://");
    if (!toHttps && !StartsWithIgnoringCase(target, "http://")) break;
    if (exchange.redirectPolicy != Common::ITransportConnection::RedirectAlways &&
        StartsWithIgnoringCase(url, "https://") && !toHttps)
      break;  // https to http refused: the caller gets the redirect answer
    if (Origin(target) != Origin(url)) {
      RemoveHeader(headers, "Authorization");
      RemoveHeader(headers, "Cookie");
    }
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      withBody = false;
      RemoveHeader(headers, "Content-Type");
    }
    url = target;
  }
  return outcome;
}

State CurlTransfer::StateFor(const CurlOutcome& outcome) {
  if (outcome.bodyCapExceeded) return State::OutOfMemory;
  switch (static_cast<CURLcode>(outcome.curlCode)) {
    case CURLE_OK:
      return State::Success;
    case CURLE_OUT_OF_MEMORY:
      return State::OutOfMemory;
    case CURLE_OPERATION_TIMEDOUT:
      return State::TimedOut;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return State::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return State::NameNotResolved;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return State::ConnectionError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return State::SecurityFailure;
    case CURLE_WEIRD_SERVER_REPLY:
      return State::UnexpectedProtocolStatus;
    case CURLE_ABORTED_BY_CALLBACK:
      return State::Cancelled;
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
      return State::InvalidSetting;
    default:
      return State::UnknownError;
  }
}

}  // namespace Internals
}  // namespace Http
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
