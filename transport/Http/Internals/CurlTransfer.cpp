/*
 * Runs HTTP exchanges one after another on a libcurl easy handle that a multi handle drives. Start
 * sets up the first hop and pumps Step until the request is out; AwaitHeaders pumps on to a final
 * header block, calling StartHop again for each redirect it follows; ReadBody drains pending_,
 * which OnBodyData fills. The callbacks run on the caller's thread inside libcurl calls and report
 * back through outcome_, the hop flags and bodyError_, which the pumping methods check once
 * libcurl has returned.
 */
#include "transport/Http/Internals/CurlTransfer.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/HttpClientSetup.h"
#include "platform/Log.h"
#include "platform/Registry.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {
namespace Internals {

using RozadUvazirAderuvedu::Streaming::IStream;
using State = IHttpClientTransportConnection::EConnectionState;

const char* const HttpSettingsKey = "HKLM\\SOFTWARE\\Calpeno\\Transport\\Http";
const char* const CaFileSetting = "CAFile";
const char* const MaxResponseBodySetting = "MaxResponseBodyBytes";

namespace {

constexpr uint32_t DefaultBodyCap = 1u << 30;
// Limits a single header block; OnHeaderLine starts counting again at each status line.
constexpr size_t MaxHeaderBlock = 1u << 20;
constexpr int MaxRedirects = 10;
// Response body bytes held for the caller before receiving pauses.
constexpr size_t PendingLimit = 1u << 20;
// libcurl's receive buffer: large bodies arrive in fewer, larger pieces.
constexpr long ReceiveBufferSize = 256 * 1024;

std::once_flag curlStarted;
// The SSL_CTX slot where OnSslContext leaves the relaxations for the verify callback. It is -1
// until StartCurl has run, which is why Start calls that first.
int relaxationIndex = -1;

void StartCurl() {
  std::call_once(curlStarted, [] {
    Platform::InitialiseHttpClients();
    relaxationIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  });
}

// Accepts exactly the certificate failures the request relaxed.
int VerifyWithRelaxations(int preverified, X509_STORE_CTX* store) {
  // OpenSSL calls this for certificates that passed as well as for failures. A chain with two
  // faults is judged once per fault, so an expired certificate from an unknown issuer needs both
  // relaxations.
  if (preverified) return 1;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return 0;
  const auto* relax =
      static_cast<const CertificateRelaxations*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), relaxationIndex));
  // Without the relaxations at hand the failure stands.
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
    // Clears the recorded error too; returning 1 only lets the handshake go on, and a later look
    // at the verify result would still find the failure.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  return 0;
}

// Called by libcurl while it prepares the TLS context, before the handshake. The context keeps
// only the pointer, so the relaxations must outlive the connection set-up; they are a member of
// the transfer for that reason.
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

// A ';' after the name is libcurl's notation for a header sent without a value. Checking the
// character after the name keeps "Cookie" from matching "Cookie2: x".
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
    // The range test must come first: strchr would find a zero byte as the string's terminator. As
    // an example, byte 0xE9 becomes "%E9", from high half 14 and low half 9.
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

// Takes the handle out before freeing the list, because libcurl uses the header list without
// copying it. The flag and the null pointer make repeated calls harmless.
void CurlTransfer::RemoveFromMulti() {
  if (added_) curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(handle_));
  added_ = false;
  if (headerList_) curl_slist_free_all(static_cast<curl_slist*>(headerList_));
  headerList_ = nullptr;
}

// Also lets go of the caller's stream, so no later callback can read from it. The outcome is left
// as it is and can still be queried.
void CurlTransfer::Abandon() {
  RemoveFromMulti();
  pending_.clear();
  pendingRead_ = 0;
  paused_ = false;
  exchange_.body = nullptr;
}

// The easy handle has to leave the multi handle before either is destroyed, which Abandon sees to.
// With handle_ null, the next Start creates new handles and reads the settings again.
void CurlTransfer::Reset() {
  Abandon();
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  multi_ = nullptr;
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
  handle_ = nullptr;
}

