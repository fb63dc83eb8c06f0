// GET and POST of 1 KB, 1 MB and 100 MB bodies over one pooled keep-alive
// connection to a local nginx, side by side with a plain libcurl loop on the
// same URLs (the number to beat: 90% of its requests/s and MB/s), then the
// pool under 1 to 200 threads doing small GETs. First of all, while the
// process is still small, a 2 GiB body is streamed through a pooled
// connection with ReadResponse: its speed beside libcurl's, and the peak
// resident memory of the process (the target: under 64 MiB).
#include <curl/curl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "transport/Http/IHttpClientTransportConnection.h"
#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"
#include "transport/Transport/TransportConnectionManager.h"
#include "transport/testing/LocalServers.h"

using namespace Tolvane::Qen::Transport;
using Tolvane::Qen::RozadUvazirAderuvedu::TSharedPtr;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::MemoryStream;
using Clock = std::chrono::steady_clock;

namespace {

bool PooledExchange(const std::string& method, const std::string& url, const std::string& host, MemoryStream* body) {
  TransportConnectionManager manager;
  TSharedPtr<TransportConnection> handle = manager.GetConnection("HTTP", "", host);
  auto* connection = const_cast<Http::IHttpClientTransportConnection*>(
      dynamic_cast<const Http::IHttpClientTransportConnection*>(handle->GetConnection()));
  if (!connection) return false;
  TSharedPtr<Http::HttpRequestData> request(new Http::HttpRequestData());
  request->SetRequestMethod(method);
  request->SetLocation(Common::UriParser(url, false));
  if (body) body->PutPosition(0);
  TSharedPtr<Http::HttpResponseData> response(new Http::HttpResponseData());
  return connection->SendRequest(request, body) == Http::IHttpClientTransportConnection::Success &&
         connection->ReceiveResponse(response, true) == Http::IHttpClientTransportConnection::Success;
}

// The reference keeps the body in memory too, as the back end does.
size_t Keep(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

size_t Drop(char*, size_t size, size_t count, void*) { return size * count; }

double PeakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

// GET of url through a pooled connection, the body pulled as it arrives; the
// bytes received.
uint64_t StreamedGet(const std::string& url, const std::string& host) {
  TransportConnectionManager manager;
  TSharedPtr<TransportConnection> handle = manager.GetConnection("HTTP", "", host);
  auto* connection = const_cast<Http::IHttpClientTransportConnection*>(
      dynamic_cast<const Http::IHttpClientTransportConnection*>(handle->GetConnection()));
  if (!connection) return 0;
  TSharedPtr<Http::HttpRequestData> request(new Http::HttpRequestData());
  request->SetRequestMethod("GET");
  request->SetLocation(Common::UriParser(url, false));
  TSharedPtr<Http::HttpResponseData> response(new Http::HttpResponseData());
  if (connection->SendRequest(request, nullptr) != Http::IHttpClientTransportConnection::Success ||
      connection->ReceiveResponse(response, false) != Http::IHttpClientTransportConnection::Success)
    return 0;
  std::vector<unsigned char> buffer(1 << 16);
  uint64_t total = 0;
  while (unsigned int n = connection->ReadResponse(buffer.data(), static_cast<unsigned int>(buffer.size())))
    total += n;
  return total;
}

struct Figures {
  double requestsPerSecond;
  double megabytesPerSecond;
};

template <class F>
Figures Measure(int requests, size_t bytes, F run) {
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {requests / seconds, requests * static_cast<double>(bytes) / seconds / 1e6};
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TransportTesting::Nginx nginx;
  struct Size {
    const char* name;
    size_t bytes;
    int requests;
  } sizes[] = {{"1KB", 1024, 2000}, {"1MB", 1 << 20, 200}, {"100MB", 100u << 20, 3}};
  const std::string host = "127.0.0.1:" + std::to_string(nginx.Port());
  CURL* plain = curl_easy_init();

  {
    constexpr uint64_t bytes = 2ull << 30;
    nginx.AddSparseFile("2GiB", bytes);
    const std::string url = nginx.Url("/2GiB");
    const double before = PeakResidentMiB();
    uint64_t received = 0;
    const Figures streamed = Measure(1, bytes, [&] { received = StreamedGet(url, host); });
    const double peak = PeakResidentMiB();
    const Figures reference = Measure(1, bytes, [&] {
      curl_easy_reset(plain);
      curl_easy_setopt(plain, CURLOPT_URL, url.c_str());
      curl_easy_setopt(plain, CURLOPT_WRITEFUNCTION, Drop);
      curl_easy_perform(plain);
    });
    std::printf("2GiB streamed GET: %s, %.1f MB/s (libcurl %.1f MB/s); peak resident %.1f MiB (%.1f before)\n\n",
                received == bytes ? "whole" : "CUT SHORT", streamed.megabytesPerSecond, reference.megabytesPerSecond,
                peak, before);
  }

  curl_slist* noExpect = curl_slist_append(nullptr, "Expect:");
  std::printf("%-6s %-5s %14s %12s %14s %12s\n", "size", "verb", "pooled req/s", "pooled MB/s", "libcurl req/s",
              "libcurl MB/s");
  for (const Size& size : sizes) {
    nginx.AddFile(size.name, size.bytes);
    const std::string url = nginx.Url(std::string("/") + size.name);
    const Figures pooled = Measure(size.requests, size.bytes, [&] { PooledExchange("GET", url, host, nullptr); });
    const Figures reference = Measure(size.requests, size.bytes, [&] {
      curl_easy_reset(plain);
      std::string received;
      curl_easy_setopt(plain, CURLOPT_URL, url.c_str());
      curl_easy_setopt(plain, CURLOPT_WRITEFUNCTION, Keep);
      curl_easy_setopt(plain, CURLOPT_WRITEDATA, &received);
      curl_easy_perform(plain);
    });
    std::printf("%-6s %-5s %14.0f %12.1f %14.0f %12.1f\n", size.name, "GET", pooled.requestsPerSecond,
                pooled.megabytesPerSecond, reference.requestsPerSecond, reference.megabytesPerSecond);

    MemoryStream body(static_cast<unsigned int>(size.bytes));
    const std::string sink = nginx.Url("/sink");
    const Figures pooledPost = Measure(size.requests, size.bytes, [&] { PooledExchange("POST", sink, host, &body); });
    const Figures referencePost = Measure(size.requests, size.bytes, [&] {
      curl_easy_reset(plain);
      curl_easy_setopt(plain, CURLOPT_URL, sink.c_str());
      curl_easy_setopt(plain, CURLOPT_POSTFIELDS, body.GetInternalStreamBuffer());
      curl_easy_setopt(plain, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size.bytes));
      curl_easy_setopt(plain, CURLOPT_HTTPHEADER, noExpect);  // the body really goes out
      std::string received;
      curl_easy_setopt(plain, CURLOPT_WRITEFUNCTION, Keep);
      curl_easy_setopt(plain, CURLOPT_WRITEDATA, &received);
      curl_easy_perform(plain);
    });
    std::printf("%-6s %-5s %14.0f %12.1f %14.0f %12.1f\n", size.name, "POST", pooledPost.requestsPerSecond,
                pooledPost.megabytesPerSecond, referencePost.requestsPerSecond, referencePost.megabytesPerSecond);
  }
  curl_easy_cleanup(plain);
  curl_slist_free_all(noExpect);

  std::printf("\n%8s %12s\n", "threads", "pooled req/s");
  const std::string small = nginx.Url("/1KB");
  for (int threads : {1, 8, 50, 200}) {
    std::atomic<int> done{0};
    const int perThread = 4000 / threads + 1;
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        for (int i = 0; i < perThread; ++i) done += PooledExchange("GET", small, host, nullptr) ? 1 : 0;
      });
    for (std::thread& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%8d %12.0f\n", threads, done / seconds);
  }
  return 0;
}