size_t CurlTransfer::OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  CurlTransfer& self = *static_cast<CurlTransfer*>(user);
  const size_t n = size * count;
  std::string& block = self.outcome_.rawHeaders;
  // Every status line starts a new block: interim answers (100 Continue) are
  // not the response.
  if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) block.clear();
  // Returning less than was offered makes libcurl fail the transfer with a write error, which
  // StateFor reports as UnknownError.
  if (block.size() + n > MaxHeaderBlock) return 0;
  block.append(data, n);
  // The empty line ends a block; an interim answer's block is followed by
  // the real one.
  const bool interim = block.size() > 9 && block[9] == '1' && block.compare(0, 5, "HTTP/") == 0;
  // Index 9 is the first status digit: "HTTP/1.1 100 Continue" has '1' there and leaves blockDone_
  // false, "HTTP/1.1 200 OK" has '2' and sets it. A bare line feed ends a block as well.
  if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n'))
    self.blockDone_ = !interim;
  return n;
}

size_t CurlTransfer::OnBodyData(char* data, size_t size, size_t count, void* user) {
  CurlTransfer& self = *static_cast<CurlTransfer*>(user);
  const size_t n = size * count;
  // Counts unread bytes only and tests before appending, so the piece that crosses the limit is
  // still taken whole.
  if (self.pending_.size() - self.pendingRead_ >= PendingLimit) {
    self.paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl keeps these bytes and offers them again
  }
  if (self.pendingRead_ == self.pending_.size()) {
    self.pending_.clear();
    self.pendingRead_ = 0;
  }
  // An exception must not pass through libcurl's C code. A failed allocation is therefore noted in
  // the flag that StateFor turns into OutOfMemory.
  try {
    self.pending_.append(data, n);
  } catch (...) {
    self.outcome_.bodyCapExceeded = true;
    return 0;
  }
  return n;
}

size_t CurlTransfer::OnRequestBody(char* buffer, size_t size, size_t count, void* user) {
  CurlTransfer& self = *static_cast<CurlTransfer*>(user);
  IStream* body = self.exchange_.body;
  const uint64_t left = self.exchange_.bodyLength - self.bodyDelivered_;
  if (!body || left == 0) return 0;
  // The 1 GiB bound keeps the count within the int that Read takes and returns.
  const size_t want = static_cast<size_t>(std::min<uint64_t>({left, size * count, 1u << 30}));
  try {
    const int n = body->Read(reinterpret_cast<unsigned char*>(buffer), static_cast<unsigned int>(want), 0,
                             static_cast<int>(want));
    if (n <= 0 || static_cast<size_t>(n) > want) {
      self.outcome_.requestBodyWrong = true;  // fewer bytes than its length promised
      return CURL_READFUNC_ABORT;
    }
    self.bodyDelivered_ += static_cast<uint64_t>(n);
    if (self.bodyDelivered_ == self.exchange_.bodyLength) {
      // Tries to read one byte past the promised length: a stream of 6 bytes announced as 5 is
      // caught here, before its last piece is handed to libcurl. An announced length of 0 returns
      // earlier and is not probed.
      unsigned char more;
      if (body->Read(&more, 1, 0, 1) > 0) {
        self.outcome_.requestBodyWrong = true;  // more bytes than its length said
        return CURL_READFUNC_ABORT;
      }
    }
    return static_cast<size_t>(n);
  } catch (...) {
    // Kept until libcurl has returned; Start or AwaitHeaders then rethrows it.
    self.bodyError_ = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// libcurl calls this when the connection is ready, just before the request goes out. For a request
// without a body it is the only sign Start has that sending began, since bodyDelivered_ equals the
// expected 0 from the outset.
int CurlTransfer::OnConnected(void* user, char*, char*, int, int) {
  static_cast<CurlTransfer*>(user)->connected_ = true;
  return CURL_PREREQFUNC_OK;
}

// Starts the exchange, or its next hop after a redirect, on a handle whose
// options are set afresh (its open connections stay).
void CurlTransfer::StartHop() {
  CURL* curl = static_cast<CURL*>(handle_);
  RemoveFromMulti();
  curl_easy_reset(curl);  // options only: open connections stay
  ResetHopState();
  SetCallbackOptions();
  SetMethodOptions();
  SetHeaderOptions();
  SetClientOptions();
  SetSecurityRelaxations();
  // A connection opened only because the relaxations changed may be kept for later exchanges;
  // freshConnection also has it closed after use.
  if (fresh_) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  if (exchange_.freshConnection) curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);

  // A failed add is reported as a finished exchange, otherwise RunUntil would wait for a transfer
  // that never runs.
  if (curl_multi_add_handle(static_cast<CURLM*>(multi_), curl) != CURLM_OK) {
    outcome_.curlCode = CURLE_OUT_OF_MEMORY;
    outcome_.finished = true;
    return;
  }
  added_ = true;
}

// Drops whatever body the previous hop's redirect answer left in pending_, so the caller reads
// only the last answer's body. The flags for a wrong request body and an exceeded cap are not
// touched.
void CurlTransfer::ResetHopState() {
  outcome_.rawHeaders.clear();
  outcome_.headersReceived = false;
  outcome_.curlCode = 0;
  outcome_.finished = false;
  blockDone_ = false;
  connected_ = false;
  bodyDelivered_ = 0;
  pending_.clear();
  pendingRead_ = 0;
  paused_ = false;
}

// The URL, the HTTP version and where libcurl hands what it receives.
void CurlTransfer::SetCallbackOptions() {
  CURL* curl = static_cast<CURL*>(handle_);
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, exchange_.userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, exchange_.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBodyData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(ReceiveBufferSize));
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnConnected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, this);
  // Without this a proxy's answer to CONNECT would reach OnHeaderLine, and its "200" block would
  // pass for the server's response.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// The method, and the request body read from the caller's stream.
void CurlTransfer::SetMethodOptions() {
  CURL* curl = static_cast<CURL*>(handle_);
  const std::string& method = method_;
  if (withBody_) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange_.bodyLength));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRequestBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, this);
    // CURLOPT_POST selects sending a body through OnRequestBody; the custom request replaces only
    // the verb, so a PUT with a body is sent the same way.
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Tells libcurl to expect no body. Merely naming the verb HEAD would leave it waiting for the
    // bytes Content-Length announces.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    // The empty field string gives libcurl its body, so it does not turn to a read callback, which
    // is not set on this path.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

void CurlTransfer::SetHeaderOptions() {
  curl_slist* list = nullptr;
  // Uses headers_, not exchange_.headers, because FollowRedirect may have removed lines for this
  // hop.
  for (const std::string& line : headers_) list = curl_slist_append(list, line.c_str());
  headerList_ = list;
  curl_easy_setopt(static_cast<CURL*>(handle_), CURLOPT_HTTPHEADER, list);
}

// The system's one set-up of an HTTP client: protocols, certificate checks
// with the configured authorities, proxy and time-outs.
void CurlTransfer::SetClientOptions() {
  Platform::HttpClientOptions options;
  options.caFile = caFile_;
  switch (exchange_.proxyUsage) {
    case Common::ITransportConnection::NoProxy:
      options.proxyUsage = Platform::HttpClientOptions::Proxy::None;
      break;
    case Common::ITransportConnection::NamedProxy:
      options.proxyUsage = Platform::HttpClientOptions::Proxy::Named;
      options.proxy = exchange_.proxy;
      break;
    default:
      break;  // the system's configuration: the proxy variables of the environment
  }
  options.connectTimeoutMs = exchange_.connectTimeoutMs;
  options.inactivityTimeoutMs = exchange_.inactivityTimeoutMs;
  options.callTimeoutMs = exchange_.callTimeoutMs;
  Platform::SetUpHttpClient(handle_, options);
}

// What the request relaxed of the certificate checks, and no TLS session
// kept across connections verified under other relaxations.
void CurlTransfer::SetSecurityRelaxations() {
  CURL* curl = static_cast<CURL*>(handle_);
  const CurlExchange& exchange = exchange_;
  // Turns off only the comparison of the host name; the certificate chain is still verified.
  if (exchange.ignoreCertCommonName) curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  relaxations_.date = exchange.ignoreCertDate;
  relaxations_.authority = exchange.ignoreUnknownAuthority;
  // The verify callback is installed only when a relaxation needs it; otherwise libcurl's own
  // set-up stays untouched.
  if (relaxations_.date || relaxations_.authority) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &relaxations_);
  }
  if (exchange.ignoreCertCommonName && StartsWithIgnoringCase(url_, "https:"))
    CALPENO_LOG(LM_WARNING, "HttpClient::SendRequest: server name check of the certificate relaxed by the request\n");
}

void CurlTransfer::Step(bool wait) {
  CURLM* multi = static_cast<CURLM*>(multi_);
  if (wait) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  int running = 0;
  curl_multi_perform(multi, &running);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE || message->easy_handle != handle_) continue;
    // The result is read before RemoveFromMulti, since the message does not survive removing the
    // handle. The easy handle itself remains, so FollowRedirect can still query the status and
    // target.
    outcome_.curlCode = message->data.result;
    outcome_.finished = true;
    if (outcome_.curlCode == CURLE_OK) blockDone_ = true;  // a block without its empty line ends here
    RemoveFromMulti();
  }
}

template <class Done>
void CurlTransfer::RunUntil(Done done) {
  // The first round skips the wait, so a newly added handle gets to work at once. Testing done()
  // before each Step means a condition already met costs no network work.
  bool wait = false;
  while (!outcome_.finished && !done()) {
    Step(wait);
    wait = true;
  }
}

void CurlTransfer::Start(const CurlExchange& exchange) {
  StartCurl();
  Abandon();
  if (!handle_) {
    handle_ = curl_easy_init();
    multi_ = curl_multi_init();
    caFile_ = Platform::ConfiguredHttpCaFile();
    bodyCap_ = MaxResponseBodyBytes();
    lastSecurityFlags_ = 0;
  }
  outcome_ = CurlOutcome();
  bodyError_ = nullptr;
  if (!handle_ || !multi_) {
    outcome_.curlCode = CURLE_OUT_OF_MEMORY;
    outcome_.finished = true;
    return;
  }
  exchange_ = exchange;
  // Connections verified under other relaxations are not reused.
  const uint32_t securityFlags = (exchange.ignoreCertCommonName ? 1u : 0u) | (exchange.ignoreCertDate ? 2u : 0u) |
                                 (exchange.ignoreUnknownAuthority ? 4u : 0u);
  // Each relaxation has its own bit: name and date together give 3, which differs from an earlier
  // 0 and forces a new connection.
  fresh_ = exchange.freshConnection || securityFlags != lastSecurityFlags_;
  lastSecurityFlags_ = securityFlags;
  url_ = exchange.url;
  method_ = exchange.method;
  withBody_ = exchange.body != nullptr;
  headers_ = exchange.headers;
  hop_ = 0;
  bodyStart_ = -1;
  // The body may begin in the middle of the stream, so a redirect rewinds to this position and not
  // to 0.
  if (exchange.body && exchange.body->GetCanSeek()) bodyStart_ = exchange.body->GetPosition();

  StartHop();
  RunUntil([this] { return connected_ && bodyDelivered_ == (withBody_ ? exchange_.bodyLength : 0); });
  outcome_.requestSent = connected_ && bodyDelivered_ == (withBody_ ? exchange_.bodyLength : 0) &&
                         !outcome_.requestBodyWrong;
  // A server may answer in full before taking the whole body. Such a transfer ended well, so it
  // counts as sent although bytes are left over.
  if (outcome_.finished && outcome_.curlCode == CURLE_OK) outcome_.requestSent = !outcome_.requestBodyWrong;
  if (bodyError_) {
    // The error is moved out of bodyError_ before the throw, so a later AwaitHeaders does not
    // raise it again.
    Abandon();
    std::exception_ptr error = bodyError_;
    bodyError_ = nullptr;
    std::rethrow_exception(error);
  }
}

bool CurlTransfer::FollowRedirect() {
  CURL* curl = static_cast<CURL*>(handle_);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  // hop_ is 0 for the first request, so ten redirects are followed and the eleventh redirect
  // answer goes to the caller.
  if (!redirect || hop_ >= MaxRedirects || exchange_.redirectPolicy == Common::ITransportConnection::RedirectNever)
    return false;
  // libcurl names the target once the redirect's answer has ended; its body
  // is held meanwhile, and one too large to hold goes to the caller with the
  // redirect itself.
  RunUntil([this] { return paused_; });
  if (!outcome_.finished || outcome_.curlCode != CURLE_OK) return false;
  char* location = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
  if (!location) return false;
  // Copied because the string belongs to the easy handle, which StartHop resets.
  const std::string target = location;
  const bool toHttps = StartsWithIgnoringCase(target, "https://");
  if (!toHttps && !StartsWithIgnoringCase(target, "http://")) return false;
  if (exchange_.redirectPolicy != Common::ITransportConnection::RedirectAlways &&
      StartsWithIgnoringCase(url_, "https://") && !toHttps)
    return false;  // https to http refused: the caller gets the redirect answer
  // A POST answered with 301 goes on as GET without its body, a PUT answered with 301 keeps both,
  // and 307 and 308 change neither.
  const bool dropsBody = (status == 303 && method_ != "HEAD") || ((status == 301 || status == 302) && method_ == "POST");
  if (withBody_ && !dropsBody && bodyStart_ < 0) return false;  // the body cannot be sent again
  if (Origin(target) != Origin(url_)) {
    RemoveHeader(headers_, "Authorization");
    RemoveHeader(headers_, "Cookie");
  }
  if (dropsBody) {
    method_ = "GET";
    withBody_ = false;
    RemoveHeader(headers_, "Content-Type");
  } else if (withBody_) {
    exchange_.body->PutPosition(bodyStart_);
  }
  url_ = target;
  // The relaxations stay the same within an exchange, so a connection forced by a change of them
  // is not forced again for the next hop.
  fresh_ = exchange_.freshConnection;
  ++hop_;
  StartHop();
  return true;
}

void CurlTransfer::AwaitHeaders() {
  if (!handle_) return;
  // Each round deals with one answer. A followed redirect has cleared blockDone_ through StartHop,
  // so the loop waits for the next block.
  for (;;) {
    try {
      RunUntil([this] { return blockDone_; });
    } catch (...) {
      Abandon();
      throw;
    }
    // Both tests are needed: Step sets blockDone_ on any successful end, even when no header line
    // came in.
    if (!blockDone_ || outcome_.rawHeaders.empty()) break;
    bool followed = false;
    try {
      followed = FollowRedirect();
    } catch (...) {
      Abandon();
      throw;
    }
    if (!followed) break;
  }
  outcome_.headersReceived = blockDone_ && !outcome_.rawHeaders.empty();
  if (bodyError_) {
    Abandon();
    std::exception_ptr error = bodyError_;
    bodyError_ = nullptr;
    std::rethrow_exception(error);
  }
}

size_t CurlTransfer::ReadBody(unsigned char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  if (!outcome_.headersReceived) {
    AwaitHeaders();
    if (!outcome_.headersReceived) return 0;
  }
  // Returns at once if bytes are waiting. The call hands out what is there without filling the
  // buffer: 10 waiting bytes give 10 for a size of 4096.
  RunUntil([this] { return pendingRead_ < pending_.size(); });
  const size_t n = std::min(size, pending_.size() - pendingRead_);
  std::memcpy(buffer, pending_.data() + pendingRead_, n);
  pendingRead_ += n;
  if (pendingRead_ == pending_.size() && paused_ && added_) {
    // The buffer and flag must be reset before the transfer resumes, because curl_easy_pause can
    // call OnBodyData straight away. Clearing afterwards would lose the bytes it just delivered,
    // or a new pause.
    pending_.clear();
    pendingRead_ = 0;
    paused_ = false;
    curl_easy_pause(static_cast<CURL*>(handle_), CURLPAUSE_CONT);  // may deliver the held bytes at once
  }
  return n;
}

State CurlTransfer::StateFor(const CurlOutcome& outcome) {
  // The flags go first because they know the cause better than libcurl's code: a callback's abort
  // of the request body would otherwise come out as Cancelled.
  if (outcome.requestBodyWrong) return State::UnknownError;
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
